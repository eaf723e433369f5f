// backend/runtime/toolchain_registry.h: where each verified toolchain lives, once per
// dependency id ("android-jdk", "docker-engine", ...), with the environment variables and PATH
// folders it needs, in runtime/toolchains.json of the data folder (or the file that
// QUORVANEL_TOOLCHAIN_REGISTRY names, "~" expanded).
//
// The document is {"version": 1, "toolchains": {id: record}, "projects": {}}. Records are only
// added or merged: an upsert keeps every field the new record lacks, sets `id`, and
// `verified_at` to the given one (when present and not 0) or now. A missing or damaged file
// reads as the default document; before an upsert writes over a damaged file, that file is
// set aside (damaged_file.h) instead of being lost. A failed write leaves the file as it was
// and still returns the merged record. Every read and upsert holds the file's lock, so
// threads and processes never interleave an upsert; readers see whole documents (the file is
// replaced by a rename).
//
// Threads: any thread but the event loop (file system and the file's lock).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel {

class NamedLogger;

inline constexpr int REGISTRY_VERSION = 1;

// The file the registry uses without an explicit path.
std::filesystem::path default_toolchain_registry_path();

class ToolchainRegistry {
 public:
  explicit ToolchainRegistry(std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const { return path_; }
  nlohmann::ordered_json load() const;
  // The record, or nullopt when there is none or it is not an object.
  std::optional<nlohmann::ordered_json> get(const std::string& dependency_id) const;
  nlohmann::ordered_json upsert(const std::string& dependency_id, const nlohmann::ordered_json& record);
  // Marks an existing record "needs_repair" with the message; nothing without a record.
  void mark_needs_repair(const std::string& dependency_id, const std::string& message);

 private:
  std::filesystem::path path_;
};

// The process-wide registry on the default path, made on first use.
ToolchainRegistry& get_toolchain_registry();
// Replaces it by a new registry on `path` (or the default) and returns it; only while no
// other thread uses the registry.
ToolchainRegistry& reset_toolchain_registry(std::optional<std::filesystem::path> path = std::nullopt);

// Upserts a toolchain a capability check has found into the process-wide registry. A failure
// does not fail the check: it is logged on `log` as a warning, "recording the {shown}
// toolchain failed: {reason}" (`shown` is the id when empty).
void record_found_toolchain(const NamedLogger& log, const std::string& id, const nlohmann::ordered_json& record,
                            const std::string& shown = {});

}  // namespace quorvanel
