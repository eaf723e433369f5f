// backend/utils/json_io.h: JSON text in the layouts the stored files use.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// 2-space indented JSON, non-ASCII kept as UTF-8 (invalid bytes replaced).
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// One-line JSON with the separators ", " and ": ", non-ASCII kept.
std::string dump_line(const nlohmann::json& value);
std::string dump_line(const nlohmann::ordered_json& value);

// Parses text; nullopt when it is not valid JSON.
std::optional<nlohmann::json> parse_json(std::string_view text);
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// Truth the way Python reads a value: false for null, false, 0, 0.0, "" and empty arrays and
// objects; true for anything else.
bool json_truthy(const nlohmann::json& value);
bool json_truthy(const nlohmann::ordered_json& value);

}  // namespace quorvanel
