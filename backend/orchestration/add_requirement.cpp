// The requirement analysis of the development engine: Orchestrator::add_requirement.
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/project_init.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/conversion/product_to_dev.h"
#include "backend/orchestration/initializer.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger requirement_log{"add_requirement"};

// The shared answer of every cancelled exit below, so that callers can tell a stop from a failure
// by one message. Being const, it is copied into the coroutine's result.
const oj kRequirementCancelled = {{"success", false}, {"error", REQUIREMENT_CANCELLED_MESSAGE}};

// Lists an addition for as long as it works (its coroutine frame lives).
class ListedAddition {
 public:
  // The members are initialised in the order they are declared, so begin() is given project_id_
  // after it has been filled. The parameter itself has been moved from by then and must not be
  // used for it.
  ListedAddition(RequirementAdditions& additions, std::string project_id)
      : additions_(additions), project_id_(std::move(project_id)), flag_(additions_.begin(project_id_)) {}
  // The flag goes along with the project id because one project may have several additions at
  // work, and only this one's entry may go.
  ~ListedAddition() { additions_.end(project_id_, flag_); }
  // A copy would share the flag, and its destructor would take the entry out of the list while the
  // original still works.
  ListedAddition(const ListedAddition&) = delete;
  ListedAddition& operator=(const ListedAddition&) = delete;
  const RequirementAdditions::Flag& flag() const { return flag_; }

 private:
  RequirementAdditions& additions_;
  const std::string project_id_;
  const RequirementAdditions::Flag flag_;
};

// Splits the task list into passed and open features for the converter. New features are numbered
// from next_id, one above the highest integer id; an empty list gives 1.
oj requirement_context(const std::string& project_id, const oj& tasks) {
  int64_t max_id = 0;
  oj done = oj::array();
  oj open = oj::array();
  for (const auto& t : tasks) {
    // Ids that are not integers don't count: the ids 3, "7" and 5 give max_id 5 and next_id 6.
    if (t.contains("id") && t["id"].is_number_integer()) max_id = std::max(max_id, t["id"].get<int64_t>());
    (t.value("passes", false) == true ? done : open).push_back(t);
  }
  oj recent = oj::array();
  // The last five passed features in list order: with 8 of them the loop runs over the indexes 3
  // to 7. The size is compared first because 3 - 5 would wrap around in size_t.
  for (size_t i = done.size() > 5 ? done.size() - 5 : 0; i < done.size(); ++i) recent.push_back(done[i]);
  return oj{{"project_id", project_id},     {"next_id", max_id + 1},      {"completed_count", done.size()},
            {"pending_count", open.size()}, {"recent_completed", recent}, {"pending_features", open}};
}

// The ports of the services the project needs, reconciled with its registry. Answers the
// error, "" when aligned. Blocks.
std::string align_requirement_ports(const std::string& project_id, const fs::path& project_dir) {
  try {
    std::vector<std::string> services = resolve_project_required_services(project_dir);
    // A project that needs no service leaves the port registry untouched and counts as aligned.
    if (!services.empty()) {
      PortAllocation ports = reconcile_project_ports(project_id, project_dir, services);
      requirement_log()->info("project {} ports aligned: {} services", project_id, ports.size());
    }
    return "";
  } catch (const std::exception& e) {
    requirement_log()->error("project {} ports not aligned: {}", project_id, e.what());
    return e.what();
  }
}

// A project without a feature list runs the initializer ("import") first; answers the failure
// ({success false, error, hint, detail}) or nullopt when the list exists. Blocks (a thread of
// its own: the initializer agent may run for minutes).
std::optional<oj> initialize_for_requirement(const std::string& project_id, const fs::path& project_dir,
                                             const std::string& requirement, const oj& uploaded_files,
                                             const AddRequirementOptions& options,
                                             const std::optional<std::string>& provider_id,
                                             const std::function<bool()>& stopped) {
  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  std::error_code ec;
  // The overload with an error code answers false instead of throwing when the path can't be
  // examined, so that case goes on to the initializer too.
  if (fs::exists(list, ec)) return std::nullopt;
  requirement_log()->warn("project {} has no feature list, running the initializer", project_id);
  const oj failure = {{"success", false}, {"error", "项目未初始化且自动初始化失败"}, {"hint", "请在项目设置中手动重新初始化项目"}};
  try {
    InitializerOptions init;
    init.on_event = options.on_event ? options.on_event : [](const oj&) {};
    // The addition's own stop test, so that one stop also ends an initializer at work.
    init.should_stop = stopped;
    init.provider_instance_id = provider_id;
    init.uploaded_files = uploaded_files;
    oj result = run_initializer(project_dir, requirement, "import", init);
    // Success alone is not enough: the caller loads this file next, so a run that reports success
    // without leaving the list is answered as a failure.
    if (!result.value("success", false) || !fs::exists(list, ec)) {
      oj out = failure;
      std::string detail = text_field(result, "error");
      out["detail"] = detail.empty() ? "feature-list.json 仍不存在" : detail;
      requirement_log()->error("project {} initializer failed: {}", project_id, out["detail"].get<std::string>());
      return out;
    }
  } catch (const std::exception& e) {
    oj out = failure;
    out["detail"] = e.what();
    requirement_log()->error("project {} initializer raised: {}", project_id, e.what());
    return out;
  }
  return std::nullopt;
}

}  // namespace

RequirementAdditions::Flag RequirementAdditions::begin(const std::string& project_id) {
  // The flag is shared: the addition keeps reading it through its own pointer, whatever happens to
  // the entry in flags_.
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  flags_.emplace(project_id, flag);
  return flag;
}

void RequirementAdditions::end(const std::string& project_id, const Flag& flag) {
  std::lock_guard lock(mu_);
  // Equal shared pointers point to the same object, so this finds the addition's own entry and not
  // another one that merely holds the same value. An entry that is not there changes nothing.
  auto [from, to] = flags_.equal_range(project_id);
  for (auto it = from; it != to; ++it)
    if (it->second == flag) {
      flags_.erase(it);
      return;
    }
}

// Raises the flag of each listed addition of the project and answers how many there were. The
// entries stay: an addition takes its own out through end() once its coroutine frame goes.
size_t RequirementAdditions::stop_all(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto [from, to] = flags_.equal_range(project_id);
  size_t stopped = 0;
  for (auto it = from; it != to; ++it, ++stopped) it->second->store(true);
  return stopped;
}

// Answers the provider instance for product_gen and whether its model name contains "claude" in
// any case. When reading fails half way, what was read so far stays: an id without a readable
// model gives that id and false, which leads to the v3 converter.
std::pair<std::optional<std::string>, bool> product_gen_provider(const fs::path& project_dir) {
  std::optional<std::string> id;
  std::string model;
  try {
    id = ProjectConfig(project_dir).get_effective_provider_instance_id("product_gen");
    if (id && !id->empty())
      if (auto record = provider_instances().get_provider_config_by_id(*id); record && record->is_object())
        model = to_lower(record->value("model", std::string()));
  } catch (const std::exception& e) {
    requirement_log()->warn("product_gen provider not readable: {}", e.what());
  }
  return {id, model.find("claude") != std::string::npos};
}

// Runs the steps in a fixed order: project meta, ports, provider, feature list, then the
// conversion. The parameters are taken by value because they must live in the coroutine frame
// across its waits; the lambdas passed to the thread helpers refer to them there.
http::Task<oj> Orchestrator::add_requirement(std::string project_id, fs::path project_dir, std::string requirement,
                                             oj uploaded_files, AddRequirementOptions options) {
  // Listed before anything waits, so that a stop from now on reaches the addition.
  const ListedAddition listed(requirement_additions_, project_id);
  const RequirementAdditions::Flag stop_flag = listed.flag();
  auto ensure_state = [&] { return ensure_project(project_id, project_dir); };
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) state = co_await http::run_blocking(ensure_state);
  // The baseline that tells an earlier stop from a new one: with 4 here, a stopped status and a
  // count still at 4 is the old stop, while 5 cancels the addition.
  const uint64_t stops_before = state->stop_count();
  // A cancelled or failed analysis leaves the project idle, except a paused run: it stays as it
  // was (its agent waits to be resumed in place) unless the project was stopped meanwhile.
  const bool paused_before = state->run_status() == RunStatus::paused;
  auto settle_unfinished = [state, paused_before] {
    if (paused_before && state->run_status() != RunStatus::stopped) return;
    state->set_status(RunStatus::idle);
  };

  // A stop of the project during this addition cancels it (force_stop sets its flag; a run's
  // slot cancelled meanwhile sets the status stopped); a status still stopped from an earlier
  // stop does not. The caller's stop (a cancelled request) cancels it too. Each ends every
  // agent of the addition: the architect's, the initializer's and the converter's.
  auto caller_stop = options.should_stop;
  // Everything is captured by value since copies of this test are handed to the initializer and
  // the converter, which call it while they work.
  auto stopped = [state, caller_stop, stops_before, stop_flag] {
    const bool project_stopped = state->run_status() == RunStatus::stopped && state->stop_count() != stops_before;
    return stop_flag->load() || project_stopped || (caller_stop && caller_stop());
  };

  if (stopped()) {
    settle_unfinished();
    co_return kRequirementCancelled;
  }

  auto ensure_meta = [&] { return ensure_project_meta_exists(project_dir, requirement, stopped); };
  const bool meta_present = co_await http::run_on_own_thread(ensure_meta);
  // Tested before meta_present: a stop can be the very reason why the meta is missing, and it must
  // be answered as cancelled, not as a failed initialisation.
  if (stopped()) {
    settle_unfinished();
    co_return kRequirementCancelled;
  }
  if (!meta_present)
    co_return oj{{"success", false}, {"error", "项目架构初始化失败：无法生成或加载 project-meta.json"}};

  auto align_ports = [&] { return align_requirement_ports(project_id, project_dir); };
  if (std::string error = co_await http::run_blocking(align_ports); !error.empty())
    co_return oj{{"success", false}, {"error", "项目端口初始化失败：" + error}};

  // The caller can switch this check off, for instance when the addition is itself part of such a
  // task.
  if (!options.skip_product_gen_check && cli_task_manager().has_running_task(project_id, "product_gen"))
    co_return oj{{"success", false}, {"error", "当前有生成任务正在运行，请稍后再试"}};

  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  auto provider = [&] { return product_gen_provider(project_dir); };
  const std::pair<std::optional<std::string>, bool> chosen = co_await http::run_blocking(provider);
  const std::optional<std::string> provider_id = chosen.first;
  const bool claude_model = chosen.second;

  auto initialize = [&] {
    return initialize_for_requirement(project_id, project_dir, requirement, uploaded_files, options, provider_id,
                                      stopped);
  };
  // No value means that the list was there or has now been made. As with the meta, the stop is
  // looked at before the failure is answered.
  std::optional<oj> init_failure = co_await http::run_on_own_thread(initialize);
  if (stopped()) {
    settle_unfinished();
    co_return kRequirementCancelled;
  }
  if (init_failure) co_return *init_failure;

  // Loaded only now because the initializer may just have written the list, and next_id has to
  // follow the ids in it.
  auto load = [&] { return requirement_context(project_id, task_lists::load_features(list)); };
  oj context = co_await http::run_blocking(load);

  AppendOptions append;
  append.should_stop = stopped;
  append.provider_instance_id = provider_id;
  append.tuning = options.tuning;
  auto caller_event = options.on_event;
  // The converter's events go to the project's listeners first and then to the caller, if it gave
  // a callback.
  append.on_event = [this, project_id, caller_event](const oj& event) {
    _emit(project_id, event);
    if (caller_event) caller_event(event);
  };

  oj result;
  try {
    if (claude_model) result = co_await append_dev_requirements_v4(project_dir, context, requirement, uploaded_files, append);
    else result = co_await append_dev_requirements_v3(project_dir, context, requirement, uploaded_files, append);
  } catch (const ConversionCancelled&) {
    settle_unfinished();
    co_return kRequirementCancelled;
  } catch (const http::Cancelled&) {
    // A cancelled request is settled like a stop but thrown on, so that the cancellation reaches
    // whoever awaits this coroutine.
    settle_unfinished();
    throw;
  } catch (const std::exception& e) {
    requirement_log()->error("project {} requirement analysis failed: {}", project_id, e.what());
    settle_unfinished();
    co_return oj{{"success", false}, {"error", std::string(e.what())}};
  }
  // A stop that arrives as the converter finishes still wins: the answer is the cancelled one and
  // no requirement_added event goes out.
  if (stopped()) {
    settle_unfinished();
    co_return kRequirementCancelled;
  }
  if (result.value("success", false)) {
    // New open features mean that a completed project is no longer complete. The project is looked
    // up again rather than taken from the earlier pointer, and other statuses are left as they
    // are.
    if (auto held = find_project(project_id); held && held->run_status() == RunStatus::completed)
      held->set_status(RunStatus::idle);
    _emit(project_id, oj{{"type", "requirement_added"},
                         {"data", {{"new_features", result.value("new_features", oj::array())},
                                   {"tokens_used", result.value("tokens_used", 0)}}}});
  }
  co_return result;
}

}  // namespace quorvanel
