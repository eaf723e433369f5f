// tests/backend/chat/gateway/dev_run_util.h: what the development-run tests share: matching an
// event by its type and data fields, and running a coroutine on the server's loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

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
