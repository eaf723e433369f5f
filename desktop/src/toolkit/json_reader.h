// desktop/src/toolkit/json_reader.h: the host's strict JSON reading of its small record files.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/toolkit/result.h"

namespace quorvanel::json_reader {

// Parses `text` as one JSON value (only white space may follow it). A key given twice in the
// top-level object makes the text invalid, as does any syntax error.
Result<nlohmann::json> parse_record(std::string_view text);

// Field readers for a record object. "Missing" and null count as absent for optional fields;
// a wrong type is an error naming the field.
Result<std::string> required_string(const nlohmann::json& obj, const char* key);
Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key);
Result<std::uint64_t> required_u64(const nlohmann::json& obj, const char* key);

// Error unless `value` is an object (the records are all objects).
Result<void> expect_object(const nlohmann::json& value, const char* what);

}  // namespace quorvanel::json_reader
