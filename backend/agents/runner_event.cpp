#include "backend/agents/runner_event.h"

namespace quorvanel {

nlohmann::ordered_json RunnerEvent::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = type;
  out["data"] = data;
  out["trace_id"] = trace_id;
  out["session_id"] = session_id;
  out["window_id"] = window_id;
  out["task_type"] = task_type;
  out["runner_mode"] = runner_mode;
  out["source"] = source;
  return out;
}

}  // namespace quorvanel
