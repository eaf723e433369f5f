// tests/backend/end_to_end/dev_run_util.h: what the development-run tests share: matching an
// event by its type and data fields, finding a run's steps in order among its events, and
// running a coroutine on the server's loop; a JSON request to the server; the fake agent's
// turns and answers (as claude, codex and gemini print them), and an initializer's scaffold; reading the dev events socket until the
// run ends.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "backend/agents/cli_task_manager.h"
#include "backend/http/task.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/orchestration/engine_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/ws_client.h"

namespace qvtest {

// Does `event` have the type and every field of `data` (an object) with the same value? Data
// that is not an object must equal the event's data (null: any data).
inline bool dev_run_matches(const nlohmann::ordered_json& event, const std::string& type,
                            const nlohmann::ordered_json& data) {
  if (event.value("type", "") != type) return false;
  if (!data.is_object()) return data.is_null() || event["data"] == data;
  for (const auto& [key, value] : data.items())
    if (!event["data"].is_object() || !event["data"].contains(key) || event["data"][key] != value) return false;
  return true;
}

// The first of `steps` ({type, data} as for dev_run_matches) that is missing from `events`
// or out of order, as text; nullopt when all are there in order (other events between them).
inline std::optional<std::string> dev_run_missing_step(
    const std::vector<nlohmann::ordered_json>& events,
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& steps) {
  size_t at = 0;
  for (const auto& [type, data] : steps) {
    while (at < events.size() && !dev_run_matches(events[at], type, data)) ++at;
    if (at == events.size()) return type + " " + data.dump();
    ++at;
  }
  return std::nullopt;
}

// What a run of the engine's own parts needs, for as long as it lives: offline prices, the
// bundled resources, one claude provider "A" selected, and a project whose build command
// passes.
struct DevRunSetup {
  DevRunSetup()
      : resources("KELVORY_RESOURCES_PATH", (source_dir() / "resources").string()) {
    use_offline_prices();
    set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}), "A");
    project.json(".kelvory/project-meta.json", {{"verification", {{"build_command", "sh build.sh"}}}});
    project.write("build.sh", "exit 0\n");
  }
  EnvGuard resources;
  ProjectFixture project;
};

// A JSON request to the server on `port`: the answer of a 200 as JSON, else {http_status, body}.
inline nlohmann::ordered_json dev_run_call(int port, const std::string& method, const std::string& target,
                                           const nlohmann::ordered_json& body = nullptr) {
  HttpResponse r = http_request(port, method, target, {{"Content-Type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
  return nlohmann::ordered_json::parse(r.body);
}

// Runs `body` on the server's loop and waits up to 30 s for it.
inline bool dev_run_on_loop(std::function<quorvanel::http::Task<void>()> body) { return run_on_server_loop(std::move(body)); }

// The socket's events until the run leaves "running" for good (a status other than running
// or initializing while the project's "dev" slot is free); nullopt when the run went silent
// for `silence`.
inline std::optional<std::vector<nlohmann::ordered_json>> dev_run_events_until_end(
    WsClient& ws, const std::string& project_id, std::chrono::seconds silence = std::chrono::seconds(120)) {
  std::vector<nlohmann::ordered_json> sent;
  for (;;) {
    std::optional<std::string> text = ws.receive_text(silence);
    if (!text) return std::nullopt;
    sent.push_back(nlohmann::ordered_json::parse(*text));
    const nlohmann::ordered_json& e = sent.back();
    if (e["type"] == "status" && e["data"] != "running" && e["data"] != "initializing" &&
        !quorvanel::cli_task_manager().has_running_task(project_id, "dev"))
      break;
  }
  for (int i = 0; i < 500 && quorvanel::cli_task_manager().has_running_task(project_id, "dev"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sent;
}

// A persistent coding turn of the fake agent: the steps, then the answer and the result line
// with its usage.
inline nlohmann::ordered_json dev_run_coding_turn(nlohmann::ordered_json steps, const std::string& answer,
                                                  const std::string& session) {
  steps.push_back(out_step(assistant_line({text_block(answer)}, nullptr, session)));
  steps.push_back(out_step(result_line({{"result", answer},
                                        {"session_id", session},
                                        {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}},
                                        {"total_cost_usd", 0.01}})));
  return nlohmann::ordered_json{{"turns", nlohmann::ordered_json::array({steps})}};
}

// A one-shot answer of the fake agent (the initializer, fix sessions, reviews), after the steps.
inline nlohmann::ordered_json dev_run_one_shot(nlohmann::ordered_json steps, const std::string& answer) {
  const nlohmann::ordered_json usage = {{"input_tokens", 50}, {"output_tokens", 10}};
  steps.push_back(out_step(assistant_line({text_block(answer)}, usage)));
  steps.push_back(out_step(result_line({{"result", answer}, {"usage", usage}})));
  return nlohmann::ordered_json{{"steps", steps}};
}

// `codex exec --json` answering `answer` after the steps, as the tool prints it.
inline nlohmann::ordered_json dev_run_codex_one_shot(nlohmann::ordered_json steps, const std::string& answer) {
  steps.push_back(out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}));
  steps.push_back(out_step({{"type", "turn.started"}}));
  steps.push_back(out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", answer}}}}));
  steps.push_back(out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 50}, {"output_tokens", 9}}}}));
  return nlohmann::ordered_json{{"steps", steps}};
}

// `gemini --output-format stream-json` answering `answer` after the steps, as the tool prints it.
inline nlohmann::ordered_json dev_run_gemini_one_shot(nlohmann::ordered_json steps, const std::string& answer) {
  steps.push_back(out_step({{"type", "init"}, {"session_id", "g-1"}, {"model", "gemini-2.5-pro"}}));
  steps.push_back(out_step({{"type", "message"}, {"role", "assistant"}, {"content", answer}}));
  steps.push_back(out_step({{"type", "result"}, {"status", "success"}, {"stats", {{"input_tokens", 50}, {"output_tokens", 9}}}}));
  return nlohmann::ordered_json{{"steps", steps}};
}

// Polls `condition` every 10 ms for up to `limit`; its last answer.
inline bool dev_run_wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return wait_until(condition, limit);
}

inline nlohmann::ordered_json dev_run_write_step(const std::string& path, const std::string& text) {
  return nlohmann::ordered_json{{"write", {{"path", path}, {"text", text}}}};
}

// The fenced JSON block that follows `heading` in the shipped initializer prompt; null when
// there is none.
inline nlohmann::ordered_json dev_run_initializer_prompt_example(const std::string& heading) {
  const std::string prompt = read_file(source_dir() / "resources" / "prompts" / "initializer.md");
  const size_t at = prompt.find(heading + ":\n\n```json\n");
  if (at == std::string::npos) return nullptr;
  const size_t from = prompt.find('\n', prompt.find("```json", at)) + 1;
  return nlohmann::ordered_json::parse(prompt.substr(from, prompt.find("```", from) - from));
}

// The write steps of an initializer that writes literally what its prompt's example shows (the
// metadata and the feature list) and a small service beside them; nullopt when the prompt
// shows no such example.
inline std::optional<nlohmann::ordered_json> dev_run_initializer_scaffold() {
  const nlohmann::ordered_json meta = dev_run_initializer_prompt_example("`.kelvory/project-meta.json`");
  const nlohmann::ordered_json features = dev_run_initializer_prompt_example("`.kelvory/feature-list.json`");
  if (!meta.is_object() || !features.is_array()) return std::nullopt;
  const std::vector<std::pair<std::string, std::string>> scaffold = {
      {".kelvory/project-meta.json", meta.dump(2)},
      {".kelvory/feature-list.json", features.dump(2)},
      {".kelvory/project-progress.json", R"({"completed": [], "notes": "脚手架"})"},
      {"requirements.txt", "fastapi\n"},
      {"backend/app.py", "def health():\n    return {'ok': True}\n"},
      {"backend/tests/test_health.py",
       "import unittest\n\nclass Health(unittest.TestCase):\n    def test_ok(self):\n        self.assertTrue(True)\n"},
      {"init.sh", "#!/bin/sh\npip install -r requirements.txt\n"},
      {".gitignore", "node_modules/\n__pycache__/\n.env\n"}};
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& [path, text] : scaffold) steps.push_back(dev_run_write_step(path, text));
  return steps;
}

}  // namespace qvtest
