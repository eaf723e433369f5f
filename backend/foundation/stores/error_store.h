// backend/foundation/stores/error_store.h: the last model and provider errors of each project, in memory.
//
// Threads: any thread (one lock; memory only).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanel {

inline constexpr size_t MAX_ERRORS_PER_PROJECT = 50;

struct ModelErrorRecord {
  std::string id;          // source + "_" + local "%Y%m%d%H%M%S" + 6 digits of microseconds
  std::string time;        // local ISO time with microseconds
  std::string source;      // "dev" for the development run
  std::string error_type;  // rate_limit, insufficient_funds, invalid_key, ...
  std::string message;     // the user message
  std::string detail;      // raw detail, "" when none
  int64_t retried = 0;
  bool is_model_error = true;

  // {id, time, source, error_type, message, detail, retried, is_model_error}
  nlohmann::ordered_json to_json() const;
};

// Appends a record stamped now; a project keeps its last MAX_ERRORS_PER_PROJECT.
void push_error(const std::string& project_id, const std::string& source, const std::string& error_type,
                const std::string& message, const std::string& detail = "", int64_t retried = 0);
// A copy of the project's records, oldest first (empty when none).
std::vector<ModelErrorRecord> get_errors(const std::string& project_id);
// Forgets the project's records.
void clear_errors(const std::string& project_id);

}  // namespace quorvanel
