// backend/http/response.h: HTTP responses, the HTTP error that routes raise, and the statuses
// of the error kinds services throw (implemented in response.cpp).
//
// Threads: a Response is a plain value (one thread at a time); a streaming producer runs on a
// thread of its own, and only that thread uses its StreamWriter.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/http/headers.h"
#include "backend/utils/error_kinds.h"

namespace quorvanel::http {

// Handed to a streaming producer. The producer runs on a thread of its own (never a worker
// of the pool, so a slow client holds no pool worker); at most ServeOptions::max_streams run
// at once, and a stream beyond them is answered 503.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues one chunk. While 1 MiB is still unsent it waits for the client, at most
  // ServeOptions::stream_write_timeout (30 s); a client that takes nothing for that long is cut
  // off (the response ends without its last chunk, the connection closes). False once the
  // client is gone or cut off: the producer should stop.
  virtual bool write(std::string_view chunk) = 0;
  virtual bool client_connected() const = 0;
};

using StreamProducer = std::function<void(StreamWriter&)>;

class Response {
 public:
  enum class Kind { buffer, file, stream };

  int status = 200;
  Headers headers;
  std::string body;  // Kind::buffer
  Kind kind = Kind::buffer;
  std::filesystem::path file_path;            // Kind::file
  std::shared_ptr<StreamProducer> producer;   // Kind::stream

  // Compact JSON ("," and ":"), non-ASCII kept, content type application/json.
  static Response json(const nlohmann::json& value, int status = 200);
  // The same for an ordered_json value (keys in insertion order).
  static Response ordered_json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string text, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string html, int status = 200);
  static Response empty(int status);
  // The file's content, sent from disk, content type from the file name (or the one given).
  static Response file(std::filesystem::path path, std::string content_type = {});
  // A chunked response whose body `producer` writes from a thread of its own (under the trace
  // context of the code that created the response). HTTP/1.0 clients get the body without
  // chunks, ended by closing the connection.
  static Response stream(std::string content_type, StreamProducer producer);
};

// Raised by handlers and guards; answered as {"detail": ...} with the status and headers.
class HttpError : public std::runtime_error {
 public:
  // Text detail; an empty text takes the status's reason phrase ("Not Found"). A 500 made
  // while a ProjectFolderOutsideError is being handled (a catch-all turning any error into 500)
  // answers 409 instead, with the same text.
  explicit HttpError(int status, std::string detail = {}, Headers headers = {});
  // Any JSON value as the detail.
  static HttpError with_json(int status, const nlohmann::json& detail, Headers headers = {});
  // The same, keys in the value's own order.
  static HttpError with_ordered_json(int status, const nlohmann::ordered_json& detail, Headers headers = {});
  // A service's error: the status of its kind, its text as the detail.
  static HttpError from(const ServiceError& error);

  int status() const { return status_; }
  // The detail as JSON text ("\"Not Found\"" or an object).
  const std::string& detail_json() const { return detail_json_; }
  const Headers& headers() const { return headers_; }
  Response to_response() const;

 private:
  int status_;
  std::string detail_json_;
  Headers headers_;
};

// The status every route answers a ServiceError of that kind with: not_found 404,
// invalid_input 400, conflict 409, permission 403, unavailable 503, upstream_timeout 504.
int status_for(ErrorKind kind);

// "Not Found" for 404 and so on ("" for unknown codes).
std::string_view status_reason(int status);
// `attachment; filename="<ASCII stand-in>"; filename*=UTF-8''<percent-encoded name>` (RFC 6266):
// the stand-in has "_" for each character outside printable ASCII and for '"' and '\'.
std::string attachment_disposition(std::string_view filename);

// MIME type from a file name ("text/html; charset=utf-8", "image/png", ...);
// application/octet-stream when unknown.
std::string mime_type_for(const std::filesystem::path& path);

}  // namespace quorvanel::http
