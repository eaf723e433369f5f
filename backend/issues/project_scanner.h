// backend/issues/project_scanner.h: what a user project declares, read from its files without
// running anything, for test work: its back-end routes and WebSocket endpoints, its front-end
// pages and components, its back-end files by folder and a short tree (the context of a
// test-case generator), and a short content hash per module (which modules changed since
// their tests were generated).
//
// The layout is that of the full-stack projects the system builds: `backend` with ".py"
// sources, `frontend/src/pages` and `frontend/src/components` with ".tsx" files. Projects
// without them give empty results.
//
// Modules, files in this order:
//   "backend_api"  ".py" at any depth in backend/api, then backend/routers (only with backend)
//   "frontend"     ".tsx" at any depth in frontend/src/pages, then frontend/src/components
//   "backend_core" ".py" at any depth in backend/services, agents, tools, utils (only with backend)
//
// Walks: entries of a folder in name order, its files before its subfolders; no link is
// followed (links to folders or files are left out), and hidden folders, `venv`,
// `__pycache__` and `node_modules` are skipped. At most kScanMaxFiles files per walk (the rest
// is left out with a warning). Files are read up to kScanMaxFileBytes: a larger file is left
// out of the scans, and its hash covers that much of it and its size.
//
// No function throws: unreadable files and missing folders only shrink the result.
//
// Threads: any thread but the event loop (every call reads files); nothing is cached.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

inline constexpr size_t kScanMaxFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kScanMaxFiles = 50000;

// [{file, method, path, func}]: decorators such as @router.get("/x") in backend/**/*.py.
nlohmann::ordered_json scan_api_routes(const std::filesystem::path& project_dir);
// [{file, path, func}]: decorators such as @app.websocket("/ws").
nlohmann::ordered_json scan_websocket_endpoints(const std::filesystem::path& project_dir);
// [{file, component}] of the ".tsx" files directly in frontend/src/<sub_folder>, by path.
nlohmann::ordered_json scan_frontend_files(const std::filesystem::path& project_dir, std::string_view sub_folder);
// {group: [file names]}: the first folder below backend, or "root"; groups in order of their
// first file.
nlohmann::ordered_json scan_backend_modules(const std::filesystem::path& project_dir);
// {file_tree, api_routes, websocket_endpoints, frontend_pages, frontend_components, backend_modules}.
nlohmann::ordered_json scan_project_for_testing(const std::filesystem::path& project_dir);

// 16 lower-case hex digits of the SHA-256 of the file's text (invalid UTF-8 bytes dropped,
// "\r\n" and "\r" read as "\n"); "" for a missing or unreadable file.
std::string compute_file_hash(const std::filesystem::path& file);
// 16 hex digits over the module's file hashes in order; "" for a module without files.
std::string compute_module_hash(const std::filesystem::path& project_dir, std::string_view module_key);
// {relative path: file path} of the module's files ("backend_api": backend/api only).
nlohmann::ordered_json get_module_files(std::string_view module_key, const std::filesystem::path& project_dir);

// The files a walk of `root` finds whose name ends with `suffix` (see above).
std::vector<std::filesystem::path> scan_walk_files(const std::filesystem::path& root, std::string_view suffix);

}  // namespace quorvanel
