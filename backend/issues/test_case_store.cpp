#include "backend/issues/test_case_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger test_case_store_log{"test_case_store"};

constexpr std::chrono::milliseconds kTestCaseStoreLockWait{30000};
constexpr int kGroupOrderMissing = 999;

// The whole file as a JSON document; nullopt when it does not exist.
std::optional<ojson> read_store_document(const SystemPath& file) {
  if (!system_files::exists(file)) return std::nullopt;
  int error = 0;
  bool truncated = false;
  auto text = system_files::read_prefix(file, kTestStoreMaxFileBytes, &truncated, &error);
  if (!text) throw TestCaseStoreError(fmt::format("cannot read {}: {}", file.display(), std::strerror(error)));
  if (truncated) throw TestCaseStoreError(fmt::format("{} is larger than {} bytes", file.display(), kTestStoreMaxFileBytes));
  try {
    return parse_ordered_json_or_throw(*text);
  } catch (const nlohmann::json::parse_error& e) {
    throw TestCaseStoreError(fmt::format("{} is not valid JSON: {}", file.display(), e.what()));
  }
}

void require_object(const ojson& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(std::string(what) + " must be an object");
}

bool id_is(const ojson& record, std::string_view id) {
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

ojson* find_record(ojson& items, std::string_view id) {
  for (auto& r : items)
    if (r.is_object() && id_is(r, id)) return &r;
  return nullptr;
}

const ojson* find_record(const ojson& items, std::string_view id) {
  for (const auto& r : items)
    if (r.is_object() && id_is(r, id)) return &r;
  return nullptr;
}

// Removes every record with the id; how many went.
size_t erase_records(ojson& items, std::string_view id) {
  ojson kept = ojson::array();
  size_t removed = 0;
  for (auto& r : items) {
    if (r.is_object() && id_is(r, id)) ++removed;
    else kept.push_back(std::move(r));
  }
  items = std::move(kept);
  return removed;
}

// A copy of the first record with the id.
std::optional<ojson> copy_of_record(const ojson& items, std::string_view id) {
  if (const ojson* r = find_record(items, id)) return *r;
  return std::nullopt;
}

// Removes every record with the id from a list file under its lock; false and no write when
// there was none.
bool erase_from_file(const SystemPath& file, std::string_view key, std::string_view id) {
  auto lock = system_files::lock(file, kTestCaseStoreLockWait);
  ojson items = read_test_store_list(file, key);
  if (erase_records(items, id) == 0) return false;
  write_test_store_list(file, key, std::move(items));
  return true;
}

// Gives the record its id: the caller's, refused when taken, else the next free one.
void assign_id(ojson& record, const ojson& items, std::string_view prefix) {
  auto it = record.find("id");
  if (it == record.end() || it->is_null()) {
    record["id"] = next_test_store_id(items, prefix);
    return;
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::invalid_argument("id must be non-empty text");
  if (find_record(items, it->get_ref<const std::string&>()))
    throw std::invalid_argument("id already exists: " + it->get<std::string>());
}

// Adds a copy of `data` to a list file under its lock: its id (see assign_id), created_at, then
// what `fill` sets from the list as read; first in the list when `at_front`, else last.
template <class Fill>
ojson add_to_store_file(const SystemPath& file, std::string_view key, const ojson& data, std::string_view prefix,
                        bool at_front, Fill&& fill) {
  auto lock = system_files::lock(file, kTestCaseStoreLockWait);
  ojson items = read_test_store_list(file, key);
  ojson record = data;
  assign_id(record, items, prefix);
  record["created_at"] = local_isoformat();
  fill(record, items);
  if (at_front) items.insert(items.begin(), record);
  else items.push_back(record);
  write_test_store_list(file, key, std::move(items));
  return record;
}

// Key-by-key merge that keeps the record's identity (and the keys in `fixed`).
void merge_updates(ojson& record, const ojson& updates, std::initializer_list<const char*> fixed) {
  for (const auto& [key, value] : updates.items()) {
    if (std::find_if(fixed.begin(), fixed.end(), [&](const char* f) { return key == f; }) != fixed.end()) continue;
    record[key] = value;
  }
}

void set_default(ojson& record, const char* key, ojson value) {
  if (!record.contains(key)) record[key] = std::move(value);
}

int group_order(const ojson& group) {
  auto it = group.find("order");
  if (it != group.end() && it->is_number_integer()) return it->get<int>();
  if (it != group.end() && it->is_number()) return static_cast<int>(it->get<double>());
  return kGroupOrderMissing;
}

// Marks the listed cases as covered by a script (or no longer), in one write of the case
// file; ids without a case are skipped.
void set_cases_script(const SystemPath& cases_file, const ojson& case_ids, bool automated, const ojson& script_file) {
  if (!case_ids.is_array() || case_ids.empty()) return;
  auto lock = system_files::lock(cases_file, kTestCaseStoreLockWait);
  ojson cases = read_test_store_list(cases_file, "test_cases");
  std::string now = local_isoformat();
  bool changed = false;
  for (const auto& id : case_ids) {
    if (!id.is_string()) continue;
    ojson* c = find_record(cases, id.get_ref<const std::string&>());
    if (!c) continue;
    (*c)["automated"] = automated;
    (*c)["script_file"] = script_file;
    (*c)["updated_at"] = now;
    changed = true;
  }
  if (changed) write_test_store_list(cases_file, "test_cases", std::move(cases));
}

// The final component of a script's file name (either slash separates); "" when none is left.
std::string script_file_component(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return is_plain_file_name(last) ? last : std::string();
}

}  // namespace

ojson read_test_store_list(const SystemPath& file, std::string_view key) {
  auto doc = read_store_document(file);
  if (!doc) return ojson::array();
  if (!doc->is_object()) throw TestCaseStoreError(file.display() + " does not hold an object");
  auto it = doc->find(key);
  if (it == doc->end()) return ojson::array();
  if (!it->is_array()) throw TestCaseStoreError(fmt::format("{}: {} is not a list", file.display(), key));
  return std::move(*it);
}

void write_test_store_list(const SystemPath& file, std::string_view key, ojson items) {
  ojson doc = ojson::object();
  doc[std::string(key)] = std::move(items);
  system_files::write_json(file, doc, 2);
}

std::string next_test_store_id(const ojson& items, std::string_view prefix) {
  for (size_t n = items.size() + 1;; ++n) {
    std::string id = fmt::format("{}{:03d}", prefix, n);
    if (!find_record(items, id)) return id;
  }
}

TestCaseManager::TestCaseManager(fs::path project_dir, std::optional<std::string> project_id,
                                 TestCaseStoreOptions options)
    : project_dir_(std::move(project_dir)),
      project_id_(std::move(project_id)),
      options_(std::move(options)),
      testing_dir_(SystemPath::data(project_dir_, "testing")) {
  if (project_id_ && !is_plain_file_name(*project_id_)) throw std::invalid_argument("Invalid project id");
  system_files::create_directories(testing_dir_);
  if (project_id_ && !options_.install_root.empty()) {
    generated_dir_ = options_.install_root / "tests" / "generated" / *project_id_;
    fs::create_directories(*generated_dir_);
  }
}

// ---- cases ----

ojson TestCaseManager::get_test_cases(const TestCaseFilters& filters) const {
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  auto matches = [&](const ojson& c) {
    if (!c.is_object()) return false;
    auto text_is = [&](const char* key, const std::optional<std::string>& want) {
      if (!want) return true;
      auto it = c.find(key);
      return it != c.end() && it->is_string() && it->get_ref<const std::string&>() == *want;
    };
    if (!text_is("module", filters.module) || !text_is("priority", filters.priority) ||
        !text_is("status", filters.status))
      return false;
    if (filters.automated) {
      auto it = c.find("automated");
      if (it == c.end() || !it->is_boolean() || it->get<bool>() != *filters.automated) return false;
    }
    return true;
  };
  ojson out = ojson::array();
  for (auto& c : cases)
    if (matches(c)) out.push_back(std::move(c));
  return out;
}

std::optional<ojson> TestCaseManager::get_test_case(std::string_view case_id) const {
  return copy_of_record(read_test_store_list(cases_file(), "test_cases"), case_id);
}

ojson TestCaseManager::create_test_case(const ojson& data) {
  ojson stored = batch_create_test_cases(ojson::array({data}));
  return stored.at(0);
}

ojson TestCaseManager::batch_create_test_cases(const ojson& items) {
  if (!items.is_array()) throw std::invalid_argument("test cases must be a list");
  for (const auto& data : items) require_object(data, "test case");
  // Groups are read without their lock, once and only when needed: their file is always
  // seen whole.
  ojson groups;
  bool groups_read = false;
  auto lock = system_files::lock(cases_file(), kTestCaseStoreLockWait);
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  ojson stored = ojson::array();
  for (const auto& data : items) {
    ojson record = data;
    assign_id(record, cases, "TC");
    std::string now = local_isoformat();
    record["created_at"] = now;
    record["updated_at"] = now;
    set_default(record, "status", "draft");
    set_default(record, "automated", false);
    set_default(record, "tags", ojson::array());
    auto name = record.find("group_name");
    auto gid = record.find("group_id");
    bool has_group_id = gid != record.end() && json_truthy(*gid);
    if (name != record.end() && !has_group_id) {
      if (!groups_read) {
        groups = get_test_groups();
        groups_read = true;
      }
      for (const auto& g : groups)
        if (g.is_object() && g.contains("name") && g["name"] == *name && g.contains("id")) {
          record["group_id"] = g["id"];
          break;
        }
    }
    cases.push_back(record);
    stored.push_back(std::move(record));
  }
  write_test_store_list(cases_file(), "test_cases", std::move(cases));
  return stored;
}

std::optional<ojson> TestCaseManager::update_test_case(std::string_view case_id, const ojson& updates) {
  require_object(updates, "updates");
  auto lock = system_files::lock(cases_file(), kTestCaseStoreLockWait);
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  ojson* c = find_record(cases, case_id);
  if (!c) return std::nullopt;
  merge_updates(*c, updates, {"id"});
  (*c)["updated_at"] = local_isoformat();
  ojson out = *c;
  write_test_store_list(cases_file(), "test_cases", std::move(cases));
  return out;
}

bool TestCaseManager::delete_test_case(std::string_view case_id) {
  return erase_from_file(cases_file(), "test_cases", case_id);
}

bool TestCaseManager::has_existing_cases() const {
  return !read_test_store_list(cases_file(), "test_cases").empty();
}

std::set<std::string> TestCaseManager::get_module_case_ids(std::string_view module_key) const {
  std::set<std::string> ids;
  for (const auto& c : get_test_cases({.module = std::string(module_key)}))
    if (c.contains("id") && c["id"].is_string()) ids.insert(c["id"].get<std::string>());
  return ids;
}

void TestCaseManager::clear_module_cases(std::string_view module_key) {
  auto lock = system_files::lock(cases_file(), kTestCaseStoreLockWait);
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  ojson kept = ojson::array();
  for (auto& c : cases)
    if (!(c.is_object() && c.contains("module") && c["module"] == module_key)) kept.push_back(std::move(c));
  if (kept.size() == cases.size()) return;
  write_test_store_list(cases_file(), "test_cases", std::move(kept));
}

// ---- groups ----

ojson TestCaseManager::get_test_groups() const {
  ojson groups = read_test_store_list(groups_file(), "test_groups");
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  std::vector<ojson> sorted;
  sorted.reserve(groups.size());
  for (auto& g : groups) {
    if (!g.is_object()) continue;
    int64_t count = 0;
    if (auto id = g.find("id"); id != g.end())
      for (const auto& c : cases)
        if (c.is_object() && c.contains("group_id") && c["group_id"] == *id) ++count;
    g["case_count"] = count;
    sorted.push_back(std::move(g));
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ojson& a, const ojson& b) { return group_order(a) < group_order(b); });
  ojson out = ojson::array();
  for (auto& g : sorted) out.push_back(std::move(g));
  return out;
}

std::optional<ojson> TestCaseManager::get_test_group(std::string_view group_id) const {
  return copy_of_record(get_test_groups(), group_id);
}

ojson TestCaseManager::create_test_group(const ojson& data) {
  require_object(data, "test group");
  return add_to_store_file(groups_file(), "test_groups", data, "GRP", false, [](ojson& record, const ojson& groups) {
    set_default(record, "case_count", 0);
    set_default(record, "color", "#3B82F6");
    set_default(record, "order", groups.size());
  });
}

bool TestCaseManager::update_test_group(std::string_view group_id, const ojson& updates) {
  require_object(updates, "updates");
  auto lock = system_files::lock(groups_file(), kTestCaseStoreLockWait);
  ojson groups = read_test_store_list(groups_file(), "test_groups");
  ojson* g = find_record(groups, group_id);
  if (!g) return false;
  merge_updates(*g, updates, {"id", "case_count"});
  write_test_store_list(groups_file(), "test_groups", std::move(groups));
  return true;
}

bool TestCaseManager::delete_test_group(std::string_view group_id, std::optional<std::string> move_to) {
  if (move_to && *move_to == group_id) throw std::invalid_argument("cannot move a group's cases into itself");
  auto cases_lock = system_files::lock(cases_file(), kTestCaseStoreLockWait);
  auto groups_lock = system_files::lock(groups_file(), kTestCaseStoreLockWait);
  ojson groups = read_test_store_list(groups_file(), "test_groups");
  if (!find_record(groups, group_id)) return false;
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  std::vector<ojson*> members;
  for (auto& c : cases)
    if (c.is_object() && c.contains("group_id") && c["group_id"] == group_id) members.push_back(&c);
  if (!members.empty()) {
    ojson new_id = nullptr, new_name = "";
    if (move_to) {
      const ojson* target = find_record(groups, *move_to);
      if (!target) throw std::invalid_argument("target group not found: " + *move_to);
      new_id = *move_to;
      new_name = target->contains("name") ? (*target)["name"] : ojson("");
    }
    std::string now = local_isoformat();
    for (ojson* c : members) {
      (*c)["group_id"] = new_id;
      (*c)["group_name"] = new_name;
      (*c)["updated_at"] = now;
    }
    write_test_store_list(cases_file(), "test_cases", std::move(cases));
  }
  erase_records(groups, group_id);
  write_test_store_list(groups_file(), "test_groups", std::move(groups));
  return true;
}

// ---- plans ----

ojson TestCaseManager::get_test_plans() const { return read_test_store_list(plans_file(), "test_plans"); }

std::optional<ojson> TestCaseManager::get_test_plan(std::string_view plan_id) const {
  return copy_of_record(get_test_plans(), plan_id);
}

ojson TestCaseManager::create_test_plan(const ojson& data) {
  require_object(data, "test plan");
  return add_to_store_file(plans_file(), "test_plans", data, "TP", true,
                           [](ojson& record, const ojson&) { set_default(record, "status", "active"); });
}

bool TestCaseManager::delete_test_plan(std::string_view plan_id) {
  return erase_from_file(plans_file(), "test_plans", plan_id);
}

std::optional<ojson> TestCaseManager::get_plan_with_cases(std::string_view plan_id) const {
  auto plan = get_test_plan(plan_id);
  if (!plan) return std::nullopt;
  ojson cases = read_test_store_list(cases_file(), "test_cases");
  ojson listed = ojson::array();
  if (auto ids = plan->find("test_case_ids"); ids != plan->end() && ids->is_array())
    for (const auto& id : *ids)
      if (id.is_string())
        if (const ojson* c = find_record(cases, id.get_ref<const std::string&>())) listed.push_back(*c);
  (*plan)["test_cases"] = std::move(listed);
  return plan;
}

// ---- scripts ----

ojson TestCaseManager::get_test_scripts() const { return read_test_store_list(scripts_file(), "test_scripts"); }

ojson TestCaseManager::create_test_script(const ojson& data) {
  require_object(data, "test script");
  if (auto ids = data.find("test_case_ids"); ids != data.end() && !ids->is_array() && !ids->is_null())
    throw std::invalid_argument("test_case_ids must be a list");
  auto code = data.find("code");
  if (code != data.end() && !code->is_string() && !code->is_null()) throw std::invalid_argument("code must be text");
  const bool has_code = code != data.end() && code->is_string();
  if (has_code && code->get_ref<const std::string&>().size() > kTestScriptMaxCodeBytes)
    throw std::invalid_argument(fmt::format("code is longer than {} bytes", kTestScriptMaxCodeBytes));
  ojson record;
  {
    auto lock = system_files::lock(scripts_file(), kTestCaseStoreLockWait);
    ojson scripts = read_test_store_list(scripts_file(), "test_scripts");
    record = data;
    assign_id(record, scripts, "TS");
    record["created_at"] = local_isoformat();
    set_default(record, "status", "active");
    if (has_code && generated_dir_) {
      std::string name;
      if (auto wished = record.find("file_name"); wished != record.end() && wished->is_string() &&
                                                  !wished->get_ref<const std::string&>().empty()) {
        name = script_file_component(wished->get_ref<const std::string&>());
        if (name.empty()) throw std::invalid_argument("Invalid file_name: " + wished->get<std::string>());
      } else {
        std::string id = record["id"].get<std::string>();
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::tolower(ch); });
        name = "test_" + id + ".py";
        if (!is_plain_file_name(name)) throw std::invalid_argument("Invalid script id: " + id);
      }
      // A link of that name is replaced, never followed.
      write_file_atomic(*generated_dir_ / name, code->get_ref<const std::string&>());
      record["file_path"] = "tests/generated/" + *project_id_ + "/" + name;
    }
    scripts.push_back(record);
    write_test_store_list(scripts_file(), "test_scripts", std::move(scripts));
  }
  ojson script_file = record.contains("file_path") ? record["file_path"] : ojson(nullptr);
  if (auto ids = record.find("test_case_ids"); ids != record.end())
    set_cases_script(cases_file(), *ids, true, script_file);
  return record;
}

bool TestCaseManager::delete_test_script(std::string_view script_id) {
  ojson removed;
  {
    auto lock = system_files::lock(scripts_file(), kTestCaseStoreLockWait);
    ojson scripts = read_test_store_list(scripts_file(), "test_scripts");
    const ojson* found = find_record(scripts, script_id);
    if (!found) return false;
    removed = *found;
    if (auto path = removed.find("file_path"); path != removed.end() && path->is_string() && generated_dir_) {
      std::string name = script_file_component(path->get_ref<const std::string&>());
      std::error_code ec;
      if (!name.empty() && fs::symlink_status(*generated_dir_ / name, ec).type() != fs::file_type::not_found) {
        fs::remove(*generated_dir_ / name, ec);
        if (ec) test_case_store_log()->warn("删除测试脚本文件失败 {}: {}", (*generated_dir_ / name).string(), ec.message());
      }
    }
    erase_records(scripts, script_id);
    write_test_store_list(scripts_file(), "test_scripts", std::move(scripts));
  }
  if (auto ids = removed.find("test_case_ids"); ids != removed.end())
    set_cases_script(cases_file(), *ids, false, nullptr);
  return true;
}

ojson TestCaseManager::get_scripts_by_case_ids(const std::vector<std::string>& case_ids) const {
  std::set<std::string> wanted(case_ids.begin(), case_ids.end());
  ojson out = ojson::array();
  for (auto& script : get_test_scripts()) {
    auto ids = script.is_object() ? script.find("test_case_ids") : script.end();
    if (ids == script.end() || !ids->is_array()) continue;
    if (std::any_of(ids->begin(), ids->end(),
                    [&](const ojson& id) { return id.is_string() && wanted.count(id.get<std::string>()); }))
      out.push_back(std::move(script));
  }
  return out;
}

// ---- generation metadata ----

namespace {

ojson read_generation_metadata(const SystemPath& file) {
  ojson meta = read_store_document(file).value_or(ojson::object());
  if (!meta.is_object()) throw TestCaseStoreError(file.display() + " does not hold an object");
  if (!meta.contains("last_full_generation")) meta["last_full_generation"] = nullptr;
  if (!meta.contains("modules")) meta["modules"] = ojson::object();
  if (!meta["modules"].is_object()) throw TestCaseStoreError(file.display() + ": modules is not an object");
  return meta;
}

}  // namespace

ojson TestCaseManager::get_metadata() const { return read_generation_metadata(metadata_file()); }

void TestCaseManager::update_module_hash(std::string_view module_key, std::string_view hash) {
  auto lock = system_files::lock(metadata_file(), kTestCaseStoreLockWait);
  ojson meta = read_generation_metadata(metadata_file());
  ojson& entry = meta["modules"][std::string(module_key)];
  if (!entry.is_object()) entry = ojson::object();
  entry["hash"] = hash;
  entry["updated_at"] = local_isoformat();
  system_files::write_json(metadata_file(), meta, 2);
}

std::vector<std::string> TestCaseManager::get_changed_modules() const {
  if (!options_.module_hash) throw std::logic_error("the test case store has no module hash");
  const ojson modules = get_metadata()["modules"];
  std::vector<std::string> changed;
  for (std::string_view key : kTestModuleKeys) {
    std::string current = options_.module_hash(project_dir_, key);
    std::string stored;
    if (auto entry = modules.find(std::string(key)); entry != modules.end())
      stored = text_field(*entry, "hash");
    if (!current.empty() && current != stored) changed.emplace_back(key);
  }
  return changed;
}

}  // namespace quorvanel
