// backend/http/multipart.h: form bodies (multipart/form-data and url-encoded).
//
// A body in memory (Request::body) is parsed into memory. A spooled body (Request::body_file(),
// a route with `.spool_body()`) is parsed from its file in blocks of
// MultipartLimits::block_bytes: each uploaded file goes to a spool file of its own
// (UploadedFile::spooled, `data` empty) and the text fields stay in memory within
// MultipartLimits::max_field_bytes, so no part of the body is ever held whole.
//
// Threads: any thread (no shared state). Parsing a spooled body reads and writes files: the
// worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/headers.h"
#include "backend/http/request.h"
#include "backend/http/spool.h"

namespace quorvanel::http {

struct FormField {
  std::string name;
  std::string value;
};

struct UploadedFile {
  std::string field_name;
  std::string filename;      // as the client sent it (never a safe path by itself)
  std::string content_type;  // "application/octet-stream" when the part names none
  std::string data;          // the bytes of a body parsed in memory (empty when spooled)
  Headers headers;
  // The bytes of a spooled body's file (nullptr for a body parsed in memory); the file lives
  // as long as someone holds it.
  std::shared_ptr<const SpooledFile> spooled;
  uint64_t size = 0;  // bytes, either way
};

struct Form {
  std::vector<FormField> fields;
  std::vector<UploadedFile> files;

  std::optional<std::string> field(std::string_view name) const;
  std::vector<std::string> field_all(std::string_view name) const;
  const UploadedFile* file(std::string_view name) const;
  std::vector<const UploadedFile*> file_all(std::string_view name) const;
};

// The bounds of parsing a spooled body.
struct MultipartLimits {
  size_t block_bytes = 64 * 1024;        // read from the body file at a time
  size_t max_part_head_bytes = 16 * 1024;  // a delimiter line's rest and one part's header lines; then 400
  size_t max_field_bytes = 1024 * 1024;  // the text fields together; then 413
  size_t max_parts = 1000;               // parts of one body; then 413
};

// Parses the body by its Content-Type; HttpError 400 for a malformed body and 415 for
// another content type. A spooled body is parsed with the default MultipartLimits; a failed
// write of an uploaded file answers 507 when the disk is full (std::system_error else).
Form parse_form(const Request& req);
// The multipart body with this boundary (HttpError 400 when malformed).
Form parse_multipart(std::string_view body, std::string_view boundary);
// The multipart body in the file `body`, each uploaded file written to a new spool file in
// `spool_dir` (the same answers as parse_form, and 413 past `limits`).
Form parse_multipart_file(const std::filesystem::path& body, std::string_view boundary,
                          const std::filesystem::path& spool_dir, const MultipartLimits& limits = {});

}  // namespace quorvanel::http
