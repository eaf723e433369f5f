// backend/http/response.h: HTTP responses and the HTTP error that routes raise.
//
// Threads: a Response is a plain value (one thread at a time); a streaming producer runs on a
// worker of the pool, and only that worker uses its StreamWriter.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/http/headers.h"

namespace quorvanel::http {

// Handed to a streaming producer; the producer runs on the worker pool.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk; blocks while too much is still unsent. False once the client is gone
  // (the producer should stop).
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
  // A chunked response whose body `producer` writes from the worker pool (under the trace
  // context of the code that created the response).
  static Response stream(std::string content_type, StreamProducer producer);
};

// Raised by handlers and guards; answered as {"detail": ...} with the status and headers.
class HttpError : public std::runtime_error {
 public:
  // Text detail; an empty text takes the status's reason phrase ("Not Found").
  explicit HttpError(int status, std::string detail = {}, Headers headers = {});
  // Any JSON value as the detail.
  static HttpError with_json(int status, const nlohmann::json& detail, Headers headers = {});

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

// "Not Found" for 404 and so on ("" for unknown codes).
std::string_view status_reason(int status);
// MIME type from a file name ("text/html; charset=utf-8", "image/png", ...);
// application/octet-stream when unknown.
std::string mime_type_for(const std::filesystem::path& path);

}  // namespace quorvanel::http
