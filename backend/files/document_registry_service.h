// backend/files/document_registry_service.h: the one entry point to the project document
// registry (backend/foundation/stores/registry_db.h) for the routes, the bridge and the agents.
//
// On top of the registry it adds: a default project id (the project folder's own name), an
// automatic rescan when the index is stale, deleting a document's file with its row,
// registering an existing project file, importing an outside plan file into the project's
// `plan` folder, and the rendering of mentioned documents into prompt text.
//
// The index is stale when it was made by older scan rules (registry_db::RULE_VERSION) or
// when something under the scan roots `docs`, `plan` and `deliberation-docs` is newer than
// the last scan; other covered files (DESIGN.md, the project metadata folder) are picked up
// only by an explicit scan. A failed automatic rescan is logged and the stored rows stand.
// The list and search answer after the rescan, so every id they give is one that exists; the
// rescan writes only the index (a cache in the data folder's database made from the files),
// never a project file.
//
// Texts read for previews and prompts are read as a bounded prefix of the file, never whole.
//
// The class keeps no state; concurrent scans are serialised by the registry itself.
// Threads: any thread but the event loop (SQLite and the project's files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/foundation/stores/registry_db.h"

namespace quorvanel {

// The scan roots the stale check watches, directly inside the project folder.
inline constexpr std::string_view DOCUMENT_SCAN_ROOTS[] = {"docs", "plan", "deliberation-docs"};

class DocumentRegistryService {
 public:
  // The project id to use: `project_id` when not empty, else the folder's own name.
  static std::string default_project_id(const std::filesystem::path& project_dir,
                                        std::string_view project_id);

  // A full scan of the project folder: {total, added, updated, removed, rule_version}.
  // Throws when the folder is not an existing folder (its rows are kept then) and for the
  // registry's database and file errors.
  nlohmann::ordered_json scan(const std::filesystem::path& project_dir, std::string_view project_id = {});

  // {documents, total} after the stale check (none when `project_dir` is empty).
  nlohmann::ordered_json list_documents(const std::filesystem::path& project_dir,
                                        std::string_view project_id = {},
                                        const registry_db::ListFilter& filter = {});
  // Rows whose title or path contains `q`, after the stale check with `project_dir`.
  nlohmann::ordered_json search_documents(std::string_view project_id, std::string_view q, int limit = 20,
                                          std::optional<bool> mentionable = std::nullopt,
                                          const std::filesystem::path& project_dir = {});

  std::optional<nlohmann::ordered_json> get_document(std::string_view project_id, std::string_view doc_id);
  // Changes title, status, mentionable, subcategory, include_in_codegen (others ignored);
  // the updated row, or none (no allowed key, or no such row).
  std::optional<nlohmann::ordered_json> update_document(std::string_view project_id, std::string_view doc_id,
                                                        const nlohmann::json& updates);
  nlohmann::ordered_json get_codegen_inputs(std::string_view project_id);

  // Removes the row and, with `delete_file`, its file: {ok, deleted, file_deleted, path}, or
  // {ok: false, error} with "文档不存在", "该文档不允许删除", "缺少项目路径，无法删除文件",
  // "路径不合法" or "只能删除文件". An error while removing the file reaches the caller.
  nlohmann::ordered_json delete_document(std::string_view project_id, std::string_view doc_id,
                                         const std::filesystem::path& project_dir = {}, bool delete_file = true);

  // For a regular file `rel_path` inside the project (as the scan writes paths: relative,
  // "/" separated, no "./"): a full scan, then that path's row; none when the file is missing
  // or outside the folder (nothing scanned) or the scan rules do not cover it.
  std::optional<nlohmann::ordered_json> register_project_file(const std::filesystem::path& project_dir,
                                                              std::string_view rel_path,
                                                              std::string_view project_id = {});

  // Copies an outside file into the project's `plan` folder under a free name (design.md,
  // then design_1.md, design_2.md, ...; claimed exclusively, so two imports at once keep
  // both), with its permission bits and times, scans, and answers the copy's row, or the
  // minimal plan record {path, title, category "plan", mentionable true} when no rule covers
  // it; none when `source_path` is no regular file. `plan_id` is not used. Throws
  // UnsafePathError when `plan` leads out of the project.
  std::optional<nlohmann::ordered_json> register_external_plan(const std::filesystem::path& project_dir,
                                                               const std::filesystem::path& source_path,
                                                               std::string_view project_id = {},
                                                               std::string_view plan_id = {});

  // The mentioned documents ({doc_id} or {id}, optional label) as prompt blocks joined by a
  // blank line; lengths in code points.
  std::string resolve_mentions_for_prompt(const std::filesystem::path& project_dir, const nlohmann::json& mentions,
                                          std::string_view project_id = {}, size_t max_chars_per_doc = 15000,
                                          size_t max_total_chars = 40000);

  // Rescans when the stored index is older than the rules or than the scan roots.
  void _scan_if_stale(std::string_view project_id, const std::filesystem::path& project_dir);
  // The newest modification time (epoch seconds) under the scan roots; 0 when none.
  static double _scan_roots_mtime(const std::filesystem::path& project_dir);
};

// The process-wide instance (backend/utils/process_object.h).
DocumentRegistryService& document_registry_service();

}  // namespace quorvanel
