#include "backend/runtime_routes/device_watcher.h"

#include <set>

#include "backend/foundation/stores/project_meta.h"
#include "backend/http/loop_sync.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/device_route_match.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/provider_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> device_watch_log() {
  static auto instance = get_logger("device_watcher");
  return instance;
}

// Platform word of the metadata -> the provider kinds it stands for.
const std::map<std::string, std::vector<std::string>>& platform_provider_map() {
  static const std::map<std::string, std::vector<std::string>> map = {
      {"android", {"android"}},
      {"ios", {"ios"}},
      {"harmony", {"harmony"}},
      {"harmonyos", {"harmony"}},
      {"embedded", {"embedded-qemu", "embedded-board"}},
      {"fpga", {"fpga-sim", "fpga-board"}},
      {"hardware", {"hardware"}},
  };
  return map;
}

ojson device_record(const RuntimeTarget& target) {
  return {{"id", target.id}, {"name", target.name}, {"kind", target.kind}, {"connected", target.connected}};
}

// What a cycle reads from the project's files.
struct CycleInputs {
  ojson routes = ojson::array();
  ojson meta = ojson::object();
};

CycleInputs read_cycle_inputs(const std::filesystem::path& project_path) {
  CycleInputs in;
  if (std::optional<ojson> plan = load_run_plan(project_path); plan && plan->is_object()) {
    auto routes = plan->find("routes");
    if (routes == plan->end() || !routes->is_array() || routes->empty()) routes = plan->find("entrypoints");
    if (routes != plan->end() && routes->is_array()) in.routes = *routes;
  }
  if (std::optional<ojson> meta = load_project_meta(project_path); meta && meta->is_object()) in.meta = std::move(*meta);
  return in;
}

// The discoveries of one cycle, one flow per kind; the cycle resumes when all have answered.
struct DiscoveryRound {
  std::map<std::string, std::vector<RuntimeTarget>> found;
  size_t pending = 0;
  http::LoopSignal done;
};

http::Task<void> discover_kind(std::shared_ptr<DiscoveryRound> round, std::string kind, RuntimeOptions options,
                               std::chrono::milliseconds limit) {
  std::vector<RuntimeTarget> targets;
  try {
    std::shared_ptr<RuntimeProvider> provider = runtime_provider_registry().get_provider(kind);
    http::Task<std::vector<RuntimeTarget>> call = provider->discover_targets(std::move(options));
    BoundedOutcome<std::vector<RuntimeTarget>> outcome = co_await await_within(std::move(call), limit);
    if (outcome.value) targets = std::move(*outcome.value);
    else if (outcome.timed_out) device_watch_log()->debug("discovery of {} timed out", kind);
    else device_watch_log()->debug("discovery of {} failed: {}", kind, outcome.error);
  } catch (const std::exception& e) {
    device_watch_log()->debug("no discovery for {}: {}", kind, e.what());
  }
  round->found[kind] = std::move(targets);
  if (--round->pending == 0) round->done.notify();
}

// Devices of `from` whose id is not among the same kind's devices of `other`, each with the
// kind it was discovered under as `provider`.
ojson devices_missing_from(const DeviceSnapshot& from, const DeviceSnapshot& other) {
  ojson out = ojson::array();
  for (const auto& [kind, devices] : from) {
    std::set<std::string> ids;
    if (auto it = other.find(kind); it != other.end())
      for (const auto& d : it->second) ids.insert(d["id"].get<std::string>());
    for (const auto& d : devices) {
      if (ids.count(d["id"].get<std::string>())) continue;
      ojson entry = d;
      entry["provider"] = kind;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> device_watch_kinds(const ojson& routes, const ojson& meta) {
  std::set<std::string> seen;
  std::vector<std::string> kinds;
  auto add = [&](const std::string& kind) {
    if (kind.empty() || kind == "docker" || !seen.insert(kind).second) return;
    kinds.push_back(kind);
  };
  if (routes.is_array())
    for (const auto& route : routes) add(text_field(route, "provider"));
  if (!meta.is_object()) return kinds;
  if (auto targets = meta.find("runtime_targets"); targets != meta.end() && targets->is_array())
    for (const auto& target : *targets) add(text_field(target, "kind"));
  if (auto preferred = meta.find("preferred_targets"); preferred != meta.end() && preferred->is_array())
    for (const auto& p : *preferred)
      if (p.is_string()) add(p.get<std::string>());
  if (auto platforms = meta.find("platforms"); platforms != meta.end() && platforms->is_array())
    for (const auto& p : *platforms) {
      if (!p.is_string()) continue;
      auto it = platform_provider_map().find(to_lower(p.get<std::string>()));
      if (it != platform_provider_map().end())
        for (const auto& kind : it->second) add(kind);
    }
  return kinds;
}

std::optional<std::string> device_watch_chip_family(const ojson& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto targets = meta.find("runtime_targets");
  if (targets == meta.end() || !targets->is_array()) return std::nullopt;
  for (const auto& target : *targets) {
    if (text_field(target, "kind") != "embedded-board") continue;
    auto profile = target.find("embedded_profile");
    if (profile == target.end()) continue;
    for (const char* key : {"machine", "family", "chip"})
      if (std::string value = text_field(*profile, key); !value.empty()) return value;
  }
  return std::nullopt;
}

struct DeviceWatcherSession::LoopRun {
  bool stopped = false;
  bool ended = false;
  http::LoopSignal wake;
  http::LoopSignal finished;
  bool awaited = false;
};

DeviceWatcherSession::DeviceWatcherSession(std::string project_id, std::filesystem::path project_path,
                                           DeviceWatcherOptions options)
    : project_id_(std::move(project_id)), project_path_(std::move(project_path)), options_(options) {}

uint64_t DeviceWatcherSession::add_callback(DeviceChangeCallback callback) {
  const uint64_t id = next_callback_id_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void DeviceWatcherSession::remove_callback(uint64_t id) { callbacks_.erase(id); }

bool DeviceWatcherSession::running() const { return run_ && !run_->ended; }

void DeviceWatcherSession::start() {
  // A loop told to stop may still finish a cycle; a new start does not wait for it.
  if (running() && !run_->stopped) return;
  stopped_ = false;
  run_ = std::make_shared<LoopRun>();
  http::spawn(poll_loop(shared_from_this(), run_));
}

void DeviceWatcherSession::stop() {
  stopped_ = true;
  if (run_ && !run_->stopped) {
    run_->stopped = true;
    run_->wake.notify();
  }
}

http::Task<void> DeviceWatcherSession::wait_stopped() {
  std::shared_ptr<LoopRun> run = run_;
  if (!run || run->ended) co_return;
  run->awaited = true;
  co_await run->finished.wait();
}

http::Task<void> DeviceWatcherSession::wake_after(std::weak_ptr<LoopRun> run, std::chrono::milliseconds delay) {
  try {
    co_await http::sleep_for(delay);
  } catch (const http::Cancelled&) {
  }
  if (auto live = run.lock()) live->wake.notify();
}

http::Task<void> DeviceWatcherSession::poll_loop(std::shared_ptr<DeviceWatcherSession> self, std::shared_ptr<LoopRun> run) {
  while (!run->stopped) {
    try {
      co_await self->poll_cycle();
    } catch (const http::Cancelled&) {
      break;
    } catch (const std::exception& e) {
      device_watch_log()->debug("device poll of {} failed: {}", self->project_id_, e.what());
    }
    if (run->stopped) break;
    http::spawn(wake_after(run, self->options_.poll_interval));
    co_await run->wake.wait();
  }
  run->ended = true;
  if (run->awaited) run->finished.notify();
}

http::Task<void> DeviceWatcherSession::poll_cycle() {
  std::shared_ptr<DeviceWatcherSession> self = shared_from_this();
  std::filesystem::path path = project_path_;
  auto read = [path] { return read_cycle_inputs(path); };
  CycleInputs in = co_await http::run_blocking(read);

  const std::vector<std::string> kinds = device_watch_kinds(in.routes, in.meta);
  if (kinds.empty()) co_return;
  const std::optional<std::string> chip_family = device_watch_chip_family(in.meta);

  auto round = std::make_shared<DiscoveryRound>();
  round->pending = kinds.size();
  for (const auto& kind : kinds) {
    RuntimeOptions options = RuntimeOptions::object();
    if (kind == "embedded-board" && chip_family) options["chip_family"] = *chip_family;
    http::spawn(discover_kind(round, kind, std::move(options), options_.discovery_timeout));
  }
  co_await round->done.wait();
  if (stopped_) co_return;

  DeviceSnapshot snapshot;
  for (const auto& kind : kinds) {
    auto& records = snapshot[kind];
    for (const auto& target : round->found[kind]) records.push_back(device_record(target));
  }
  // Compared and replaced without a wait in between: overlapping cycles send one change once.
  if (snapshot == last_) co_return;
  DeviceSnapshot old = std::exchange(last_, snapshot);

  ojson matches = ojson::array();
  if (!in.routes.empty()) {
    for (const auto& match : match_devices_to_routes(nlohmann::json::parse(in.routes.dump()), round->found)) {
      ojson matched = ojson::array();
      for (const auto& target : match.matched_devices) matched.push_back(device_record(target));
      matches.push_back({{"route_id", match.route_id},
                         {"route_title", match.route_title},
                         {"provider", match.provider},
                         {"status", match.status},
                         {"matched_devices", std::move(matched)}});
    }
  }
  const ojson message = {{"type", "device_change"},
                         {"project_id", project_id_},
                         {"timestamp", epoch_seconds()},
                         {"matches", std::move(matches)},
                         {"added_devices", devices_missing_from(snapshot, old)},
                         {"removed_devices", devices_missing_from(old, snapshot)}};
  std::vector<DeviceChangeCallback> targets;
  for (const auto& [id, callback] : callbacks_) targets.push_back(callback);
  for (auto& callback : targets) {
    try {
      co_await callback(message);
    } catch (const std::exception& e) {
      device_watch_log()->debug("device change callback of {} failed: {}", project_id_, e.what());
    }
  }
}

DeviceWatch DeviceWatcherService::start_watching(const std::string& project_id, const std::filesystem::path& project_path,
                                                 DeviceChangeCallback callback) {
  std::shared_ptr<DeviceWatcherSession>& session = sessions_[project_id];
  if (!session) session = std::make_shared<DeviceWatcherSession>(project_id, project_path, options_);
  DeviceWatch watch{session, session->add_callback(std::move(callback))};
  session->start();
  return watch;
}

void DeviceWatcherService::stop_watching(const std::string& project_id, std::optional<uint64_t> callback_id) {
  auto it = sessions_.find(project_id);
  if (it == sessions_.end()) return;
  std::shared_ptr<DeviceWatcherSession> session = it->second;
  if (callback_id) {
    session->remove_callback(*callback_id);
    if (session->has_callbacks()) return;
  }
  sessions_.erase(it);
  session->stop();
}

std::shared_ptr<DeviceWatcherSession> DeviceWatcherService::session(const std::string& project_id) const {
  auto it = sessions_.find(project_id);
  return it == sessions_.end() ? nullptr : it->second;
}

http::Task<void> DeviceWatcherService::stop_all() {
  std::map<std::string, std::shared_ptr<DeviceWatcherSession>> sessions = std::exchange(sessions_, {});
  for (auto& [id, session] : sessions) session->stop();
  for (auto& [id, session] : sessions) co_await session->wait_stopped();
}

DeviceWatcherService& device_watcher() { return process_object<DeviceWatcherService>(); }

}  // namespace quorvanel
