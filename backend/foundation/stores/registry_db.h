// backend/foundation/stores/registry_db.h: the project document registry in ~/.kelvory/db.sqlite.
//
// Files of a project are classified by an ordered list of scan rules; the first rule whose
// pattern finds a file decides its row. Each operation opens its own connection; scans are
// serialised within the process. Documents are returned as objects with every column of
// registry_cache (the three flags as booleans).
//
// Threads: any thread but the event loop: every operation blocks on SQLite and on the project's
// files.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::registry_db {

inline constexpr int RULE_VERSION = 5;

struct ScanRule {
  std::string_view pattern;      // relative to the project folder; "**" any folders, "*" any run
  std::string_view category;
  std::string_view subcategory;  // empty: the rule has none (rows get "general")
  std::string_view role;
  std::string_view origin;
  bool include_in_codegen;
  bool deletable;
  bool mentionable;
};

extern const std::array<ScanRule, 36> SCAN_RULES;

struct FileFormat {
  std::string_view format;
  std::string_view mime_type;
};

// By the file's extension (any case); binary/application/octet-stream for unknown ones.
FileFormat format_for(const std::filesystem::path& file);

// Whether a project-relative path ("/" separated) matches a rule pattern.
bool pattern_matches(std::string_view pattern, std::string_view rel_path);

// Scans the project folder and brings its rows up to date:
// {total, added, updated, removed, rule_version}. Links whose target lies outside the
// project folder are not followed.
nlohmann::ordered_json scan_project(std::string_view project_id,
                                    const std::filesystem::path& project_dir);

// {project_id, rule_version, scanned_at} of the last scan, or none.
std::optional<nlohmann::ordered_json> get_scan_meta(std::string_view project_id);

struct ListFilter {
  std::string category;     // applied when non-empty
  std::string subcategory;  // applied when non-empty
  std::optional<bool> include_in_codegen;
  std::optional<bool> mentionable;
};

// {documents (by category, then path), total}.
nlohmann::ordered_json list_documents(std::string_view project_id, const ListFilter& filter = {});

// Documents whose title or path contains `query` literally (ASCII letters in any case),
// by category and path, at most `limit`: {documents, total}.
nlohmann::ordered_json search_documents(std::string_view project_id, std::string_view query,
                                        int limit = 20,
                                        std::optional<bool> mentionable = std::nullopt);

std::optional<nlohmann::ordered_json> get_document(std::string_view project_id,
                                                   std::string_view doc_id);

// Applies `title`, `status`, `mentionable`, `subcategory`, `include_in_codegen` of `changes`;
// the document as it now stands, or none (unknown id, or none of the five keys given).
std::optional<nlohmann::ordered_json> update_document(std::string_view project_id,
                                                      std::string_view doc_id,
                                                      const nlohmann::json& changes);

// Removes the row (not the file): {ok, deleted}.
nlohmann::ordered_json delete_document(std::string_view project_id, std::string_view doc_id);

nlohmann::ordered_json get_codegen_inputs(std::string_view project_id);

// The current UTC time as ISO 8601 to the second with "Z".
std::string _utc_now();

}  // namespace quorvanel::registry_db
