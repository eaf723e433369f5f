#include "backend/utils/toml_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/toml_check.h"

namespace quorvanel {
namespace {

using Kind = TomlStatement::Kind;
using Path = std::vector<std::string>;

// The statements as (kind, path, first line, last line).
std::vector<std::tuple<Kind, Path, size_t, size_t>> statements_of(std::string_view text) {
  std::vector<std::tuple<Kind, Path, size_t, size_t>> out;
  auto st = toml_statements(text);
  EXPECT_TRUE(st.has_value()) << text;
  if (st)
    for (const auto& s : *st) out.emplace_back(s.kind, s.path, s.first_line, s.last_line);
  return out;
}

TEST(TomlText, HeaderKeysReadTheSameHoweverTheyAreWritten) {
  const std::string text =
      "[mcp_servers.fs]\n"
      "[mcp_servers.\"fs\"]\n"
      "[ mcp_servers . 'fs' ]  # a comment\n"
      "[[mcp_servers.\"a\\\"b\\\\c\".tools]]\n"
      "[\"mcp_servers\".\"\\u00e9\"]\n";
  const auto st = statements_of(text);
  ASSERT_EQ(st.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<1>(st[i]), (Path{"mcp_servers", "fs"})) << i;
  EXPECT_EQ(std::get<0>(st[3]), Kind::kArrayTable);
  EXPECT_EQ(std::get<1>(st[3]), (Path{"mcp_servers", "a\"b\\c", "tools"}));
  EXPECT_EQ(std::get<1>(st[4]), (Path{"mcp_servers", "\xC3\xA9"}));
}

// Values that span lines belong to their statement, and nothing inside them reads as a header.
TEST(TomlText, ValuesSpanningLinesStayOneStatement) {
  const std::string text =
      "# top\n"                                        // 0
      "model = \"x\" # after\n"                        // 1
      "notes = \"\"\"\n"                               // 2
      "[not_a_table]\n"                                // 3
      "quote \"\" inside \\\"\"\"\" \n"                // 4: ends the string (two quotes before the close)
      "lit = '''\n"                                    // 5
      "[still.not]'''\n"                               // 6
      "args = [\n"                                     // 7
      "  \"a\", # comment in an array\n"               // 8
      "  { k = \"]\" },\n"                             // 9
      "]\n"                                            // 10
      "\n"                                             // 11
      "[mcp_servers]\n"                                // 12
      "fs.command = \"npx\"\n";                        // 13
  const auto st = statements_of(text);
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[0], std::make_tuple(Kind::kKeyValue, Path{"model"}, 1u, 1u));
  EXPECT_EQ(st[1], std::make_tuple(Kind::kKeyValue, Path{"notes"}, 2u, 4u));
  EXPECT_EQ(st[2], std::make_tuple(Kind::kKeyValue, Path{"lit"}, 5u, 6u));
  EXPECT_EQ(st[3], std::make_tuple(Kind::kKeyValue, Path{"args"}, 7u, 10u));
  EXPECT_EQ(st[4], std::make_tuple(Kind::kTable, Path{"mcp_servers"}, 12u, 12u));
  EXPECT_EQ(st[5], std::make_tuple(Kind::kKeyValue, (Path{"mcp_servers", "fs", "command"}), 13u, 13u));
  EXPECT_FALSE(toml_syntax_error(text)) << *toml_syntax_error(text);
}

TEST(TomlText, TextThatCannotBeSplitIsRefused) {
  for (const char* text : {"a = \"open\n", "a = \"\"\"never closed\n", "[table\n", "just words\n", "a = [1,\n"}) {
    EXPECT_FALSE(toml_statements(text)) << text;
  }
  EXPECT_EQ(toml_lines("a\r\nb\rc\n"), (std::vector<std::string_view>{"a", "b", "c"}));
}

// Every string quoted by toml_basic_string reads back as itself.
TEST(TomlText, BasicStringsReadBackExactly) {
  for (const std::string& value : {std::string("plain"), std::string("quo\"te"), std::string("back\\slash"),
                                  std::string("line\nfeed"), std::string("cr\rtab\t"), std::string("bell\x07 del\x7F"),
                                  std::string("nul\0x", 5), std::string("汉字")}) {
    const std::string doc = "k = " + toml_basic_string(value) + "\n";
    EXPECT_FALSE(toml_syntax_error(doc)) << doc;
    EXPECT_EQ(toml_statements(doc)->size(), 1u);
    const std::string key_doc = "[t." + toml_basic_string(value) + "]\n";
    ASSERT_FALSE(toml_syntax_error(key_doc)) << key_doc;
    EXPECT_EQ(toml_table_keys(key_doc, {"t"}), std::vector<std::string>{value});
    EXPECT_EQ((*toml_statements(key_doc))[0].path, (Path{"t", value}));
  }
  EXPECT_EQ(toml_value_text(nlohmann::ordered_json(true)), "True");
  EXPECT_EQ(toml_value_text(nlohmann::ordered_json(2.0)), "2.0");
  EXPECT_EQ(toml_value_text(nlohmann::ordered_json::array({1, "a"})), "[1, \"a\"]");
}

TEST(TomlText, TableKeysFollowTheDocumentAndItsForms) {
  const std::string text =
      "zeta = 1\n"
      "[mcp_servers.zz]\n"
      "command = \"z\"\n"
      "[mcp_servers]\n"
      "aa = { command = \"a\" }\n"
      "mm.command = \"m\"\n";
  EXPECT_EQ(toml_table_keys(text, {"mcp_servers"}), (std::vector<std::string>{"zz", "aa", "mm"}));
  EXPECT_EQ(toml_table_keys(text, {"missing"}), std::vector<std::string>{});
  EXPECT_EQ(toml_table_keys(text, {"zeta"}), std::vector<std::string>{});
  EXPECT_FALSE(toml_table_keys("[a]\n[a]\n", {"a"}));
}

}  // namespace
}  // namespace quorvanel
