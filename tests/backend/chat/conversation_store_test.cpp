/*
 * Drives the conversation store on real files in a temporary project, covering message numbering,
 * paging, deletion and recovery from damaged files. Messages sit in one JSON file per window,
 * while title, message count and preview sit in the module's windows.json, so several tests read
 * both. Saving a message and updating the window record are separate calls, and the second must be
 * made explicitly; a delete updates both. The last tests turn to window ids that are no file
 * names, concurrent writers and links leading out of the project.
 */
#include "backend/chat/conversation_store.h"

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/utils/error_kinds.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;

// Keeps the stored order, so comparisons check order as well as content. Every message must have a
// string id.
std::vector<std::string> message_ids(const ojson& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m["id"].get<std::string>());
  return ids;
}

// Each test starts with one new window in module "product" and no messages. The path helpers
// repeat the on-disk layout, so a test can read or damage a file behind the store's back.
class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { window_ = wm_.store().create_window(project(), "product")["id"].get<std::string>(); }
  fs::path project() const { return tmp_.path() / "proj"; }
  fs::path module_dir() const { return project() / ".kelvory" / "product"; }
  fs::path file() const { return module_dir() / "conversations" / (window_ + ".json"); }
  // Loads the list again for each call and returns a copy; changes to it reach the disk only if a
  // test writes them back.
  ojson window_record() {
    auto data = wm_.store()._load_windows_data(project(), "product");
    return *wm_.store()._find_window(data, window_);
  }
  // Role and content are set last and override the same keys in extra, which is meant for ids and
  // timestamps. The return value is the message as stored, with the id and timestamp filled in.
  ojson save(const std::string& content, ojson extra = ojson::object()) {
    extra["role"] = "user";
    extra["content"] = content;
    return wm_.conversations().save_conversation(project(), "product", window_, extra);
  }
  std::vector<std::string> ids() {
    return message_ids(wm_.conversations().load_conversations(project(), "product", window_));
  }

  qvtest::TempDir tmp_;
  WindowManager wm_;
  std::string window_;
};

// A new id is one above the highest number present, not the message count plus one. After msg_0002
// is deleted two messages remain, yet the next is msg_0004, because msg_0003 still exists;
// counting would have produced msg_0003 twice.
TEST_F(ConversationStoreTest, NumbersMessagesAboveTheHighestPresent) {
  auto first = save("one");
  EXPECT_EQ(first["id"], "msg_0001");
  EXPECT_THAT(first["timestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}\\+00:00"));
  save("two");
  save("three");
  EXPECT_THAT(ids(), ElementsAre("msg_0001", "msg_0002", "msg_0003"));

  wm_.conversations().delete_conversation_messages(project(), "product", window_, {"msg_0002"});
  EXPECT_EQ(save("four")["id"], "msg_0004");
  wm_.conversations().delete_conversation_messages(project(), "product", window_, {"msg_0004"});
  EXPECT_EQ(save("again")["id"], "msg_0004") << "a deleted highest number comes back";

  // Own ids are kept; only "msg_" + digits counts for the numbering.
  EXPECT_EQ(save("own", {{"id", "client-7"}})["id"], "client-7");
  EXPECT_EQ(save("odd", {{"id", "msg_12a"}})["id"], "msg_12a");
  EXPECT_EQ(save("big", {{"id", "msg_9999"}})["id"], "msg_9999");
  // Four digits are a minimum width: after msg_9999 the number simply grows to five.
  EXPECT_EQ(save("next")["id"], "msg_10000");
  EXPECT_EQ(save("kept", {{"timestamp", "2020-01-01T00:00:00.000000+00:00"}})["timestamp"],
            "2020-01-01T00:00:00.000000+00:00");
}

// The offset skips messages from the newest end, and the page itself runs from old to new. Of five
// messages, offset 2 and limit 2 skip the fourth and fifth and return the second and third. A page
// reaching past the oldest is shortened, and an offset at or beyond the total is empty.
TEST_F(ConversationStoreTest, PagesCountBackFromTheNewest) {
  for (int i = 1; i <= 5; ++i) save("m" + std::to_string(i));
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 2, {"msg_0004", "msg_0005"}},
      {2, 2, {"msg_0002", "msg_0003"}},
      {4, 2, {"msg_0001"}},
      {5, 2, {}},
      {9, 2, {}},
      {0, 0, {"msg_0001", "msg_0002", "msg_0003", "msg_0004", "msg_0005"}},
      {3, -1, {"msg_0001", "msg_0002", "msg_0003", "msg_0004", "msg_0005"}},
      {0, 20, {"msg_0001", "msg_0002", "msg_0003", "msg_0004", "msg_0005"}},
  };
  // A limit of zero or less means everything, and the offset is then ignored: offset 3 with limit
  // -1 still returns all five.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit);
    EXPECT_EQ(message_ids(wm_.conversations().load_conversations(project(), "product", window_, c.offset, c.limit)),
              c.want);
  }
  EXPECT_EQ(wm_.conversations().conversations_total(project(), "product", window_), 5);
  EXPECT_EQ(wm_.conversations().conversations_total(project(), "product", "win_missing"), 0);
}

// What is loaded must equal what the save returned, and the caller's fields must come back
// unchanged. The content stays a list of blocks and is not flattened to text.
TEST_F(ConversationStoreTest, AssistantMessagesKeepTheirExtrasExactly) {
  ojson message = ojson::parse(R"({"role": "assistant", "content": [{"type": "text", "text": "hi"}],
      "stats": {"costUsd": 0.0012, "inputTokens": 12, "currency": "USD", "pricingKnown": true},
      "toolCalls": [{"name": "Bash", "display_name": "终端", "status": "done", "input": {"command": "ls"},
                     "input_summary": "ls", "result": "a\nb"}],
      "generated_files": [{"path": "src/a.py"}]})");
  auto saved = wm_.conversations().save_conversation(project(), "product", window_, message);
  auto loaded = wm_.conversations().load_conversations(project(), "product", window_)[0];
  EXPECT_EQ(loaded, saved);
  for (const char* key : {"role", "content", "stats", "toolCalls", "generated_files"}) EXPECT_EQ(loaded[key], message[key]);
  // Comparing the dumped texts also checks the order of keys at every level.
  EXPECT_EQ(loaded.dump(), saved.dump()) << "keys in their order";
}

// A title is the trimmed text of the first message, cut after 20 characters with "..." added. The
// first case has 26 characters and is cut; the second has exactly 20 once its blanks are gone and
// stays whole. Blank text leaves the present title alone.
TEST_F(ConversationStoreTest, TheFirstMessageTitlesTheWindow) {
  struct Case {
    const char* name;
    ojson message;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"26 characters with blanks around", "   一二三四五六七八九十abcdefghijklmnop   ", "一二三四五六七八九十abcdefghij..."},
      {"20 characters", " 一二三四五六七八九十abcdefghij ", "一二三四五六七八九十abcdefghij"},
      {"blank", "   ", std::nullopt},
      {"content blocks: the first text block",
       ojson::parse(R"([{"type": "image", "source": {}}, {"type": "text", "text": "看图"}, {"type": "text", "text": "x"}])"),
       "看图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins from a known title and a count of zero, because the count decides whether a
    // message is the first. Without the reset, every case after the first would leave the title
    // unchanged.
    wm_.store().rename_window(project(), "product", window_, "用户标题");
    auto w = window_record();
    w["message_count"] = 0;
    auto data = wm_.store()._load_windows_data(project(), "product");
    *wm_.store()._find_window(data, window_) = w;
    wm_.store()._save_windows_data(project(), "product", data);

    // The return value is the new title, or nullopt if the title stays, so a caller can tell
    // whether there is anything to announce.
    EXPECT_EQ(wm_.conversations()._update_window_after_message(project(), "product", window_, c.message), c.title);
    auto after = window_record();
    EXPECT_EQ(after["title"], c.title.value_or("用户标题"));
    // One call adds two to the count, not one.
    EXPECT_EQ(after["message_count"], 2);
  }
  // The count is 2 by now, so this message changes the count and the preview but not the title,
  // which is still the one from the last case.
  EXPECT_EQ(wm_.conversations()._update_window_after_message(project(), "product", window_, "第二条消息"),
            std::nullopt);
  EXPECT_EQ(window_record()["title"], "看图") << "the second message never changes the title";
  EXPECT_EQ(window_record()["message_count"], 4);
  EXPECT_EQ(window_record()["last_message_preview"], "第二条消息");
  EXPECT_EQ(wm_.conversations()._update_window_after_message(project(), "product", "win_unknown", "x"), std::nullopt);
}

// A delete that matches nothing must leave both files byte for byte as they were. One that matches
// rewrites the conversation and brings the window's count and preview into line with it.
TEST_F(ConversationStoreTest, DeleteUpdatesTheWindowOrWritesNothing) {
  save("one");
  save("two");
  save("the last message is previewed");
  auto before = read_file(file());
  auto windows_before = read_file(module_dir() / "windows.json");
  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", window_, {"msg_0404", ""}),
            ojson::parse(R"({"deleted": 0, "total": 3})"));
  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", window_, {}),
            ojson::parse(R"({"deleted": 0, "total": 3})"));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(read_file(module_dir() / "windows.json"), windows_before);

  // The repeated id counts once, so three ids delete two messages.
  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", window_,
                                                             {"msg_0001", "msg_0002", "msg_0002"}),
            ojson::parse(R"({"deleted": 2, "total": 1})"));
  auto w = window_record();
  // The count is set to the number of messages left, not lowered by the number deleted; the saves
  // above never raised it.
  EXPECT_EQ(w["message_count"], 1);
  EXPECT_EQ(w["last_message_preview"], "the last message is previewed");
  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", window_, {"msg_0003"}),
            ojson::parse(R"({"deleted": 1, "total": 0})"));
  // With no message left the preview is emptied, so the window list doesn't show deleted text.
  EXPECT_EQ(window_record()["last_message_preview"], "");

  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", "win_missing", {"msg_0001"}),
            ojson::parse(R"({"deleted": 0, "total": 0})"));
}

// A file that can't be read counts as empty for reading, counting and deleting, and none of these
// touches it. The first write moves it aside under a ".broken-" name before starting a new file,
// so the damaged content can still be recovered by hand.
TEST_F(ConversationStoreTest, ATornFileIsSetAsideAndTheNextMessageStored) {
  save("one");
  save("two");
  auto whole = read_file(file());
  auto torn = whole.substr(0, whole.size() / 2);  // a write cut off half-way
  write_file(file(), torn);

  EXPECT_TRUE(wm_.conversations().load_conversations(project(), "product", window_).empty());
  EXPECT_EQ(wm_.conversations().conversations_total(project(), "product", window_), 0);
  EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", window_, {"msg_0001"}),
            ojson::parse(R"({"deleted": 0, "total": 0})"));
  EXPECT_EQ(read_file(file()), torn) << "reads and a failed delete leave it as it is";

  // Numbering restarts at 1, since no id can be read from the damaged file.
  EXPECT_EQ(save("after the crash")["id"], "msg_0001");
  EXPECT_THAT(ids(), ElementsAre("msg_0001"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().rfind(window_ + ".json.broken-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), torn);

  // Not an object, or a list that is no list: the same.
  for (const std::string& damaged : std::vector<std::string>{"[1, 2]", R"({"conversations": "nope"})"}) {
    // The file set aside in the previous round is removed first, so that exactly one is found
    // again below. This has to happen before the list is cleared, as the path is taken from it.
    fs::remove(aside[0]);
    write_file(file(), damaged);
    // Clearing is a write too: the damaged file is moved aside rather than overwritten, although
    // its content was to be dropped anyway.
    wm_.conversations().clear_conversations(project(), "product", window_);
    EXPECT_EQ(ojson::parse(read_file(file())), ojson::parse(R"({"conversations": []})"));
    aside.clear();
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename().string().find(".broken-") != std::string::npos) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(read_file(aside[0]), damaged);
  }
}

// For ids that are no plain file name, reads answer as if the window had no messages, while saving
// and clearing throw. The difference matters to callers: a lost message must be noticed, an empty
// list need not be.
TEST_F(ConversationStoreTest, WindowIdsThatAreNoPlainFileNameNeverReachTheFileSystem) {
  // These two valid files lie exactly where "../victim" and "sub/x" would lead once ".json" is
  // appended. If an id were used as a path, msg_0001 would be loaded or deleted.
  write_file(module_dir() / "victim.json", R"({"conversations": [{"id": "msg_0001"}]})");
  write_file(module_dir() / "conversations" / "sub" / "x.json", R"({"conversations": [{"id": "msg_0001"}]})");
  // The length 5 is needed for the id with a zero byte; without it the string would end at "win"
  // and be a plain name.
  for (const std::string& id : std::vector<std::string>{"../victim", "sub/x", "sub\\x", std::string("win\0x", 5), "..", ".", ""}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(wm_.conversations().load_conversations(project(), "product", id).empty());
    EXPECT_EQ(wm_.conversations().conversations_total(project(), "product", id), 0);
    EXPECT_EQ(wm_.conversations().delete_conversation_messages(project(), "product", id, {"msg_0001"}),
              ojson::parse(R"({"deleted": 0, "total": 0})"));
    EXPECT_THROW(wm_.conversations().save_conversation(project(), "product", id, ojson::object()), InvalidInputError);
    EXPECT_THROW(wm_.conversations().clear_conversations(project(), "product", id), InvalidInputError);
    // The window store keeps such a record but makes no file for it, and deleting it removes none.
    wm_.store().register_window(project(), "product", id);
    EXPECT_TRUE(wm_.store().delete_window(project(), "p", "product", id));
  }
  EXPECT_EQ(read_file(module_dir() / "victim.json"), R"({"conversations": [{"id": "msg_0001"}]})");
  EXPECT_TRUE(fs::exists(module_dir() / "conversations" / "sub" / "x.json"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(module_dir() / "conversations")) names.insert(e.path().filename());
  // The window from SetUp accounts for the JSON file and its lock. Any other name would come from
  // one of the ids above.
  EXPECT_EQ(names, (std::set<std::string>{window_ + ".json", window_ + ".json.lock", "sub"}));
}

// A save reads the file, picks the next number and writes the file back. If two threads overlapped
// between reading and writing, they would choose the same id and one message would be lost, so the
// test checks the total, the distinct ids and the last number.
TEST_F(ConversationStoreTest, TwoThreadsAppendingToOneWindowLoseNothing) {
  constexpr int kEach = 60;
  auto writer = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) save(who + std::to_string(i));
  };
  std::thread a(writer, "a"), b(writer, "b");
  // A third thread updates the window record meanwhile, as sends do.
  std::thread c([&] {
    for (int i = 0; i < kEach; ++i)
      wm_.conversations()._update_window_after_message(project(), "product", window_, "x");
  });
  a.join();
  b.join();
  c.join();
  auto all = ids();
  ASSERT_EQ(all.size(), size_t{2 * kEach});
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "every id once";
  EXPECT_EQ(all.back(), "msg_0120");
  // This 120 comes from the third thread alone, 60 updates of two each; that it equals the number
  // of messages is a coincidence of the constants.
  EXPECT_EQ(window_record()["message_count"], 2 * kEach);
}

// A string is returned as it is and null becomes empty. List entries are joined by line breaks:
// text blocks give their text, images a fixed "[image]", bare strings themselves, and any other
// block its JSON. A number is written out as text.
TEST(ConversationContentText, TextFormsOfContent) {
  EXPECT_EQ(conversation_content_text("plain"), "plain");
  EXPECT_EQ(conversation_content_text(nullptr), "");
  EXPECT_EQ(conversation_content_text(ojson::parse(R"([{"type": "text", "text": "a"}, {"type": "image"}, "b",
                                                       {"type": "tool_use", "id": 1}])")),
            "a\n[image]\nb\n{\"type\": \"tool_use\", \"id\": 1}");
  EXPECT_EQ(conversation_content_text(12), "12");
}

// The module folder, its conversations folder and a window's file each a link out of the
// project: the window list, the messages, their locks and temporaries never land outside; the
// refusal is the stores' 409.
TEST(ConversationStoreLinks, NothingIsWrittenOrReadThroughALinkOut) {
  WindowManager wm;
  // The call returns what was read, or an empty string for operations that only write.
  // outside_text is the content placed outside; the two reading cases replace it with JSON in the
  // store's own format, so a followed link would yield "outside secret" as data instead of failing
  // to parse.
  const struct {
    const char* name;
    const char* place;
    std::function<std::string(const fs::path&)> call;
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"save a message", ".kelvory/product/conversations/win_a.json",
       [&](const fs::path& p) {
         // The comma expression discards the stored message and yields the empty string, since a
         // writing call has no read text to report.
         return (void)wm.conversations().save_conversation(p, "product", "win_a", ojson{{"role", "user"}, {"content", "x"}}),
                std::string();
       }},
      {"load the messages", ".kelvory/product/conversations/win_a.json",
       [&](const fs::path& p) { return wm.conversations().load_conversations(p, "product", "win_a").dump(); },
       R"({"conversations": [{"role": "user", "content": "outside secret"}]})"},
      {"clear the messages", ".kelvory/product/conversations/win_a.json",
       [&](const fs::path& p) { return (void)wm.conversations().clear_conversations(p, "product", "win_a"), std::string(); }},
      {"create a window", ".kelvory/product/windows.json",
       [&](const fs::path& p) { return (void)wm.store().create_window(p, "product"), std::string(); }},
      {"list the windows", ".kelvory/product/windows.json",
       [&](const fs::path& p) { return wm.store().list_windows(p, "product").dump(); },
       R"({"windows": [{"id": "outside secret"}], "active_window_id": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(
        c.place, {.call = c.call, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel
