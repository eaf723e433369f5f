#include "backend/chat/chat_execution_service.h"

#include "backend/chat/chat_deliberation_hooks.h"

#include <array>
#include <set>

#include "backend/projects/validation_plan_service.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using task_lists::TaskList;

const NamedLogger chat_execution_log{"chat_execution_service"};

constexpr size_t kChatDescriptionChars = 180;
constexpr size_t kIssueTitleChars = 100;
constexpr size_t kAcceptanceRequestChars = 500;

// The statuses of a task the development engine is working on: its earlier task is kept and
// a new execution of the same issue is refused while it has one of them.
constexpr std::array<std::string_view, 3> kHeldTaskStatuses{"in_progress", "awaiting_verification",
                                                            "pending_retry"};

bool is_held_task_status(std::string_view status) {
  for (auto s : kHeldTaskStatuses)
    if (s == status) return true;
  return false;
}

struct QueueAlias {
  std::string_view name;
  std::string_view queue;
};
constexpr std::array<QueueAlias, 13> kQueueAliases{{
    {"chat", "chat"},
    {"conversation", "chat"},
    {"feature", "feature"},
    {"feature-list", "feature"},
    {"feature-list.json", "feature"},
    {"product", "feature"},
    {"issue", "issue"},
    {"issue-task", "issue"},
    {"issue-task-list", "issue"},
    {"issue-task-list.json", "issue"},
    {"bug", "issue"},
    {"fix", "issue"},
    {"engineering", "issue"},
}};
constexpr std::array<std::string_view, 5> kIssueQueueModules{"dev", "uat", "code", "testing", "issue_chat"};

oj execution_contract(std::string_view queue, const oj& task_id, const ChatExecuteRequest& request,
                      const std::string& message, const std::vector<std::string>& linked_issue_ids,
                      const oj& source) {
  const auto now = static_cast<long long>(epoch_seconds());
  oj origin = oj::object();
  origin["type"] = "chat";
  origin["module"] = request.module;
  origin["window_id"] = request.window_id;
  origin["message_id"] = request.message_id;
  if (!linked_issue_ids.empty()) origin["issue_ids"] = linked_issue_ids;
  if (!source.empty()) origin["deliberation_source"] = source;
  oj contract = oj::object();
  contract["contract_id"] =
      "ec-chat-" + std::string(queue) + "-" + task_lists::task_id_text(task_id) + "-" + std::to_string(now);
  contract["source"] = "execute_now";
  contract["origin_ref"] = std::move(origin);
  contract["scope"] = oj{{"files", oj::array()}, {"modules", oj::array()}};
  contract["acceptance"] = oj::array({"按聊天上下文完成用户请求的代码或配置修改", "通过项目现有 build/lint/test/StageGate 验证",
                                      std::string(utf8_prefix(message, kAcceptanceRequestChars))});
  return contract;
}

// The fields every queue's task carries after its own ones, in their order.
void add_origin_fields(oj& task, const ChatExecuteRequest& request) {
  task["source"] = "chat";
  task["source_type"] = "chat_execute_now";
  task["origin_module"] = request.module;
  task["origin_window_id"] = request.window_id;
  task["origin_message_id"] = request.message_id;
  task["runtime_validation"] = request.runtime_validation;
}

// The `related_issue_ids` of the request's message in its window's conversation; none when
// the window or the message is unknown or the conversation cannot be read.
std::vector<std::string> message_issue_ids(const fs::path& project_dir, const ChatExecuteRequest& request) {
  if (request.window_id.empty() || request.message_id.empty()) return {};
  try {
    const oj messages =
        window_manager().conversations().load_conversations(project_dir, request.module, request.window_id);
    for (const auto& m : messages) {
      if (!m.is_object() || text_field(m, "id") != request.message_id) continue;
      auto ids = m.find("related_issue_ids");
      return ids == m.end() ? std::vector<std::string>{} : issue_id_texts(*ids);
    }
  } catch (const std::exception& e) {
    chat_execution_log()->debug("读取消息关联问题失败: {}", e.what());
  }
  return {};
}

// Feature and chat tasks: the next number of the list.
oj write_numbered_task(const fs::path& project_dir, TaskList list, const ChatExecuteRequest& request,
                       const std::string& message, const oj& source) {
  const std::string queue(task_lists::queue_name(list));
  const fs::path path = task_lists::list_path(project_dir, list);
  oj task;
  task_lists::modify_list(path, [&](oj& tasks) {
    // Checked under the lock: the enqueue never creates a feature list.
    std::error_code ec;
    if (list == TaskList::feature && !fs::exists(path, ec)) throw InvalidInputError("feature-list.json 不存在，无法执行");
    const oj id = task_lists::next_numeric_id(tasks);
    task = oj::object();
    task["id"] = id;
    task["description"] = "[聊天立即执行] " + std::string(utf8_prefix(message, kChatDescriptionChars));
    task["steps"] = oj::array({message});
    task["category"] = "chat_execute";
    task["priority"] = 1;
    task["depends_on"] = oj::array();
    task["passes"] = false;
    task["status"] = "pending";
    add_origin_fields(task, request);
    task["exec_contract"] = execution_contract(queue, id, request, message, {}, source);
    task["validation_plan"] = default_validation_plan(list == TaskList::chat);
    if (!source.empty()) task["deliberation_source"] = source;
    tasks.push_back(task);
    return true;
  });
  oj out = oj::object();
  out["task_id"] = task["id"];
  out["task"] = task;
  out["task_file"] = path.string();
  if (list == TaskList::chat) out["issue_ids"] = oj::array();
  return out;
}

// The ids of the issue store, for a new id that meets none of them.
std::set<std::string> stored_issue_ids(const fs::path& project_dir) {
  std::set<std::string> ids;
  const oj data = load_issues(project_dir);
  if (auto reports = data.find("reports"); reports != data.end() && reports->is_array())
    for (const auto& r : *reports) {
      auto id = text_field(r, "id");
      if (!id.empty()) ids.insert(id);
    }
  return ids;
}

oj write_issue_task(const fs::path& project_dir, const ChatExecuteRequest& request, const std::string& message,
                    const std::vector<std::string>& given_ids, const oj& source) {
  std::vector<std::string> linked;
  std::vector<oj> records;
  for (const auto& id : given_ids) {
    auto record = get_issue(project_dir, id);
    if (!record) continue;
    linked.push_back(id);
    records.push_back(std::move(*record));
  }
  std::string title;
  for (const auto& r : records) {
    const std::string t = text_field(r, "title");
    if (t.empty()) continue;
    if (!title.empty()) title += "；";
    title += t;
  }
  if (title.empty()) title = std::string(utf8_prefix(message, kIssueTitleChars));
  // Read before the list's lock is taken, so the two stores' locks are never nested.
  const std::set<std::string> known_ids = linked.size() == 1 ? std::set<std::string>{} : stored_issue_ids(project_dir);

  const fs::path path = task_lists::list_path(project_dir, TaskList::issue);
  oj task;
  task_lists::modify_list(path, [&](oj& tasks) {
    oj kept = oj::array();
    for (const auto& t : tasks) {
      bool earlier = false;
      for (const auto& id : linked) earlier = earlier || task_lists::task_belongs_to_issue(t, id);
      if (!earlier) {
        kept.push_back(t);
        continue;
      }
      const std::string status = task_lists::task_status(t);
      if (is_held_task_status(status))
        throw ConflictError("问题的修复任务 " + task_lists::task_id_text(t["id"]) + " 正在执行中（状态 " + status +
                            "），请等待它结束后再重新执行");
    }
    oj id;
    if (linked.size() == 1) {
      id = linked.front();
    } else {
      std::set<std::string> taken = known_ids;
      for (const auto& t : kept)
        if (t.is_object() && t.contains("id")) taken.insert(task_lists::task_id_text(t["id"]));
      id = make_issue_id(std::chrono::system_clock::now(), taken);
    }
    task = oj::object();
    task["id"] = id;
    task["category"] = "issuefix";
    task["description"] = "[聊天立即修复] " + title + "\n\n" + message;
    task["steps"] = oj::array({message});
    task["priority"] = 1;
    task["passes"] = false;
    task["status"] = "pending";
    task["issue_id"] = linked.size() == 1 ? linked.front() : std::string();
    task["issue_ids"] = linked;
    task["execution_anchor_id"] = linked.empty() ? id : oj("");
    add_origin_fields(task, request);
    task["exec_contract"] = execution_contract("issue", id, request, message, linked, source);
    task["validation_plan"] = default_validation_plan(true);
    if (!source.empty()) task["deliberation_source"] = source;
    kept.push_back(task);
    tasks = std::move(kept);
    return true;
  });

  const std::string task_id = task_lists::task_id_text(task["id"]);
  for (size_t i = 0; i < linked.size(); ++i) {
    const auto previous = previous_status_for_execution(records[i]);
    oj fields = oj::object();
    fields["status"] = "executing";
    fields["feature_id"] = task_id;
    fields["active_chat_window_id"] = request.window_id;
    fields["active_chat_action"] = "execute";
    fields["active_message_id"] = request.message_id;
    fields["previous_status"] = json_or_null<oj>(previous);
    update_issue(project_dir, linked[i], fields);
  }

  oj out = oj::object();
  out["task_id"] = task["id"];
  out["task"] = task;
  out["task_file"] = path.string();
  out["issue_ids"] = linked;
  return out;
}

}  // namespace

std::string normalize_target_queue(std::string_view requested, std::string_view module) {
  const std::string value = to_lower(trim(requested));
  for (const auto& alias : kQueueAliases)
    if (alias.name == value) return std::string(alias.queue);
  for (auto m : kIssueQueueModules)
    if (m == module) return "issue";
  return "chat";
}

std::string normalize_execution_mode(std::string_view mode) {
  return to_lower(trim(mode)) == "queued" ? "queued" : "inline";
}

nlohmann::ordered_json clean_deliberation_source(const oj& source) {
  oj out = oj::object();
  if (!source.is_object()) return out;
  for (auto it = source.begin(); it != source.end(); ++it) {
    const oj& v = it.value();
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
        ((v.is_array() || v.is_object()) && v.empty()))
      continue;
    out[it.key()] = v;
  }
  return out;
}

std::vector<std::string> issue_id_texts(const oj& ids) {
  std::vector<std::string> out;
  if (!ids.is_array()) return out;
  for (const auto& id : ids) {
    std::string text = trim(json_text(id));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

namespace {

oj enqueue_chat_execute_now_unreported(const fs::path& project_dir, const ChatExecuteRequest& request);

}  // namespace

nlohmann::ordered_json enqueue_chat_execute_now(const fs::path& project_dir, const ChatExecuteRequest& request) {
  const oj source = clean_deliberation_source(request.deliberation_source);
  if (source.empty() || request.feedback_from.empty()) return enqueue_chat_execute_now_unreported(project_dir, request);
  oj out;
  try {
    out = enqueue_chat_execute_now_unreported(project_dir, request);
  } catch (const std::exception& e) {
    report_chat_deliberation_feedback(project_dir, source,
                                      {.status = "execution_failed",
                                       .failure_summary = e.what(),
                                       .received_from = request.feedback_from + "_enqueue"});
    throw;
  }
  report_chat_deliberation_feedback(project_dir, source,
                                    {.status = "execution_started",
                                     .task_id = task_lists::task_id_text(out.value("task_id", oj())),
                                     .plan_id = text_field(source, "plan_id"),
                                     .doc_path = text_field(source, "doc_path"),
                                     .received_from = request.feedback_from});
  return out;
}

namespace {

oj enqueue_chat_execute_now_unreported(const fs::path& project_dir, const ChatExecuteRequest& request) {
  const std::string message = trim(request.message);
  if (message.empty()) throw InvalidInputError("执行内容为空");
  const oj source = clean_deliberation_source(request.deliberation_source);
  std::vector<std::string> issue_ids;
  for (const auto& id : request.issue_ids) {
    std::string text = trim(id);
    if (!text.empty()) issue_ids.push_back(std::move(text));
  }

  std::string queue = normalize_target_queue(request.target_queue, request.module);
  if (queue == "issue" && issue_ids.empty()) {
    issue_ids = message_issue_ids(project_dir, request);
    if (issue_ids.empty()) queue = "chat";
  }
  const std::string mode = normalize_execution_mode(request.execution_mode);

  ChatExecuteRequest effective = request;
  effective.message = message;
  oj out;
  TaskList list = TaskList::chat;
  if (queue == "issue") {
    list = TaskList::issue;
    out = write_issue_task(project_dir, effective, message, issue_ids, source);
  } else {
    std::error_code ec;
    if (queue == "feature" && fs::exists(task_lists::list_path(project_dir, TaskList::feature), ec))
      list = TaskList::feature;
    queue = std::string(task_lists::queue_name(list));
    out = write_numbered_task(project_dir, list, effective, message, source);
  }
  out["target_queue"] = queue;
  out["execution_mode"] = mode;
  out["feature_file_name"] = std::string(task_lists::file_name(list));
  out["runtime_validation"] = request.runtime_validation;
  if (!source.empty()) out["deliberation_source"] = source;
  return out;
}

}  // namespace

nlohmann::ordered_json ensure_coder_completed_from_task_file(const oj& coder_result, const fs::path& task_file,
                                                             const oj& task_id) {
  if (!coder_result.is_object()) return coder_result;
  const std::string wanted = task_lists::task_id_text(task_id);
  oj completed = oj::array();
  if (auto it = coder_result.find("features_completed"); it != coder_result.end() && it->is_array()) completed = *it;
  for (const auto& id : completed)
    if (task_lists::task_id_text(id) == wanted) return coder_result;

  auto text = read_text_file(task_file);
  if (!text) return coder_result;
  auto tasks = parse_ordered_json(*text);
  if (!tasks || !tasks->is_array()) return coder_result;
  const oj* task = nullptr;
  for (const auto& t : *tasks)
    if (t.is_object() && t.contains("id") && task_lists::task_id_text(t["id"]) == wanted) {
      task = &t;
      break;
    }
  if (!task) return coder_result;
  const auto status = task->find("status");
  const bool awaiting = status != task->end() && status->is_string() && *status == "awaiting_verification";
  const auto passes = task->find("passes");
  const bool passed = passes != task->end() && passes->is_boolean() && passes->get<bool>();
  if (!awaiting && !passed) return coder_result;
  oj out = coder_result;
  completed.push_back(task_id);
  out["features_completed"] = std::move(completed);
  return out;
}

}  // namespace quorvanel
