/*
 * Keeps each plan of a project as a Markdown file that opens with a JSON metadata block, plus
 * index.json, which lists the plans and names their files. Reading goes from the index entry to
 * the file to the block; the Markdown below the block is rendered anew on each write and not read
 * back. Changes run through modify_plan, which locks the plan, reads it, calls the change and
 * saves file and index entry. The locks nest: create_plan and modify_plan hold a lock that the
 * functions they call take again, so a holder must be able to re-enter it. Reads can write too,
 * because expired drafts are approved first.
 */
#include "backend/projects/plan_service.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/sequence_matcher.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The longest wait for a plan lock or the index lock, 30 seconds.
constexpr std::chrono::milliseconds kPlanLockTimeout{30000};
constexpr size_t kSlugMaxChars = 80;
constexpr size_t kSlugMaxBytes = 180;
// Only the start of the comment marker: the renderer puts the JSON on the next line, and the
// parser takes what follows this prefix up to the closing marker.
constexpr std::string_view kMetadataOpen = "<!-- plan-metadata";
constexpr AgentLogLimits kSyncLogLimits{.max_bytes = 8 * 1024 * 1024, .keep_bytes = 4 * 1024 * 1024};

const NamedLogger plan_log{"plan_service"};

// The clock can be replaced for the whole process; without a replacement function the system clock
// is used. Draft expiry and every stamp here go through it, so they agree on the time.
SystemTime plan_now() {
  const auto& clock = process_object<PlanStoreClock>();
  return clock.now ? clock.now() : std::chrono::system_clock::now();
}

// Stamps have one fixed UTC form, which lets the index be sorted by comparing them as text.
std::string plan_now_text() { return utc_iso_millis_z(plan_now()); }

SystemPath plan_index_path(const fs::path& project_dir) { return plans_dir(project_dir).child("index.json"); }

// Creates the plans folder only inside an existing project folder, so a wrong project path does
// not come into being through a mere read.
void ensure_plans_dir(const fs::path& project_dir) {
  std::error_code ec;
  if (fs::is_directory(project_dir, ec)) system_files::create_directories(plans_dir(project_dir));
}

// A plan id that may name a file of the plans folder by itself.
bool is_plain_plan_name(std::string_view name) {
  // Both slashes are refused on every platform, and "." and ".." as well, so joining the name to
  // the plans folder cannot lead into another folder.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Null counts as missing, but an empty string is a value and comes back as it is: a status of ""
// does not turn into "draft".
std::string plan_text_or(const ordered_json& record, std::string_view key, std::string_view fallback) {
  if (!record.is_object()) return std::string(fallback);
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string(fallback);
  return json_text(*it);
}

// ---- the index ----

struct PlanIndex {
  ordered_json entries = ordered_json::array();
  bool damaged = false;  // the file exists and holds no index
};

// A missing file gives an empty index that is not damaged. An unreadable file, bad UTF-8, bad JSON
// or a document without a "plans" array gives an empty one marked damaged. Only store_index_entry
// acts on that mark; the other callers go on with no entries.
PlanIndex read_plan_index(const fs::path& project_dir) {
  PlanIndex index;
  const SystemPath path = plan_index_path(project_dir);
  if (!system_files::exists(path)) return index;
  int err = 0;
  auto text = system_files::read(path, &err);
  if (!text) {
    plan_log()->warn("Failed to load plans index: {}", std::error_code(err, std::generic_category()).message());
    index.damaged = true;
    return index;
  }
  // Bad UTF-8 makes the index damaged instead of being repaired as in plan files, since the index
  // can be rebuilt from those files.
  auto doc = is_valid_utf8(*text) ? parse_ordered_json(*text) : std::nullopt;
  if (!doc) {
    plan_log()->warn("Failed to load plans index: {}", "invalid JSON");
    index.damaged = true;
    return index;
  }
  if (!doc->is_object() || !doc->contains("plans") || !(*doc)["plans"].is_array()) {
    index.damaged = true;
    return index;
  }
  // Entries that are not objects are left out, so they are gone from the file after the next index
  // write.
  for (auto& entry : (*doc)["plans"])
    if (entry.is_object()) index.entries.push_back(std::move(entry));
  return index;
}

// The pointer leads into the given array and holds only until that array changes or dies. With
// duplicate ids the first entry wins.
const ordered_json* find_index_entry(const ordered_json& entries, const std::string& plan_id) {
  for (const auto& entry : entries)
    if (text_field(entry, "plan_id") == plan_id) return &entry;
  return nullptr;
}

// The file name an index entry names, when it lies directly in the plans folder.
std::optional<std::string> entry_file_name(const ordered_json& entry) {
  std::string rel = text_field(entry, "file_path");
  // Entries may carry the path under "path" instead; "file_path" takes precedence, and
  // index_entry_of writes only that key.
  if (rel.empty()) rel = text_field(entry, "path");
  if (rel.empty()) return std::nullopt;
  // Normalising comes before the folder check, so dot segments cannot hide the real folder:
  // ".kelvory/plans/../x.md" becomes ".kelvory/x.md", whose parent is ".kelvory", and is refused.
  fs::path p = fs::path(rel).lexically_normal();
  if (p.parent_path().generic_string() != ".kelvory/plans") return std::nullopt;
  std::string name = p.filename().string();
  // At least one character must stand before ".md": a file called just ".md" has three characters
  // and is refused, "a.md" passes.
  if (!is_plain_plan_name(name) || name.size() < 4 || name.substr(name.size() - 3) != ".md") return std::nullopt;
  return name;
}

// A slug that is empty or could not be a file name is replaced by one made from the title, so a
// record titled "Fix Login" without a slug gives "plan-fix-login.md".
std::string slug_file_name(const ordered_json& record) {
  std::string slug = plan_text_or(record, "slug", "");
  if (slug.empty() || !is_plain_plan_name(slug)) slug = plan_slug(plan_text_or(record, "title", ""));
  return "plan-" + slug + ".md";
}

// The entry repeats the fields a listing needs, so plans can be listed without opening their
// files. It has to be made again whenever one of those fields changes, which write_plan does.
ordered_json index_entry_of(const ordered_json& record, const std::string& file_name) {
  ordered_json entry = ordered_json::object();
  entry["plan_id"] = plan_text_or(record, "plan_id", "");
  entry["slug"] = plan_text_or(record, "slug", plan_slug(plan_text_or(record, "title", "")));
  entry["title"] = plan_text_or(record, "title", "");
  entry["status"] = plan_text_or(record, "status", "draft");
  entry["source"] = plan_text_or(record, "source", "manual");
  entry["source_type"] = plan_text_or(record, "source_type", "user");
  entry["source_ref"] = plan_text_or(record, "source_ref", "");
  entry["created_at"] = plan_text_or(record, "created_at", "");
  entry["updated_at"] = plan_text_or(record, "updated_at", "");
  entry["file_path"] = ".kelvory/plans/" + file_name;
  return entry;
}

// Gives nothing both for an unreadable file and for one without a usable metadata block; callers
// cannot tell the two apart. Bad UTF-8 is repaired first, so a damaged character does not cost the
// whole plan.
std::optional<ordered_json> read_plan_file(const SystemPath& path) {
  auto text = system_files::read(path);
  if (!text) return std::nullopt;
  return parse_plan_metadata(to_valid_utf8(*text));
}

// Index entries made from the plan files of the folder, for an index that has to be rebuilt.
ordered_json rebuild_index_entries(const fs::path& project_dir) {
  ordered_json entries = ordered_json::array();
  for (const auto& listed : system_files::list(plans_dir(project_dir))) {
    const std::string& name = listed.name;
    // Leaves out the index itself, lock files and plans in the older ".json" form; the latter stay
    // readable by id but do not return to a rebuilt index.
    if (name.rfind("plan-", 0) != 0 || name.size() < 4 || name.substr(name.size() - 3) != ".md") continue;
    std::optional<ordered_json> record;
    try {
      record = read_plan_file(listed.path);
    } catch (const ProjectFolderOutsideError&) {
      continue;  // a plan file that leads out of the project is no plan of it
    }
    // Without an id no lookup could reach the plan, so it gets no entry.
    if (!record || plan_text_or(*record, "plan_id", "").empty()) continue;
    entries.push_back(index_entry_of(*record, name));
  }
  return entries;
}

// Replaces (or appends) the record's entry under the index lock and writes the index.
void store_index_entry(const fs::path& project_dir, const ordered_json& entry) {
  const SystemPath path = plan_index_path(project_dir);
  const auto lock = system_files::lock(path, kPlanLockTimeout);
  // The index is read only once the lock is held. Read earlier, it could miss an entry another
  // writer adds meanwhile, and the write below would erase it.
  PlanIndex index = read_plan_index(project_dir);
  if (index.damaged) {
    // The damaged file is moved away before anything is written to its path, so its content is
    // kept.
    const SystemPath aside = system_files::set_damaged_aside(path);
    plan_log()->warn("plans index {} could not be read; kept as {} and rebuilt from the plan files", path.display(),
                     aside.display());
    // write_plan has stored the plan file already, so the rebuild may pick up this very plan; the
    // loop below then replaces that entry instead of adding a second one.
    index.entries = rebuild_index_entries(project_dir);
  }
  std::string id = text_field(entry, "plan_id");
  bool replaced = false;
  for (auto& existing : index.entries) {
    if (text_field(existing, "plan_id") == id) {
      existing = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) index.entries.push_back(entry);
  // Newest change first. Comparing the stamps as text is enough because of their fixed form, and
  // the stable sort keeps entries with equal stamps in their order.
  std::vector<ordered_json> sorted(index.entries.begin(), index.entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const ordered_json& a, const ordered_json& b) {
    return plan_text_or(a, "updated_at", "") > plan_text_or(b, "updated_at", "");
  });
  ordered_json doc = ordered_json::object();
  doc["plans"] = ordered_json::array();
  for (auto& e : sorted) doc["plans"].push_back(std::move(e));
  system_files::write(path, dump_pretty(doc), {.keep_existing_mode = true});
}

// ---- plan records ----

// The record in the field order of the metadata block, defaults for missing fields.
ordered_json plan_metadata_record(const ordered_json& plan) {
  // Unlike plan_text_or, this keeps a null that is present. For affected_files, estimated_lines
  // and has_architecture_change null means "not known", which should_auto_approve treats
  // differently from an empty or zero value.
  auto value_or = [&](std::string_view key, ordered_json fallback) -> ordered_json {
    if (plan.is_object()) {
      auto it = plan.find(key);
      if (it != plan.end()) return *it;
    }
    return fallback;
  };
  // Only the keys set here reach the plan file; any other key a change puts into the plan is
  // dropped on saving. A new plan field must therefore be added here.
  ordered_json meta = ordered_json::object();
  meta["plan_id"] = value_or("plan_id", "");
  meta["slug"] = value_or("slug", plan_slug(plan_text_or(plan, "title", "")));
  meta["title"] = value_or("title", "");
  meta["description"] = value_or("description", "");
  meta["status"] = value_or("status", "draft");
  meta["source"] = value_or("source", "manual");
  meta["source_type"] = value_or("source_type", "user");
  meta["source_ref"] = value_or("source_ref", "");
  meta["created_at"] = value_or("created_at", "");
  meta["updated_at"] = value_or("updated_at", "");
  meta["issue_ids"] = value_or("issue_ids", ordered_json::array());
  meta["execution_records"] = value_or("execution_records", ordered_json::array());
  meta["steps"] = value_or("steps", ordered_json::array());
  meta["affected_files"] = value_or("affected_files", ordered_json::array());
  meta["estimated_lines"] = value_or("estimated_lines", 0);
  meta["has_architecture_change"] = value_or("has_architecture_change", false);
  return meta;
}

// Null items and items with empty text are dropped, and a value that is not an array counts as an
// empty list, so callers need no checks of their own.
std::vector<std::string> plan_text_items(const ordered_json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_null()) continue;
    std::string text = json_text(item);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The scope files of the steps, each once, in order of first appearance.
std::vector<std::string> plan_steps_scope_files(const ordered_json& steps) {
  std::vector<std::string> out;
  // The set only answers whether a file was seen; the vector keeps the order. Steps with [a, b]
  // and [b, c] give a, b, c.
  std::set<std::string> seen;
  if (!steps.is_array()) return out;
  for (const auto& step : steps) {
    if (!step.is_object() || !step.contains("scope_files")) continue;
    for (auto& file : plan_text_items(step["scope_files"]))
      if (seen.insert(file).second) out.push_back(file);
  }
  return out;
}

ordered_json plan_files_or_null(const std::vector<std::string>& files) {
  // No files become null, not an empty array: the plan then counts as one whose files are unknown
  // and is not approved automatically.
  if (files.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& f : files) out.push_back(f);
  return out;
}

// A plan read back: its steps normalised.
ordered_json plan_with_normal_steps(ordered_json plan) {
  // Expects an object, as value() throws on other types. Afterwards "steps" is always an array of
  // complete step objects, which the functions that change plans rely on.
  plan["steps"] = normalize_plan_steps(plan.value("steps", ordered_json::array()));
  return plan;
}

// The plan without the day-old-draft rule: the file its index entry names, else the older
// "<id>.json" form.
std::optional<ordered_json> read_plan_record(const fs::path& project_dir, const std::string& plan_id) {
  // Read without the index lock; the path comes from this one snapshot.
  PlanIndex index = read_plan_index(project_dir);
  if (const ordered_json* entry = find_index_entry(index.entries, plan_id)) {
    std::optional<std::string> name = entry_file_name(*entry);
    // An entry without a usable path still leads to a file through its slug, or through its title
    // when the slug is unusable too.
    if (!name) {
      std::string slug = text_field(*entry, "slug");
      if (slug.empty() || !is_plain_plan_name(slug)) slug = plan_slug(text_field(*entry, "title"));
      name = "plan-" + slug + ".md";
    }
    // If the named file is unreadable or has no metadata block, the search goes on with the older
    // form below.
    if (auto record = read_plan_file(plans_dir(project_dir).child(*name)))
      return plan_with_normal_steps(std::move(*record));
  }
  // The id becomes part of a path here and may come straight from an index entry, so it is checked
  // again.
  if (!is_plain_plan_name(plan_id)) return std::nullopt;
  auto text = system_files::read(plans_dir(project_dir).child(plan_id + ".json"));
  if (!text) return std::nullopt;
  auto record = parse_ordered_json(to_valid_utf8(*text));
  if (!record || !record->is_object()) return std::nullopt;
  // The older form may lack a slug. With one filled in, the next save can give the plan a Markdown
  // file and an index entry, which later reads then prefer.
  if (plan_text_or(*record, "slug", "").empty()) (*record)["slug"] = plan_slug(plan_text_or(*record, "title", ""));
  return plan_with_normal_steps(std::move(*record));
}

// The file a plan is stored in: the one its index entry names, else "plan-<slug>.md".
std::string plan_file_name_for(const fs::path& project_dir, const ordered_json& record) {
  // The indexed name wins over one made from the record, so a plan stays in its file even if its
  // slug or title has changed. Otherwise a save would leave two files with the same plan_id.
  PlanIndex index = read_plan_index(project_dir);
  if (const ordered_json* entry = find_index_entry(index.entries, plan_text_or(record, "plan_id", "")))
    if (auto name = entry_file_name(*entry)) return *name;
  return slug_file_name(record);
}

// The lock of a plan: "<id>.md.lock", or ".plan-<hash>.lock" for an id that names no file.
std::unique_ptr<ScopedFileLock> lock_plan(const fs::path& project_dir, const std::string& plan_id) {
  // modify_plan refuses ids that are no plain name, but _save_plan takes the id from the record,
  // where it may be empty or hold a slash; such ids are hashed. Two ids with the same 16 hex
  // digits would merely wait for each other.
  const SystemPath locked = is_plain_plan_name(plan_id)
                                ? plans_dir(project_dir).child(plan_id + ".md")
                                : plans_dir(project_dir).child(".plan-" + sha256_hex(plan_id).substr(0, 16));
  return system_files::lock(locked, kPlanLockTimeout);
}

// Writes the plan file and its index entry; the caller holds what it must (see _save_plan).
ordered_json write_plan(const fs::path& project_dir, ordered_json plan, const std::string& file_name) {
  if (plan_text_or(plan, "slug", "").empty()) plan["slug"] = plan_slug(plan_text_or(plan, "title", ""));
  // Set on each write, so a value of updated_at given by the caller does not survive.
  plan["updated_at"] = plan_now_text();
  ordered_json meta = plan_metadata_record(plan);
  // File first, index second: if the second write fails, a new plan has a file without an entry,
  // never an entry that points to no file.
  system_files::write(plans_dir(project_dir).child(file_name), render_plan_file(meta), {.keep_existing_mode = true});
  store_index_entry(project_dir, index_entry_of(meta, file_name));
  // Returns the record as it was stored, with defaults filled in and unknown keys gone, not the
  // plan that was passed in.
  return meta;
}

// Approves every draft that is a day old (index read without its lock).
void approve_expired_drafts(const fs::path& project_dir) {
  PlanIndex index = read_plan_index(project_dir);
  const double now = epoch_seconds(plan_now());
  bool changed = false;
  for (const auto& entry : index.entries) {
    if (text_field(entry, "status") != "draft") continue;
    auto created = parse_iso_epoch(text_field(entry, "created_at"));
    // A draft whose creation time is missing or unreadable never expires. An age equal to the
    // limit already counts as expired.
    if (!created || now - *created < PLAN_DRAFT_AUTO_APPROVE_SECONDS) continue;
    std::string id = text_field(entry, "plan_id");
    try {
      auto saved = modify_plan(project_dir, id, [](ordered_json& plan) {
        // The index was read without a lock and may be out of date, so the status is checked again
        // here under the plan lock. A draft that was moved on meanwhile is left alone.
        if (plan_text_or(plan, "status", "") != "draft") return false;
        plan["status"] = "approved";
        return true;
      });
      // modify_plan also returns the plan when the change declined, so one that someone else has
      // just approved counts as well; this affects only the log line.
      if (saved && plan_text_or(*saved, "status", "") == "approved") changed = true;
    } catch (const std::exception& e) {
      // A plan that cannot be saved must not keep the others from being approved, nor fail the
      // read or update that started this pass.
      plan_log()->warn("could not approve the expired draft {}: {}", id, e.what());
    }
  }
  if (changed) plan_log()->info("Auto approved expired draft plans in {}", project_dir.string());
}

// Translates the words of a task into those of a step: "success" becomes "completed", the word
// try_complete_plan and the progress count look for. Unknown words pass through unchanged.
std::string plan_step_status_of(const std::string& status) {
  if (status == "success") return "completed";
  if (status == "failed") return "failed";
  if (status == "running") return "in_progress";
  if (status == "pending") return "pending";
  return status;
}

// The step that best matches the request (score at least the threshold; earliest on a tie).
ordered_json* fuzzy_step_match(ordered_json& steps, const std::string& plan_step_id, const std::string& task_title) {
  const std::string wanted_id = utf8_lower(plan_step_id);
  const std::string wanted_title = utf8_lower(task_title);
  ordered_json* best = nullptr;
  double best_score = 0;
  for (auto& step : steps) {
    if (!step.is_object()) continue;
    double score = 0;
    // The score is the best single similarity, not an average: a close id is enough even if the
    // titles differ, and a close title or description is enough even if the id is wrong. Empty
    // values on the request side are not compared.
    if (!wanted_id.empty()) score = std::max(score, sequence_ratio(wanted_id, utf8_lower(text_field(step, "step_id"))));
    if (!wanted_title.empty()) {
      for (const char* key : {"title", "description"}) {
        std::string field = text_field(step, key);
        if (!field.empty()) score = std::max(score, sequence_ratio(wanted_title, utf8_lower(field)));
      }
    }
    // Only a strictly higher score displaces the current best, which is what keeps the earliest
    // step on a tie. The returned pointer leads into steps and holds until that array changes.
    if (score >= FUZZY_MATCH_THRESHOLD && (!best || score > best_score)) {
      best = &step;
      best_score = score;
    }
  }
  return best;
}

void append_sync_log(const fs::path& project_dir, const ordered_json& line) {
  // A failure is only logged, since the caller still has to report the lost status through its
  // callback.
  try {
    ensure_plans_dir(project_dir);
    write_agent_log(plans_dir(project_dir).child("sync-log.jsonl").resolved(), line, kSyncLogLimits);
  } catch (const std::exception& e) {
    plan_log()->warn("Failed to append sync log: {}", e.what());
  }
}

}  // namespace

// ---- names and files ----

bool is_valid_plan_transition(std::string_view from, std::string_view to) {
  // A status absent from the table allows no move at all, and neither does an empty target.
  for (const auto& t : VALID_TRANSITIONS)
    if (t.from == from)
      return !to.empty() && std::find(t.to.begin(), t.to.end(), to) != t.to.end();
  return false;
}

// entry_file_name and index_entry_of spell this folder as ".kelvory/plans"; a change of the folder
// must be made there too.
SystemPath plans_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "plans"); }

bool is_valid_plan_id(std::string_view plan_id) {
  // The plain-name check also rejects the empty id, so front() and back() on the next line have a
  // character to read.
  if (plan_id.size() > kPlanIdMaxBytes || !is_plain_plan_name(plan_id) || !is_valid_utf8(plan_id)) return false;
  if (plan_id.front() == ' ' || plan_id.back() == ' ') return false;
  return std::none_of(plan_id.begin(), plan_id.end(), [](char c) {
    // Without the cast, the bytes of non-ASCII characters could be negative as plain char and
    // would pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string plan_slug(std::string_view text) {
  std::u32string in = utf8_decode(trim(text));
  std::u32string out;
  // A run of dropped characters is only remembered and becomes one dash when the next kept
  // character arrives, so no dash appears at the start or end: "Fix: Login page!" gives
  // "fix-login-page".
  bool pending_dash = false;
  for (char32_t c : in) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c >= 0x4E00 && c <= 0x9FFF);
    if (!keep) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out.push_back('-');
    pending_dash = false;
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // At most 80 characters and 180 bytes, then no dash at the end.
  size_t bytes = 0, keep = 0;
  while (keep < out.size() && keep < kSlugMaxChars) {
    // Kept characters are either ASCII, one byte each, or from U+4E00 to U+9FFF, three bytes each.
    // ASCII text is thus cut at 80 characters, while Chinese text reaches the byte limit first, at
    // 60 characters (60 * 3 = 180).
    size_t len = out[keep] < 0x80 ? 1 : 3;
    if (bytes + len > kSlugMaxBytes) break;
    bytes += len;
    ++keep;
  }
  out.resize(keep);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Text with no usable character, such as "!!!", gives "plan", so a file name can always be
  // formed; create_plan then makes the id "plan-plan".
  return out.empty() ? "plan" : utf8_encode(out);
}

ordered_json normalize_plan_steps(const ordered_json& steps) {
  ordered_json out = ordered_json::array();
  if (!steps.is_array()) return out;
  size_t position = 0;
  for (const auto& raw : steps) {
    if (!raw.is_object()) continue;
    // Counts only the objects, so the default ids have no gaps: for [null, {}] the single step
    // becomes "s1" with the title "Step 1".
    ++position;
    // Null, an empty string and other falsy values take the default just as a missing key does.
    auto truthy_text = [&](std::string_view key, std::string fallback) {
      auto it = raw.find(key);
      if (it == raw.end() || !json_truthy(*it)) return fallback;
      return json_text(*it);
    };
    // Each step is built afresh, so keys not handled below are lost. As this runs on every read, a
    // new step field must be added here or it vanishes at the next save.
    ordered_json step = ordered_json::object();
    step["step_id"] = truthy_text("step_id", "s" + std::to_string(position));
    step["title"] = truthy_text("title", "Step " + std::to_string(position));
    step["description"] = truthy_text("description", "");
    step["status"] = truthy_text("status", "pending");
    step["task_id"] = raw.contains("task_id") ? raw["task_id"] : ordered_json(nullptr);
    step["execution_record"] = raw.contains("execution_record") ? raw["execution_record"] : ordered_json(nullptr);
    // These lists are left out when they hold no usable item, so readers must allow for the
    // missing key.
    for (const char* key : {"scope_files", "scope_modules", "acceptance_criteria"}) {
      auto it = raw.find(key);
      if (it == raw.end()) continue;
      auto items = plan_text_items(*it);
      if (items.empty()) continue;
      step[key] = ordered_json::array();
      for (auto& item : items) step[key].push_back(std::move(item));
    }
    // The notes that writeback_task_status leaves on a loosely matched step must be carried over,
    // or the next read would drop them.
    if (auto it = raw.find("sync_notes"); it != raw.end() && it->is_array()) {
      ordered_json notes = ordered_json::array();
      for (const auto& note : *it)
        if (note.is_object()) notes.push_back(note);
      if (!notes.empty()) step["sync_notes"] = std::move(notes);
    }
    out.push_back(std::move(step));
  }
  return out;
}

std::string render_plan_file(const ordered_json& plan) {
  ordered_json meta = plan_metadata_record(plan);
  std::string block = dump_pretty(meta);
  std::string escaped;
  escaped.reserve(block.size());
  for (char c : block) {
    // The escape keeps a "-->" in a title or description from ending the HTML comment early, which
    // would cut the JSON short for parse_plan_metadata. A JSON parser turns it back into the same
    // character.
    if (c == '>') escaped += "\\u003e";  // ">" only occurs inside strings of the JSON text
    else escaped += c;
  }
  const ordered_json& steps = meta["steps"].is_array() ? meta["steps"] : ordered_json::array();
  std::vector<std::string> lines;
  auto tick = [](const std::string& v) { return "`" + v + "`"; };
  std::string title = plan_text_or(meta, "title", "");
  lines.push_back(std::string(kMetadataOpen));
  lines.push_back(escaped);
  lines.push_back("-->");
  lines.push_back("");
  lines.push_back("# " + title);
  lines.push_back("");
  lines.push_back("- plan_id: " + tick(plan_text_or(meta, "plan_id", "")));
  lines.push_back("- status: " + tick(plan_text_or(meta, "status", "")));
  lines.push_back("- source: " + tick(plan_text_or(meta, "source", "")));
  lines.push_back("- source_type: " + tick(plan_text_or(meta, "source_type", "")));
  std::string source_ref = plan_text_or(meta, "source_ref", "");
  if (!source_ref.empty()) lines.push_back("- source_ref: " + tick(source_ref));
  lines.push_back("");
  lines.push_back("## 背景与目标");
  lines.push_back("");
  std::string description = plan_text_or(meta, "description", "");
  lines.push_back(description.empty() ? "无" : description);
  lines.push_back("");
  lines.push_back("## 计划概览");
  lines.push_back("");
  lines.push_back("- affected_files: " + tick(dump_line(meta["affected_files"])));
  const ordered_json& estimate = meta["estimated_lines"];
  // Null stays visible as "None" here, while the next line shows an unknown architecture change as
  // "False". The metadata block above keeps the difference.
  lines.push_back("- estimated_lines: " + tick(estimate.is_null() ? "None" : json_text(estimate)));
  lines.push_back("- has_architecture_change: " + tick(json_truthy(meta["has_architecture_change"]) ? "True" : "False"));
  lines.push_back("");
  lines.push_back("## 调整方案");
  lines.push_back("");
  lines.push_back("本 Plan 由以下步骤构成：");
  size_t position = 0;
  for (const auto& step : steps) {
    ++position;
    lines.push_back("- 第 " + std::to_string(position) + " 步：" + plan_text_or(step, "title", ""));
  }
  lines.push_back("");
  lines.push_back("## 实施步骤表");
  lines.push_back("");
  lines.push_back("| 步骤 | 状态 | 范围文件 | 验收条件 |");
  lines.push_back("| --- | --- | --- | --- |");
  std::vector<std::string> criteria_all;
  std::set<std::string> criteria_seen;
  position = 0;
  for (const auto& step : steps) {
    ++position;
    std::string files;
    size_t shown = 0;
    // value() throws on anything but an object, so the steps must have been through
    // normalize_plan_steps before a plan is rendered.
    for (const auto& file : plan_text_items(step.value("scope_files", ordered_json::array()))) {
      // The table shows at most four files per step: with six, the fifth pass ends the loop. The
      // full list remains in the metadata block.
      if (shown++ == 4) break;
      if (!files.empty()) files += ", ";
      files += tick(file);
    }
    std::string criteria;
    for (const auto& item : plan_text_items(step.value("acceptance_criteria", ordered_json::array()))) {
      if (!criteria.empty()) criteria += "<br>";
      criteria += item;
      // A condition shared by several steps stands in each of their table rows but only once in
      // the list of acceptance criteria.
      if (criteria_seen.insert(item).second) criteria_all.push_back(item);
    }
    std::string status = plan_text_or(step, "status", "");
    lines.push_back("| " + std::to_string(position) + ". " + plan_text_or(step, "title", "") + " | " +
                    (status.empty() ? "pending" : status) + " | " + (files.empty() ? "-" : files) + " | " +
                    (criteria.empty() ? "-" : criteria) + " |");
  }
  lines.push_back("");
  lines.push_back("## 验收标准");
  lines.push_back("");
  if (criteria_all.empty()) lines.push_back("- 无显式验收条件");
  for (const auto& item : criteria_all) lines.push_back("- " + item);
  const ordered_json& records = meta["execution_records"];
  if (records.is_array() && !records.empty()) {
    lines.push_back("");
    lines.push_back("## 执行记录");
    lines.push_back("");
    // Only the last ten records are shown: of 14, those at index 4 to 13. Testing the size first
    // keeps the unsigned subtraction from wrapping around for shorter lists.
    size_t first = records.size() > 10 ? records.size() - 10 : 0;
    for (size_t i = first; i < records.size(); ++i) lines.push_back("- " + dump_line(records[i]));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // Trailing white space is cut and one line break added, so the file ends the same way whatever
  // its last section is.
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  text.resize(end == std::string::npos ? 0 : end + 1);
  text += '\n';
  return text;
}

std::optional<ordered_json> parse_plan_metadata(std::string_view file_text) {
  size_t open = file_text.find(kMetadataOpen);
  if (open == std::string_view::npos) return std::nullopt;
  size_t body = open + kMetadataOpen.size();
  // The first closing marker after the opening one ends the block; this holds because
  // render_plan_file escapes every ">" in the JSON.
  size_t close = file_text.find("-->", body);
  if (close == std::string_view::npos) return std::nullopt;
  try {
    auto record = parse_ordered_json_or_throw(file_text.substr(body, close - body));
    if (!record.is_object()) return std::nullopt;
    return record;
  } catch (const ordered_json::parse_error& e) {
    // Broken JSON is logged and then treated like a file without a block, so the plan counts as
    // not found and the error does not reach the caller.
    plan_log()->warn("Failed to parse plan metadata block: {}", e.what());
    return std::nullopt;
  }
}

// ---- operations ----

ordered_json create_plan(const fs::path& project_dir, const NewPlan& request) {
  ensure_plans_dir(project_dir);
  ordered_json steps = normalize_plan_steps(request.steps);
  // The id is chosen and claimed under the index lock, so two creators never share one.
  const auto lock = system_files::lock(plan_index_path(project_dir), kPlanLockTimeout);
  PlanIndex index = read_plan_index(project_dir);
  std::string slug = plan_slug(request.title);
  // The files are checked besides the index, because a plan file can exist without an entry, for
  // instance after a failed index write, and must not be overwritten.
  auto taken = [&](const std::string& id) {
    return find_index_entry(index.entries, id) != nullptr || system_files::exists(plans_dir(project_dir).child(id + ".md")) ||
           system_files::exists(plans_dir(project_dir).child(id + ".json"));
  };
  // The random ending is always added to the base, so repeated clashes do not lengthen the name:
  // "fix-login" becomes something like "fix-login-3fa9c1". The result can be seven characters over
  // the limit of plan_slug.
  const std::string base = slug;
  while (taken("plan-" + slug)) slug = base + "-" + uuid4().substr(0, 6);

  const std::string now = plan_now_text();
  ordered_json record = ordered_json::object();
  record["plan_id"] = "plan-" + slug;
  record["slug"] = slug;
  record["title"] = request.title;
  record["description"] = request.description;
  record["status"] = "draft";
  record["source"] = request.source;
  record["source_type"] = request.source_type;
  record["source_ref"] = request.source_ref;
  record["created_at"] = now;
  record["updated_at"] = now;
  record["issue_ids"] = ordered_json::array();
  record["execution_records"] = ordered_json::array();
  record["steps"] = steps;
  // A list given by the caller is kept even when empty. Without one the files come from the steps,
  // and null is stored if these name none.
  if (request.affected_files) {
    record["affected_files"] = ordered_json::array();
    for (const auto& f : *request.affected_files) record["affected_files"].push_back(f);
  } else {
    record["affected_files"] = plan_files_or_null(plan_steps_scope_files(steps));
  }
  // An estimate that was not given is stored as null, which by itself rules out automatic
  // approval.
  record["estimated_lines"] = json_or_null<ordered_json>(request.estimated_lines);
  record["has_architecture_change"] =
      request.has_architecture_change ? ordered_json(*request.has_architecture_change) : ordered_json(nullptr);
  // Has to come after the three fields above are set, as the decision rests on them and on the
  // steps and source type.
  if (should_auto_approve(record)) record["status"] = "approved";
  // No plan lock: nobody can name the new id before its index entry exists.
  return write_plan(project_dir, std::move(record), "plan-" + slug + ".md");
}

std::optional<ordered_json> get_plan(const fs::path& project_dir, const std::string& plan_id) {
  if (!is_valid_plan_id(plan_id)) return std::nullopt;
  ensure_plans_dir(project_dir);
  // Runs before the read so that a draft past its time is already returned as approved; asking for
  // a plan can therefore write to disk.
  approve_expired_drafts(project_dir);
  return read_plan_record(project_dir, plan_id);
}

ordered_json list_plans(const fs::path& project_dir) {
  ensure_plans_dir(project_dir);
  approve_expired_drafts(project_dir);
  // Read after the approvals so the entries show the new status. Their order is that of the index
  // file, which store_index_entry writes newest first.
  PlanIndex index = read_plan_index(project_dir);
  ordered_json tasks = ordered_json::array();
  for (auto list : {task_lists::TaskList::feature, task_lists::TaskList::issue}) {
    try {
      for (auto& task : task_lists::load_list(project_dir, list)) tasks.push_back(std::move(task));
    } catch (const std::exception& e) {
      // A list that cannot be loaded only makes the progress counts smaller; the plans are still
      // listed.
      plan_log()->warn("task list {} not counted: {}", task_lists::file_name(list), e.what());
    }
  }
  ordered_json out = ordered_json::array();
  for (const auto& entry : index.entries) {
    std::string id = text_field(entry, "plan_id");
    size_t total = 0, done = 0;
    for (const auto& task : tasks) {
      if (text_field(task, "plan_id") != id) continue;
      ++total;
      if (task_lists::task_passes(task)) ++done;
    }
    // Saved before the step count below is added, so associated_task_count stays 0 for a plan
    // without tasks.
    size_t associated = total;
    // Progress comes from the tasks that name the plan, and from its steps only when there are
    // none. A plan with no tasks and three steps, one completed, shows 1 of 3.
    if (associated == 0) {
      if (auto plan = read_plan_record(project_dir, id)) {
        for (const auto& step : (*plan)["steps"]) {
          ++total;
          if (text_field(step, "status") == "completed") ++done;
        }
      }
    }
    ordered_json listed = entry;
    listed["progress_done"] = done;
    listed["progress_total"] = total;
    listed["associated_task_count"] = associated;
    out.push_back(std::move(listed));
  }
  return out;
}

ordered_json get_active_plans(const fs::path& project_dir, size_t limit) {
  std::vector<ordered_json> active;
  for (auto& plan : list_plans(project_dir)) {
    std::string status = text_field(plan, "status");
    if (std::find(ACTIVE_STATUSES.begin(), ACTIVE_STATUSES.end(), status) != ACTIVE_STATUSES.end())
      active.push_back(std::move(plan));
  }
  // Sorted again, since reading the index does not check its order, and the limit below must keep
  // the most recently changed plans.
  std::stable_sort(active.begin(), active.end(), [](const ordered_json& a, const ordered_json& b) {
    return text_field(a, "updated_at") > text_field(b, "updated_at");
  });
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < active.size() && i < limit; ++i) out.push_back(std::move(active[i]));
  return out;
}

std::optional<ordered_json> modify_plan(const fs::path& project_dir, const std::string& plan_id,
                                        const std::function<bool(ordered_json& plan)>& change) {
  if (!is_valid_plan_id(plan_id)) return std::nullopt;
  ensure_plans_dir(project_dir);
  // Taken before the read and held until the save is done, so two changes to one plan follow each
  // other and neither overwrites the other.
  const auto lock = lock_plan(project_dir, plan_id);
  auto plan = read_plan_record(project_dir, plan_id);
  if (!plan) return std::nullopt;
  // When the change declines, nothing is written and the plan is returned as the callback left it.
  // A result therefore does not prove a save; callers that need to know set their own flag in the
  // callback.
  if (!change(*plan)) return plan;
  // Takes the lock already held here a second time. An exception thrown by the change never gets
  // this far, so it leaves the files untouched.
  return _save_plan(project_dir, std::move(*plan));
}

ordered_json _save_plan(const fs::path& project_dir, ordered_json plan) {
  ensure_plans_dir(project_dir);
  std::string id = plan_text_or(plan, "plan_id", "");
  // Covers only the choice of the file and the write. A caller that read the plan earlier without
  // this lock can overwrite a newer change; modify_plan avoids that.
  const auto lock = lock_plan(project_dir, id);
  std::string file_name = plan_file_name_for(project_dir, plan);
  return write_plan(project_dir, std::move(plan), file_name);
}

std::optional<ordered_json> update_plan(const fs::path& project_dir, const std::string& plan_id,
                                        const PlanChanges& changes) {
  // Done first so that the requested move is checked against the current status: a day-old draft
  // is already "approved" when its approval is asked for.
  approve_expired_drafts(project_dir);
  return modify_plan(project_dir, plan_id, [&](ordered_json& plan) {
    if (changes.status) {
      std::string current = plan_text_or(plan, "status", "draft");
      // Setting the status a plan already has is no transition and is accepted without a look at
      // the table.
      if (*changes.status != current) {
        if (!is_valid_plan_transition(current, *changes.status))
          throw InvalidInputError("Invalid status transition: " + current + " → " + *changes.status);
        plan["status"] = *changes.status;
      }
    }
    if (changes.title) plan["title"] = *changes.title;  // slug and file stay those of the creation
    if (changes.description) plan["description"] = *changes.description;
    if (changes.steps) {
      plan["steps"] = normalize_plan_steps(*changes.steps);
      // New steps can touch other files, so the list is derived again, unless the caller sends its
      // own, which the next block then stores.
      if (!changes.affected_files) plan["affected_files"] = plan_files_or_null(plan_steps_scope_files(plan["steps"]));
    }
    if (changes.affected_files) {
      if (changes.affected_files->is_array()) {
        ordered_json files = ordered_json::array();
        for (auto& f : plan_text_items(*changes.affected_files)) files.push_back(std::move(f));
        plan["affected_files"] = std::move(files);
      } else {
        // Anything but an array resets the list to "not known".
        plan["affected_files"] = nullptr;
      }
    }
    if (changes.estimated_lines) plan["estimated_lines"] = *changes.estimated_lines;
    if (changes.has_architecture_change) plan["has_architecture_change"] = *changes.has_architecture_change;
    return true;
  });
}

// Throws InvalidInputError if the plan's status does not allow the move. Approving an approved
// plan succeeds and just saves it again with a new updated_at.
std::optional<ordered_json> approve_plan(const fs::path& project_dir, const std::string& plan_id) {
  return update_plan(project_dir, plan_id, PlanChanges{.status = "approved"});
}

std::optional<ordered_json> resync_plan(const fs::path& project_dir, const std::string& plan_id) {
  approve_expired_drafts(project_dir);
  // The change does nothing but ask for a save, which renders the file again from its metadata and
  // renews the index entry. Text edited by hand below the block is lost, and updated_at moves on.
  return modify_plan(project_dir, plan_id, [](ordered_json&) { return true; });
}

bool try_complete_plan(const fs::path& project_dir, const std::string& plan_id) {
  approve_expired_drafts(project_dir);
  bool moved = false;
  auto saved = modify_plan(project_dir, plan_id, [&](ordered_json& plan) {
    const ordered_json& steps = plan["steps"];
    // A plan without steps is never completed automatically; otherwise the loop below would find
    // nothing unfinished and let it through.
    if (plan_text_or(plan, "status", "") != "in_progress" || steps.empty()) return false;
    for (const auto& step : steps)
      if (text_field(step, "status") != "completed") return false;
    plan["status"] = "completed";
    moved = true;
    return true;
  });
  // Both are needed: the plan also comes back when the change declined, and only moved tells the
  // two cases apart.
  if (!moved || !saved) return false;
  // Runs after modify_plan has released the plan lock. The plan stays completed even if an issue
  // cannot be updated; that is only logged.
  for (const auto& issue_id : plan_text_items(saved->value("issue_ids", ordered_json::array()))) {
    try {
      update_issue(project_dir, issue_id, ordered_json{{"status", "fixed"}});
    } catch (const std::exception& e) {
      plan_log()->warn("could not mark issue {} of plan {} fixed: {}", issue_id, plan_id, e.what());
    }
  }
  return true;
}

bool try_finalize_plan(const fs::path& project_dir, const std::string& plan_id) {
  approve_expired_drafts(project_dir);
  bool moved = false;
  modify_plan(project_dir, plan_id, [&](ordered_json& plan) {
    const ordered_json& steps = plan["steps"];
    if (plan_text_or(plan, "status", "") != "in_progress" || steps.empty()) return false;
    bool any_failed = false;
    for (const auto& step : steps) {
      std::string status = text_field(step, "status");
      if (status == "failed") any_failed = true;
      else if (status != "completed") return false;
    }
    // If all steps succeeded the plan is left to try_complete_plan, which also marks its issues as
    // fixed.
    if (!any_failed) return false;
    plan["status"] = "partially_failed";
    moved = true;
    return true;
  });
  return moved;
}

std::string writeback_task_status(const fs::path& project_dir, const std::string& plan_id,
                                  const std::string& plan_step_id, const std::string& task_status,
                                  const ordered_json& task_id, const std::string& task_title,
                                  const PlanSyncFailure& on_failed) {
  const std::string step_status = plan_step_status_of(task_status);
  std::string reason;
  // Tells the caller how the status was kept: L1 step found by id, L2 by similarity, L3 recorded
  // on the plan only, L4 written to the sync log, L5 also handed to the callback. It is set inside
  // the change, so after an exception it shows how far the attempt got.
  std::string level;
  approve_expired_drafts(project_dir);
  try {
    auto saved = modify_plan(project_dir, plan_id, [&](ordered_json& plan) {
      ordered_json& steps = plan["steps"];
      for (auto& step : steps) {
        // The exact id is tried on all steps before any similarity, so a similar earlier step
        // cannot take the status of the right one.
        if (text_field(step, "step_id") == plan_step_id) {
          step["status"] = step_status;
          level = "L1";
          return true;
        }
      }
      if (ordered_json* step = fuzzy_step_match(steps, plan_step_id, task_title)) {
        (*step)["status"] = step_status;
        // The note records which id was asked for, so a wrong guess can be traced later.
        ordered_json note = ordered_json::object();
        note["matched_via"] = "fuzzy";
        note["requested_step_id"] = plan_step_id;
        note["timestamp"] = plan_now_text();
        if (!step->contains("sync_notes") || !(*step)["sync_notes"].is_array())
          (*step)["sync_notes"] = ordered_json::array();
        (*step)["sync_notes"].push_back(std::move(note));
        level = "L2";
        return true;
      }
      // No step is close enough, so the status is kept on the plan itself and no step changes.
      ordered_json record = ordered_json::object();
      record["timestamp"] = plan_now_text();
      record["plan_step_id"] = plan_step_id;
      record["task_id"] = task_id;
      record["task_title"] = task_title;
      record["task_status"] = task_status;
      record["step_status"] = step_status;
      record["reason"] = "step_not_found_appended";
      if (!plan.contains("execution_records") || !plan["execution_records"].is_array())
        plan["execution_records"] = ordered_json::array();
      plan["execution_records"].push_back(std::move(record));
      level = "L3";
      return true;
    });
    if (saved) return level;
    // modify_plan gives nothing for an id that is not valid as well as for one that is not found;
    // both are reported with this reason.
    reason = "plan_not_found";
  } catch (const std::system_error& e) {
    // Only a lost execution record falls back to the sync log. If a matched step could not be
    // saved, or the error came before the change ran and level is still empty, the caller gets the
    // exception.
    if (level != "L3") throw;
    plan_log()->warn("plan {}: the execution record could not be saved: {}", plan_id, e.what());
    reason = "writeback_failed";
  } catch (const LockTimeoutError& e) {
    if (level != "L3") throw;
    plan_log()->warn("plan {}: the execution record could not be saved: {}", plan_id, e.what());
    reason = "writeback_failed";
  }

  ordered_json line = ordered_json::object();
  line["timestamp"] = plan_now_text();
  line["level"] = "L4";
  line["plan_id"] = plan_id;
  line["plan_step_id"] = plan_step_id;
  line["task_id"] = task_id;
  line["task_status"] = task_status;
  line["reason"] = reason;
  // Logged before the callback runs, so a trace exists even if the callback fails.
  append_sync_log(project_dir, line);
  if (!on_failed) return "L4";
  ordered_json payload = ordered_json::object();
  payload["plan_id"] = plan_id;
  payload["plan_step_id"] = plan_step_id;
  payload["task_id"] = task_id;
  payload["reason"] = reason;
  try {
    on_failed(std::move(payload));
    // Reached only when the callback returned normally; if it throws, the sync log remains the
    // last record and the answer is L4.
    return "L5";
  } catch (const std::exception& e) {
    plan_log()->debug("plan sync failure callback raised: {}", e.what());
    return "L4";
  }
}

bool should_auto_approve(const ordered_json& plan) {
  if (!plan.is_object()) return false;
  // The key is tested before it is read, because operator[] on a const object requires it to
  // exist. A missing or null value means nobody has judged the size of the plan, so it waits for a
  // person.
  for (const char* key : {"affected_files", "estimated_lines", "has_architecture_change"})
    if (!plan.contains(key) || plan[key].is_null()) return false;
  std::vector<std::string> files = plan_text_items(plan["affected_files"]);
  // An empty list does not yet prove a small plan; the files named by the steps are counted
  // instead.
  if (files.empty()) files = plan_steps_scope_files(plan.value("steps", ordered_json::array()));
  // Distinct files count: [a, a, b] makes two and passes, a third one stops the approval.
  if (std::set<std::string>(files.begin(), files.end()).size() > 2) return false;
  if (json_truthy(plan["has_architecture_change"])) return false;
  if (plan_text_or(plan, "source_type", "") == "external") return false;
  const ordered_json& lines = plan["estimated_lines"];
  // An estimate of exactly 50 still passes. A value that is not a number is not held to this
  // limit.
  if (lines.is_number() && lines.get<double>() > 50) return false;
  return true;
}

}  // namespace quorvanel
