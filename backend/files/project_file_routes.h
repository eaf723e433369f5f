// backend/files/project_file_routes.h: the routes behind the file browser and editor of a
// project (/api/projects/{project_id}/files/...): tree, content, save, create, create-dir,
// delete, delete-dir, rename and download, over project_files.
//
// Every refusal and every failed write is answered HTTP 200 with {error}. Mount the router
// with the read guard; the changing routes carry the operate guard themselves. Save and create
// take bodies up to PROJECT_FILE_BODY_LIMIT; downloads are sent from disk as they are read.
// An inline download carries the preview pages' sandbox headers, so a project's HTML or SVG
// file never runs script with the backend's origin.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include <cstddef>

#include "backend/http/router.h"

namespace quorvanel {

inline constexpr size_t PROJECT_FILE_BODY_LIMIT = 10u << 20;

// The router, prefix "/api/projects".
http::Router project_file_routes();

}  // namespace quorvanel
