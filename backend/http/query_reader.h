// backend/http/query_reader.h: query parameters read the way typed bodies are (json_reader.h).
//
//   http::QueryReader q(req);
//   const int limit = q.integer("limit", 10, 1, 50);
//   const std::optional<bool> flag = q.boolean("mentionable");
//   q.check();   // 422 with every fault found, each with loc ["query", name]
//
// A value that does not fit is collected as a fault and the reader returns the fallback; the
// faults use the same types and messages as body validation (bool_parsing, int_parsing,
// greater_than_equal, less_than_equal, missing, string_too_short).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel::http {

class Request;

class QueryReader {
 public:
  explicit QueryReader(const Request& req) : req_(req) {}

  std::optional<std::string> text(const char* name) const;
  // A text that must be given, of at least `min_length` characters.
  std::string required_text(const char* name, std::size_t min_length = 0);
  // true for 1/on/t/true/y/yes, false for 0/off/f/false/n/no (any case); nullopt when absent.
  std::optional<bool> boolean(const char* name);
  bool boolean(const char* name, bool fallback) { return boolean(name).value_or(fallback); }
  // An integer within [lo, hi]; `fallback` when absent.
  int integer(const char* name, int fallback, int lo, int hi);

  // Answers 422 with the faults collected so far, if any.
  void check() const;

 private:
  struct Fault {
    std::string type, name, msg;
    std::optional<std::string> input;  // nullopt: the value was missing
    std::string ctx_key;               // empty: no ctx
    long long ctx_value = 0;
  };
  void add(Fault fault) { faults_.push_back(std::move(fault)); }

  const Request& req_;
  std::vector<Fault> faults_;
};

}  // namespace quorvanel::http
