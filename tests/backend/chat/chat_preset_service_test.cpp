// Chat presets: the text checks and their messages, the preset limit, the normalisation of
// the stored file, changes and removals, and a damaged file that is set aside.
#include "backend/chat/chat_preset_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/error_kinds.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Joins n copies of s, so n counts characters when s is one multibyte character: 120 copies of "题"
// are 360 bytes but 120 characters.
std::string repeated_preset_text(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Gives each test a project directory. Member initialisers run before the constructor body, so
// project_ is already set when the directory is created, although it is declared further down.
class ChatPresets : public ::testing::Test {
 protected:
  ChatPresets() { fs::create_directories(project_); }
  // Lists again on every call, so assertions see what the service reports now and not the object
  // an earlier call returned.
  oj presets() const { return list_presets(project_)["presets"]; }
  fs::path project_ = qvtest::home() / "proj";
};

// The order matters: the listing runs first, and only then is the path checked, which shows that
// reading has no side effect on disk.
TEST_F(ChatPresets, ListingWithoutAFileCreatesNone) {
  EXPECT_EQ(list_presets(project_), oj::parse(R"({"presets": []})"));
  EXPECT_FALSE(fs::exists(chat_presets_path(project_).resolved()));
}

TEST_F(ChatPresets, TextChecks) {
  // "题" is three bytes: the limits count characters.
  const struct {
    oj title;
    oj content;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {repeated_preset_text("题", 120), repeated_preset_text("文", 12000), nullptr},
      {repeated_preset_text("题", 121), "ok", "标题 不能超过 120 字符"},
      {"ok", repeated_preset_text("文", 12001), "内容 不能超过 12000 字符"},
      {"  ", "ok", "标题 不能为空"},
      {nullptr, "ok", "标题 不能为空"},
      {"ok", " \n ", "内容 不能为空"},
      {"ok", nullptr, "内容 不能为空"},
      {"  " + repeated_preset_text("题", 120) + "  ", "ok", nullptr},
  };
  // All rows share one project, so presets accepted in earlier rows are still there when later
  // rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "accepted");
    oj payload = oj::object();
    // A null in the table means the key is left out of the payload. A missing field must give the
    // same message as a blank one.
    if (!c.title.is_null()) payload["title"] = c.title;
    if (!c.content.is_null()) payload["content"] = c.content;
    if (!c.error) {
      const oj preset = create_preset(project_, payload);
      // The last row is 124 characters long with its four outer spaces. It passes only because
      // trimming comes before the length check, and the trimmed text is what is kept.
      EXPECT_EQ(preset["title"], repeated_preset_text("题", 120));
      continue;
    }
    try {
      create_preset(project_, payload);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Only the first and last rows are accepted; the six refused ones must leave nothing behind.
  EXPECT_EQ(presets().size(), 2u);
}

TEST_F(ChatPresets, CreateUpdateDelete) {
  const oj first = create_preset(project_, oj{{"title", "  Review  "}, {"content", " Check the diff "}});
  EXPECT_EQ(first["id"].get<std::string>().size(), std::string("preset_").size() + 12);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first["id"].get<std::string>().rfind("preset_", 0), 0u);
  EXPECT_EQ(first["title"], "Review");
  EXPECT_EQ(first["content"], "Check the diff");
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // Keys are gathered in iteration order, which ordered_json keeps as inserted, so a reordered
  // field fails the test as well as a missing one.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "created_at", "updated_at"}));

  const oj second = create_preset(project_, oj{{"title", "Plan"}, {"content", "Make a plan"}});
  EXPECT_EQ(presets()[0]["id"], second["id"]);  // newest first

  const std::string id = first["id"];
  // Only the title is sent. A field absent from an update keeps its stored value, whereas an empty
  // one, as tried below, is refused.
  const oj updated = update_preset(project_, id, oj{{"title", "Review again"}});
  EXPECT_EQ(updated["title"], "Review again");
  EXPECT_EQ(updated["content"], "Check the diff");
  // Greater or equal, because both calls may fall on the same clock reading.
  EXPECT_GE(updated["updated_at"].get<double>(), first["updated_at"].get<double>());
  try {
    update_preset(project_, id, oj{{"title", "x"}, {"content", ""}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "内容 不能为空");
  }
  // The refused update carried a valid title "x", yet the old title stands: an update is applied
  // whole or not at all. Index 1 also shows that updating does not move a preset to the front.
  EXPECT_EQ(presets()[1]["title"], "Review again");

  EXPECT_EQ(delete_preset(project_, id), (oj{{"ok", true}, {"deleted_id", id}}));
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (auto change : {+[](const fs::path& p, const std::string& i) { delete_preset(p, i); },
                      +[](const fs::path& p, const std::string& i) { update_preset(p, i, oj{{"title", "t"}}); }}) {
    try {
      change(project_, id);
      ADD_FAILURE() << "found";
    } catch (const NotFoundError& e) {
      EXPECT_STREQ(e.what(), "常用问题不存在");
    }
  }
  EXPECT_EQ(presets().size(), 1u);
}

// Reaching the limit refuses the new preset and does not push out an old one: the count stays at
// 100 and "t99" is still the newest.
TEST_F(ChatPresets, AtMostOneHundred) {
  for (int i = 0; i < 100; ++i) create_preset(project_, oj{{"title", "t" + std::to_string(i)}, {"content", "c"}});
  try {
    create_preset(project_, oj{{"title", "one more"}, {"content", "c"}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "常用问题最多保留 100 条");
  }
  EXPECT_EQ(presets().size(), 100u);
  EXPECT_EQ(presets()[0]["title"], "t99");
}

// The file is written directly, so the reader meets entries that creation would refuse. The
// blank-content entry and the bare string are dropped; two repaired entries and the first 98
// numbered ones make up the hundred, so index 99 holds number 97.
TEST_F(ChatPresets, StoredFileIsNormalised) {
  oj stored = oj::array();
  stored.push_back(oj{{"id", "preset_empty"}, {"title", "No content"}, {"content", "  "}});
  stored.push_back("junk");
  stored.push_back(oj{{"id", " preset_long "}, {"title", repeated_preset_text("x", 130)}, {"content", "c"}, {"created_at", 5},
                      {"extra", true}});
  stored.push_back(oj{{"id", "preset_times"}, {"title", "t"}, {"content", "c"}, {"created_at", "7.5"}, {"updated_at", 9}});
  for (int i = 0; i < 150; ++i)
    stored.push_back(oj{{"id", "preset_" + std::to_string(i)}, {"title", "t"}, {"content", "c"}});
  qvtest::write_file(chat_presets_path(project_).resolved(), oj{{"presets", stored}}.dump());

  const oj list = presets();
  ASSERT_EQ(list.size(), 100u);
  // One entry shows several repairs: the id is trimmed, the title cut from 130 to 120 characters,
  // the extra key dropped, and the absent update time taken from the creation time.
  EXPECT_EQ(list[0], oj::parse(R"({"id": "preset_long", "title": ")" + repeated_preset_text("x", 120) +
                               R"(", "content": "c", "created_at": 5.0, "updated_at": 5.0})"));
  // A time stored as the string "7.5" is read as a number; an entry without times, as at index 2,
  // gets 0.
  EXPECT_EQ(list[1]["created_at"], 7.5);
  EXPECT_EQ(list[1]["updated_at"], 9.0);
  EXPECT_EQ(list[2]["created_at"], 0.0);
  EXPECT_EQ(list[99]["id"], "preset_97");

  // Shapes that hold no list read as empty.
  for (const char* text : {"[]", R"({"presets": {"a": 1}})", "not json", ""}) {
    qvtest::write_file(chat_presets_path(project_).resolved(), text);
    EXPECT_EQ(presets(), oj::array()) << text;
  }
}

TEST_F(ChatPresets, DamagedFileIsSetAsideNotOverwritten) {
  const fs::path file = chat_presets_path(project_).resolved();
  qvtest::write_file(file, "{\"presets\": [{\"id\": \"preset_a\",");
  create_preset(project_, oj{{"title", "t"}, {"content", "c"}});
  EXPECT_EQ(presets().size(), 1u);
  // Exactly one copy must exist, byte for byte equal to the damaged text, while the new preset is
  // stored under the usual name.
  int broken = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().rfind("chat-presets.json.broken-", 0) == 0) {
      ++broken;
      EXPECT_EQ(qvtest::read_file(entry.path()), "{\"presets\": [{\"id\": \"preset_a\",");
    }
  EXPECT_EQ(broken, 1);
}

}  // namespace
}  // namespace quorvanel
