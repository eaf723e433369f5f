// tests/backend/chat/gateway/dev_run_util.h: what the development-run tests share: matching an
// event by its type and data fields, finding a run's steps in order among its events, and
// running a coroutine on the server's loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/task.h"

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

// Runs `body` on the server's loop and waits up to 30 s for it.
inline bool dev_run_on_loop(std::function<quorvanel::http::Task<void>()> body) {
  using namespace quorvanel;
  auto done = std::make_shared<std::promise<void>>();
  http::post_to_loop([body, done] {
    http::spawn([](std::function<http::Task<void>()> b, std::shared_ptr<std::promise<void>> d) -> http::Task<void> {
      co_await b();
      d->set_value();
    }(body, done));
  });
  return done->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace qvtest
