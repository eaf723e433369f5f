/*
 * Stores enhanced-mode sessions as one JSON file each, with a cache of shared slots in front of
 * the files. Changes to an existing session other than deletion go through Impl::change, which
 * finds the slot, edits a copy of its record under the slot's mutex, saves it and then replaces
 * the cached record. Lookups by id try the cache first and load a file on a miss, while listings
 * read the files directly. The state table in enhanced_next_states decides which moves move_state
 * accepts, and the round, plan and design-document bookkeeping hangs on those moves.
 */
#include "backend/deliberation/enhanced_mode_service.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "backend/deliberation/deliberation_context.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/deliberation/enhanced_design_doc.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger enhanced_log{"deliberation.enhanced"};

constexpr std::chrono::milliseconds kEnhancedLockTimeout{10000};
// This limit and the next count characters, not bytes, so Chinese text is never cut inside a
// character.
constexpr size_t kReviewPlanChars = 8000;
constexpr size_t kReviewDiffChars = 15000;
constexpr std::chrono::seconds kReviewGitTimeout{30};

// Serves as both whitelist and field order: session_from_stored refuses a key missing here and
// rebuilds the record in this sequence. A field added in Impl::create must be added here too, or
// the saved file no longer loads. Keep the count equal to the number of names, because a larger
// count leaves null pointers at the end.
constexpr std::array<const char*, 22> kEnhancedFields = {
    "session_id",        "project_id",        "project_dir",       "state",
    "current_phase",     "user_question",     "deliberation_session_id", "adopted_provider_id",
    "execution_plan_path", "execution_contract", "execution_records", "current_round",
    "source_window_id",  "context_snapshot",  "design_doc_path",   "referenced_design_doc",
    "loop_number",       "current_step",      "skipped_steps",     "last_error",
    "created_at",        "updated_at"};

std::string not_found_text(const std::string& id) { return "增强模式 session 不存在: " + id; }

SystemPath enhanced_folder(const fs::path& project_dir) { return SystemPath::data(project_dir, "enhanced-mode"); }
// The id becomes a file name, so it must have passed valid_enhanced_session_id first; load and
// save_record check it, and cached ids came through one of them or through create.
SystemPath enhanced_file(const fs::path& project_dir, const std::string& id) {
  return enhanced_folder(project_dir).child(id + ".json");
}

// Resolves links in the part of the path that exists, so two spellings of one folder compare
// equal. On a filesystem error it falls back to a purely textual cleanup instead of throwing.
fs::path resolved_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : out;
}

// The stored path resolved inside the project folder, nothing when it leads out.
std::optional<fs::path> inside_project(const fs::path& project_dir, const std::string& path) {
  // An empty path counts as not inside the project, which is why update_plan_doc refuses an empty
  // plan path.
  if (path.empty()) return std::nullopt;
  try {
    return safe_resolve(project_dir, path);
  } catch (const UnsafePathError&) {
    return std::nullopt;
  }
}

// The path relative to the project folder when it lies below it, else as given.
std::string project_relative(const fs::path& project_dir, const std::string& given) {
  auto resolved = inside_project(project_dir, given);
  if (!resolved) return given;
  // The comparison is textual, so both sides must be resolved first. With the project at /p,
  // /p/docs/a.md becomes docs/a.md; the project folder itself gives "." and keeps the given text.
  const fs::path rel = resolved->lexically_relative(resolved_dir(project_dir));
  return rel.empty() || rel == "." ? given : rel.generic_string();
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// Throws before it touches the record. A state not in the table has no allowed targets, so every
// move from it is refused, and so is a move to the same state, since no state lists itself.
void move_state(oj& record, const std::string& to) {
  const std::string from = text_field(record, "state");
  const auto& allowed = enhanced_next_states(from);
  if (std::find(allowed.begin(), allowed.end(), to) == allowed.end())
    throw InvalidInputError("非法状态转换: " + from + " → " + to + "，允许的目标: " + quoted_list(allowed));
  record["state"] = to;
  record["updated_at"] = epoch_seconds();
  enhanced_log()->info("enhanced session {}: {} -> {}", text_field(record, "session_id"), from, to);
}

// A session record read from its file: only the record's fields, the reading defaults filled.
oj session_from_stored(const oj& stored) {
  if (!stored.is_object()) throw std::runtime_error("enhanced session file does not hold an object");
  // An unknown key is an error rather than being skipped, because the record is rebuilt from known
  // fields and the next save would silently drop the key from the file.
  for (const auto& [key, value] : stored.items())
    if (std::find_if(kEnhancedFields.begin(), kEnhancedFields.end(), [&](const char* f) { return key == f; }) ==
        kEnhancedFields.end())
      throw std::runtime_error("enhanced session file has an unknown field: " + key);
  oj record = oj::object();
  // A field absent from the file becomes null, so later code can index any known field without
  // checking that it exists.
  for (const char* f : kEnhancedFields) record[f] = stored.contains(f) ? stored[f] : oj();
  // The next three fields are replaced when they have the wrong type, not only when absent,
  // because later code appends to the arrays directly.
  if (!record["current_step"].is_string()) record["current_step"] = "deliberation";
  if (!record["skipped_steps"].is_array()) record["skipped_steps"] = oj::array();
  if (!record["execution_records"].is_array()) record["execution_records"] = oj::array();
  oj& contract = record["execution_contract"];
  // A missing, non-object or empty contract becomes null, meaning no contract. Any other is
  // completed with its defaults, and a foreign key in it makes the whole load throw.
  contract = contract.is_object() && !contract.empty() ? normalize_execution_contract(contract) : oj();
  return record;
}

std::optional<oj> read_stored(const SystemPath& file) {
  if (!system_files::is_regular_file(file)) return std::nullopt;
  auto text = system_files::read(file);
  if (!text) return std::nullopt;
  return parse_ordered_json(*text);
}

// The id comes from the record itself, so a record cannot be written under another session's file
// name. The file lock lives until the function returns and therefore covers the write.
void save_record(const fs::path& project_dir, const oj& record) {
  const std::string id = text_field(record, "session_id");
  if (!valid_enhanced_session_id(id)) throw std::runtime_error("enhanced session id is not valid: " + id);
  const SystemPath file = enhanced_file(project_dir, id);
  system_files::create_directories(file.parent());
  auto lock = system_files::lock(file, kEnhancedLockTimeout);
  system_files::write_json(file, record, 2);
}

// The stored objects of a project's sessions of `project_id`, newest file first.
std::vector<oj> stored_sessions(const std::string& project_id, const fs::path& project_dir) {
  std::vector<std::pair<fs::file_time_type, oj>> found;
  for (const auto& entry : system_files::list(enhanced_folder(project_dir))) {
    const std::string& name = entry.name;
    if (!name.starts_with("enhanced_") || !name.ends_with(".json")) continue;
    auto stored = read_stored(entry.path);
    // Files that hold no object or belong to another project id are passed over. The rest are
    // returned as stored, without the field check and defaults of session_from_stored, so a record
    // that would fail to load still appears in a listing.
    if (!stored || !stored->is_object() || text_field(*stored, "project_id") != project_id) continue;
    found.emplace_back(system_files::last_write_time(entry.path).value_or(fs::file_time_type{}), std::move(*stored));
  }
  // The stable sort keeps files with equal times in the order the folder listing gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<oj> out;
  for (auto& [t, s] : found) out.push_back(std::move(s));
  return out;
}

// A missing or non-numeric value reads as 0.0, so in get_by_window a record without a usable time
// loses to one with a positive time.
double enhanced_number(const oj& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Accepts exactly 9 + 12 = 21 characters, such as enhanced_0123456789ab; upper-case digits fail.
// As no dot or separator can pass, a valid id cannot lead out of the session folder.
bool valid_enhanced_session_id(std::string_view id) {
  constexpr std::string_view prefix = "enhanced_";
  if (id.size() != prefix.size() + 12 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns a reference to static data, valid for the rest of the program. The transparent
// comparator lets the string_view be looked up without building a string.
const std::vector<std::string>& enhanced_next_states(std::string_view state) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"armed", {"deliberating", "executing"}},
      {"deliberating", {"executing", "armed"}},
      {"executing", {"idle"}},
      {"idle", {"deliberating", "armed"}}};
  static const std::vector<std::string> none;
  auto it = table.find(state);
  return it == table.end() ? none : it->second;
}

nlohmann::ordered_json normalize_execution_contract(const oj& contract) {
  if (!contract.is_object()) throw InvalidInputError("execution_contract must be an object");
  // The defaults double as the list of permitted keys and fix the output order, whatever the order
  // of the input. For example, {"risk_notes": ["x"]} yields all five fields with
  // requires_code_changes true.
  oj out{{"approach_summary", ""},
         {"files_to_touch", oj::array()},
         {"risk_notes", oj::array()},
         {"verification_steps", oj::array()},
         {"requires_code_changes", true}};
  for (const auto& [key, value] : contract.items()) {
    if (!out.contains(key)) throw InvalidInputError("execution_contract has an unknown field: " + key);
    // The three keys not named here must be arrays of strings; an empty array fits. A null value
    // fits none of the fields, so a caller has to omit a field to get its default.
    const bool fits = key == "approach_summary"        ? value.is_string()
                      : key == "requires_code_changes" ? value.is_boolean()
                                                       : value.is_array() && std::all_of(value.begin(), value.end(),
                                                                                         [](const oj& v) { return v.is_string(); });
    if (!fits) throw InvalidInputError("execution_contract field has the wrong type: " + key);
    out[key] = value;
  }
  return out;
}

std::string execution_contract_prompt_section(const oj& contract_in) {
  // Normalising first guarantees that each field exists with its type, which the unchecked
  // conversions below rely on. A contract with only default values yields just the heading.
  const oj contract = normalize_execution_contract(contract_in);
  std::vector<std::string> lines = {"## 执行合约（博弈约束）"};
  if (std::string s = contract["approach_summary"]; !s.empty()) lines.push_back("**方案**: " + s);
  if (!contract["files_to_touch"].empty())
    lines.push_back("**涉及文件**: " + join(contract["files_to_touch"].get<std::vector<std::string>>(), ", "));
  if (!contract["risk_notes"].empty()) {
    lines.push_back("**风险点**:");
    for (const auto& n : contract["risk_notes"]) lines.push_back("  - " + n.get<std::string>());
  }
  if (!contract["verification_steps"].empty()) {
    lines.push_back("**验证步骤**:");
    for (const auto& n : contract["verification_steps"]) lines.push_back("  - " + n.get<std::string>());
  }
  if (!contract["requires_code_changes"].get<bool>()) lines.push_back("**注意**: 本任务可能不需要代码修改（文档/配置变更）");
  return join(lines, "\n");
}

// Held by shared pointer, so an operation that already has the slot can finish after the cache
// drops it. The mutex guards the record; the folder is set before the slot is shared and not
// changed afterwards, so it is read without the lock.
struct EnhancedModeService::Slot {
  std::mutex mu;
  fs::path project_dir;  // where the session's file lies
  oj record;
};

struct EnhancedModeService::Impl {
  // Guards only the map and is released before any file is read. It is not held together with a
  // slot's mutex, so the two cannot deadlock; keep it that way.
  std::mutex cache_mu;
  std::map<std::string, std::shared_ptr<Slot>> cache;

  std::shared_ptr<Slot> cached(const std::string& id) {
    std::lock_guard lock(cache_mu);
    auto it = cache.find(id);
    return it == cache.end() ? nullptr : it->second;
  }

  // The cached slot of the id, else the one made for `record` (a racing load keeps the first).
  std::shared_ptr<Slot> admit(const std::string& id, const fs::path& project_dir, oj record) {
    auto slot = std::make_shared<Slot>();
    slot->project_dir = project_dir;
    slot->record = std::move(record);
    std::lock_guard lock(cache_mu);
    // An existing entry wins and the new slot is discarded. Two slots for one id would mean two
    // mutexes and two records, each save overwriting the other's changes.
    return cache.emplace(id, slot).first->second;
  }

  // The session from its file in the project folder, cached; nothing when there is no file.
  std::shared_ptr<Slot> load(const fs::path& project_dir, const std::string& id) {
    if (!valid_enhanced_session_id(id)) return nullptr;
    auto stored = read_stored(enhanced_file(project_dir, id));
    if (!stored) return nullptr;
    // The record is checked before it is cached, so a file that fails to load leaves no entry
    // behind.
    return admit(id, project_dir, session_from_stored(*stored));
  }

  // By id alone: the cache, else the session folders of the cached projects.
  std::shared_ptr<Slot> lookup(const std::string& id) {
    if (auto slot = cached(id)) return slot;
    if (!valid_enhanced_session_id(id)) throw NotFoundError(not_found_text(id));
    // Folders are collected under the lock and searched after its release. An id alone finds only
    // sessions of projects that already have a cached session; otherwise get_by_project or a
    // creation must first bring one in.
    std::vector<fs::path> dirs;
    {
      std::lock_guard lock(cache_mu);
      for (const auto& [key, slot] : cache)
        if (std::find(dirs.begin(), dirs.end(), slot->project_dir) == dirs.end()) dirs.push_back(slot->project_dir);
    }
    for (const auto& dir : dirs)
      if (auto slot = load(dir, id)) return slot;
    throw NotFoundError(not_found_text(id));
  }

  // Runs `change` on a copy of the session's record and keeps it once saved.
  template <class F>
  oj change(const std::string& id, F&& change_record) {
    // The slot's mutex stays held through the callback and the file write, so changes to one
    // session run one after another. An exception from the callback or the save skips the
    // assignment below, and the cached record keeps its old value.
    auto slot = lookup(id);
    std::lock_guard lock(slot->mu);
    oj record = slot->record;
    change_record(record, slot->project_dir);
    save_record(slot->project_dir, record);
    slot->record = record;
    return record;
  }

  oj create(const std::string& project_id, const fs::path& project_dir, const std::string& question,
            const std::optional<std::string>& referenced, const std::optional<std::string>& window_id,
            const std::optional<std::string>& snapshot) {
    oj design_doc;
    // An empty reference means no design document and skips the checks, though
    // referenced_design_doc still stores the empty string instead of null.
    if (referenced && !referenced->empty()) {
      auto resolved = inside_project(project_dir, *referenced);
      if (!resolved) throw InvalidInputError("文档路径越界: " + *referenced);
      std::error_code ec;
      if (!fs::exists(*resolved, ec)) throw InvalidInputError("引用的设计文档不存在: " + *referenced);
      design_doc = *referenced;
    }
    const double now = epoch_seconds();
    oj record = oj::object();
    // Six random bytes must give twelve hex digits, since save_record refuses an id of any other
    // length.
    record["session_id"] = "enhanced_" + random_hex(6);
    record["project_id"] = project_id;
    record["project_dir"] = project_dir.string();
    record["state"] = "armed";
    record["current_phase"] = "plan";
    record["user_question"] = question;
    record["deliberation_session_id"] = nullptr;
    record["adopted_provider_id"] = nullptr;
    // With a referenced document the plan path is set from the start, so mark_executing does not
    // look for an adoption file to replace it.
    record["execution_plan_path"] = design_doc;
    record["execution_contract"] = nullptr;
    record["execution_records"] = oj::array();
    // Zero means that no round has run; the first mark_executing raises it to 1.
    record["current_round"] = 0;
    record["source_window_id"] = window_id ? oj(*window_id) : oj();
    record["context_snapshot"] = snapshot ? oj(*snapshot) : oj();
    record["design_doc_path"] = design_doc;
    record["referenced_design_doc"] = referenced ? oj(*referenced) : oj();
    record["loop_number"] = 1;
    record["current_step"] = "deliberation";
    record["skipped_steps"] = oj::array();
    record["last_error"] = nullptr;
    record["created_at"] = now;
    record["updated_at"] = now;
    const std::string id = record["session_id"];
    // Saving comes before caching, so a failed write leaves no session that exists only in memory.
    save_record(project_dir, record);
    admit(id, project_dir, record);
    enhanced_log()->info("enhanced session {} created in project {}", id, project_id);
    return record;
  }
};

EnhancedModeService::EnhancedModeService() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl type to destroy it, and the header
// only declares that type.
EnhancedModeService::~EnhancedModeService() = default;

oj EnhancedModeService::create_session(const std::string& project_id, const fs::path& project_dir,
                                       const std::string& question, const std::optional<std::string>& referenced,
                                       const std::optional<std::string>& source_window_id) {
  return impl_->create(project_id, project_dir, question, referenced, source_window_id, std::nullopt);
}

oj EnhancedModeService::promote_from_chat(const std::string& project_id, const fs::path& project_dir,
                                          const std::string& question, const std::string& window_id,
                                          const std::string& context_summary,
                                          const std::optional<std::string>& referenced) {
  // The summary is passed on even when empty, so context_snapshot is then an empty string, whereas
  // create_session stores null.
  return impl_->create(project_id, project_dir, question, referenced, window_id, context_summary);
}

oj EnhancedModeService::get_session(const std::string& id) {
  auto slot = impl_->lookup(id);
  std::lock_guard lock(slot->mu);
  return slot->record;
}

oj EnhancedModeService::get_by_project(const fs::path& project_dir, const std::string& id) {
  if (!valid_enhanced_session_id(id)) throw NotFoundError(not_found_text(id));
  auto slot = impl_->cached(id);
  // Folders are compared after resolving links, so a project reached through another spelling of
  // its path still owns its sessions.
  if (slot && resolved_dir(slot->project_dir) != resolved_dir(project_dir))
    throw NotFoundError("增强模式 session 不属于当前项目: " + id);
  // Loads from the given project only. Using lookup here would search the other cached projects as
  // well.
  if (!slot) slot = impl_->load(project_dir, id);
  if (!slot) throw NotFoundError(not_found_text(id));
  std::lock_guard lock(slot->mu);
  return slot->record;
}

oj EnhancedModeService::list_sessions(const std::string& project_id, const fs::path& project_dir) {
  oj out = oj::array();
  for (auto& s : stored_sessions(project_id, project_dir)) out.push_back(std::move(s));
  return out;
}

std::optional<oj> EnhancedModeService::get_by_window(const std::string& project_id, const fs::path& project_dir,
                                                     const std::string& window_id) {
  std::optional<oj> best;
  for (auto& s : stored_sessions(project_id, project_dir)) {
    // Records with an invalid id are skipped, because the final get_by_project would throw for
    // them even when another session of the window is usable.
    if (text_field(s, "source_window_id") != window_id || !valid_enhanced_session_id(text_field(s, "session_id")))
      continue;
    // The newest is chosen by the time in the record, not the file time that ordered the list. The
    // strict comparison leaves a tie with the earlier entry, the one with the newer file.
    if (!best || enhanced_number(s, "updated_at") > enhanced_number(*best, "updated_at")) best = std::move(s);
  }
  if (!best) return std::nullopt;
  // Fetches the winner again through the cache, so the caller gets the checked record with its
  // defaults instead of the raw file content.
  return get_by_project(project_dir, text_field(*best, "session_id"));
}

oj EnhancedModeService::delete_session(const std::string& id) {
  auto slot = impl_->lookup(id);
  {
    std::lock_guard lock(slot->mu);
    const SystemPath file = enhanced_file(slot->project_dir, id);
    auto file_lock = system_files::lock(file, kEnhancedLockTimeout);
    // The file goes before the cache entry: if the removal throws, the session stays cached, and
    // once the entry is erased no file is left for lookup to load again.
    system_files::remove(file);
  }
  {
    std::lock_guard lock(impl_->cache_mu);
    impl_->cache.erase(id);
  }
  enhanced_log()->info("enhanced session {} deleted", id);
  return oj{{"deleted", id}};
}

oj EnhancedModeService::mark_deliberating(const std::string& id, const std::string& deliberation_session_id,
                                          const std::string& phase) {
  return impl_->change(id, [&](oj& r, const fs::path&) {
    // Repeating the call while deliberating is allowed although the table has no such move; it
    // swaps in the new deliberation id and phase and refreshes the time.
    if (text_field(r, "state") == "deliberating") {
      r["updated_at"] = epoch_seconds();
    } else {
      move_state(r, "deliberating");
    }
    r["deliberation_session_id"] = deliberation_session_id;
    r["current_phase"] = phase;
  });
}

oj EnhancedModeService::mark_executing(const std::string& id) {
  return impl_->change(id, [&](oj& r, const fs::path& project_dir) {
    move_state(r, "executing");
    // A count of 0 gives round 1, "initial"; a count of 1 gives round 2, "fix". A non-integer
    // count is taken as 0. The move above comes first, so a refused one opens no round.
    const int64_t round = (r["current_round"].is_number_integer() ? r["current_round"].get<int64_t>() : 0) + 1;
    r["current_round"] = round;
    r["execution_records"].push_back(oj{{"round_num", round},
                                        {"round_type", round == 1 ? "initial" : "fix"},
                                        {"started_at", epoch_seconds()},
                                        {"completed_at", 0.0},
                                        {"git_diff_summary", ""}});
    const std::string delib_id = text_field(r, "deliberation_session_id");
    // Looks for the adopted document only when there is a deliberation and no plan path yet. The
    // return leaves just the callback, so change still saves the new state and round.
    if (delib_id.empty() || !r["execution_plan_path"].is_null()) return;
    try {
      const oj session = deliberation_service().get_session(project_dir, delib_id);
      const std::string file = text_field(session.value("adoption", oj::object()), "adoption_file");
      auto resolved = inside_project(project_dir, file);
      std::error_code ec;
      if (!resolved || !fs::is_regular_file(*resolved, ec)) return;
      r["execution_plan_path"] = file;
      // The plan path keeps the text given by the adoption, while the design document is stored
      // relative to the project and only when none was set.
      if (r["design_doc_path"].is_null()) r["design_doc_path"] = project_relative(project_dir, file);
    } catch (const std::exception& e) {
      // A failed link is logged and dropped on purpose of the flow: the exception must not reach
      // change, or the move to executing would be lost with it.
      enhanced_log()->debug("adoption file of {} not linked to {}: {}", delib_id, id, e.what());
    }
  });
}

oj EnhancedModeService::mark_idle(const std::string& id, const std::string& git_diff_summary) {
  return impl_->change(id, [&](oj& r, const fs::path& project_dir) {
    move_state(r, "idle");
    oj& records = r["execution_records"];
    // Without a round there is nothing to close, and only the state change is saved.
    if (records.empty()) return;
    oj& last = records.back();
    last["completed_at"] = epoch_seconds();
    last["git_diff_summary"] = git_diff_summary;
    const std::string doc = text_field(r, "design_doc_path");
    if (doc.empty()) return;
    // Runs before change saves the record, so an exception from here also cancels the idle move
    // and the session remains executing.
    finalize_execution_doc(project_dir, doc, r["loop_number"].is_number_integer() ? r["loop_number"].get<int64_t>() : 1,
                           last.value("round_num", int64_t{0}), text_field(last, "round_type"), git_diff_summary,
                           "已完成", 1.0);
  });
}

oj EnhancedModeService::back_to_armed(const std::string& id) {
  // Accepted from deliberating and idle only. The plan, contract and round count stay, so
  // execution after rearming continues with the next round number instead of a new "initial" one.
  return impl_->change(id, [&](oj& r, const fs::path&) { move_state(r, "armed"); });
}

oj EnhancedModeService::update_plan_doc(const std::string& id, const EnhancedPlanDocUpdate& update) {
  return impl_->change(id, [&](oj& r, const fs::path& project_dir) {
    if (update.plan_doc_path) {
      const std::string& path = *update.plan_doc_path;
      // Checks only where the path leads, not that a file exists there. A refusal also discards
      // the rest of the update.
      if (!inside_project(project_dir, path)) throw InvalidInputError("文档路径越界: " + path);
      r["execution_plan_path"] = path;
      if (r["design_doc_path"].is_null()) r["design_doc_path"] = project_relative(project_dir, path);
    } else if (!r["design_doc_path"].is_null() && r["execution_plan_path"].is_null()) {
      // Reached when the update brings no plan path: the known design document then serves as the
      // plan, but an existing plan is left alone.
      r["execution_plan_path"] = r["design_doc_path"];
    }
    // An empty object is stored as a full contract of defaults, not as null. Fields absent from
    // the update keep their stored values.
    if (update.execution_contract) r["execution_contract"] = normalize_execution_contract(*update.execution_contract);
    if (update.adopted_provider_id) r["adopted_provider_id"] = *update.adopted_provider_id;
    r["last_error"] = nullptr;
  });
}

oj EnhancedModeService::get_review_context(const std::string& id) {
  auto slot = impl_->lookup(id);
  oj record;
  {
    // Copies the record and releases the mutex, so the file read and a git run of up to 30 seconds
    // do not block other operations on the session.
    std::lock_guard lock(slot->mu);
    record = slot->record;
  }
  const fs::path project_dir = slot->project_dir;
  std::vector<std::string> parts = {"## 原始需求\n" + text_field(record, "user_question")};
  const std::string plan = text_field(record, "execution_plan_path");
  if (!plan.empty()) {
    auto resolved = inside_project(project_dir, plan);
    std::error_code ec;
    // The stored path is resolved again at each use, since a link may have changed since it was
    // accepted. A path leading out only drops the plan section; the review context is still
    // returned.
    if (!resolved) {
      enhanced_log()->warn("plan document of {} lies outside the project, not read: {}", id, plan);
    } else if (fs::is_regular_file(*resolved, ec)) {
      // Enough bytes for the characters used (at most four bytes each).
      if (auto text = read_file_prefix(*resolved, kReviewPlanChars * 4))
        parts.push_back("## 采纳方案\n" + std::string(utf8_prefix(to_valid_utf8(*text), kReviewPlanChars)));
    }
  }
  // Compares the working tree with the parent of the last commit, so it covers that commit plus
  // uncommitted changes to tracked files. The flags keep pagers, external diff tools, text
  // converters and colour codes out of the output.
  auto diff = deliberation_git_stdout(
      project_dir, {"--no-pager", "diff", "--no-ext-diff", "--no-textconv", "--no-color", "HEAD~1"}, kReviewGitTimeout);
  if (diff && !is_valid_utf8(*diff)) {
    enhanced_log()->debug("git diff of {} is not text: left out", id);
    diff.reset();
  }
  if (diff && !diff->empty()) {
    std::string cut(utf8_prefix(*diff, kReviewDiffChars));
    // Drops one final line break, because the closing fence adds its own and a blank line would
    // otherwise precede it.
    if (cut.ends_with('\n')) cut.pop_back();
    parts.push_back("## 代码变更 (git diff)\n```\n" + cut + "\n```");
  }
  return oj{{"review_question", join(parts, "\n\n")},
            {"session_id", id},
            {"plan_doc_path", record.value("execution_plan_path", oj())}};
}

oj EnhancedModeService::advance_step(const std::string& id, const std::string& step, bool skipped) {
  return impl_->change(id, [&](oj& r, const fs::path&) {
    // The step is stored as given and does not affect the state machine, so it can change in any
    // state.
    r["current_step"] = step;
    oj& list = r["skipped_steps"];
    // Each skipped step is listed once, however often it is skipped. Advancing to it later without
    // skipping does not take it off the list.
    if (skipped && std::find(list.begin(), list.end(), oj(step)) == list.end()) list.push_back(step);
    r["updated_at"] = epoch_seconds();
  });
}

EnhancedModeService& enhanced_mode_service() { return process_object<EnhancedModeService>(); }

}  // namespace quorvanel
