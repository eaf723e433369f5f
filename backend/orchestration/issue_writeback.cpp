#include "backend/orchestration/issue_writeback.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/event_bus.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger writeback_log{"issue_writeback"};

constexpr size_t kIssueTitleCodePoints = 100;
constexpr std::chrono::seconds kCheckpointProbeLimit{5};

// An id, or an entry of an id list, as text: texts (not empty) and numbers (7 and "7" are the
// same id); anything else an agent may have written there (null, booleans, lists, objects) is
// no id.
std::optional<std::string> writeback_id(const ordered_json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  }
  if (value.is_number()) return task_lists::task_id_text(value);
  return std::nullopt;
}

ordered_json member_or_null(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

// A loosely typed value as text for a message: "" when it is not set (null, "", 0, empty).
std::string set_text(const ordered_json& value) { return json_truthy(value) ? json_text(value) : std::string(); }

// `last_validation_errors` of a task as a list of texts: a list (texts kept, other entries as
// one-line JSON, empty ones dropped) or a single text.
ordered_json validation_error_texts(const ordered_json& value) {
  ordered_json out = ordered_json::array();
  if (value.is_string()) {
    if (!trim(value.get_ref<const std::string&>()).empty()) out.push_back(value);
  } else if (value.is_array()) {
    for (const auto& entry : value) {
      if (entry.is_string()) {
        if (!entry.get_ref<const std::string&>().empty()) out.push_back(entry);
      } else if (!entry.is_null()) {
        out.push_back(dump_line(entry));
      }
    }
  }
  return out;
}

// `last_validation_retry_count` when it is a whole number, else null.
ordered_json retry_count_of(const ordered_json& task) {
  ordered_json value = member_or_null(task, "last_validation_retry_count");
  return value.is_number_integer() ? value : ordered_json(nullptr);
}

bool clears_validation_errors(const std::string& status) {
  return status == "awaiting_verification" || status == "fixed" || status == "completed";
}

// The links an issue task file makes: issue id -> the id of the task (among `task_ids`) that
// names it, and those tasks by id. A missing file links nothing; one that can't be read is
// logged at debug level and links nothing.
struct TaskLinks {
  std::map<std::string, std::string> task_of_issue;
  std::map<std::string, ordered_json> tasks;
};

TaskLinks read_task_links(const fs::path& file, const std::set<std::string>& task_ids) {
  TaskLinks links;
  std::error_code ec;
  if (!fs::exists(file, ec)) return links;
  ordered_json tasks;
  try {
    tasks = task_lists::read_list_for_update(file);
  } catch (const std::exception& e) {
    writeback_log()->debug("the issue task list {} could not be read: {}", file.string(), e.what());
    return links;
  }
  for (const auto& task : tasks) {
    auto task_id = writeback_id(member_or_null(task, "id"));
    if (!task_id || !task_ids.count(*task_id)) continue;
    links.tasks[*task_id] = task;
    ordered_json issue_ids = member_or_null(task, "issue_ids");
    if (issue_ids.is_array())
      for (const auto& entry : issue_ids)
        if (auto issue_id = writeback_id(entry)) links.task_of_issue[*issue_id] = *task_id;
    if (auto issue_id = writeback_id(member_or_null(task, "issue_id"))) links.task_of_issue[*issue_id] = *task_id;
  }
  return links;
}

// ---- verification issues ----

ordered_json file_or_null(const ValidationIssueInput& input) {
  return input.file.empty() ? ordered_json(nullptr) : ordered_json(input.file);
}

ordered_json finding_context(const ValidationIssueInput& input) {
  return ordered_json{{"trigger", input.trigger},
                      {"stage", input.stage},
                      {"milestone", input.milestone},
                      {"feature_id", input.feature_id},
                      {"file", file_or_null(input)}};
}

ordered_json verification_item(const ValidationIssueInput& input, const std::string& text, const std::string& severity,
                               ordered_json context) {
  std::string description = to_valid_utf8(text);
  std::string title(utf8_prefix(description, kIssueTitleCodePoints));
  return ordered_json{{"source", "verification"},
                      {"category", input.category},
                      {"severity", severity},
                      {"title", std::move(title)},
                      {"description", std::move(description)},
                      {"context", std::move(context)}};
}

// One error or warning entry: an object {message, location, rule or rule_id}, or a text.
struct Finding {
  std::string message;
  std::string location;
  ordered_json rule;
};

Finding finding_of(const ordered_json& entry) {
  Finding f;
  if (!entry.is_object()) {
    f.message = json_text(entry);
    return f;
  }
  ordered_json message = member_or_null(entry, "message");
  f.message = json_truthy(message) ? json_text(message) : dump_line(entry);
  f.location = set_text(member_or_null(entry, "location"));
  ordered_json rule = member_or_null(entry, "rule");
  if (!json_truthy(rule)) rule = member_or_null(entry, "rule_id");
  f.rule = json_truthy(rule) ? ordered_json(json_text(rule)) : ordered_json(nullptr);
  return f;
}

// A list's entries; a lone value counts as one entry, null as none.
std::vector<ordered_json> entries_of(const ordered_json& value) {
  if (value.is_array()) return std::vector<ordered_json>(value.begin(), value.end());
  if (value.is_null()) return {};
  return {value};
}

void add_finding_items(const ValidationIssueInput& input, const ordered_json& entries, const std::string& severity,
                       bool with_warnings, ordered_json& items) {
  for (const auto& entry : entries_of(entries)) {
    Finding f = finding_of(entry);
    std::string description = input.file.empty() ? f.message : input.file + ": " + f.message;
    if (!f.location.empty()) description += " (" + f.location + ")";
    ordered_json context = finding_context(input);
    context["rule"] = f.rule;
    if (with_warnings) context["warnings"] = input.warnings;
    items.push_back(verification_item(input, description, severity, std::move(context)));
  }
}

// ---- the issue task ----

// The task belongs to the issue: its `issue_id` is the id or its `issue_ids` hold it (as text).
bool task_of_issue(const ordered_json& task, const std::string& issue_id) {
  if (writeback_id(member_or_null(task, "issue_id")) == issue_id) return true;
  ordered_json ids = member_or_null(task, "issue_ids");
  if (!ids.is_array()) return false;
  return std::any_of(ids.begin(), ids.end(), [&](const ordered_json& id) { return writeback_id(id) == issue_id; });
}

std::string issue_task_description(const ordered_json& issue) {
  std::vector<std::string> lines{"[Issue修复] " + set_text(member_or_null(issue, "title")),
                                 "问题描述: " + set_text(member_or_null(issue, "description"))};
  if (auto fix = set_text(member_or_null(issue, "fix_suggestion")); !fix.empty()) lines.push_back("修复建议: " + fix);
  ordered_json analysis = member_or_null(issue, "ai_analysis");
  if (analysis.is_object()) {
    if (auto cause = set_text(member_or_null(analysis, "root_cause")); !cause.empty())
      lines.push_back("根因分析: " + cause);
    if (auto plan = set_text(member_or_null(analysis, "fix_suggestion")); !plan.empty())
      lines.push_back("修复方案: " + plan);
    ordered_json files = member_or_null(analysis, "affected_files");
    std::string joined;
    if (files.is_array()) {
      for (const auto& file : files) {
        std::string text = set_text(file);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += text;
      }
    } else {
      joined = set_text(files);
    }
    if (!joined.empty()) lines.push_back("涉及文件: " + joined);
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// ---- checkpoint ----

// The back-end framework of the metadata, lower case ("" when none).
std::string backend_framework(const std::filesystem::path& project_dir) {
  std::optional<ordered_json> meta = load_project_meta(project_dir);
  if (!meta) return {};
  ordered_json backend = member_or_null(member_or_null(*meta, "tech_stack"), "backend");
  std::string name;
  if (backend.is_string()) {
    name = backend.get<std::string>();
  } else if (backend.is_object()) {
    name = text_field(backend, "framework");
    if (trim(name).empty()) name = text_field(backend, "name");
  }
  return to_lower(trim(name));
}

// The API documentation path of a back-end framework; nullopt for those that serve none.
std::optional<std::string> docs_path_for(const std::string& framework) {
  if (framework == "django") return "/admin";
  if (framework == "flask" || framework == "express" || framework == "nest" || framework == "koa") return std::nullopt;
  if (framework == "spring") return "/swagger-ui.html";
  return "/docs";  // fastapi, starlette and everything else
}

std::string url_with_path(const std::string& base, const std::string& path) {
  std::string root = base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + path;
}

// One probe of a link already known to be local: an answer below 400 within the limit.
bool probe_checkpoint_link(const std::string& url) {
  CurlClient client;
  CurlRequest request;
  request.url = url;
  request.protocols = "http,https";
  request.proxy = "";  // the address is on this machine: never through a proxy
  request.connect_timeout = kCheckpointProbeLimit;
  request.total_timeout = kCheckpointProbeLimit;
  request.discard_body = true;
  const CurlResponse response = client.perform(request);
  if (!response.ok()) {
    writeback_log()->debug("checkpoint link {} did not answer: {}", url, response.message());
    return false;
  }
  return response.status > 0 && response.status < 400;
}

ordered_json seed_account_of(const ordered_json& seed) {
  if (!seed.is_object()) return nullptr;
  static const Pattern pattern(R"((\S+)\s*/\s*(\S+)\s*$)");
  if (auto match = pattern.search(text_field(seed, "description")))
    return ordered_json{{"username", (*match)[1]}, {"password", (*match)[2]}};
  ordered_json items = member_or_null(seed, "items");
  if (!items.is_array()) return nullptr;
  for (const auto& item : items) {
    ordered_json username = member_or_null(item, "username");
    ordered_json password = member_or_null(item, "password");
    bool usable = (username.is_string() || username.is_number()) && (password.is_string() || password.is_number());
    if (usable && json_truthy(username) && json_truthy(password))
      return ordered_json{{"username", json_text(username)}, {"password", json_text(password)}};
  }
  return nullptr;
}

ordered_json smoke_results_of(const ordered_json& milestone, const std::optional<ordered_json>& gate) {
  ordered_json tests = member_or_null(milestone, "smoke_tests");
  const int64_t total = tests.is_array() ? static_cast<int64_t>(tests.size()) : 0;
  ordered_json checks = gate ? member_or_null(*gate, "checks") : ordered_json(nullptr);
  if (checks.is_array()) {
    for (const auto& check : checks) {
      if (text_field(check, "name") != "Smoke tests") continue;
      ordered_json issues = member_or_null(check, "issues");
      const int64_t failed = issues.is_array() ? static_cast<int64_t>(issues.size()) : 0;
      ordered_json passed = member_or_null(check, "passed");
      if (!(passed.is_boolean() && passed.get<bool>()))
        writeback_log()->warn("the milestone's smoke tests failed ({} issue(s))", failed);
      return ordered_json{{"total", total}, {"passed", std::max<int64_t>(0, total - failed)}};
    }
  }
  if (total > 0) {
    writeback_log()->warn("the milestone's {} smoke test(s) did not run", total);
    return ordered_json{{"total", total}, {"passed", 0}};
  }
  return nullptr;
}

}  // namespace

// ---- status write-back ----

void _update_issue_status_for_features(const std::string& project_id, const fs::path& project_dir,
                                       const std::vector<std::string>& task_ids, const std::string& new_status,
                                       EventBus& engine, const std::optional<fs::path>& issue_task_file) {
  try {
    std::set<std::string> ids;
    for (const auto& id : task_ids)
      if (!id.empty()) ids.insert(id);
    if (ids.empty()) return;
    ordered_json data = load_issues(project_dir);
    TaskLinks links;
    if (issue_task_file) links = read_task_links(*issue_task_file, ids);
    ordered_json reports = member_or_null(data, "reports");
    if (!reports.is_array()) reports = ordered_json::array();

    std::set<std::string> seen;
    for (const auto& record : reports) {
      auto issue_id = writeback_id(member_or_null(record, "id"));
      if (!issue_id) continue;
      seen.insert(*issue_id);
      auto feature_id = writeback_id(member_or_null(record, "feature_id"));
      auto through_task = links.task_of_issue.find(*issue_id);
      std::string linking;
      if (feature_id && ids.count(*feature_id)) linking = *feature_id;
      else if (through_task != links.task_of_issue.end()) linking = through_task->second;
      else continue;

      ordered_json fields{{"status", new_status}};
      if (!feature_id && through_task != links.task_of_issue.end()) fields["feature_id"] = through_task->second;
      bool errors_set = false;
      if (clears_validation_errors(new_status)) {
        fields["validation_errors"] = ordered_json::array();
        fields["last_validation_retry_count"] = nullptr;
        errors_set = true;
      } else if (auto task = links.tasks.find(linking); task != links.tasks.end()) {
        ordered_json errors = validation_error_texts(member_or_null(task->second, "last_validation_errors"));
        if (!errors.empty()) {
          fields["validation_errors"] = std::move(errors);
          fields["last_validation_retry_count"] = retry_count_of(task->second);
          errors_set = true;
        }
      }
      ordered_json event_data{{"issue_id", *issue_id},
                              {"status", new_status},
                              {"title", member_or_null(record, "title")},
                              {"message", "[harness] Issue 状态更新为 " + new_status}};
      if (errors_set) {
        event_data["validation_errors"] = fields["validation_errors"];
        event_data["last_validation_retry_count"] = fields["last_validation_retry_count"];
      }
      // An issue whose fix is being checked is no longer tied to the chat that worked on it.
      if (new_status == "awaiting_verification")
        for (const char* key : {"active_chat_window_id", "active_chat_action", "active_message_id"}) fields[key] = nullptr;

      if (!update_issue(project_dir, *issue_id, fields)) {
        writeback_log()->debug("issue {} of {} went away before its status could be written", *issue_id, project_id);
        continue;
      }
      engine._emit(project_id,
                   ordered_json{{"type", "issue_update"}, {"data", std::move(event_data)}, {"origin", "harness"}});
    }
    for (const auto& [issue_id, task_id] : links.task_of_issue)
      if (!seen.count(issue_id))
        writeback_log()->debug("task {} of {} names issue {}, which has no record", task_id, project_id, issue_id);
  } catch (const std::exception& e) {
    writeback_log()->warn("the issue status write-back of {} ({}) failed: {}", project_id, new_status, e.what());
  }
}

// ---- verification issues ----

void _create_issues_from_validation_event(const std::string& project_id, const fs::path& project_dir, EventBus& engine,
                                          const ValidationIssueInput& input) {
  try {
    ordered_json items = ordered_json::array();
    for (const auto& text : input.issues) {
      ordered_json context = finding_context(input);
      context["checks"] = input.checks;
      items.push_back(verification_item(input, text, input.severity, std::move(context)));
    }
    add_finding_items(input, input.errors, "error", true, items);
    add_finding_items(input, input.warnings, "warning", false, items);
    if (items.empty()) return;
    ordered_json created = create_issues_batch(project_dir, items);
    for (const auto& record : created)
      engine._emit(project_id, ordered_json{{"type", "issue_update"},
                                            {"data",
                                             {{"issue_id", member_or_null(record, "id")},
                                              {"status", member_or_null(record, "status")},
                                              {"title", member_or_null(record, "title")}}}});
  } catch (const std::exception& e) {
    writeback_log()->warn("the issues of the failed {} check of {} could not be stored: {}", input.stage, project_id,
                          e.what());
  }
}

// ---- the issue task ----

void _ensure_issue_task_exists(const fs::path& project_dir, const ordered_json& issue) {
  const auto issue_id = writeback_id(member_or_null(issue, "id"));
  if (!issue_id) throw std::invalid_argument("the issue has no id");
  const std::string description = issue_task_description(issue);
  const bool written = task_lists::modify_list(project_dir, task_lists::TaskList::issue, [&](ordered_json& tasks) {
    for (const auto& task : tasks)
      if (writeback_id(member_or_null(task, "issue_id")) == *issue_id && !task_lists::task_passes(task)) return false;
    ordered_json kept = ordered_json::array();
    for (auto& task : tasks)
      if (!task_of_issue(task, *issue_id)) kept.push_back(std::move(task));
    kept.push_back(ordered_json{{"id", *issue_id},
                                {"category", "issuefix"},
                                {"description", description},
                                {"priority", 1},
                                {"passes", false},
                                {"status", "pending"},
                                {"issue_id", *issue_id},
                                {"issue_ids", ordered_json::array({*issue_id})}});
    tasks = std::move(kept);
    return true;
  });
  if (!written) return;  // the issue already has an open task
  update_issue(project_dir, *issue_id, ordered_json{{"feature_id", *issue_id}});
}

// ---- checkpoint ----

bool is_local_checkpoint_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  const std::string lower = to_lower(url);
  size_t start = 0;
  if (lower.starts_with("http://")) start = 7;
  else if (lower.starts_with("https://")) start = 8;
  else return false;
  const size_t end = lower.find_first_of("/?#", start);
  const std::string_view authority =
      std::string_view(lower).substr(start, end == std::string::npos ? std::string::npos : end - start);
  // No user part ("localhost@elsewhere") and no escapes in the host.
  if (authority.find_first_of("@%") != std::string_view::npos) return false;
  return auth::is_loopback_host_header(authority);
}

ordered_json _get_checkpoint_urls(const fs::path& project_dir, const ordered_json& dev_command) {
  std::optional<int> frontend_port;
  std::optional<int> backend_port;
  if (auto ports = load_project_allocated_ports(project_dir)) {
    for (const auto& [service, port] : *ports) {
      if (port < 1 || port > 65535) continue;
      if (service == "frontend") frontend_port = port;
      if (service == "backend") backend_port = port;
    }
  }
  auto url_of = [&](const std::optional<int>& port, const char* key) {
    if (port) return "http://localhost:" + std::to_string(*port);
    return trim(text_field(dev_command, key));
  };
  const std::string frontend = url_of(frontend_port, "frontend_url");
  const std::string backend = url_of(backend_port, "backend_url");
  std::string docs;
  if (!backend.empty())
    if (auto path = docs_path_for(backend_framework(project_dir))) docs = url_with_path(backend, *path);

  auto or_null = [](const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); };
  ordered_json links = ordered_json::array();
  if (!frontend.empty()) links.push_back(ordered_json{{"url", frontend}, {"label", "前端页面"}, {"type", "frontend"}});
  if (!backend.empty())
    links.push_back(ordered_json{{"url", url_with_path(backend, "/api/health")}, {"label", "健康检查"}, {"type", "health"}});
  if (!docs.empty()) links.push_back(ordered_json{{"url", docs}, {"label", "API 文档"}, {"type", "docs"}});
  return ordered_json{{"frontend_url", or_null(frontend)},
                      {"backend_url", or_null(backend)},
                      {"backend_docs_url", or_null(docs)},
                      {"links", std::move(links)}};
}

http::Task<ordered_json> verify_checkpoint_claims(fs::path project_dir, ordered_json urls, ordered_json milestone,
                                                  std::optional<ordered_json> gate) {
  ordered_json docs_url = member_or_null(urls, "backend_docs_url");
  if (!docs_url.is_string()) docs_url = nullptr;
  ordered_json links = ordered_json::array();
  ordered_json given = member_or_null(urls, "links");
  if (!given.is_array()) given = ordered_json::array();
  for (const auto& link : given) {
    if (!link.is_object()) continue;
    const std::string url = text_field(link, "url");
    bool reachable = false;
    if (!is_local_checkpoint_url(url)) {
      writeback_log()->warn("checkpoint link {} is not an http(s) address on this machine: not probed",
                            to_valid_utf8(url));
    } else {
      auto probe = [url] { return probe_checkpoint_link(url); };
      try {
        reachable = co_await http::run_blocking(probe);
      } catch (const http::Cancelled&) {
        throw;
      } catch (const http::ClientDisconnected&) {
        throw;
      } catch (const std::exception& e) {
        writeback_log()->warn("checkpoint link {} could not be probed: {}", url, e.what());
      }
    }
    ordered_json verified = link;
    verified["reachable"] = reachable;
    if (!reachable && text_field(link, "type") == "docs") docs_url = nullptr;
    links.push_back(std::move(verified));
  }

  ordered_json seed_account = nullptr;
  auto read_seed = [project_dir] { return get_seed_data_config(project_dir); };
  try {
    std::optional<ordered_json> seed = co_await http::run_blocking(read_seed);
    if (seed) seed_account = seed_account_of(*seed);
  } catch (const http::Cancelled&) {
    throw;
  } catch (const http::ClientDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    writeback_log()->warn("the seed data of {} could not be read: {}", project_dir.string(), e.what());
  }
  if (seed_account.is_null())
    writeback_log()->warn("no seed account found for the checkpoint of {}", project_dir.string());
  else
    writeback_log()->info("checkpoint seed account: {}", seed_account["username"].get<std::string>());

  co_return ordered_json{{"links", std::move(links)},
                         {"seed_account", std::move(seed_account)},
                         {"smoke_results", smoke_results_of(milestone, gate)},
                         {"backend_docs_url", std::move(docs_url)}};
}

}  // namespace quorvanel
