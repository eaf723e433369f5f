// The group routes of the testing page (testing_group_routes in testing_routes.h).
#include <nlohmann/json.hpp>

#include <map>

#include "backend/agents/agent_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/query_reader.h"
#include "backend/issues/reply_json.h"
#include "backend/issues/testing_route_support.h"
#include "backend/issues/testing_routes.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger group_routes_log{"testing_groups"};

constexpr const char* kDefaultGroupColor = "#3B82F6";
// Applies to each of deduplicate's two locks in turn, so waiting for both can take close to twice
// this.
constexpr std::chrono::seconds kGroupStoreLockTimeout{10};
// The most cases one auto-grouping request sends to the agent.
constexpr size_t kMaxAutoGroupCases = 500;

std::vector<http::Guard> operate_scope() { return {auth::RequireVideruTokenOrLocalOnly("operate")}; }

http::Response json_answer(const ojson& body) { return http::Response::ordered_json(body); }

// The body is parsed, dumped and parsed again because the request yields the sorted JSON type
// while the store takes the ordered one. Keys therefore arrive in alphabetical order, not the
// sender's. An array or a bare value is answered with 422.
ojson body_object(const http::Request& req) {
  nlohmann::json parsed = req.json();
  if (!parsed.is_object()) throw http::HttpError(422, "请求体必须是 JSON 对象");
  return ojson::parse(parsed.dump());
}

// A missing or null key counts as an empty list, so callers decide whether empty is an error; a
// value of another type is a 422. Items keep their order and duplicates, which reorder_groups
// relies on for positions.
std::vector<std::string> text_list(const ojson& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) throw http::HttpError(422, std::string(key) + " 必须是数组");
  for (const auto& v : *it) out.push_back(json_text(v));
  return out;
}

// Resolves the project's folder first, then opens a store on it for this one request; handlers
// keep no store between requests.
TestCaseManager group_store(const http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  return testing_store(testing_project_dir(project_id), project_id);
}

http::Response list_groups(http::Request& req) {
  TestCaseManager store = group_store(req);
  return json_answer(ojson{{"success", true}, {"groups", store_call([&] { return store.get_test_groups(); })}});
}

http::Response create_group(http::Request& req) {
  ojson body = body_object(req);
  TestCaseManager store = group_store(req);
  return json_answer(ojson{{"success", true}, {"group", store_call([&] { return store.create_test_group(body); })}});
}

http::Response update_group(http::Request& req) {
  ojson body = body_object(req);
  TestCaseManager store = group_store(req);
  // A false result from the store becomes the 404; the changed group is not sent back.
  if (!store_call([&] { return store.update_test_group(req.path_param("group_id"), body); }))
    throw NotFoundError("测试分组不存在");
  return json_answer(ojson{{"success", true}});
}

http::Response delete_group(http::Request& req) {
  http::QueryReader q(req);
  std::optional<std::string> move_to = q.text("move_to_group_id");
  q.check();
  // "?move_to_group_id=" with no value means the same as leaving the parameter out: the store gets
  // no target group.
  if (move_to && move_to->empty()) move_to.reset();
  const std::string group_id = req.path_param("group_id");
  // Checked before the store is opened, since a group that is about to be deleted cannot take in
  // its own cases.
  if (move_to && *move_to == group_id) throw InvalidInputError("不能把分组的用例移到它自己");
  TestCaseManager store = group_store(req);
  if (!store_call([&] { return store.delete_test_group(group_id, move_to); })) throw NotFoundError("测试分组不存在");
  return json_answer(ojson{{"success", true}});
}

// A merge is a deletion of the source that moves its cases to the target, so it shares
// delete_test_group with delete_group. The target is looked up first: with a wrong target id the
// source is still there, and when both ids are wrong the target is the one reported.
http::Response merge_groups(http::Request& req) {
  const std::string source = req.path_param("source_group_id"), target = req.path_param("target_group_id");
  if (source == target) throw InvalidInputError("不能把分组合并到它自己");
  TestCaseManager store = group_store(req);
  if (!store_call([&] { return store.get_test_group(target); })) throw NotFoundError("目标分组不存在");
  if (!store_call([&] { return store.delete_test_group(source, target); })) throw NotFoundError("源分组不存在");
  return json_answer(ojson{{"success", true}});
}

// Puts the listed cases into one group, or into none when target_group_id is missing or null. A
// case stores its group's name beside the id, so both fields are written together.
http::Response move_to_group(http::Request& req) {
  ojson body = body_object(req);
  const std::vector<std::string> case_ids = text_list(body, "case_ids");
  std::optional<std::string> target;
  if (auto it = body.find("target_group_id"); it != body.end() && !it->is_null()) target = json_text(*it);
  // Returns before the target is looked up: an empty list succeeds even with an unknown target
  // group.
  if (case_ids.empty()) return json_answer(ojson{{"success", true}, {"moved_count", 0}});
  TestCaseManager store = group_store(req);
  // These values take a case out of its group; a target replaces both below.
  ojson fields = {{"group_id", nullptr}, {"group_name", ""}};
  if (target) {
    // Looked up before the first case is written, so an unknown target changes no case. The name
    // comes from the store, not from the request.
    auto group = store_call([&] { return store.get_test_group(*target); });
    if (!group) throw NotFoundError("目标分组不存在: " + *target);
    fields = {{"group_id", *target}, {"group_name", text_field(*group, "name")}};
  }
  for (const auto& id : case_ids) store_call([&] { return store.update_test_case(id, fields); });
  return json_answer(ojson{{"success", true}, {"moved_count", case_ids.size()}});
}

http::Response reorder_groups(http::Request& req) {
  ojson body = body_object(req);
  const std::vector<std::string> ids = text_list(body, "group_ids");
  TestCaseManager store = group_store(req);
  // A group's position in the list becomes its order, from 0: ["G3", "G1"] gives G3 order 0 and G1
  // order 1. Groups that are not listed are not touched here.
  for (size_t i = 0; i < ids.size(); ++i)
    store_call([&] { return store.update_test_group(ids[i], ojson{{"order", i}}); });
  return json_answer(ojson{{"success", true}});
}

// ---- AI grouping ----

const char* const kGroupingSystemPrompt =
    "你是测试用例分类专家。根据用例的名称、描述和模块，将用例分配到最合适的分组。只输出 JSON，不要其他文字。";

// Builds the user message for the agent. The ids printed here are what the agent has to send back,
// and the keys of the sample JSON, with the group id "new", are the ones apply_assignments reads;
// a change to either side needs the same change in the other.
std::string grouping_message(const ojson& groups, const std::vector<ojson>& cases) {
  std::string text = "## 现有分组\n";
  if (groups.empty()) text += "暂无分组\n";
  for (const auto& g : groups)
    text += "- " + text_field(g, "id") + ": " + text_field(g, "name") + " - " + text_field(g, "description") + "\n";
  text += "\n## 待分组的用例\n";
  for (const auto& c : cases)
    text += "- " + text_field(c, "id") + ": " + text_field(c, "name") + " (模块: " + text_field(c, "module", "未知") +
            ", 描述: " + text_field(c, "description") + ")\n";
  text +=
      "\n请分析每个用例的功能，将其分配到最合适的现有分组；如果没有合适的分组，可以建议创建新分组。\n\n"
      "请直接输出如下 JSON 对象：\n"
      "{\"assignments\": [\n"
      "  {\"case_id\": \"TC001\", \"group_id\": \"GRP001\", \"reason\": \"属于登录功能\"},\n"
      "  {\"case_id\": \"TC002\", \"group_id\": \"new\", \"group_name\": \"支付流程\", \"group_description\": \"支付相关用例\", "
      "\"reason\": \"没有合适的现有分组\"}\n"
      "]}\n\n"
      "规则：\n"
      "1. 分配到现有分组时使用该分组的 group_id\n"
      "2. 建议新分组时 group_id 为 \"new\"，并给出 group_name 和 group_description\n"
      "3. 每个分配都要给出 reason";
  return text;
}

// What is gathered before the agent starts and handed to both later steps of auto_group. The
// groups are a snapshot: they can change in the store while the agent runs.
struct GroupingInput {
  fs::path project_dir;
  ojson groups;
  std::vector<ojson> cases;
};

GroupingInput grouping_input(const std::string& project_id, const std::vector<std::string>& case_ids) {
  GroupingInput input;
  input.project_dir = testing_project_dir(project_id);
  TestCaseManager store = testing_store(input.project_dir, project_id);
  // Ids without a case are left out silently; the request fails only when not one of them is
  // found.
  for (const auto& id : case_ids)
    if (auto found = store_call([&] { return store.get_test_case(id); })) input.cases.push_back(std::move(*found));
  if (input.cases.empty()) throw NotFoundError("未找到用例");
  input.groups = store_call([&] { return store.get_test_groups(); });
  return input;
}

// One agent run that may read nothing and change nothing: no tools, and a read-only run
// never has its approvals skipped.
std::string run_grouping_agent(const std::string& project_id, const GroupingInput& input) {
  ProjectConfig config(input.project_dir);
  // Captures the project id by value, so the callback does not depend on this function's
  // parameters. Each event the runner reports goes to the usage records under that project.
  RunnerEventCallback on_event = [project_id](const RunnerEvent& event) { usage_db::record_event(project_id, event.to_json()); };
  auto runner = get_runner(input.project_dir, config.get_effective_provider_instance_id("testing"), on_event,
                           [] { return false; }, {}, "test_case_grouper");
  RunOptions options;
  options.max_turns = 2;
  options.allowed_tools = std::vector<std::string>{};
  options.read_only = true;
  return runner->run(kGroupingSystemPrompt, grouping_message(input.groups, input.cases), options);
}

// Carries out the agent's suggestions one by one, in their order. If TC1 and TC2 both ask for a
// new group "支付" that does not exist, TC1 creates it and is listed as "created_group", while TC2
// finds it by name and is listed as "assigned": total 2, created_groups 1, assigned_cases 1.
ojson apply_assignments(const std::string& project_id, const fs::path& project_dir, const ojson& groups,
                        const ojson& assignments) {
  TestCaseManager store = testing_store(project_dir, project_id);
  std::map<std::string, std::string> existing_by_name, request_by_name;
  // emplace keeps the first group of a name, the same one deduplicate would keep.
  for (const auto& g : groups)
    if (g.contains("name") && g["name"].is_string()) existing_by_name.emplace(g["name"].get<std::string>(), text_field(g, "id"));
  ojson results = ojson::array();
  std::set<std::string> created_for;  // cases whose assignment created their group
  std::set<std::string> request_groups;
  for (const auto& a : assignments) {
    // The list is the agent's output, so an entry that is no object or names no case is passed
    // over and the rest still count.
    if (!a.is_object() || !a.contains("case_id") || a["case_id"].is_null()) continue;
    const std::string case_id = json_text(a["case_id"]);
    std::string group_id = a.contains("group_id") ? json_text(a["group_id"]) : "";
    const std::string reason = text_field(a, "reason");
    if (group_id == "new") {
      const std::string name = text_field(a, "group_name");
      // A new group without a name cannot be created or matched later, so its case stays where it
      // is.
      if (name.empty()) continue;
      // Names are tried before anything is created: first those this request has already settled,
      // then those in the snapshot. A "new" group that already exists is thus reused, not doubled.
      // The match is exact, including case and blanks.
      if (auto it = request_by_name.find(name); it != request_by_name.end()) {
        group_id = it->second;
      } else if (auto ex = existing_by_name.find(name); ex != existing_by_name.end()) {
        group_id = ex->second;
        request_by_name[name] = group_id;
      } else {
        ojson created = store_call([&] {
          return store.create_test_group(ojson{{"name", name}, {"description", text_field(a, "group_description")},
                                               {"module", ""}, {"color", kDefaultGroupColor}});
        });
        group_id = text_field(created, "id");
        request_by_name[name] = group_id;
        existing_by_name[name] = group_id;
        request_groups.insert(group_id);
        // Case and group together form the key, so a later entry that puts the same case into
        // another group is still reported.
        created_for.insert(case_id + "\n" + group_id);
        results.push_back({{"case_id", case_id}, {"action", "created_group"}, {"group_id", group_id},
                           {"group_name", name}, {"reason", reason}});
      }
    }
    // Fetched from the store again because the id may be one the agent made up, or a group deleted
    // since the snapshot. Without a match the case is left alone and gets no result entry.
    auto group = store_call([&] { return store.get_test_group(group_id); });
    if (!group) continue;
    const std::string group_name = text_field(*group, "name");
    store_call([&] { return store.update_test_case(case_id, ojson{{"group_id", group_id}, {"group_name", group_name}}); });
    // The creating case has been moved just above like the others; it only skips a second entry,
    // as "created_group" already stands for it.
    if (request_groups.count(group_id) && created_for.count(case_id + "\n" + group_id)) continue;
    results.push_back({{"case_id", case_id}, {"action", "assigned"}, {"group_id", group_id}, {"group_name", group_name},
                       {"reason", reason}});
  }
  size_t created = 0, assigned = 0;
  // The conditional picks which counter to raise; it works because results hold just the two
  // actions.
  for (const auto& r : results) (r["action"] == "created_group" ? created : assigned)++;
  return ojson{{"success", true}, {"results", results}, {"total", results.size()}, {"created_groups", created},
               {"assigned_cases", assigned}};
}

// Runs in three steps off the event loop: gather cases and groups, ask the agent, apply its
// answer. Store work goes through run_blocking, while the agent run gets a thread of its own. The
// lambdas capture by value, so each step works on its own copies.
http::Task<http::Response> auto_group(http::Request& req) {
  ojson body = body_object(req);
  std::vector<std::string> case_ids = text_list(body, "case_ids");
  if (case_ids.empty()) throw InvalidInputError("未提供用例 ID");
  // Counts ids as sent, duplicates included: 500 pass, 501 are refused.
  if (case_ids.size() > kMaxAutoGroupCases) throw InvalidInputError("一次最多为 " + std::to_string(kMaxAutoGroupCases) + " 个用例分组");
  const std::string project_id = req.path_param("project_id");
  auto gather = [project_id, case_ids] { return grouping_input(project_id, case_ids); };
  GroupingInput input = co_await http::run_blocking(gather);
  auto run = [project_id, input] { return run_grouping_agent(project_id, input); };
  const std::string reply = co_await http::run_on_own_thread(run);
  // The agent answers in free text, from which the list is picked out. Without a non-empty list
  // the request ends here, before anything has been written.
  ojson assignments = _extract_json_field(reply, "assignments");
  if (!assignments.is_array() || assignments.empty()) throw http::HttpError(500, "AI 未能生成分组建议");
  auto apply = [project_id, input, assignments] {
    return apply_assignments(project_id, input.project_dir, input.groups, assignments);
  };
  ojson result = co_await http::run_blocking(apply);
  co_return json_answer(result);
}

// ---- deduplication ----

// A store file as a whole object whose `key` is a list; fails for anything else (missing too).
ojson read_store_document(const SystemPath& file, const char* key) {
  // Strict because deduplicate writes the whole document back: saving one that was cut off at the
  // size bound, or read as something else, would lose the remaining data.
  bool truncated = false;
  int error = 0;
  auto text = system_files::read_prefix(file, kTestStoreMaxFileBytes, &truncated, &error);
  if (!text) throw std::runtime_error(file.name() + ": " + std::error_code(error, std::generic_category()).message());
  if (truncated) throw std::runtime_error(file.name() + " 过大");
  ojson doc = parse_ordered_json_or_throw(*text);
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array())
    throw std::runtime_error(file.name() + " 缺少 " + key + " 列表");
  return doc;
}

// Merges groups of exactly the same name into the first one in the file. With groups 1 "A", 2 "B"
// and 3 "A", group 3 goes and its cases move to group 1. Both locks are held until the function
// returns, so its reading and writing form one step for others that take these locks.
ojson deduplicate(const fs::path& project_dir, const std::string& project_id) {
  // Only supplies the file paths here; the documents are read and written directly under the locks
  // below.
  TestCaseManager store = testing_store(project_dir, project_id);
  // The store's lock order: cases, then groups; the same order for the writes.
  auto cases_lock = system_files::lock(store.cases_file(), kGroupStoreLockTimeout);
  auto groups_lock = system_files::lock(store.groups_file(), kGroupStoreLockTimeout);
  // Both files are read and checked before either is written, so a broken one leaves both as they
  // were.
  ojson groups_doc = read_store_document(store.groups_file(), "test_groups");
  ojson cases_doc = read_store_document(store.cases_file(), "test_cases");
  // A reference into groups_doc, and by_name holds pointers to its elements: the list must not
  // change until the kept groups have been copied.
  const ojson& groups = groups_doc["test_groups"];
  std::vector<std::string> names;
  std::map<std::string, std::vector<const ojson*>> by_name;
  for (const auto& g : groups) {
    // One group without a text name stops the whole run, with nothing written yet.
    if (!g.is_object() || !g.contains("name") || !g["name"].is_string())
      throw std::runtime_error("分组缺少 name: " + g.dump());
    const std::string name = g["name"].get<std::string>();
    // Remembers names by first appearance, since the map would sort them; the kept groups stay in
    // file order.
    if (!by_name.count(name)) names.push_back(name);
    by_name[name].push_back(&g);
  }
  size_t duplicates = 0;
  // Counts names, not surplus groups: three groups called "A" add 1 here and 2 to groups_deleted.
  for (const auto& name : names) duplicates += by_name[name].size() > 1;
  // Already the full answer for a project without duplicates, which returns without writing;
  // otherwise three of the numbers are replaced at the end.
  ojson counts = {{"success", true}, {"message", "分组去重完成"}, {"duplicates_found", duplicates}, {"groups_deleted", 0},
                  {"cases_updated", 0}, {"original_groups", groups.size()}, {"final_groups", groups.size()}};
  if (duplicates == 0) return counts;
  group_routes_log()->info("发现 {} 个重复的分组名", duplicates);
  std::map<std::string, std::pair<std::string, std::string>> kept_for;  // old id -> kept id, name
  ojson kept = ojson::array();
  for (const auto& name : names) {
    const auto& list = by_name[name];
    const std::string kept_id = text_field(*list.front(), "id");
    // The first group is copied whole; descriptions, colours and other fields of the later ones
    // are not merged into it.
    kept.push_back(*list.front());
    std::string deleted;
    for (size_t i = 1; i < list.size(); ++i) {
      kept_for[text_field(*list[i], "id")] = {kept_id, name};
      deleted += (deleted.empty() ? "" : ", ") + text_field(*list[i], "id");
    }
    if (list.size() > 1) group_routes_log()->info("合并分组 '{}': 保留 {}，删除 {}", name, kept_id, deleted);
  }
  size_t updated = 0;
  for (auto& c : cases_doc["test_cases"]) {
    if (!c.is_object() || !c.contains("group_id") || c["group_id"].is_null()) continue;
    // Only ids of removed groups are in the map, so cases of a kept group, or of an id no group
    // has, stay unchanged.
    auto it = kept_for.find(json_text(c["group_id"]));
    if (it == kept_for.end()) continue;
    c["group_id"] = it->second.first;
    c["group_name"] = it->second.second;
    ++updated;
  }
  // Taken before the assignment below, because `groups` refers to that very list: afterwards its
  // size would be the kept count and groups_deleted would come out as 0.
  const size_t original = groups.size();
  groups_doc["test_groups"] = kept;
  // Cases go first: should the groups file then fail to write, the cases already point to groups
  // that exist in the old list too, and another run can finish the job. The other order could
  // leave cases naming removed groups.
  system_files::write_json(store.cases_file(), cases_doc);
  system_files::write_json(store.groups_file(), groups_doc);
  group_routes_log()->info("更新了 {} 个用例；分组 {} -> {}", updated, original, kept.size());
  counts["groups_deleted"] = original - kept.size();
  counts["cases_updated"] = updated;
  counts["final_groups"] = kept.size();
  return counts;
}

// Errors that carry their own answer pass through unchanged; other standard exceptions, such as an
// unreadable store file, become a 500 with the reason. The two specific handlers must stay ahead
// of the std::exception one, which would otherwise catch those derived from it. The project lookup
// stands outside the try, so its errors never get the prefix.
http::Response deduplicate_groups(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const fs::path project_dir = testing_project_dir(project_id);
  try {
    return json_answer(deduplicate(project_dir, project_id));
  } catch (const ServiceError&) {
    throw;
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("去重失败: ") + e.what());
  }
}

}  // namespace

// Binds the handlers to their paths. The names in braces must match the strings the handlers pass
// to path_param, project_id from the prefix included. A new route that changes the store should
// take operate_scope() like the others.
http::Router testing_group_routes() {
  http::Router r("/api/testing/{project_id}");
  r.get("/groups", list_groups);
  r.post("/groups", create_group, operate_scope());
  r.post("/groups/reorder", reorder_groups, operate_scope());
  r.put("/groups/{group_id}", update_group, operate_scope());
  r.del("/groups/{group_id}", delete_group, operate_scope());
  r.post("/test-cases/move-to-group", move_to_group, operate_scope());
  r.post("/groups/{source_group_id}/merge-to/{target_group_id}", merge_groups, operate_scope());
  r.post("/test-cases/auto-group", auto_group, operate_scope());
  r.post("/test-groups/deduplicate", deduplicate_groups, operate_scope());
  return r;
}

}  // namespace quorvanel
