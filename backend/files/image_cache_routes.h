// backend/files/image_cache_routes.h: the image cache's upload and its images
// (POST /api/image-cache/upload, GET /api/image-cache/{cache_id}).
//
// Mount the router with the read guard; the upload carries the operate guard and a body limit
// of its own (the image limit plus the form's overhead), so an upload that is too large is
// answered 413 before its body is read. Images are served with X-Content-Type-Options: nosniff,
// and an SVG with a Content-Security-Policy that lets no script of it run.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include <cstddef>
#include <string_view>

#include "backend/http/response.h"
#include "backend/http/router.h"

namespace quorvanel {

// The room the multipart form takes around the file (boundaries, part headers, file name).
inline constexpr size_t UPLOAD_FORM_OVERHEAD = 64u << 10;

// What a stored SVG is served with: no script, no outside loads, a sandboxed document.
inline constexpr std::string_view SVG_CONTENT_SECURITY_POLICY = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// The headers every file shown inline on the backend's origin needs (nosniff; the SVG policy
// for image/svg+xml).
void set_inline_file_headers(http::Response& response, std::string_view content_type);

http::Router image_cache_routes();

}  // namespace quorvanel
