// tests/backend/runtime/fake_runtime_provider.h: a runtime provider whose answers a test sets:
// its capability, its targets (which may change after a number of discoveries, the way a
// phone turns ready once the user authorises it), a capability check that never answers, and
// sessions that come up healthy or not. A script makes the sessions behave as the real ones
// do: their state follows the start (starting, then running or error) and status() reports
// it, the start takes its time, and the start reports events (flash_log and serial_log lines,
// other session events) through the provider's callback, on the loop or, as the Docker
// session does, from a worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/loop_sync.h"
#include "backend/runtime/runtime_base.h"

namespace qvtest {

// How the sessions of a provider behave beyond healthy / failing.
struct FakeSessionScript {
  // Reported through the provider's event callback during the start, in order.
  std::vector<nlohmann::json> events;
  bool events_from_thread = false;  // from a worker thread instead of the loop
  std::chrono::milliseconds start_delay{0};  // before the start answers (a stop cuts it short)
  bool live_state = false;  // state() follows the start and status() reports it
};

class FakeRuntimeSession : public quorvanel::RuntimeSession {
 public:
  FakeRuntimeSession(bool healthy, bool throw_on_start, int* stops, FakeSessionScript script = {},
                     quorvanel::RuntimeEventCallback on_event = {})
      : healthy_(healthy), throw_on_start_(throw_on_start), stops_(stops), script_(std::move(script)),
        on_event_(std::move(on_event)) {}
  quorvanel::http::Task<quorvanel::HealthResult> start() override {
    if (script_.live_state) set_state(quorvanel::SessionState::kStarting);
    if (on_event_ && !script_.events.empty()) {
      if (script_.events_from_thread) {
        auto report = [cb = on_event_, events = script_.events] {
          for (const auto& e : events) cb(e);
        };
        co_await quorvanel::http::run_blocking(report);
      } else {
        for (const auto& e : script_.events) on_event_(e);
      }
    }
    // A stop meanwhile cuts the start short, as the real sessions' stops end their children.
    const auto until = std::chrono::steady_clock::now() + script_.start_delay;
    while (!stop_requested_ && std::chrono::steady_clock::now() < until)
      co_await quorvanel::http::sleep_for(std::chrono::milliseconds(10));
    if (stop_requested_) {
      quorvanel::HealthResult cut;
      cut.message = "start stopped";
      co_return cut;
    }
    if (throw_on_start_) {
      if (script_.live_state) set_state(quorvanel::SessionState::kError);
      throw std::runtime_error("port busy");
    }
    quorvanel::HealthResult h;
    h.healthy = healthy_;
    h.services["app"] = quorvanel::ServiceStatus{.running = healthy_, .port = 8080, .error = std::nullopt};
    if (!healthy_) h.message = "app exited";
    if (script_.live_state) set_state(healthy_ ? quorvanel::SessionState::kRunning : quorvanel::SessionState::kError);
    co_return h;
  }
  quorvanel::http::Task<void> stop() override {
    ++*stops_;
    stop_requested_ = true;
    if (script_.live_state) set_state(quorvanel::SessionState::kStopped);
    co_return;
  }
  quorvanel::http::Task<quorvanel::SessionStatus> status() override {
    quorvanel::SessionStatus out;
    if (script_.live_state) out.state = state();
    co_return out;
  }
  quorvanel::http::Task<std::vector<std::string>> logs(std::optional<std::string>, int) override {
    co_return std::vector<std::string>{"booted"};
  }

 private:
  bool healthy_, throw_on_start_;
  int* stops_;
  FakeSessionScript script_;
  quorvanel::RuntimeEventCallback on_event_;
  bool stop_requested_ = false;
};

class FakeRuntimeProvider : public quorvanel::RuntimeProvider {
 public:
  explicit FakeRuntimeProvider(std::string kind) : kind_(std::move(kind)) {}

  std::string kind() const override { return kind_; }
  quorvanel::http::Task<std::vector<quorvanel::RuntimeTarget>> discover_targets(quorvanel::RuntimeOptions) override {
    ++discoveries;
    if (!later_targets.empty() && discoveries > change_after) co_return later_targets;
    co_return targets;
  }
  quorvanel::http::Task<std::unique_ptr<quorvanel::RuntimeSession>> create_session(
      quorvanel::RuntimeTarget target, quorvanel::RuntimeSpec spec, quorvanel::RuntimeEventCallback on_event) override {
    sessions_for.push_back(target.id);
    specs.push_back(spec);
    co_return std::make_unique<FakeRuntimeSession>(healthy, throw_on_start, &stops, script, std::move(on_event));
  }
  quorvanel::http::Task<quorvanel::RuntimeCapability> check_capability(quorvanel::RuntimeOptions) override {
    if (hang) co_await never_.wait();
    if (fail_check) throw std::runtime_error("probe crashed");
    co_return capability;
  }

  quorvanel::RuntimeCapability capability{.provider = "", .ready = true, .missing = {}, .warnings = {}};
  std::vector<quorvanel::RuntimeTarget> targets;
  std::vector<quorvanel::RuntimeTarget> later_targets;  // answered after `change_after` discoveries
  int change_after = 0;
  int discoveries = 0;
  bool hang = false;
  bool fail_check = false;
  bool healthy = true;
  bool throw_on_start = false;
  int stops = 0;
  FakeSessionScript script;
  std::vector<std::string> sessions_for;
  std::vector<quorvanel::RuntimeSpec> specs;

 private:
  std::string kind_;
  quorvanel::http::LoopSignal never_;
};

inline quorvanel::RuntimeTarget fake_target(const std::string& id, const std::string& kind, const std::string& type,
                                            bool connected = true,
                                            nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json metadata = {{"type", type}};
  metadata.update(extra);
  return quorvanel::RuntimeTarget{.id = id, .name = id, .kind = kind, .connected = connected, .metadata = metadata};
}

}  // namespace qvtest
