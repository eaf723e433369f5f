#include "backend/runtime/runtime_step_executor.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kStepFileLockWait{30};
constexpr double kLeaseTtl = 600.0;

// One loop mutex per project, so that runs of a project take turns. Loop thread only.
struct RuntimeStepRunLocks {
  std::map<std::string, std::unique_ptr<http::LoopMutex>> by_project;

  http::LoopMutex& of(const std::string& project_path) {
    auto& slot = by_project[fs::path(project_path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<http::LoopMutex>();
    return *slot;
  }
};

SystemPath runtime_dir(const fs::path& project) { return SystemPath::data(project, "runtime"); }
SystemPath execution_path(const fs::path& project) { return runtime_dir(project).child("step-execution.json"); }
SystemPath log_path(const fs::path& project) { return runtime_dir(project).child("step-logs.jsonl"); }

ojson read_execution_locked(const SystemPath& file) {
  ojson data = ojson::object();
  if (auto text = system_files::read(file)) {
    auto parsed = parse_ordered_json(*text);
    if (parsed && parsed->is_object()) data = *parsed;
  }
  if (!data.contains("status") || !data["status"].is_string()) data["status"] = "idle";
  if (!data.contains("runs") || !data["runs"].is_array()) data["runs"] = ojson::array();
  return data;
}

// Puts the run (by its id) into the execution file, appended when new, and sets the file's
// status; one read-modify-write under the file's lock, so parallel runs keep each other's runs.
void record_run(const fs::path& project, const ojson& run) {
  const SystemPath file = execution_path(project);
  system_files::create_directories(file.parent());
  auto lock = system_files::lock(file, kStepFileLockWait);
  if (system_files::is_damaged_json_object(file)) system_files::set_damaged_aside(file);
  ojson data = read_execution_locked(file);
  auto& runs = data["runs"];
  bool replaced = false;
  for (auto& r : runs)
    if (r.is_object() && r.value("run_id", ojson()) == run["run_id"]) {
      r = run;
      replaced = true;
    }
  if (!replaced) runs.push_back(run);
  data["status"] = run["status"];
  system_files::write_json(file, data, 2);
}

void append_step_log(const fs::path& project, ojson entry, std::size_t limit) {
  const SystemPath file = log_path(project);
  system_files::create_directories(file.parent());
  auto lock = system_files::lock(file, kStepFileLockWait);
  const auto size = system_files::file_size(file);
  if (size && *size >= limit) system_files::rename(file, file.sibling(file.name() + ".1"));
  ojson line = {{"ts", utc_iso_seconds_z()}};
  for (auto& [k, v] : entry.items()) line[k] = v;
  system_files::append(file, dump_line(line) + "\n");
}

// A whole number of seconds, at least 0; `fallback` when unset or not a whole number.
int env_wait_seconds(int fallback) {
  const char* raw = std::getenv("QUORVANE_RUNTIME_USER_ACTION_TIMEOUT_SEC");
  if (!raw) return fallback;
  std::string text = trim(raw);
  if (text.empty()) return 120;
  size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) return 120;
  try {
    return std::max(0, std::stoi(text));
  } catch (const std::exception&) {
    return 120;
  }
}

double env_poll_seconds() {
  const char* raw = std::getenv("QUORVANE_RUNTIME_USER_ACTION_POLL_SEC");
  if (!raw) return 5.0;
  try {
    size_t used = 0;
    std::string text = trim(raw);
    double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v)) return 5.0;
    return std::max(0.1, v);
  } catch (const std::exception&) {
    return 5.0;
  }
}

std::string issue_title(const std::string& runtime, const std::string& reason) {
  static const std::map<std::string, std::string> titles = {
      {"android", "Android 真机需要用户授权调试"},
      {"ios", "iOS 真机需要信任电脑或开启 Developer Mode"},
      {"harmony", "HarmonyOS 设备需要授权 HDC 调试"},
      {"embedded-board", "嵌入式真板需要接入或释放调试目标"},
      {"fpga-board", "FPGA 板卡需要接入或释放 JTAG 目标"},
      {"hardware", "真实硬件需要接入或修正连接配置"},
  };
  if (auto it = titles.find(runtime); it != titles.end()) return it->second;
  if (reason.empty()) return "真实目标需要用户处理";
  return std::string(utf8_prefix(reason, 80));
}

struct IssueOutcome {
  bool created = false;
  ojson id;  // null when none
};

// Files the time-out issue through the batch, keyed by runtime, step and target, so that a
// rerun that times out again finds the open issue and files none more.
IssueOutcome create_runtime_issue(const fs::path& project, const ojson& result) {
  std::string runtime = text_field(result, "runtime");
  std::string reason = text_field(result, "reason");
  std::string description = reason.empty() ? "真实目标未在等待时间内就绪" : reason;
  ojson actions = result.contains("next_actions") && result["next_actions"].is_array() ? result["next_actions"]
                                                                                       : ojson::array();
  if (!actions.empty()) {
    description += "\n\n建议操作:";
    for (const auto& a : actions) description += "\n- " + (a.is_string() ? a.get<std::string>() : a.dump());
  }
  auto copied = [&](const char* key) { return result.contains(key) ? result[key] : ojson(); };
  ojson context = {{"trigger", "runtime_step_needs_user_action_timeout"},
                   {"feature_id", copied("feature_id")},
                   {"runtime", runtime},
                   {"step", copied("step")},
                   {"target_id", copied("target_id")},
                   {"authorization_state", copied("authorization_state")},
                   {"connection_state", copied("connection_state")},
                   {"next_actions", actions},
                   {"waited_sec", copied("waited_sec")}};
  std::string code = "runtime-user-action:" + runtime + ":" + text_field(result, "step") + ":" +
                     text_field(result, "target_id");
  ojson item = {{"source", "runtime"},       {"category", "runtime"},
                {"severity", "warning"},     {"title", issue_title(runtime, reason)},
                {"description", description}, {"context", context},
                {"issue_code", code}};
  IssueOutcome out;
  try {
    auto report = create_issues_batch_with_report(project, ojson::array({item}));
    if (!report["created"].empty()) {
      out.created = true;
      out.id = report["created"][0]["id"];
    } else if (!report["duplicates"].empty()) {
      out.id = report["duplicates"][0]["existing_issue_id"];
    }
  } catch (const std::exception&) {
  }
  return out;
}

ojson find_step(const ojson& item, const std::string& id) {
  if (item.contains("steps") && item["steps"].is_array())
    for (const auto& s : item["steps"])
      if (text_field(s, "id") == id) return s;
  return ojson::object();
}

class StepRun {
 public:
  StepRun(std::string project_path, std::string project_id, std::optional<std::string> feature_id,
          RuntimeStepEventCallback on_event, RuntimeStepOptions options)
      : path_(std::move(project_path)),
        project_id_(std::move(project_id)),
        feature_id_(std::move(feature_id)),
        on_event_(std::move(on_event)),
        options_(options),
        resolver_(options.resolver) {}

  http::Task<ojson> execute(const ojson& planned, const ojson& item) {
    std::string status = text_field(planned, "status");
    std::string step_id = text_field(planned, "step");
    if (step_id.empty()) step_id = text_field(planned, "step_id");
    ojson step = find_step(item, step_id);
    if (status == kStepNeedsUserAction) co_return co_await wait_for_user_action(planned);
    if (is_blocked_step_status(status)) co_return planned;
    std::string policy = text_field(step, "target_policy");
    if (policy.empty()) policy = text_field(planned, "target_policy");
    ojson result = planned;
    ojson produced;
    if (policy == "no_device")
      produced = co_await host_check(step);
    else if (policy == "physical_required")
      produced = co_await lease_check(planned, step_id);
    else
      produced = co_await provider_session(planned);
    for (auto& [k, v] : produced.items()) result[k] = v;
    co_return result;
  }

  const std::string& path() const { return path_; }
  RuntimeResolver& resolver() { return resolver_; }
  const std::optional<std::string>& feature_id() const { return feature_id_; }
  const std::string& project_id() const { return project_id_; }
  const RuntimeStepOptions& options() const { return options_; }

 private:
  http::Task<ojson> host_check(const ojson& step) {
    std::string type = to_lower(text_field(step, "type"));
    const RuntimeHostChecks& hooks = process_object<RuntimeHostChecks>();
    const std::function<ojson(const fs::path&)>* check = nullptr;
    if (type == "build")
      check = &hooks.build;
    else if (type == "unit" || type == "api" || type == "health" || type == "integration")
      check = &hooks.test;
    else
      co_return ojson{{"status", kStepScheduled}, {"reason", "无需设备的 step 已调度"}};
    if (!*check) co_return ojson{{"status", "skipped"}, {"reason", "宿主机检查未接入，step 未执行"}};
    auto fn = *check;
    fs::path dir = path_;
    // A check that cannot run (its project files unreadable, say) fails the step.
    auto job = [&fn, &dir]() -> std::pair<ojson, std::string> {
      try {
        return {fn(dir), {}};
      } catch (const std::exception& e) {
        return {ojson(), e.what()};
      }
    };
    auto [gate, error] = co_await http::run_blocking(job);
    if (!error.empty()) co_return ojson{{"status", "failed"}, {"reason", "宿主机检查失败: " + error}};
    if (!gate.is_object()) co_return ojson{{"status", "failed"}, {"reason", "宿主机检查失败: 结果不是对象"}};
    ojson issues = gate.contains("issues") && gate["issues"].is_array() ? gate["issues"] : ojson::array();
    ojson details = {{"check", gate.value("name", ojson(""))},
                     {"issues", issues},
                     {"severity", gate.value("severity", ojson("blocking"))}};
    const ojson* skipped = nullptr;
    if (gate.contains("details") && gate["details"].is_object() && gate["details"].contains("skipped"))
      skipped = &gate["details"]["skipped"];
    if (skipped && json_truthy(*skipped)) {
      std::string why = skipped->is_string() ? skipped->get<std::string>() : std::string("检查未执行");
      co_return ojson{{"status", "skipped"}, {"reason", why}, {"details", details}};
    }
    bool passed = gate.value("passed", false) && issues.empty();
    std::string reason = "验证通过";
    if (!passed) {
      reason.clear();
      for (const auto& i : issues) {
        if (!reason.empty()) reason += "; ";
        reason += i.is_string() ? i.get<std::string>() : i.dump();
      }
    }
    co_return ojson{{"status", passed ? "passed" : "failed"}, {"reason", reason}, {"details", details}};
  }

  http::Task<ojson> lease_check(const ojson& planned, const std::string& step_id) {
    std::string target_id = text_field(planned, "target_id");
    if (target_id.empty()) {
      std::string reason = text_field(planned, "reason");
      co_return ojson{{"status", kStepPendingEnv}, {"reason", reason.empty() ? "未发现可用真实设备" : reason}};
    }
    auto& pool = options_.resolver.device_pool ? *options_.resolver.device_pool : get_device_pool();
    std::string kind = text_field(planned, "runtime");
    std::string session_id = "runtime-step:" + step_id;
    // A pool with a store writes its file: held and given back at once, off the loop.
    auto probe = [&] {
      auto lease = pool.acquire(target_id, kind, project_id_, session_id, kLeaseTtl);
      if (lease) pool.release(lease->id);
      return lease.has_value();
    };
    bool granted = co_await http::run_blocking(probe);
    if (!granted)
      co_return ojson{{"status", kStepPendingEnv}, {"reason", "目标设备已被其他任务占用"}, {"target_id", target_id}};
    co_return ojson{{"status", kStepScheduled},
            {"reason", "真实设备已预留，等待具体 provider step executor 执行"},
            {"target_id", target_id},
            {"lease_intent", {{"target_id", target_id}, {"provider", kind}, {"ttl", 600}}}};
  }

  http::Task<ojson> provider_session(const ojson& planned) {
    std::string target_id = text_field(planned, "target_id");
    if (target_id.empty()) {
      std::string reason = text_field(planned, "reason");
      co_return ojson{{"status", kStepPendingEnv}, {"reason", reason.empty() ? "未发现可用执行目标" : reason}};
    }
    std::string error;
    ojson out;
    std::unique_ptr<RuntimeSession> session;
    bool start_reached = false;
    try {
      auto& registry = options_.resolver.registry ? *options_.resolver.registry : runtime_provider_registry();
      auto provider = registry.get_provider(text_field(planned, "runtime"));
      auto found = co_await await_within(provider->discover_targets(RuntimeOptions::object()),
                                         options_.resolver.discovery_limit);
      if (!found.value) throw std::runtime_error(found.timed_out ? "discovery timed out" : found.error);
      std::optional<RuntimeTarget> target;
      for (const auto& t : *found.value)
        if (t.id == target_id) target = t;
      if (!target)
        co_return ojson{{"status", kStepPendingEnv}, {"reason", "目标不存在或已断开: " + target_id}, {"target_id", target_id}};
      if (!target->connected)
        co_return ojson{{"status", kStepPendingEnv}, {"reason", "目标未连接: " + target_id}, {"target_id", target_id}};
      RuntimeSpec spec;
      spec.project_path = path_;
      spec.build_config = {{"project_id", project_id_}};
      RuntimeTarget chosen = *target;
      RuntimeEventCallback no_events;
      session = co_await provider->create_session(chosen, spec, no_events);
      start_reached = true;
      HealthResult health = co_await session->start();
      std::vector<std::string> lines;
      try {
        lines = co_await session->logs(std::nullopt, 50);
      } catch (const std::exception&) {
        lines.clear();
      }
      ojson services = ojson::object();
      for (const auto& [name, s] : health.services)
        services[name] = {{"running", s.running},
                          {"port", s.port ? ojson(*s.port) : ojson()},
                          {"error", s.error ? ojson(*s.error) : ojson()}};
      std::string reason = health.message.value_or("");
      if (reason.empty()) reason = health.healthy ? "provider session 验证通过" : "provider session 验证失败";
      out = {{"status", health.healthy ? "passed" : "failed"},
             {"reason", reason},
             {"target_id", target_id},
             {"details", {{"healthy", health.healthy}, {"services", services}, {"logs", lines}}}};
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A session is stopped after its start whatever happened, a start that threw included:
    // stop frees what a partial start took.
    if (session && start_reached) {
      try {
        co_await session->stop();
      } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
      }
    }
    if (!error.empty() || out.is_null())
      co_return ojson{{"status", "failed"}, {"reason", "provider session step 执行失败: " + error}, {"target_id", target_id}};
    co_return out;
  }

  void send_waiting(const ojson& result) {
    if (on_event_) on_event_(ojson{{"type", "runtime_target_waiting"}, {"data", result}});
  }

  http::Task<ojson> wait_for_user_action(const ojson& planned) {
    int planned_wait = 120;
    if (planned.contains("wait_timeout_sec") && planned["wait_timeout_sec"].is_number_integer())
      planned_wait = planned["wait_timeout_sec"].get<int>();
    int wait = env_wait_seconds(planned_wait);
    double poll = env_poll_seconds();
    ojson base = planned;
    base["status"] = kStepNeedsUserAction;
    base["wait_timeout_sec"] = wait;
    base["waited_sec"] = 0;
    base["started_at"] = utc_iso_seconds_z();
    send_waiting(base);
    double waited = 0.0;
    std::string runtime = text_field(planned, "runtime");
    std::string step = text_field(planned, "step");
    std::string feature = task_lists::task_id_text(planned.value("feature_id", ojson()));
    while (waited < wait) {
      double nap = std::min(poll, wait - waited);
      co_await http::sleep_for(std::chrono::milliseconds(static_cast<long long>(nap * 1000)));
      waited += nap;
      ojson plan = co_await resolver_.build_plan(path_, feature_id_);
      for (const auto& provider : plan["providers"])
        for (const auto& item : provider["features"]) {
          if (!item.contains("step_results")) continue;
          for (const auto& r : item["step_results"]) {
            if (text_field(r, "runtime") != runtime || text_field(r, "step") != step ||
                task_lists::task_id_text(r.value("feature_id", ojson())) != feature)
              continue;
            if (text_field(r, "status") != kStepNeedsUserAction) {
              ojson refreshed = r;
              refreshed["waited_sec"] = static_cast<int>(waited);
              co_return refreshed;
            }
          }
        }
      base["waited_sec"] = static_cast<int>(waited);
      send_waiting(base);
    }
    ojson result = base;
    result["status"] = kStepPendingEnv;
    result["waited_sec"] = wait;
    if (wait > 0) {
      std::string reason = text_field(planned, "reason");
      result["reason"] = (reason.empty() ? std::string("真实目标等待超时") : reason) + "；等待 " +
                         std::to_string(wait) + " 秒后仍未就绪";
    }
    fs::path dir = path_;
    auto job = [&dir, &result] { return create_runtime_issue(dir, result); };
    IssueOutcome issue = co_await http::run_blocking(job);
    result["issue_created"] = issue.created;
    result["issue_id"] = issue.id;
    co_return result;
  }

  std::string path_;
  std::string project_id_;
  std::optional<std::string> feature_id_;
  RuntimeStepEventCallback on_event_;
  RuntimeStepOptions options_;
  RuntimeResolver resolver_;
};

// What a list of step results holds. A step that did not run ("scheduled", "skipped") counts
// as outstanding, never as passed.
struct StatusTally {
  bool failed = false, blocked = false, outstanding = false, all_passed = false;

  explicit StatusTally(const ojson& results) {
    all_passed = !results.empty();
    for (const auto& r : results) {
      std::string s = text_field(r, "status");
      failed = failed || s == "failed";
      blocked = blocked || is_blocked_step_status(s);
      outstanding = outstanding || s == kStepScheduled || s == "skipped";
      all_passed = all_passed && s == "passed";
    }
  }
};

std::string run_status(const ojson& results) {
  StatusTally tally(results);
  if (tally.failed) return "failed";
  if (tally.blocked) return "env-blocked";
  if (tally.outstanding) return "scheduled";
  return "passed";
}

// Merges one feature's new results under the list's lock.
void merge_feature_results(const fs::path& project, const std::string& feature_id, const ojson& results) {
  fs::path file = task_lists::list_path(project, task_lists::TaskList::feature);
  if (!fs::exists(file)) return;
  task_lists::modify_list(file, [&](ojson& tasks) {
    if (tasks.empty()) return false;
    for (auto& feature : tasks) {
      if (task_lists::task_id_text(feature.value("id", ojson())) != feature_id) continue;
      ojson merged = ojson::array();
      auto same = [](const ojson& a, const ojson& b) {
        return a.value("runtime", ojson()) == b.value("runtime", ojson()) &&
               a.value("step", ojson()) == b.value("step", ojson());
      };
      if (feature.contains("verification_results") && feature["verification_results"].is_array())
        for (const auto& old : feature["verification_results"]) {
          bool replaced = false;
          for (const auto& r : results) replaced = replaced || same(old, r);
          if (!replaced) merged.push_back(old);
        }
      for (const auto& r : results) merged.push_back(r);
      feature["verification_results"] = merged;
      StatusTally tally(merged);
      if (tally.failed) {
        feature["verification_status"] = "failed";
        feature["passes"] = false;
        if (text_field(feature, "status") == "completed") feature["status"] = "failed";
      } else if (tally.blocked) {
        feature["verification_status"] = "env-blocked";
      } else if (tally.outstanding) {
        feature["verification_status"] = "scheduled";
      } else if (tally.all_passed) {
        feature["verification_status"] = "passed";
      }
      break;
    }
    return true;
  });
}

}  // namespace

http::Task<nlohmann::ordered_json> execute_runtime_steps(std::string project_path, std::string project_id,
                                                         std::optional<std::string> feature_id,
                                                         RuntimeStepEventCallback on_event, bool persist,
                                                         RuntimeStepOptions options) {
  auto held = co_await process_object<RuntimeStepRunLocks>().of(project_path).lock();
  StepRun run_state(project_path, project_id, feature_id, std::move(on_event), options);
  fs::path dir = project_path;
  std::size_t limit = options.log_limit_bytes;
  ojson entry;
  auto write_entry = [&dir, &entry, limit] { append_step_log(dir, entry, limit); };

  ojson plan = co_await run_state.resolver().build_plan(project_path, feature_id);
  ojson feature_value = feature_id ? ojson(*feature_id) : ojson();
  ojson run = {{"run_id", uuid4()},
               {"status", "running"},
               {"project_id", project_id},
               {"feature_id", feature_value},
               {"started_at", utc_iso_seconds_z()},
               {"finished_at", nullptr},
               {"results", ojson::array()}};
  auto save = [&dir, &run] { record_run(dir, run); };
  co_await http::run_blocking(save);
  entry = {{"event", "runtime_step_run_started"}, {"project_id", project_id}, {"feature_id", feature_value}};
  co_await http::run_blocking(write_entry);

  for (const auto& provider : plan["providers"]) {
    for (const auto& item : provider["features"]) {
      if (!item.contains("step_results")) continue;
      for (const auto& planned : item["step_results"]) {
        ojson result = co_await run_state.execute(planned, item);
        std::string step_id = text_field(planned, "step");
        if (step_id.empty()) step_id = text_field(planned, "step_id");
        result["runtime"] = provider["kind"];
        result["feature_id"] = item["feature_id"];
        result["step"] = step_id;
        result["executed_at"] = utc_iso_seconds_z();
        run["results"].push_back(result);
        entry = {{"event", "runtime_step_result"},
                 {"runtime", result["runtime"]},
                 {"feature_id", result["feature_id"]},
                 {"step", result["step"]},
                 {"status", result.value("status", ojson(""))},
                 {"reason", result.value("reason", ojson(""))}};
        co_await http::run_blocking(write_entry);
      }
    }
  }

  std::string status = run_status(run["results"]);
  run["status"] = status;
  run["finished_at"] = utc_iso_seconds_z();
  co_await http::run_blocking(save);
  entry = {{"event", "runtime_step_run_finished"}, {"status", status}, {"feature_id", feature_value}};
  co_await http::run_blocking(write_entry);

  if (persist) {
    std::vector<std::pair<std::string, ojson>> groups;
    for (const auto& r : run["results"]) {
      if (r["feature_id"].is_null()) continue;
      std::string id = task_lists::task_id_text(r["feature_id"]);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == id; });
      if (it == groups.end()) it = groups.insert(groups.end(), {id, ojson::array()});
      it->second.push_back(r);
    }
    auto merge = [&dir, &groups] {
      for (const auto& [id, results] : groups) merge_feature_results(dir, id, results);
    };
    if (!groups.empty()) co_await http::run_blocking(merge);
  }
  co_return ojson{{"status", status}, {"plan", plan}, {"run", run}};
}

http::Task<nlohmann::ordered_json> rerun_pending_runtime_steps(std::string project_path, std::string project_id,
                                                               std::optional<std::string> feature_id,
                                                               RuntimeStepOptions options) {
  co_return co_await execute_runtime_steps(std::move(project_path), std::move(project_id), std::move(feature_id), {},
                                           true, options);
}

nlohmann::ordered_json load_step_execution(const std::filesystem::path& project_path) {
  return read_execution_locked(execution_path(project_path));
}

nlohmann::ordered_json load_step_logs(const std::filesystem::path& project_path, int tail) {
  ojson out = ojson::array();
  auto text = system_files::read(log_path(project_path));
  if (!text) return out;
  std::vector<std::string_view> lines;
  std::string_view all = *text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start) lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  size_t keep = static_cast<size_t>(std::max(1, tail));
  size_t first = lines.size() > keep ? lines.size() - keep : 0;
  for (size_t i = first; i < lines.size(); ++i)
    if (auto parsed = parse_ordered_json(lines[i]); parsed && parsed->is_object()) out.push_back(*parsed);
  return out;
}

}  // namespace quorvanel
