/*
 * Keeps toolchain records in one JSON document on disk, read afresh for each call rather than
 * cached. Reads and writes take a lock file with a limited wait, and a failure to lock or write is
 * logged instead of thrown. An update reads the document, merges the new fields over the stored
 * record and replaces the whole file; the repair mark and the recording helper both take that
 * path.
 */
#include "backend/runtime/toolchain_registry.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "backend/utils/atomic_json.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds kToolchainLockTimeout{10};

const NamedLogger toolchain_registry_log{"toolchain_registry"};

ordered_json default_toolchain_document() {
  ordered_json doc;
  doc["version"] = REGISTRY_VERSION;
  doc["toolchains"] = ordered_json::object();
  doc["projects"] = ordered_json::object();
  return doc;
}

// The document of the file, with its keys filled in; nullopt when the file is missing or does
// not hold a JSON object.
std::optional<ordered_json> read_toolchain_document(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::optional<ordered_json> doc = parse_ordered_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (!doc->contains("version")) (*doc)["version"] = REGISTRY_VERSION;
  // Callers search this value and assign into it by key, so any other type gives way to an empty
  // object.
  if (!doc->contains("toolchains") || !(*doc)["toolchains"].is_object()) (*doc)["toolchains"] = ordered_json::object();
  if (!doc->contains("projects")) (*doc)["projects"] = ordered_json::object();
  return doc;
}

}  // namespace

std::filesystem::path default_toolchain_registry_path() {
  const char* configured = std::getenv("QUORVANEL_TOOLCHAIN_REGISTRY");
  // A variable set to an empty string counts as unset.
  if (configured && *configured) return expand_user(configured);
  return data_dir() / "runtime" / "toolchains.json";
}

// The path is settled once here, so a later change to the environment variable does not move an
// existing registry.
ToolchainRegistry::ToolchainRegistry(std::optional<std::filesystem::path> path)
    : path_(path ? expand_user(*path) : default_toolchain_registry_path()) {}

ordered_json ToolchainRegistry::load() const {
  try {
    ScopedFileLock lock(lock_path_for(path_), kToolchainLockTimeout);
    return read_toolchain_document(path_).value_or(default_toolchain_document());
  } catch (const std::exception& e) {
    // To the caller a failed read looks the same as an empty registry; the log tells them apart.
    toolchain_registry_log()->warn("toolchain registry {} not read: {}", path_.string(), e.what());
    return default_toolchain_document();
  }
}

std::optional<ordered_json> ToolchainRegistry::get(const std::string& dependency_id) const {
  ordered_json doc = load();
  auto& toolchains = doc["toolchains"];
  auto it = toolchains.find(dependency_id);
  if (it == toolchains.end() || !it->is_object()) return std::nullopt;
  return *it;
}

ordered_json ToolchainRegistry::upsert(const std::string& dependency_id, const ordered_json& record) {
  std::optional<ScopedFileLock> lock;
  try {
    lock.emplace(lock_path_for(path_), kToolchainLockTimeout);
  } catch (const std::exception& e) {
    toolchain_registry_log()->warn("toolchain registry {} not locked: {}", path_.string(), e.what());
  }
  // Read directly rather than through load(): the lock is already taken, and the damage check
  // below needs to know whether a document was found.
  std::optional<ordered_json> stored = read_toolchain_document(path_);
  ordered_json doc = stored.value_or(default_toolchain_document());
  ordered_json merged = ordered_json::object();
  if (auto it = doc["toolchains"].find(dependency_id); it != doc["toolchains"].end() && it->is_object()) merged = *it;
  // Merges one level deep: stored {path: a, status: ok} with record {status: bad} gives {path: a,
  // status: bad}, while a nested object is replaced whole.
  if (record.is_object())
    for (const auto& [key, value] : record.items()) merged[key] = value;
  // Set after the merge so that an id field in the record cannot differ from its key.
  merged["id"] = dependency_id;
  const auto given = record.is_object() ? record.find("verified_at") : record.end();
  // A nonzero number is kept as given; a missing, non-numeric or 0 value becomes the current time.
  const bool keep_given = record.is_object() && given != record.end() && given->is_number() && given->get<double>() != 0;
  merged["verified_at"] = keep_given ? *given : ordered_json(epoch_seconds());
  doc["toolchains"][dependency_id] = merged;
  // Writing without the lock could overwrite another process's update, so the caller gets the
  // merged record but the file stays as it was.
  if (!lock) return merged;
  try {
    // Has to come before the write, which would otherwise replace the damaged file with a document
    // built from defaults.
    if (!stored && is_damaged_json_object_file(path_)) set_damaged_file_aside(path_);
    atomic_write_json(path_, doc, 2);
  } catch (const std::exception& e) {
    toolchain_registry_log()->warn("toolchain registry {} not written: {}", path_.string(), e.what());
  }
  return merged;
}

// An unknown id creates no record. The whole stored record is passed back, so a nonzero
// verified_at survives the mark.
void ToolchainRegistry::mark_needs_repair(const std::string& dependency_id, const std::string& message) {
  auto current = get(dependency_id);
  if (!current) return;
  ordered_json record = *current;
  record["status"] = "needs_repair";
  record["message"] = message;
  (void)upsert(dependency_id, record);
}

ToolchainRegistry& get_toolchain_registry() { return process_object<ToolchainRegistry>(); }

ToolchainRegistry& reset_toolchain_registry(std::optional<std::filesystem::path> path) {
  return make_process_object<ToolchainRegistry>(std::move(path));
}

void record_found_toolchain(const NamedLogger& log, const std::string& id, const ordered_json& record,
                            const std::string& shown) {
  // upsert deals with lock and write failures itself; this covers other exceptions, so that a
  // failed recording does not interrupt the caller.
  try {
    get_toolchain_registry().upsert(id, record);
  } catch (const std::exception& e) {
    log()->warn("recording the {} toolchain failed: {}", shown.empty() ? id : shown, e.what());
  }
}

}  // namespace quorvanel
