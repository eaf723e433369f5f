/*
 * Checks the YAML reader and writer against nlohmann JSON values: how plain scalars are typed,
 * whether written text reads back equal, the exact block layout, and that broken syntax throws
 * YamlError. The tests share no state. The round trip sends what dump_block_yaml writes back
 * through parse_yaml, and the last test covers parse_yaml_ordered, which keeps mapping keys in
 * file order.
 */
#include "backend/foundation/settings/yaml_json.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanel {
namespace {

using nlohmann::json;

TEST(YamlJson, PlainScalarsResolveAsYaml11) {
  struct Case {
    const char* text;
    json expected;
  };
  // Near misses stay text: "010" is octal 8, but 8 is no octal digit, so "08" is a string;
  // "1.0e-07" is a float, while "1e-07" has no dot and stays a string.
  const Case cases[] = {
      {"~", nullptr},        {"null", nullptr},     {"", nullptr},
      {"true", true},        {"Off", false},        {"yes", true},
      {"42", 42},            {"-7", -7},            {"0x1F", 31},
      {"010", 8},            {"1_000", 1000},       {"2.5", 2.5},
      {"10.0", 10.0},        {"1.0e-07", 1e-07},    {"1e-07", "1e-07"},
      {"08", "08"},          {"abc", "abc"},        {"'42'", "42"},
      {"\"yes\"", "yes"},    {"!!str 12", "12"},    {"http://a:1/b", "http://a:1/b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    json v = parse_yaml(std::string("v: ") + tc.text)["v"];
    EXPECT_EQ(v, tc.expected);
    // nlohmann compares numbers by value, so 10 equals 10.0; only the type check shows that "10.0"
    // stayed a float.
    EXPECT_EQ(v.type(), tc.expected.type());
  }
  EXPECT_TRUE(std::isinf(parse_yaml("v: -.inf")["v"].get<double>()));
}

TEST(YamlJson, EveryTextReadsBackAsText) {
  json doc = json::object();
  const char* texts[] = {"", "true", "no", "123", "1.5", "null", "~", "a: b", "- x", "#x", " lead",
                         "trail ", "multi\nline", "tab\t", "中文", "é", "0x10", "key: \"q\"", "@at"};
  for (size_t i = 0; i < std::size(texts); ++i) doc["k" + std::to_string(i)] = texts[i];
  doc["中文键"] = "v";
  doc["nested"] = {{"list", {1, 2.0, false, nullptr, json::object(), json::array()}},
                   {"tiny", 1e-07}, {"big", 1e20}};
  std::string text = dump_block_yaml(doc);
  // Non-ASCII keys and values must be written as escapes, so each byte stays below 0x80.
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80u);
  json back = parse_yaml(text);
  EXPECT_EQ(back, doc) << text;
  // The equality above would also accept an integer 2 here.
  EXPECT_TRUE(back["nested"]["list"][1].is_number_float());
}

TEST(YamlJson, WritesBlockStyleWithSortedKeys) {
  json doc = {{"b", {{"y", 1}, {"x", {"p", "q"}}}}, {"a", json::object()}, {"c", 10.0}};
  EXPECT_EQ(dump_block_yaml(doc), "a: {}\nb:\n  x:\n    - p\n    - q\n  y: 1\nc: 10.0\n");
}

TEST(YamlJson, SyntaxErrorsThrow) {
  EXPECT_THROW(parse_yaml("a: [1"), YamlError);
  EXPECT_THROW(parse_yaml("a: \"open"), YamlError);
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

TEST(YamlJsonOrderedTest, MappingsKeepFileOrder) {
  auto doc = parse_yaml_ordered("services:\n  web: {ports: ['1:2']}\n  api: {}\n  db: null\n");
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc["services"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"web", "api", "db"}));
  EXPECT_EQ(doc["services"]["web"]["ports"][0], "1:2");
  EXPECT_THROW(parse_yaml_ordered("a: [b\n"), YamlError);
}

}  // namespace
}  // namespace quorvanel
