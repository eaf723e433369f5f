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

// Whether a settings value counts as not given: null, "" (also blanks only), an empty list or
// object, false or 0.
bool is_empty_value(const nlohmann::json& value);

// Lenient text from loosely typed records (files and bodies other programs wrote).
// The string at `key` of an object; `fallback` when `record` is no object, lacks the key or
// holds a value of another type there.
std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = {});
std::string text_field(const nlohmann::ordered_json& record, std::string_view key, std::string_view fallback = {});
// A value written out as text: a string as it is, null as `null_text`, anything else as
// one-line JSON (dump_line).
std::string json_text(const nlohmann::json& value, std::string_view null_text = {});
std::string json_text(const nlohmann::ordered_json& value, std::string_view null_text = {});

}  // namespace quorvanel
