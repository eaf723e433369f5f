// backend/issues/reply_json.h: one field of the JSON object in an agent's free-text reply.
//
// First success wins: a fenced ```json block holding an object with the field; the object
// around the first quoted field name (from the last "{" before it, closed by a brace counter
// that does not know about strings); for a reply cut off inside the field's array, every
// complete object of that array that parses. Otherwise null (logged).
//
// Threads: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quorvanel {

nlohmann::ordered_json _extract_json_field(std::string_view text, std::string_view field);

}  // namespace quorvanel
