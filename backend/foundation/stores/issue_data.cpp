/*
 * Keeps a project's issue reports in one JSON file and answers reads from a shared, mutex-guarded
 * cache of parsed snapshots. A read compares the file's identity with the cached one and, on a
 * mismatch, takes the file lock and parses again, repairing ids or taking over the older bug store
 * on the way. A change runs under the file lock from start to end: it copies the snapshot's data,
 * edits the copy, and writes it back whole, which also renews the cache. Functions ending in
 * "_locked" expect that lock to be held already.
 */
#include "backend/foundation/stores/issue_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kIssueLockTimeout{30000};

const NamedLogger issue_log{"issue_data"};

SystemPath meta_dir(const fs::path& dir) { return SystemPath::data(dir); }
SystemPath issue_file(const fs::path& dir) { return meta_dir(dir).child("issue-reports.json"); }
SystemPath bug_file(const fs::path& dir) { return meta_dir(dir).child("bug-reports.json"); }

std::string now_text() { return utc_iso_micros_offset(); }


// Gives a copy of the value, and null for a missing key or a non-object alike. Callers can
// therefore look into a context that may be absent without checking it first.
ojson issue_field(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? ojson(nullptr) : *it;
}

struct Loaded {
  ojson data;
};

// Lets the code after it index "reports" as an array; a value of another type under that key is
// replaced by an empty list.
void ensure_reports(ojson& data) {
  if (!data.contains("reports") || !data["reports"].is_array()) data["reports"] = ojson::array();
}

// ---- the parsed store, kept while the file is unchanged ----

// What tells one version of the file from another: a replacement (every write of the store is
// one) changes the inode and the change time, any edit the size or a time in ns.
struct IssueFileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  // The defaulted comparison covers every member, so a field added above takes part without
  // further change.
  bool operator==(const IssueFileIdentity&) const = default;
};

// Empty for a missing file and for anything but a regular file; callers then go without the cache.
// stat follows links, so the identity is that of the link's target.
std::optional<IssueFileIdentity> issue_file_identity(const SystemPath& file) {
  struct stat st {};
  if (::stat(file.resolved().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IssueFileIdentity{st.st_dev, st.st_ino, st.st_size,
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                           static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

// The snapshots of the most recently read stores (at most kIssueCacheProjects), by file path.
constexpr size_t kIssueCacheProjects = 16;

// The mutex guards the list alone. Snapshots are const and shared, so a reader can go on using one
// after it was dropped or replaced here.
struct IssueSnapshotCache {
  struct Entry {
    std::string file;
    IssueFileIdentity identity;
    std::shared_ptr<const IssueStoreSnapshot> snapshot;
  };
  std::mutex mu;
  std::list<Entry> entries;  // most recently used first

  std::shared_ptr<const IssueStoreSnapshot> find(const std::string& file, const IssueFileIdentity& identity) {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->file != file) continue;
      // A stale entry is left in place; the next put for the same path removes it.
      if (!(it->identity == identity)) return nullptr;
      // Moves the node to the front without copying it, which keeps the list in order of use, so
      // that put drops the least recently used store from the back.
      entries.splice(entries.begin(), entries, it);
      return entries.front().snapshot;
    }
    return nullptr;
  }
  void put(const std::string& file, const IssueFileIdentity& identity, std::shared_ptr<const IssueStoreSnapshot> snapshot) {
    std::lock_guard lock(mu);
    // Keeps one entry per path. find stops at the first entry with the path, so a second one would
    // hide behind it.
    entries.remove_if([&](const Entry& e) { return e.file == file; });
    entries.push_front(Entry{file, identity, std::move(snapshot)});
    while (entries.size() > kIssueCacheProjects) entries.pop_back();
  }
  void forget(const std::string& file) {
    std::lock_guard lock(mu);
    entries.remove_if([&](const Entry& e) { return e.file == file; });
  }
  void clear() {
    std::lock_guard lock(mu);
    entries.clear();
  }
};

IssueSnapshotCache& issue_snapshot_cache() {
  static IssueSnapshotCache instance;
  return instance;
}

// Brings the data to a fixed shape, an object with a "reports" array, which later code relies on
// when it indexes the const data. The record pointers point into the snapshot's own data, so they
// are taken only after the data has reached its final place, and the data must not change
// afterwards.
std::shared_ptr<const IssueStoreSnapshot> make_issue_snapshot(ojson data) {
  auto snapshot = std::make_shared<IssueStoreSnapshot>();
  snapshot->data = std::move(data);
  if (!snapshot->data.is_object()) snapshot->data = ojson::object();
  auto reports = snapshot->data.find("reports");
  if (reports == snapshot->data.end() || !reports->is_array()) snapshot->data["reports"] = ojson::array();
  const ojson& list = snapshot->data["reports"];
  std::vector<std::pair<std::string, const ojson*>> keyed;
  // Entries of the list that are not objects stay in the data but get no place in the sorted
  // views.
  keyed.reserve(list.size());
  for (const auto& r : list)
    if (r.is_object()) keyed.emplace_back(text_field(r, "created_at"), &r);
  // Times are compared as text, newest first. The sort is stable, so records with equal times keep
  // their order in the file.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  snapshot->newest_first.reserve(keyed.size());
  snapshot->newest_first_json.reserve(keyed.size());
  for (const auto& [key, record] : keyed) {
    snapshot->newest_first.push_back(record);
    // Both vectors are filled in step: the text at an index belongs to the record at the same
    // index.
    snapshot->newest_first_json.push_back(dump_compact(*record));
  }
  return snapshot;
}

// Writes the file; the snapshot of what was written is kept when `keep` is given (moved from),
// else the cached one is dropped. Called with the file's lock held.
void write_data(const fs::path& dir, const ojson& data, ojson* keep = nullptr) {
  const SystemPath file = issue_file(dir);
  // Dropped before the write, so a write that throws leaves no cached snapshot behind and the next
  // read goes to the file.
  issue_snapshot_cache().forget(file.display());
  system_files::write(file, dump_pretty(data), {.mode = 0600, .keep_existing_mode = true});
  if (!keep) return;
  // The identity is taken after the write, because replacing the file changed it. `keep` may be
  // the same object as `data`: it is moved from only once the text has been written, and the
  // caller must not use its contents afterwards.
  if (auto identity = issue_file_identity(file)) issue_snapshot_cache().put(file.display(), *identity, make_issue_snapshot(std::move(*keep)));
}

std::set<std::string> known_ids(const ojson& reports) {
  std::set<std::string> ids;
  for (const auto& r : reports)
    if (auto id = text_field(r, "id"); !id.empty()) ids.insert(std::move(id));
  return ids;
}

// Gives records with an empty or repeated id a fresh one; true when anything changed.
bool repair_ids(ojson& data) {
  ensure_reports(data);
  auto& reports = data["reports"];
  // Holds the ids of the whole list, later records included, so a fresh id can't take one that is
  // still to come. `seen` holds only the ids already passed and is what tells a repeat.
  std::set<std::string> all = known_ids(reports);
  std::set<std::string> seen;
  bool changed = false;
  for (auto& r : reports) {
    if (!r.is_object()) continue;
    auto id = json_text(issue_field(r, "id"));
    if (!id.empty() && !seen.count(id)) {
      seen.insert(id);
      continue;
    }
    auto fresh = make_issue_id(std::chrono::system_clock::now(), all);
    all.insert(fresh);
    seen.insert(fresh);
    r["id"] = fresh;
    r["updated_at"] = now_text();
    changed = true;
  }
  return changed;
}

// Builds the issue list from the older bug file. If that file is missing or is no object with a
// list, an empty store is returned and nothing is written, so the next load tries again.
ojson migrate_bug_store(const fs::path& dir) {
  ojson empty{{"reports", ojson::array()}};
  auto text = system_files::read(bug_file(dir));
  if (!text) return empty;
  auto bugs = parse_ordered_json(*text);
  if (!bugs || !bugs->is_object()) return empty;
  auto list = issue_field(*bugs, "reports");
  if (!list.is_array()) return empty;
  ojson reports = ojson::array();
  std::set<std::string> ids;
  for (const auto& bug : list) {
    if (!bug.is_object()) continue;
    auto id = json_text(issue_field(bug, "id"));
    if (id.empty()) {
      id = make_issue_id(std::chrono::system_clock::now(), ids);
    } else if (auto at = id.find("bug_"); at != std::string::npos) {
      // Only the prefix changes, so "bug_7" becomes "issue_7"; an id without "bug_" is kept as it
      // is. Repeated ids are not looked for here: the store is written without being cached, so
      // the next load parses the file and repairs them.
      id.replace(at, 4, "issue_");
    }
    ids.insert(id);
    auto take = [&](const char* key, ojson fallback) {
      // The fallback stands in for a missing key only; a null stored in the bug is carried over as
      // null.
      return bug.contains(key) ? bug[key] : fallback;
    };
    reports.push_back(ojson{{"id", id},
                            {"source", "manual"},
                            {"category", "other"},
                            {"severity", "warning"},
                            {"title", take("title", "")},
                            {"description", take("description", "")},
                            {"screenshots", take("screenshots", ojson::array())},
                            {"status", take("status", "pending")},
                            {"fix_suggestion", nullptr},
                            {"fix_mode", take("fix_mode", "immediate")},
                            {"scheduled_at", take("scheduled_at", nullptr)},
                            {"ai_analysis", take("ai_analysis", nullptr)},
                            {"feature_id", take("feature_id", nullptr)},
                            {"context", default_issue_context()},
                            {"created_at", take("created_at", "")},
                            {"updated_at", take("updated_at", "")}});
  }
  ojson data{{"reports", reports}};
  write_data(dir, data);
  issue_log()->info("已从 bug-reports.json 迁移 {} 条记录到 issue-reports.json", reports.size());
  return data;
}

// The file as it stands (taking the bug store over when it is missing), ids repaired and the
// repair saved at once: the cached snapshot while the file is unchanged, else parsed afresh
// (and kept). Called with the file's lock held.
std::shared_ptr<const IssueStoreSnapshot> snapshot_locked(const fs::path& dir) {
  const SystemPath file = issue_file(dir);
  if (!system_files::exists(file)) return make_issue_snapshot(migrate_bug_store(dir));
  // Taken before the read, to be compared again after it. An identity taken only afterwards could
  // belong to newer contents than the ones parsed.
  const std::optional<IssueFileIdentity> before = issue_file_identity(file);
  if (before)
    if (auto hit = issue_snapshot_cache().find(file.display(), *before)) return hit;
  auto text = system_files::read(file);
  std::optional<ojson> parsed;
  if (text) parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) {
    issue_log()->error("加载 issue-reports.json 失败: {}",
                 text ? "invalid JSON or not an object" : "cannot read the file");
    // Not put in the cache, so each later load tries the file again. The damaged file itself stays
    // where it is until a save sets it aside.
    return make_issue_snapshot(ojson{{"reports", ojson::array()}});
  }
  ojson data = std::move(*parsed);
  if (repair_ids(data)) {
    try {
      // Passes no `keep`, since the data is still needed for the snapshot returned below. The
      // repaired file is cached by the next load.
      write_data(dir, data);
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      issue_log()->warn("修复重复 issue id 写盘失败: {}", e.what());
    }
    return make_issue_snapshot(std::move(data));
  }
  auto snapshot = make_issue_snapshot(std::move(data));
  // Kept only when the file read is the one that was looked at (no writer outside the lock
  // replaced it meanwhile).
  if (before && issue_file_identity(file) == before) issue_snapshot_cache().put(file.display(), *before, snapshot);
  return snapshot;
}

// A private copy of the file's object for a change. Called with the file's lock held.
Loaded load_locked(const fs::path& dir) { return {snapshot_locked(dir)->data}; }

// Writes the list back; a stored file that cannot be parsed is set aside first, so what
// failed to load is never overwritten.
// `data` is moved into the cache of the written file. A file whose kept snapshot is still
// current parsed as an object, so it is not read again to tell whether it is damaged.
void save_locked(const fs::path& dir, ojson& data) {
  // Runs on every save, so ids that a caller's change emptied or repeated are put right before
  // they reach the file.
  repair_ids(data);
  const SystemPath file = issue_file(dir);
  const std::optional<IssueFileIdentity> identity = issue_file_identity(file);
  const bool known_good = identity && issue_snapshot_cache().find(file.display(), *identity) != nullptr;
  if (!known_good && system_files::is_damaged_json_object(file)) system_files::set_damaged_aside(file);
  // The same object is passed twice, as the data to write and as the one to keep, so `data` is
  // moved from after this call.
  write_data(dir, data, &data);
}

// Holds the project's issue file lock for a scope; none while the project has no metadata
// folder yet (nothing to read, and a read should not create the folder).
std::unique_ptr<ScopedFileLock> maybe_lock(const fs::path& dir, bool for_change) {
  if (!for_change && !system_files::is_directory(meta_dir(dir))) return nullptr;
  if (for_change) system_files::create_directories(meta_dir(dir));
  return system_files::lock(issue_file(dir), kIssueLockTimeout);
}

using DupKey = std::tuple<std::string, std::string, std::string, std::string>;

std::string collapse_whitespace(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A gap is only noted here and written before the next other character, so leading and
      // trailing whitespace vanish: "  a \n b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Two records are duplicates when category, stage, scope and the issue code agree. Without a code
// the description takes its place, or the title if that is empty. Codes are trimmed and
// lowercased, so " E1" equals "e1"; descriptions are compared with their case, only whitespace
// being evened out.
DupKey dup_key(const ojson& record, const ojson& top_level_code) {
  ojson ctx = issue_field(record, "context");
  auto first = [&](const char* a, const char* b) {
    auto v = issue_field(ctx, a);
    if (!json_truthy(v)) v = issue_field(ctx, b);
    return json_truthy(v) ? json_text(v) : std::string();
  };
  std::string stage = first("stage", "trigger");
  std::string scope = first("feature_id", "milestone");
  // An item may carry its code at the top level, while stored records have it in the context;
  // batch copies it there when it stores the item.
  ojson code_value = json_truthy(top_level_code) ? top_level_code : issue_field(ctx, "issue_code");
  std::string code = json_truthy(code_value) ? to_lower(trim(json_text(code_value))) : std::string();
  auto category_value = issue_field(record, "category");
  std::string category = json_truthy(category_value) ? json_text(category_value) : "other";
  if (!code.empty()) return {category, code, stage, scope};
  auto text_value = issue_field(record, "description");
  if (!json_truthy(text_value)) text_value = issue_field(record, "title");
  return {category, collapse_whitespace(json_text(text_value)), stage, scope};
}

ojson make_record(const std::string& id, const ojson& source, const ojson& title,
                  const ojson& description, const ojson& category, const ojson& severity,
                  const ojson& screenshots, const ojson& status, const ojson& fix_suggestion,
                  const ojson& fix_mode, const ojson& scheduled_at, const ojson& ai_analysis,
                  const ojson& context) {
  auto now = now_text();
  // The top-level "feature_id" starts as null; a feature given by the creator stays in the
  // context, which is where dup_key looks for it. Both times come from one clock reading and are
  // equal until the first update.
  return ojson{{"id", id},
               {"source", source},
               {"category", category},
               {"severity", severity},
               {"title", title},
               {"description", description},
               {"screenshots", screenshots},
               {"status", status},
               {"fix_suggestion", fix_suggestion},
               {"fix_mode", fix_mode},
               {"scheduled_at", scheduled_at},
               {"ai_analysis", ai_analysis},
               {"feature_id", nullptr},
               {"context", context},
               {"created_at", now},
               {"updated_at", now}};
}

// Works in three steps under one lock: index the open stored records by key, sort the items into
// new ones and duplicates, then create the new ones. New records are appended only in the last
// step because the index holds pointers into the list, which growing could invalidate.
ojson batch(const fs::path& dir, const ojson& items, ojson* duplicates) {
  auto lock = maybe_lock(dir, true);
  auto loaded = load_locked(dir);
  auto& reports = loaded.data["reports"];

  struct Entry {
    const ojson* record = nullptr;  // a stored record, or
    const ojson* item = nullptr;    // an earlier item of this batch
  };
  std::map<DupKey, Entry> open;
  for (const auto& r : reports) {
    if (!r.is_object()) continue;
    auto status = issue_field(r, "status");
    // Closed records are left out, so a problem that comes back after "fixed" gives a new issue. A
    // status that is not a string counts as open.
    if (status.is_string() && is_closed_issue_status(status.get<std::string>())) continue;
    open[dup_key(r, nullptr)] = {&r, nullptr};
  }

  std::vector<const ojson*> taken;
  if (items.is_array()) {
    for (const auto& item : items) {
      // Such an item is skipped without a trace: it is neither created nor reported as a
      // duplicate.
      if (!item.is_object()) continue;
      // Keyed by the context the item will be stored with.
      ojson keyed = item;
      // Without this an item lacking a context would have an empty stage, while its stored copy
      // has the stage "user" from the default trigger, and sending it again would not match.
      if (!keyed.contains("context") || !keyed["context"].is_object())
        keyed["context"] = default_issue_context();
      auto key = dup_key(keyed, issue_field(item, "issue_code"));
      auto it = open.find(key);
      if (it == open.end()) {
        taken.push_back(&item);
        // Items are entered too, so the second of two equal items in one batch is matched against
        // the first.
        open[key] = {nullptr, &item};
        continue;
      }
      auto label = issue_field(item, "title");
      if (!json_truthy(label)) label = issue_field(item, "description");
      issue_log()->info("跳过重复 Issue: {}", json_text(label));
      if (duplicates) {
        if (it->second.record) {
          const auto& r = *it->second.record;
          duplicates->push_back(ojson{{"existing_issue_id", issue_field(r, "id")},
                                      {"title", issue_field(r, "title")},
                                      {"status", issue_field(r, "status")}});
        } else {
          const auto& earlier = *it->second.item;
          auto status = issue_field(earlier, "status");
          // The earlier item has no id yet, as ids are given out in the next step; the word
          // "pending" stands in its place.
          duplicates->push_back(ojson{{"existing_issue_id", "pending"},
                                      {"title", issue_field(earlier, "title")},
                                      {"status", status.is_null() ? ojson("") : status}});
        }
      }
    }
  }

  auto ids = known_ids(reports);
  ojson created = ojson::array();
  for (const ojson* item : taken) {
    auto get = [&](const char* key, ojson fallback) {
      return item->contains(key) ? (*item)[key] : fallback;
    };
    ojson context = item->contains("context") && (*item)["context"].is_object()
                        ? (*item)["context"]
                        : default_issue_context();
    auto code = issue_field(*item, "issue_code");
    // A code already in the context wins over the top-level one.
    if (json_truthy(code) && !context.contains("issue_code")) context["issue_code"] = code;
    auto id = make_issue_id(std::chrono::system_clock::now(), ids);
    // Items of one batch are often created within the same millisecond; entering each id at once
    // makes the next one take a numbered suffix.
    ids.insert(id);
    auto record = make_record(id, get("source", "verification"), get("title", ""),
                              get("description", ""), get("category", "other"),
                              get("severity", "warning"), get("screenshots", ojson::array()),
                              get("status", "pending"), get("fix_suggestion", nullptr),
                              get("fix_mode", "immediate"), nullptr, get("ai_analysis", nullptr),
                              context);
    created.push_back(record);
    // `open` points into `reports`; it is not used past this point.
    reports.push_back(std::move(record));
  }
  save_locked(dir, loaded.data);
  return created;
}

}  // namespace

bool is_closed_issue_status(const std::string& status) {
  return status == "fixed" || status == "wontfix" || status == "cancelled";
}

// States of work in progress. previous_status_for_execution passes over them, so an issue is not
// put back into a state that nothing is working on.
bool is_transient_issue_status(const std::string& status) {
  return status == "fixing" || status == "planning" || status == "analyzing" ||
         status == "executing" || status == "queued_for_fix";
}

ojson default_issue_context() {
  return ojson{{"trigger", "user"},
               {"milestone", nullptr},
               {"feature_id", nullptr},
               {"evaluation_score", nullptr},
               {"dimension", nullptr}};
}

// The id is built from the UTC time and the milliseconds in three digits: 7 ms ends in "_007". If
// that is known, "_007_1" is tried, then "_007_2", until one is free. The id is not entered into
// `known`; a caller making several must do that itself.
std::string make_issue_id(SystemTime now, const std::set<std::string>& known) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
  auto base = "issue_" + format_utc(now, "%Y%m%d_%H%M%S") + fmt::format("_{:03d}", ms);
  if (!known.count(base)) return base;
  for (int n = 1;; ++n) {
    auto candidate = base + "_" + std::to_string(n);
    if (!known.count(candidate)) return candidate;
  }
}

std::shared_ptr<const IssueStoreSnapshot> issue_store_snapshot(const fs::path& project_dir) {
  const SystemPath file = issue_file(project_dir);
  // An unchanged file is answered without its lock: every write replaces it whole.
  if (auto identity = issue_file_identity(file))
    if (auto hit = issue_snapshot_cache().find(file.display(), *identity)) return hit;
  auto lock = maybe_lock(project_dir, false);
  // Without a metadata folder there is no bug file either, so this gives an empty store and writes
  // nothing.
  if (!lock) return make_issue_snapshot(migrate_bug_store(project_dir));
  return snapshot_locked(project_dir);
}

void reset_issue_store_cache() { issue_snapshot_cache().clear(); }

// Returns a full copy; changing it has no effect on the store or the cache.
ojson load_issues(const fs::path& project_dir) { return issue_store_snapshot(project_dir)->data; }

// Replaces the whole store, and the lock covers the write alone: whatever others saved since the
// caller loaded its data is overwritten. For a read followed by a change use modify_issues, which
// holds the lock over both.
void save_issues(const fs::path& project_dir, ojson data) {
  auto lock = maybe_lock(project_dir, true);
  if (!data.is_object()) data = ojson{{"reports", ojson::array()}};
  save_locked(project_dir, data);
}

void modify_issues(const fs::path& project_dir, const std::function<void(ojson&)>& change) {
  auto lock = maybe_lock(project_dir, true);
  auto loaded = load_locked(project_dir);
  // If the callback throws, the save is not reached and its edits are lost with the private copy.
  change(loaded.data);
  save_locked(project_dir, loaded.data);
}

ojson create_issue(const fs::path& project_dir, const NewIssue& issue) {
  auto lock = maybe_lock(project_dir, true);
  auto loaded = load_locked(project_dir);
  auto& reports = loaded.data["reports"];
  auto id = make_issue_id(std::chrono::system_clock::now(), known_ids(reports));
  auto record = make_record(id, issue.source, issue.title, issue.description, issue.category,
                            issue.severity, issue.screenshots, issue.status, issue.fix_suggestion,
                            issue.fix_mode, issue.scheduled_at, issue.ai_analysis,
                            issue.context ? *issue.context : default_issue_context());
  // Appends a copy, because saving moves the list away and the record is still to be returned.
  // Unlike the batch functions, this does not look for duplicates.
  reports.push_back(record);
  save_locked(project_dir, loaded.data);
  return record;
}

ojson create_issues_batch(const fs::path& project_dir, const ojson& items) {
  return batch(project_dir, items, nullptr);
}

ojson create_issues_batch_with_report(const fs::path& project_dir, const ojson& items) {
  ojson duplicates = ojson::array();
  auto created = batch(project_dir, items, &duplicates);
  return ojson{{"created", created}, {"duplicates", duplicates}};
}

std::optional<ojson> update_issue(const fs::path& project_dir, const std::string& issue_id,
                                  const ojson& fields) {
  auto lock = maybe_lock(project_dir, false);
  if (!lock) return std::nullopt;
  auto loaded = load_locked(project_dir);
  for (auto& r : loaded.data["reports"]) {
    if (!r.is_object() || issue_field(r, "id") != issue_id) continue;
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    r["updated_at"] = now_text();
    // Copied before the save, which moves the data away and would leave `r` dangling.
    ojson result = r;
    save_locked(project_dir, loaded.data);
    return result;
  }
  return std::nullopt;
}

std::optional<ojson> get_issue(const fs::path& project_dir, const std::string& issue_id) {
  auto snapshot = issue_store_snapshot(project_dir);
  for (const auto& r : snapshot->data["reports"])
    if (r.is_object() && issue_field(r, "id") == issue_id) return r;
  return std::nullopt;
}

ojson list_issues(const fs::path& project_dir, const std::optional<std::string>& source,
                  const std::optional<std::string>& status,
                  const std::optional<std::string>& category) {
  auto snapshot = issue_store_snapshot(project_dir);
  ojson out = ojson::array();
  for (const ojson* r : snapshot->newest_first) {
    // An unset filter lets every record pass, and the set ones must all match. A record without
    // the field yields null, which equals no string, so it is left out.
    if (source && issue_field(*r, "source") != *source) continue;
    if (status && issue_field(*r, "status") != *status) continue;
    if (category && issue_field(*r, "category") != *category) continue;
    out.push_back(*r);
  }
  return out;
}

bool delete_issue(const fs::path& project_dir, const std::string& issue_id) {
  auto lock = maybe_lock(project_dir, false);
  if (!lock) return false;
  auto loaded = load_locked(project_dir);
  auto& reports = loaded.data["reports"];
  ojson kept = ojson::array();
  for (auto& r : reports)
    if (!(r.is_object() && issue_field(r, "id") == issue_id)) kept.push_back(std::move(r));
  // Moving records out leaves the old list's length as it was, so equal sizes mean that nothing
  // was removed. The emptied list is only a private copy, and returning here leaves the file
  // unwritten.
  if (kept.size() == reports.size()) return false;
  reports = std::move(kept);
  save_locked(project_dir, loaded.data);
  return true;
}

// The id is not reserved: until a record with it is saved, another call may return the same one.
// Ids handed out but not yet stored belong in `extra_ids`.
std::string generate_issue_id(const fs::path& project_dir, const std::vector<std::string>& extra_ids) {
  auto ids = known_ids(issue_store_snapshot(project_dir)->data["reports"]);
  for (const auto& id : extra_ids) {
    auto t = collapse_whitespace(id);
    // The collapsed text only serves to skip blank entries; the id is entered exactly as given.
    if (!t.empty()) ids.insert(id);
  }
  return make_issue_id(std::chrono::system_clock::now(), ids);
}

std::optional<std::string> previous_status_for_execution(const std::optional<ojson>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  // The saved earlier status is tried first, then the current one: "pending" with "fixing" gives
  // "pending", and "fixing" with "failed" gives "failed". If both are transient or empty there is
  // no answer.
  for (const char* key : {"previous_status", "status"}) {
    auto v = text_field(*record, key);
    if (!v.empty() && !is_transient_issue_status(v)) return v;
  }
  return std::nullopt;
}

}  // namespace quorvanel
