// backend/foundation/settings/yaml_json.h: YAML documents read into JSON values and JSON values written
// as block-style YAML.
//
// Plain scalars resolve as YAML 1.1 does (null, booleans such as yes/no/on/off, integers,
// floats with a dot, .inf, .nan); quoted scalars are always text. The writer sorts the keys
// of every mapping, writes non-ASCII characters as escapes inside double-quoted scalars and
// quotes every text that would otherwise read back as another type, so
// parse_yaml(dump_block_yaml(v)) == v for every value made of YAML-representable parts.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first document of `text` as JSON; null for an empty document (blank or comments only).
// Throws YamlError on a syntax error or a mapping key that is not a scalar.
nlohmann::json parse_yaml(std::string_view text);
// The same with mappings in file order.
nlohmann::ordered_json parse_yaml_ordered(std::string_view text);

// `value` as a block-style YAML document ending in a newline.
std::string dump_block_yaml(const nlohmann::json& value);

}  // namespace quorvanel
