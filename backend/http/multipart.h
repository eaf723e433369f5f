// backend/http/multipart.h: form bodies (multipart/form-data and url-encoded).
//
// Threads: any thread (no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/headers.h"
#include "backend/http/request.h"

namespace quorvanel::http {

struct FormField {
  std::string name;
  std::string value;
};

struct UploadedFile {
  std::string field_name;
  std::string filename;      // as the client sent it (never a safe path by itself)
  std::string content_type;  // "application/octet-stream" when the part names none
  std::string data;
  Headers headers;
};

struct Form {
  std::vector<FormField> fields;
  std::vector<UploadedFile> files;

  std::optional<std::string> field(std::string_view name) const;
  std::vector<std::string> field_all(std::string_view name) const;
  const UploadedFile* file(std::string_view name) const;
  std::vector<const UploadedFile*> file_all(std::string_view name) const;
};

// Parses the body by its Content-Type; HttpError 400 for a malformed body and 415 for
// another content type.
Form parse_form(const Request& req);
// The multipart body with this boundary (HttpError 400 when malformed).
Form parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace quorvanel::http
