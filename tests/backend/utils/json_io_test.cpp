#include "backend/utils/json_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanel {
namespace {

TEST(JsonIo, OneLineUsesSpacedSeparatorsAndKeepsOrderAndText) {
  nlohmann::ordered_json j;
  j["host"] = "127.0.0.1";
  j["port"] = 38001;
  j["list"] = {1, "两", 2.5};
  j["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(dump_line(j),
            R"({"host": "127.0.0.1", "port": 38001, "list": [1, "两", 2.5], "empty": {}})");
  // Separators inside strings stay as they are, escapes included.
  nlohmann::ordered_json text;
  text["a,b:c"] = "x, y:z";
  text["q"] = "say \"hi\", then: \\";
  text["nested"] = {{"k", {nullptr, true, -1.5, "\\\"", "\n,"}}};
  text["bad"] = "\xff,";
  EXPECT_EQ(dump_line(text), R"({"a,b:c": "x, y:z", "q": "say \"hi\", then: \\", )"
                             R"("nested": {"k": [null, true, -1.5, "\\\"", "\n,"]}, "bad": ")" "\xEF\xBF\xBD" R"(,"})");
}

TEST(JsonIo, PrettyIsTwoSpaceWithNonAsciiKept) {
  nlohmann::ordered_json j;
  j["name"] = "项目";
  j["n"] = 10.0;
  j["tiny"] = 1e-07;
  EXPECT_EQ(dump_pretty(j), "{\n  \"name\": \"项目\",\n  \"n\": 10.0,\n  \"tiny\": 1e-07\n}");
}

TEST(JsonIo, ParseRejectsBrokenText) {
  EXPECT_FALSE(parse_json("{\"a\": ").has_value());
  EXPECT_EQ(parse_json("[1]")->at(0), 1);
}

TEST(JsonIo, TruthyFollowsPythonTruth) {
  const struct {
    const char* text;
    bool truthy;
  } cases[] = {
      {"null", false}, {"false", false},  {"true", true},       {"0", false},
      {"-3", true},    {"18446744073709551615", true},          {"0.0", false},
      {"0.5", true},   {"\"\"", false}, {"\" \"", true},    {"[]", false},
      {"[0]", true},   {"{}", false},     {"{\"a\": null}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_truthy(nlohmann::json::parse(c.text)), c.truthy);
    EXPECT_EQ(json_truthy(nlohmann::ordered_json::parse(c.text)), c.truthy);
  }
}

}  // namespace
TEST(JsonIo, LenientTextOfFieldsAndValues) {
  auto record = nlohmann::ordered_json::parse(R"({"s": "text", "n": 5, "z": null, "o": {"a": [1, "x"]}})");
  struct Case {
    const char* key;
    const char* field;  // text_field with the fallback "-"
    const char* value;  // json_text of the value at key
  };
  const Case cases[] = {
      {"s", "text", "text"}, {"n", "-", "5"}, {"z", "-", ""}, {"o", "-", R"({"a": [1, "x"]})"}, {"missing", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(text_field(record, c.key, "-"), c.field);
    EXPECT_EQ(json_text(record.contains(c.key) ? record[c.key] : nlohmann::ordered_json()), c.value);
  }
  EXPECT_EQ(text_field(record, "n"), "");
  EXPECT_EQ(text_field(nlohmann::json::array({"s"}), "s"), "");  // no object
  EXPECT_EQ(text_field(nlohmann::json("s"), "s", "fb"), "fb");
  EXPECT_EQ(json_text(nlohmann::json(nullptr), "null"), "null");
  EXPECT_EQ(json_text(nlohmann::json(true)), "true");
}

}  // namespace quorvanel
