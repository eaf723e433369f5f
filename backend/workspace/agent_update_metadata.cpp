/*
 * Tracks where a project's skills and MCP servers came from and tells whether each one still
 * matches its source. Content hashes do the comparing: a source index holds the hash of every
 * candidate source, and the metadata entry holds the source hash at the last sync and the latest
 * local hash. The annotate functions look up the source, fill in the entry and return a view with
 * a status, while the record functions store the result of a sync or an edit. The shared state is
 * two JSON files per project, and each change reads, edits and writes its file under that file's
 * lock.
 */
#include "backend/workspace/agent_update_metadata.h"

#include "backend/utils/project_system_files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/workspace/mcp_templates.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::chrono::seconds kUpdateMetaLockTimeout{10};

// UTC ISO 8601 with microseconds and "+00:00"; the fraction is left out when it is zero.
std::string update_meta_now() {
  std::string text = utc_iso_micros_offset();
  // "12:00:05.000000+00:00" loses the seven characters from the dot and becomes "12:00:05+00:00";
  // a fraction such as ".120000" stays whole.
  const auto dot = text.find(".000000+");
  if (dot != std::string::npos) text.erase(dot, 7);
  return text;
}

// Missing, null and the empty string all count as not set, so a field saved as "" gets filled in
// like one that was never written.
bool update_meta_has(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// The metadata file with its defaults; damaged files read as the default object.
ojson update_meta_read(const SystemPath& file, const char* group) {
  ojson data = ojson::object();
  if (system_files::exists(file)) {
    if (auto text = system_files::read(file)) {
      if (auto parsed = parse_ordered_json(*text); parsed && parsed->is_object()) data = std::move(*parsed);
    }
  }
  if (!data.contains("version")) data["version"] = 1;
  // Callers index data[group] without checking it, some of them on a const object where a missing
  // key is undefined behaviour, so the group must be an object from here on. Other top-level keys
  // are kept and go back out with the next write.
  if (!data.contains(group) || !data[group].is_object()) data[group] = ojson::object();
  return data;
}

void update_meta_write(const SystemPath& file, const ojson& data) {
  system_files::write(file, dump_pretty_newline(data), AtomicWriteOptions{.keep_existing_mode = true});
}

// Regular files below a skill folder, with their relative path components.
struct SkillHashFile {
  // Kept apart rather than joined because the sort order depends on it: {"a", "b"} sorts before
  // {"a.txt"}, while the joined "a/b" would sort after "a.txt", as '.' is below '/'.
  std::vector<std::string> parts;
  fs::path path;
};

// Walks depth first with prefix as a stack: each entry's name is pushed, copied into out if the
// entry is a file, and popped again. The order of out is whatever the directory gives, so the
// caller sorts it. confine must already be canonical, because it is compared with canonical link
// targets; null means no limit.
void update_meta_collect(const fs::path& dir, const fs::path* confine, std::vector<std::string>& prefix,
                         std::vector<SkillHashFile>& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    // Read without following links, so a link to a folder is not a directory here and a link cycle
    // can't cause endless recursion. The status() call below does follow links, which lets links
    // to files in.
    const auto link_status = entry.symlink_status(sec);
    prefix.push_back(name);
    if (fs::is_directory(link_status)) {
      update_meta_collect(entry.path(), confine, prefix, out);
    } else if (fs::is_regular_file(entry.status(sec))) {
      // A link to a file counts with the target's bytes; a link to a folder is not followed.
      // In a project's skill a link that leads out of the project is left out: its target is
      // never opened.
      bool inside = true;
      if (confine && fs::is_symlink(link_status)) {
        const fs::path target = fs::canonical(entry.path(), sec);
        // A target that can't be resolved counts as outside.
        inside = !sec && path_is_within(*confine, target);
      }
      if (inside) out.push_back({prefix, entry.path()});
    }
    prefix.pop_back();
  }
}

// Joins with "/" whatever the platform's separator, since the result goes into the hash:
// {"scripts", "run.py"} gives "scripts/run.py".
std::string update_meta_join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The form "type:id", such as "repo:pdf". It serves both as the typed key of a source index and as
// the synced_from value of an entry.
std::string update_meta_key(const ojson& record) {
  return text_field(record, "source_type") + ":" + text_field(record, "source_id");
}

// A skill index holds the same record under "repo:pdf" and under "pdf"; only the first slot
// passes, so a search can skip the bare duplicates.
bool update_meta_is_typed_slot(const std::string& key, const ojson& record) { return key == update_meta_key(record); }

// The record of an entry: its typed key, else its bare key unless the types differ.
std::optional<ojson> update_meta_lookup(const ojson& index, const ojson& entry, const std::string& local_name) {
  // An entry of type "repo" with id "pdf" tries "repo:pdf", then "pdf". If the bare record is of
  // type "quorvanel_global", the answer is nothing, so an entry isn't silently moved to another
  // type of source. An entry without a type, such as a new one, takes the bare record as it is.
  const std::string type = text_field(entry, "source_type");
  std::string id = text_field(entry, "source_id");
  if (id.empty()) id = local_name;
  if (!type.empty()) {
    if (auto it = index.find(type + ":" + id); it != index.end()) return *it;
  }
  if (auto it = index.find(id); it != index.end()) {
    if (!type.empty() && type != text_field(*it, "source_type")) return std::nullopt;
    return *it;
  }
  return std::nullopt;
}

// Goes from the closest match to the loosest: the bare name, then a typed record with the same id,
// then any record with this content. The middle step finds "repo:pdf" when the bare "pdf" slot
// belongs to the global skill. Among equals the first in index order wins, as ordered_json keeps
// insertion order.
std::optional<ojson> update_meta_skill_by_hash(const ojson& index, const std::string& name, const std::string& hash) {
  if (auto it = index.find(name); it != index.end() && text_field(*it, "source_hash") == hash) return *it;
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (!update_meta_is_typed_slot(it.key(), it.value())) continue;
    if (text_field(it.value(), "source_id") == name && text_field(it.value(), "source_hash") == hash) {
      return it.value();
    }
  }
  for (const auto& record : index) {
    if (text_field(record, "source_hash") == hash) return record;
  }
  return std::nullopt;
}

// The loop also covers the typed keys, which is the only way to a global server, as those have no
// bare slot. Global servers are indexed before templates, so they win when both have the same
// config.
std::optional<ojson> update_meta_mcp_by_hash(const ojson& index, const std::string& name, const std::string& hash) {
  if (auto it = index.find(name); it != index.end() && text_field(*it, "source_hash") == hash) return *it;
  for (const auto& record : index) {
    if (text_field(record, "source_hash") == hash) return record;
  }
  return std::nullopt;
}

// The order of the tests decides. With source hash A, local A and current B the answer is
// "available"; with local C it is "modified", even though the source moved on too, so local edits
// outrank an update. "unknown" means that no current hash was found for a typed entry. An entry
// without a source hash has nothing to compare and counts as "current".
std::string update_meta_status(const ojson& entry, const std::string& local_hash, const std::string& current) {
  std::string type = text_field(entry, "source_type");
  if (type.empty() || type == "manual") return "manual";
  if (current.empty()) return "unknown";
  const bool has_source = update_meta_has(entry, "source_hash");
  const std::string source_hash = text_field(entry, "source_hash");
  if (has_source && local_hash != source_hash) return "modified";
  if (has_source && source_hash != current) return "available";
  return "current";
}

// keep_synced_at is for completing an older entry: the hash is filled in, but a sync time already
// recorded stays. A new entry passes false and gets now.
void update_meta_fill_from(ojson& entry, const ojson& record, const std::string& now, bool keep_synced_at) {
  entry["source_type"] = text_field(record, "source_type");
  entry["source_id"] = text_field(record, "source_id");
  entry["source_hash"] = text_field(record, "source_hash");
  entry["synced_from"] = update_meta_key(record);
  if (!(keep_synced_at && update_meta_has(entry, "synced_at"))) entry["synced_at"] = now;
}

// The source of a manual entry is itself: its id is its own name and its source hash is the
// content at this moment. Its status stays "manual" whatever happens to the content later.
void update_meta_make_manual(ojson& entry, const std::string& name, const std::string& local_hash,
                             const std::string& now) {
  entry["source_type"] = "manual";
  entry["source_id"] = name;
  entry["source_hash"] = local_hash;
  entry["synced_from"] = "manual";
  entry["synced_at"] = now;
}

ojson update_meta_view(const ojson& entry, const std::string& name, const std::optional<std::string>& current,
                       const std::string& status) {
  // The contains() test is needed because [] on a const object must not be given a missing key;
  // absent fields come out as null.
  auto field = [&](const char* key) { return entry.contains(key) ? entry[key] : ojson(); };
  ojson view = ojson::object();
  // The defaults appear only in the view and are not saved to the entry.
  view["source_type"] = update_meta_has(entry, "source_type") ? entry["source_type"] : ojson("manual");
  view["source_id"] = update_meta_has(entry, "source_id") ? entry["source_id"] : ojson(name);
  view["source_hash"] = field("source_hash");
  view["current_source_hash"] = current ? ojson(*current) : ojson();
  view["local_hash"] = field("local_hash");
  view["synced_from"] = field("synced_from");
  view["synced_at"] = field("synced_at");
  view["updated_at"] = field("updated_at");
  view["update_status"] = status;
  return view;
}

// Steps shared by both annotations once the source is known.
ojson update_meta_finish(const SystemPath& file, const char* group, ojson& data, const std::string& name,
                         bool had_entry, ojson entry, const std::optional<ojson>& source,
                         const std::string& local_hash) {
  // The caller must hold the file's lock, since data was read before this call and may be written
  // back below. The copy of the old entry lets the end tell whether anything changed.
  const ojson before = had_entry ? data[group][name] : ojson();
  const std::string now = update_meta_now();
  std::optional<std::string> current;
  if (source) current = text_field(*source, "source_hash");
  // A source folder that is gone hashes to "", and so does a missing local folder; without the
  // empty test the two would count as equal content.
  const bool matches = source && !current->empty() && *current == local_hash;
  if (!had_entry) {
    if (matches) {
      update_meta_fill_from(entry, *source, now, false);
    } else {
      // Sharing a name with a source is not enough: an item first seen with different content is
      // recorded as manual, so no update is offered for it.
      update_meta_make_manual(entry, name, local_hash, now);
    }
  } else if (!update_meta_has(entry, "source_hash") && matches) {
    // An entry with no source hash gets one only while its content equals the source, the one
    // moment when the baseline is known.
    update_meta_fill_from(entry, *source, now, true);
  }
  // Moves only when the content differs from the last recorded hash, or when no time was recorded,
  // so repeated annotation of an unchanged item keeps the old time.
  if (text_field(entry, "local_hash") != local_hash || !update_meta_has(entry, "updated_at")) {
    entry["updated_at"] = now;
  }
  entry["local_hash"] = local_hash;
  const std::string status = update_meta_status(entry, local_hash, current.value_or(""));
  // Annotating an unchanged item leaves the file alone, so merely viewing a project doesn't
  // rewrite it.
  if (!had_entry || entry != before) {
    data[group][name] = entry;
    update_meta_write(file, data);
  }
  // Done after the status, which takes the empty string for a missing source; the view shows null
  // instead.
  if (current && current->empty()) current.reset();
  return update_meta_view(entry, name, current, status);
}

void update_meta_remove(const SystemPath& file, const char* group, const std::string& name) {
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, group);
  // Removing an unknown name is no error and writes nothing.
  if (!data[group].contains(name)) return;
  data[group].erase(name);
  update_meta_write(file, data);
}

}  // namespace

// Returns "" when dir is not a folder or the project path can't be resolved. An existing but empty
// folder gives the SHA-256 of no input, so it differs from a missing one. Passing a project leaves
// out links to files that lead outside it; without one, links to files are read wherever they
// lead.
std::string hash_skill_dir(const fs::path& dir, const std::optional<fs::path>& project) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::optional<fs::path> confine;
  if (project) {
    confine = fs::canonical(*project, ec);
    if (ec) return {};
  }
  std::vector<SkillHashFile> files;
  std::vector<std::string> prefix;
  update_meta_collect(dir, confine ? &*confine : nullptr, prefix, files);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const SkillHashFile& f) {
                               // .DS_Store is left out at the top level only, so "sub/.DS_Store"
                               // still counts, while .git is left out at any depth.
                               if (f.parts.size() == 1 && f.parts[0] == ".DS_Store") return true;
                               return std::find(f.parts.begin(), f.parts.end(), ".git") != f.parts.end();
                             }),
              files.end());
  // Component by component; std::string compares bytes, which for UTF-8 is code point order.
  std::sort(files.begin(), files.end(), [](const SkillHashFile& a, const SkillHashFile& b) { return a.parts < b.parts; });
  Sha256 digest;
  // Ends each path and each file's bytes, so that text can't slide between name and content: file
  // "ab" holding "c" and file "a" holding "bc" would otherwise feed the same bytes.
  const std::string zero(1, '\0');
  for (const auto& f : files) {
    digest.update(update_meta_join(f.parts));
    digest.update(zero);
    std::ifstream in(f.path, std::ios::binary);
    // An unreadable file ends the hash with an error; skipping it would give a valid-looking hash
    // that reads as a change.
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + f.path.string());
    // The last, short read sets the stream's fail state, so the loop also tests gcount(): 70000
    // bytes come as 65536, then 4464 from a failed read, and the next read gives 0 and stops.
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) digest.update(std::string_view(buf, static_cast<size_t>(in.gcount())));
    digest.update(zero);
  }
  return digest.finish_hex();
}

// Null hashes like an empty object. Source configs and local entries both pass through here, which
// is what makes their hashes comparable.
std::string hash_mcp_config(const ojson& entry) {
  return sha256_hex(dump_canonical(entry.is_null() ? ojson::object() : entry));
}

SystemPath skills_meta_path(const fs::path& project_path) {
  return agent_config_dir(project_path).child("skills-meta.json");
}
// Separate from the skills file, so work on servers and work on skills don't wait for each other's
// lock.
SystemPath mcp_meta_path(const fs::path& project_path) { return agent_config_dir(project_path).child("mcp-meta.json"); }

// Each skill gets one record under two keys, "type:name" and the bare name. When two sources share
// a name, the typed keys keep both and the bare key goes to the later item. Anything but an array
// gives an empty index, and items without a name or an existing path are passed over.
ojson build_skill_source_index(const ojson& visible_skills) {
  ojson index = ojson::object();
  if (!visible_skills.is_array()) return index;
  for (const auto& item : visible_skills) {
    const std::string name = text_field(item, "name");
    const std::string path = text_field(item, "path");
    std::error_code ec;
    if (name.empty() || path.empty() || !fs::exists(path, ec)) continue;
    std::string type = text_field(item, "source");
    if (type.empty()) type = "repo";
    ojson record{{"source_type", type}, {"source_id", name}, {"source_hash", hash_skill_dir(path)}, {"path", path}};
    // Copied here because the next line moves the record away.
    index[type + ":" + name] = record;
    index[name] = std::move(record);
  }
  return index;
}

ojson build_project_skill_source_index(const fs::path& builtin_dir, const fs::path& global_dir,
                                       const ojson& visible_skills) {
  ojson index = build_skill_source_index(visible_skills);
  // The order matters: global comes last and takes over the bare names.
  const std::pair<const fs::path*, const char*> folders[] = {{&builtin_dir, "repo"}, {&global_dir, "quorvanel_global"}};
  for (const auto& [dir, type] : folders) {
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) continue;
    std::vector<fs::path> skills;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
      std::error_code sec;
      // A folder is a skill only if it holds SKILL.md.
      if (fs::is_directory(entry.path(), sec) && fs::exists(entry.path() / "SKILL.md", sec)) skills.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the index order stable, and the searches by
    // hash return the first match in that order.
    std::sort(skills.begin(), skills.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& skill : skills) {
      const std::string name = skill.filename().string();
      ojson record{{"source_type", type}, {"source_id", name}, {"source_hash", hash_skill_dir(skill)},
                   {"path", skill.string()}};
      index[std::string(type) + ":" + name] = record;
      // A built-in skill takes the bare name only if it is free, a global one always. With "pdf"
      // in both folders, "repo:pdf" and "quorvanel_global:pdf" both exist and "pdf" is the global
      // record.
      if (!index.contains(name) || std::string_view(type) == "quorvanel_global") index[name] = std::move(record);
    }
  }
  return index;
}

ojson build_mcp_source_index(const fs::path& project_path) {
  ojson index = ojson::object();
  const ojson global = global_agent_store::read_global_mcp();
  if (global.contains("servers") && global["servers"].is_object()) {
    for (auto it = global["servers"].begin(); it != global["servers"].end(); ++it) {
      if (!it.value().is_object()) continue;
      // Stored under the typed key alone. A lookup by bare name therefore gives a template or
      // nothing, and a global server is reached by its type or by its hash.
      index["quorvanel_global:" + it.key()] = ojson{{"source_type", "quorvanel_global"},
                                                    {"source_id", it.key()},
                                                    {"source_hash", hash_mcp_config(it.value())},
                                                    {"config", it.value()}};
    }
  }
  for (const auto& tpl : get_all_templates(project_path.string(), true)) {
    const std::string name = text_field(tpl, "name");
    if (name.empty() || !tpl.contains("config") || !tpl["config"].is_object()) continue;
    ojson record{{"source_type", "template"}, {"source_id", name}, {"source_hash", hash_mcp_config(tpl["config"])},
                 {"config", tpl["config"]}};
    // Templates take both keys; of two with the same name the later one stays.
    index["template:" + name] = record;
    index[name] = std::move(record);
  }
  return index;
}

ojson annotate_project_skill(const fs::path& project_path, const std::string& name, const fs::path& skill_dir,
                             const ojson& source_index) {
  const SystemPath file = skills_meta_path(project_path);
  // Held until the return, so the read here and the write in update_meta_finish form one step.
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, "skills");
  const bool had_entry = data["skills"].contains(name) && data["skills"][name].is_object();
  ojson entry = had_entry ? data["skills"][name] : ojson::object();
  const std::string local_hash = hash_skill_dir(skill_dir, project_path);
  std::optional<ojson> source = update_meta_lookup(source_index, entry, name);
  // A same-named source is accepted even when its type differs from the recorded one, which
  // update_meta_lookup refuses. If "repo:pdf" is gone and "pdf" is now global, the status is
  // worked out against the global copy.
  if (!source) {
    if (auto it = source_index.find(name); it != source_index.end()) source = *it;
  }
  // For a skill seen for the first time, equal content says more than an equal name. If no source
  // has this content, source becomes empty and the skill is recorded as manual.
  if (!had_entry && source && text_field(*source, "source_hash") != local_hash) {
    source = update_meta_skill_by_hash(source_index, name, local_hash);
  }
  return update_meta_finish(file, "skills", data, name, had_entry, std::move(entry), source, local_hash);
}

ojson annotate_project_mcp_server(const fs::path& project_path, const std::string& name, const ojson& server_entry,
                                  const std::optional<ojson>& source_index) {
  // A caller with many servers can pass one index for all of them. Building it here, before the
  // lock is taken, keeps the lock time short.
  const ojson index = source_index ? *source_index : build_mcp_source_index(project_path);
  const SystemPath file = mcp_meta_path(project_path);
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, "servers");
  const bool had_entry = data["servers"].contains(name) && data["servers"][name].is_object();
  ojson entry = had_entry ? data["servers"][name] : ojson::object();
  const std::string local_hash = hash_mcp_config(server_entry);
  std::optional<ojson> source = update_meta_lookup(index, entry, name);
  // With no source found through the entry, one with the same config stands in, so its hash equals
  // the local one.
  if (!source) source = update_meta_mcp_by_hash(index, name, local_hash);
  return update_meta_finish(file, "servers", data, name, had_entry, std::move(entry), source, local_hash);
}

// Call this after the files are in place, as it hashes the project's copy as it stands. The whole
// entry is replaced, including any earlier source.
void record_project_skill_sync(const fs::path& project_path, const std::string& name, const fs::path& source_dir,
                               const fs::path& project_skill_dir, const std::string& source_type,
                               const std::optional<std::string>& source_id) {
  const SystemPath file = skills_meta_path(project_path);
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, "skills");
  const std::string id = source_id && !source_id->empty() ? *source_id : name;
  const std::string now = update_meta_now();
  // The two folders are hashed separately: if the copy differs from its source, the next
  // annotation reports "modified".
  data["skills"][name] = ojson{{"source_type", source_type},
                               {"source_id", id},
                               {"source_hash", hash_skill_dir(source_dir)},
                               {"local_hash", hash_skill_dir(project_skill_dir, project_path)},
                               {"synced_from", source_type + ":" + id},
                               {"synced_at", now},
                               {"updated_at", now}};
  update_meta_write(file, data);
}

void record_project_skill_local_change(const fs::path& project_path, const std::string& name, const fs::path& skill_dir) {
  const SystemPath file = skills_meta_path(project_path);
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, "skills");
  ojson entry = data["skills"].contains(name) && data["skills"][name].is_object() ? data["skills"][name] : ojson::object();
  const std::string hash = hash_skill_dir(skill_dir, project_path);
  const std::string now = update_meta_now();
  // Only gaps are filled, so the link to the source survives an edit. With source hash A kept and
  // local hash B stored below, the next annotation of a sourced skill gives "modified". A skill
  // without an entry becomes manual, with its present content as the baseline.
  if (!update_meta_has(entry, "source_type")) entry["source_type"] = "manual";
  if (!update_meta_has(entry, "source_id")) entry["source_id"] = name;
  if (!update_meta_has(entry, "source_hash")) entry["source_hash"] = hash;
  if (!update_meta_has(entry, "synced_from")) entry["synced_from"] = "manual";
  if (!update_meta_has(entry, "synced_at")) entry["synced_at"] = now;
  entry["local_hash"] = hash;
  entry["updated_at"] = now;
  data["skills"][name] = std::move(entry);
  update_meta_write(file, data);
}

void remove_project_skill_meta(const fs::path& project_path, const std::string& name) {
  update_meta_remove(skills_meta_path(project_path), "skills", name);
}

void remove_project_mcp_meta(const fs::path& project_path, const std::string& name) {
  update_meta_remove(mcp_meta_path(project_path), "servers", name);
}

// The origin is decided anew from the content alone: a config equal to a template or global server
// is linked to it, any other becomes manual, and the earlier entry is dropped.
void record_project_mcp_upsert(const fs::path& project_path, const std::string& name, const ojson& server_entry) {
  const std::string local_hash = hash_mcp_config(server_entry);
  const ojson index = build_mcp_source_index(project_path);
  const auto source = update_meta_mcp_by_hash(index, name, local_hash);
  const std::string now = update_meta_now();
  ojson entry = ojson::object();
  if (source) {
    entry["source_type"] = text_field(*source, "source_type");
    entry["source_id"] = text_field(*source, "source_id");
    entry["source_hash"] = text_field(*source, "source_hash");
  } else {
    entry["source_type"] = "manual";
    entry["source_id"] = name;
    entry["source_hash"] = local_hash;
  }
  entry["local_hash"] = local_hash;
  entry["synced_from"] = source ? update_meta_key(*source) : std::string("manual");
  entry["synced_at"] = now;
  entry["updated_at"] = now;
  const SystemPath file = mcp_meta_path(project_path);
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  // Read only now, under the lock, so entries written for other servers while the index was being
  // built are kept.
  ojson data = update_meta_read(file, "servers");
  data["servers"][name] = std::move(entry);
  update_meta_write(file, data);
}

// Returns the index record, with the path to copy from, and writes nothing. It throws
// UpdateSourceError when there is no entry, the entry is manual, or the source or its path is
// gone.
ojson latest_skill_source(const fs::path& project_path, const std::string& name, const ojson& source_index) {
  const ojson data = update_meta_read(skills_meta_path(project_path), "skills");
  if (!data["skills"].contains(name) || !data["skills"][name].is_object()) {
    throw UpdateSourceError("Skill 没有可用的来源元数据");
  }
  const ojson& entry = data["skills"][name];
  const std::string type = text_field(entry, "source_type");
  if (type.empty() || type == "manual") throw UpdateSourceError("手动 Skill 没有可更新来源");
  // Without the same-name fallback of annotate_project_skill, so an update can't come from a
  // source of another type.
  auto record = update_meta_lookup(source_index, entry, name);
  if (!record) throw UpdateSourceError("Skill 来源不存在或已被删除");
  const std::string path = text_field(*record, "path");
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) throw UpdateSourceError("Skill 来源路径不存在");
  return *record;
}

ojson latest_mcp_source_config(const fs::path& project_path, const std::string& name) {
  const SystemPath file = mcp_meta_path(project_path);
  {
    // A first look without the lock turns away unknown and manual servers before the index is
    // built.
    const ojson data = update_meta_read(file, "servers");
    if (!data["servers"].contains(name) || !data["servers"][name].is_object()) {
      throw UpdateSourceError("MCP server 没有可用的来源元数据");
    }
    const std::string type = text_field(data["servers"][name], "source_type");
    if (type.empty() || type == "manual") throw UpdateSourceError("手动 MCP server 没有可更新来源");
  }
  const ojson index = build_mcp_source_index(project_path);
  const auto lock = system_files::lock(file, kUpdateMetaLockTimeout);
  ojson data = update_meta_read(file, "servers");
  // Checked again because the entry may have been removed between the first look and the lock.
  if (!data["servers"].contains(name) || !data["servers"][name].is_object()) {
    throw UpdateSourceError("MCP server 没有可用的来源元数据");
  }
  auto record = update_meta_lookup(index, data["servers"][name], name);
  if (!record) throw UpdateSourceError("MCP server 来源不存在或已被删除");
  const ojson config = record->contains("config") ? (*record)["config"] : ojson::object();
  const std::string now = update_meta_now();
  // Saved as if the config were already in use, with its hash as the local one. The caller must
  // therefore store the returned config; annotating a differing old one would report "modified".
  ojson entry{{"source_type", text_field(*record, "source_type")},
              {"source_id", text_field(*record, "source_id")},
              {"source_hash", text_field(*record, "source_hash")},
              {"local_hash", hash_mcp_config(config)},
              {"synced_from", update_meta_key(*record)},
              {"synced_at", now},
              {"updated_at", now}};
  // Copied, since the return value moves entry.
  data["servers"][name] = entry;
  update_meta_write(file, data);
  return ojson{{"config", config}, {"meta", std::move(entry)}};
}

}  // namespace quorvanel
