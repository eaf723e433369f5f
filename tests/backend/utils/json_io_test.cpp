#include "backend/utils/json_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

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

// The depth is counted over brackets outside strings; every parse refuses text nested deeper
// than its limit before it is parsed, the throwing ones with a parse error at the bracket.
TEST(JsonIo, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  struct Case {
    std::string text;
    std::optional<size_t> over_at;  // with the limit 3
  };
  for (const Case& c : {Case{"1", std::nullopt}, Case{"[[[]]]", std::nullopt}, Case{"[[[[]]]]", 3},
                        Case{R"({"a":[{"b":[]}]})", 11}, Case{R"(["[[[[", "\"[[[["])", std::nullopt},
                        Case{R"([{"k]}": "{{{{"}, [[]]])", std::nullopt}, Case{R"([[], [], [[], [[[]]]]])", 15},
                        Case{R"(["\\", [[[]]]])", 9}, Case{"]]]][[[", std::nullopt}}) {
    EXPECT_EQ(json_depth_exceeded_at(c.text, 3), c.over_at) << c.text;
  }
  for (size_t depth : qvtest::kDepthCases) {
    const std::string text = qvtest::nested_json(depth);
    const bool within = depth <= kMaxJsonDepth;
    EXPECT_EQ(parse_json(text, kMaxJsonDepth).has_value(), within) << depth;
    EXPECT_EQ(parse_ordered_json(text, kMaxJsonDepth).has_value(), within) << depth;
    EXPECT_TRUE(parse_ordered_json(text).has_value() == (depth <= kMaxStoredJsonDepth)) << depth;
    if (within) {
      EXPECT_NO_THROW(parse_json_or_throw(text, kMaxJsonDepth));
      continue;
    }
    try {
      parse_ordered_json_or_throw(text, kMaxJsonDepth);
      ADD_FAILURE() << depth << " was parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.byte, kMaxJsonDepth + 1) << "the bracket that opens level 513";
      EXPECT_NE(std::string(e.what()).find("JSON nests deeper than 512 levels"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_json_or_throw("[1,"), nlohmann::json::parse_error) << "not JSON at all";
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

TEST(JsonIo, PrettyWithFinalLineFeed) {
  nlohmann::ordered_json j;
  j["b"] = 1;
  j["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(dump_pretty_newline(j), "{\n  \"b\": 1,\n  \"a\": []\n}\n");
  EXPECT_EQ(dump_pretty_newline(nlohmann::json::object()), "{}\n");
}

TEST(JsonIo, CanonicalTextSortsKeysAtEveryDepth) {
  auto a = nlohmann::ordered_json::parse(R"({"z": {"b": [1, {"y": 2, "x": 1}], "a": "é"}, "m": 10.0, "b": 1e16})");
  auto b = nlohmann::ordered_json::parse(R"({"b": 1e16, "m": 10.0, "z": {"a": "é", "b": [1, {"x": 1, "y": 2}]}})");
  const std::string expected = R"({"b":1e+16,"m":10.0,"z":{"a":"é","b":[1,{"x":1,"y":2}]}})";
  EXPECT_EQ(dump_canonical(a), expected);
  EXPECT_EQ(dump_canonical(b), expected);
  EXPECT_EQ(dump_canonical(nlohmann::json::parse(a.dump())), expected);
  // Keys sort by code point (UTF-8 byte order), upper case before lower case.
  EXPECT_EQ(dump_canonical(nlohmann::ordered_json::parse(R"({"é": 1, "b": 2, "B": 3})")), R"({"B":3,"b":2,"é":1})");
}

TEST(JsonIo, AsciiLineEscapesLikeDefaultPythonJson) {
  auto j = nlohmann::ordered_json::parse(R"([["技能/SKILL.md", "ab"], {"k": "a\n\u007f😀"}, 0.5])");
  EXPECT_EQ(dump_line_ascii(j),
            R"([["\u6280\u80fd/SKILL.md", "ab"], {"k": "a\n\u007f\ud83d\ude00"}, 0.5])");
}

TEST(JsonIo, FloatsPrintAsPythonPrintsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},      {10.0, "10.0"},           {2.5, "2.5"},
      {0.1, "0.1"},       {1e-4, "0.0001"},    {1e-5, "1e-05"},          {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},            {1e16, "1e+16"},          {1.2345678901234568e17, "1.2345678901234568e+17"},
      {123456.789, "123456.789"},              {1e300, "1e+300"},        {-2.5e-300, "-2.5e-300"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_python_float(c.value), c.text);
  }
  EXPECT_EQ(format_python_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_python_float(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(JsonIo, DeepComparisonIgnoresKeyOrderOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a": 1, "b": {"x": [1, 2], "y": null}})", R"({"b": {"y": null, "x": [1, 2]}, "a": 1})", true},
      {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
      {R"({"a": 1})", R"({"a": 1.0})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": "1"})", R"({"a": 1})", false},
      {R"([{"k": {}}])", R"([{"k": []}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = nlohmann::ordered_json::parse(c.a), b = nlohmann::ordered_json::parse(c.b);
    EXPECT_EQ(json_equal_unordered(a, b), c.equal);
    EXPECT_EQ(json_equal_unordered(b, a), c.equal);
    EXPECT_EQ(json_equal_unordered(nlohmann::json::parse(c.a), nlohmann::json::parse(c.b)), c.equal);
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

// A field of a loosely typed record as text, one-line and compact: absent and null read as
// "", a string as itself, anything else as JSON; a value built here with bytes that are not
// UTF-8 is written with them replaced rather than throwing.
TEST(JsonIo, FieldsAsTextInBothStyles) {
  const nlohmann::ordered_json record = {
      {"none", nullptr}, {"text", "离线"}, {"count", 3}, {"item", {{"a", 1}, {"b", {true, "x"}}}}};
  struct Case {
    const char* key;
    const char* line;
    const char* compact;
  } cases[] = {
      {"missing", "", ""},
      {"none", "", ""},
      {"text", "离线", "离线"},
      {"count", "3", "3"},
      {"item", R"({"a": 1, "b": [true, "x"]})", R"({"a":1,"b":[true,"x"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text_at(record, c.key), c.line) << c.key;
    EXPECT_EQ(compact_text_at(record, c.key), c.compact) << c.key;
    EXPECT_EQ(compact_text_at(nlohmann::json(record), c.key), c.compact) << c.key;
  }
  for (const nlohmann::ordered_json& not_object : {nlohmann::ordered_json::array({1}), nlohmann::ordered_json("x")}) {
    EXPECT_EQ(json_text_at(not_object, "text"), "");
    EXPECT_EQ(compact_text_at(not_object, "text"), "");
  }
  const nlohmann::ordered_json broken = {{"item", {{"name", std::string("a\xff" "b")}}}};
  EXPECT_EQ(compact_text_at(broken, "item"), "{\"name\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(compact_text(nlohmann::ordered_json(nullptr)), "");
}

}  // namespace quorvanel
