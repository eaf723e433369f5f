// backend/utils/json_io.h: JSON text in the layouts the stored files use.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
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

// Compact JSON (no spaces), non-ASCII kept as UTF-8 and invalid bytes replaced: what goes on
// the wire (socket frames, request bodies) and into JSON-lines files.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// The value an optional holds, or null when it holds none (where a record keeps an absent
// field as null). The caller includes the JSON library itself.
//   out["exit_code"] = json_or_null<ordered_json>(job.exit_code);
template <class Json = nlohmann::ordered_json, class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// How deep JSON text we parse may nest (levels of arrays and objects; a scalar is level 0).
// Text from outside at its door (request bodies, socket frames, agent output lines) may open
// kMaxJsonDepth levels; files are read with room above that (kMaxStoredJsonDepth), so that a
// record keeping an accepted value a few levels down still reads back. Deeper text is refused
// before it is parsed: every walk over a value (dump, copy, compare) recurses once per level.
inline constexpr size_t kMaxJsonDepth = 512;
inline constexpr size_t kMaxStoredJsonDepth = 2 * kMaxJsonDepth;

// The byte offset of the bracket that opens the first level deeper than `max_depth` in
// `text` (brackets inside strings do not count); nullopt when it nests no deeper. For valid
// JSON this is the value's own depth; text that is not JSON is left to the parser.
std::optional<size_t> json_depth_exceeded_at(std::string_view text, size_t max_depth);
// The reason a too-deep text is refused: "JSON nests deeper than <max_depth> levels".
std::string json_too_deep_reason(size_t max_depth);

// Parses text; nullopt when it is not valid JSON or nests deeper than `max_depth`.
std::optional<nlohmann::json> parse_json(std::string_view text, size_t max_depth = kMaxStoredJsonDepth);
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                         size_t max_depth = kMaxStoredJsonDepth);
// Parses text as nlohmann's parse does: throws nlohmann::json::parse_error when it is not
// valid JSON, and one of the same type (at the bracket's byte, json_too_deep_reason) when it
// nests deeper than `max_depth`.
nlohmann::json parse_json_or_throw(std::string_view text, size_t max_depth = kMaxStoredJsonDepth);
nlohmann::ordered_json parse_ordered_json_or_throw(std::string_view text, size_t max_depth = kMaxStoredJsonDepth);

// Reads a record file that holds a list: the list itself (when `bare_list_ok`), an object with
// the list under `key`, an empty object or an empty file; a missing file holds no entries.
// Fills `items` (an array) and answers nullopt, or answers why the file holds none of these
// (unreadable, not JSON, else `wrong_shape`): its writer must set it aside, never replace it.
std::optional<std::string> read_json_list_file(const std::filesystem::path& file, std::string_view key,
                                               bool bare_list_ok, std::string_view wrong_shape,
                                               nlohmann::ordered_json& items);

// Truth the way Python reads a value: false for null, false, 0, 0.0, "" and empty arrays and
// objects; true for anything else.
bool json_truthy(const nlohmann::json& value);
bool json_truthy(const nlohmann::ordered_json& value);

// Whether a settings value counts as not given: null, "" (also blanks only), an empty list or
// object, false or 0.
bool is_empty_value(const nlohmann::json& value);

// dump_pretty followed by one line feed: the layout of files that people and other tools
// also edit (agent tool settings, the neutral agent store).
std::string dump_pretty_newline(const nlohmann::json& value);
std::string dump_pretty_newline(const nlohmann::ordered_json& value);

// The canonical text that content hashes are taken of: object keys sorted (by code point, at
// every depth), no blanks (separators "," and ":"), non-ASCII kept as UTF-8, floats as
// format_python_float writes them. Equal values in any key order give the same text.
std::string dump_canonical(const nlohmann::json& value);
std::string dump_canonical(const nlohmann::ordered_json& value);

// One-line JSON with ", " and ": ", keys in their stored order, floats as format_python_float
// writes them, and every character outside printable ASCII escaped (\n and the other short
// escapes, else \uxxxx with lower-case hex, a surrogate pair above U+FFFF): the text
// Python's json.dumps gives with its default settings.
std::string dump_line_ascii(const nlohmann::json& value);
std::string dump_line_ascii(const nlohmann::ordered_json& value);

// The shortest text that reads back as `value`, laid out the way Python prints floats:
// fixed notation from 1e-4 up to below 1e16 with at least one digit after the point
// ("10.0", "0.0001", "1000000000000000.0"), else exponent notation with a sign and at least
// two digits ("1e-05", "1e+16", "1.5e+300"); "NaN", "Infinity" and "-Infinity" otherwise.
std::string format_python_float(double value);

// Deep equality in which the order of object keys does not matter (array order does);
// numbers compare by value (1 equals 1.0). ordered_json's own == compares key order too.
bool json_equal_unordered(const nlohmann::json& a, const nlohmann::json& b);
bool json_equal_unordered(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Lenient text from loosely typed records (files and bodies other programs wrote).
// The string at `key` of an object; `fallback` when `record` is no object, lacks the key or
// holds a value of another type there.
std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = {});
std::string text_field(const nlohmann::ordered_json& record, std::string_view key, std::string_view fallback = {});
// The array at `key` of an object; an empty array when `object` is no object, lacks the key or
// holds a value of another type there.
const nlohmann::ordered_json& json_array_at(const nlohmann::ordered_json& object, const char* key);
// A value written out as text: a string as it is, null as `null_text`, anything else as
// one-line JSON (dump_line).
std::string json_text(const nlohmann::json& value, std::string_view null_text = {});
std::string json_text(const nlohmann::ordered_json& value, std::string_view null_text = {});
// The same with compact JSON (dump_compact) for anything but a string; null as "".
std::string compact_text(const nlohmann::json& value);
std::string compact_text(const nlohmann::ordered_json& value);
// The value at `key` of an object as json_text / compact_text write it; "" when `record` is no
// object, lacks the key or holds null there.
std::string json_text_at(const nlohmann::json& record, std::string_view key);
std::string json_text_at(const nlohmann::ordered_json& record, std::string_view key);
std::string compact_text_at(const nlohmann::json& record, std::string_view key);
std::string compact_text_at(const nlohmann::ordered_json& record, std::string_view key);

}  // namespace quorvanel
