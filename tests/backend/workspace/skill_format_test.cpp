/*
 * Pins down how a skill's markdown gains a YAML front matter block: when a block counts as
 * present, which name and description are generated, and when a file on disk is rewritten. The
 * in-memory tests feed literal text to the functions and compare whole results. The last test
 * works on real files in a temporary folder, where the return value tells whether the file was
 * changed.
 */
#include "backend/workspace/skill_format.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

// The opening fence has to be three dashes and a line end at byte 0. At least one line, even a
// blank one, must stand between the fences, and the closing fence must be followed by a newline or
// the end of the text, so a lone CR is not enough.
TEST(SkillFormat, FrontMatterIsRecognisedOnlyAtTheVeryStart) {
  const struct {
    const char* name;
    std::string text;
    bool has;
  } cases[] = {
      {"LF", "---\nname: x\n---\nbody", true},
      {"CRLF", "---\r\nname: x\r\n---\r\nbody", true},
      {"closing fence at the end", "---\nname: x\n---", true},
      {"blank line inside", "---\n\n---\n", true},
      {"no line between the fences", "---\n---\nbody", false},
      {"opening ----", "----\nname: x\n---\n", false},
      {"opening with a blank after", "--- \nname: x\n---\n", false},
      {"closing ----", "---\nname: x\n----\n", false},
      {"closing fence then CR only", "---\nname: x\n---\r", false},
      {"byte-order mark first", "\xEF\xBB\xBF---\nname: x\n---\n", false},
      {"blank line first", "\n---\nname: x\n---\n", false},
      {"never closed", "---\nname: x\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_yaml_frontmatter(c.text), c.has);
  }
}

// A block behind a byte-order mark or a blank line does not count as front matter: it stays as
// body text under a new block, and its "---" line becomes the description. The body keeps its CRLF
// line ends while the new block uses LF.
TEST(SkillFormat, MissingFrontMatterIsAddedOnce) {
  const struct {
    const char* name;
    std::string text;
    std::string skill;
    std::string expected;
  } cases[] = {
      {"already present, even without a description", "---\nname: x\n---\nbody", "x", "---\nname: x\n---\nbody"},
      {"plain text", "# Title\n\nDo **this** with `tool` and _care_.\n", "Review",
       "---\nname: \"review\"\ndescription: \"Do this with tool and care.\"\n---\n# Title\n\nDo **this** with `tool` "
       "and _care_.\n"},
      {"byte-order mark before a block", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: x\n---\n", "x",
       "---\nname: \"x\"\ndescription: \"---\"\n---\n---\nname: x\n---\n"},
      {"blank line before a block", "\n---\nname: x\n---\n", "x",
       "---\nname: \"x\"\ndescription: \"---\"\n---\n\n---\nname: x\n---\n"},
      {"CRLF text, headings only", "# One\r\n\r\n## Two\r\n", "My Skill_v2.0",
       "---\nname: \"my-skill-v2-0\"\ndescription: \"Use when working with the my-skill-v2-0 skill.\"\n---\n"
       "# One\r\n\r\n## Two\r\n"},
      {"quotes and full-width blanks", "\u3000\u3000说明：\"引号\"\t与\\反斜杠\n", "技能",
       "---\nname: \"custom-skill\"\ndescription: \"说明：\\\"引号\\\" 与\\\\反斜杠\"\n---\n"
       "\u3000\u3000说明：\"引号\"\t与\\反斜杠\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = normalize_skill_markdown(c.text, c.skill);
    EXPECT_EQ(once, c.expected);
    // A second pass must change nothing, or repeated runs would stack one block on another.
    EXPECT_EQ(normalize_skill_markdown(once, c.skill), once);
  }
}

TEST(SkillFormat, NamesAndDescriptions) {
  // Letters are lowered and each run of other characters becomes one dash, trimmed at the ends: in
  // "API 设计 Guide" the blanks and both Chinese characters collapse into the single dash of
  // "api-guide". When nothing is left, the name is "custom-skill".
  const struct {
    const char* in;
    const char* out;
  } names[] = {{"  My Skill_v2.0 ", "my-skill-v2-0"}, {"技能", "custom-skill"}, {"--a--b--", "a-b"},
               {"", "custom-skill"},                  {"API 设计 Guide", "api-guide"}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(_normalize_skill_name(c.in), c.out);
  }
  // U+2028 ends a line too, so "second" is dropped, and the inner run of blanks shrinks to one.
  EXPECT_EQ(_infer_description("# H\n\n  first   line\u2028second", "n"), "first line");
  EXPECT_EQ(_infer_description("#\n***\n", "n"), "Use when working with the n skill.");
  const std::string long_line(1100, 'x');
  EXPECT_EQ(_infer_description(long_line, "n"), std::string(1024, 'x'));
  // Each of these characters takes three bytes in UTF-8, so 1030 of them are cut to 1024, which is
  // 3072 bytes.
  const std::string long_chinese = [] {
    std::string s;
    for (int i = 0; i < 1030; ++i) s += "字";
    return s;
  }();
  EXPECT_EQ(_infer_description(long_chinese, "n").size(), 1024u * 3);  // characters, not bytes
}

TEST(SkillFormat, FileIsRewrittenOnlyWhenItChanges) {
  qvtest::TempDir tmp;
  const auto skill = tmp / "deploy-tool" / "SKILL.md";
  qvtest::write_file(skill, "Ship it.\n");
  ::chmod(skill.c_str(), 0640);
  // The trailing slash leaves the path without a last component, yet the skill must still be named
  // deploy-tool.
  EXPECT_TRUE(ensure_skill_dir_frontmatter(tmp / "deploy-tool/"));
  EXPECT_EQ(qvtest::read_file(skill), "---\nname: \"deploy-tool\"\ndescription: \"Ship it.\"\n---\nShip it.\n");
  struct stat st{};
  ::stat(skill.c_str(), &st);
  // Rewriting must keep the file's permissions; the mask drops the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(ensure_skill_frontmatter(skill));
  EXPECT_FALSE(ensure_skill_frontmatter(tmp / "missing" / "SKILL.md"));
  EXPECT_FALSE(ensure_skill_frontmatter(tmp / "deploy-tool"));  // a folder, not a file

  // These two bytes are not valid UTF-8, which is reported by an exception and not by returning
  // false.
  qvtest::write_file(tmp / "bad" / "SKILL.md", "\xff\xfe");
  EXPECT_THROW(ensure_skill_dir_frontmatter(tmp / "bad"), Utf8DecodeError);
}

}  // namespace
}  // namespace quorvanel
