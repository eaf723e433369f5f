// backend/files/preview_routes.h: the preview pages under /preview that the front end opens
// in frames and tabs: a project's attachments, generated, deliberation and other files, plan
// files and the help documents, as a Markdown, code or Office page, inline or as a download;
// an HTML file by a redirect to the raw route (implemented in preview_routes.cpp).
//
// No access guard. /preview/static/... serves resources/preview (the pages' scripts and the
// pinned renderers of vendor/); the paths /preview/static, /raw, /plan, /markdown and /docs
// are taken before the unified preview /preview/{project_id}/{file_type}/{filename}. Every
// answer of a project's own bytes carries the sandbox headers of untrusted_content.h, every
// generated page PREVIEW_PAGE_CSP. Text pages read at most PREVIEW_TEXT_MAX_BYTES.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "backend/http/router.h"

namespace quorvanel {

inline constexpr size_t PREVIEW_TEXT_MAX_BYTES = 5u << 20;

// The file of a kind (attachment, generated, deliberation, project) in a project folder, or
// none: the product stage's file lookup, given by the application.
using PreviewFileLookup = std::function<std::optional<std::filesystem::path>(
    const std::filesystem::path& project_dir, std::string_view kind, std::string_view name)>;

// The router, no prefix.
http::Router preview_routes(PreviewFileLookup lookup);

}  // namespace quorvanel
