/*
 * Exercises the window list kept in windows.json for each chat module, driving the store through a
 * window manager whose runner hooks are replaced by in-memory ones. Each test starts from a
 * project path inside a new temporary directory, writes any starting files by hand, calls the
 * store and then compares both the returned JSON and the text on disk. Reading the disk separately
 * shows whether an answer was also persisted or computed for the caller alone. The hooks share
 * state with the tests: tests set the live runners, and deletions leave a record of deactivations.
 * JSON is held as ordered_json, so key order is part of what is compared.
 */
#include "backend/chat/window_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/foundation/requests/trace_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/trace_context.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A manager whose store sees stand-in runners: a fixed set of live runners, and a record of
// every deactivation asked for.
class StubRunnerWindowManager : public WindowManager {
 public:
  // Both hooks capture this, so the manager must stay at one address for as long as the store may
  // call them. The fixture holds it as a plain member and does not copy or move it.
  StubRunnerWindowManager() {
    store().set_runner_hooks({
        .live_runners = [this](const fs::path&, std::string_view) { return live; },
        .deactivate =
            [this](std::string_view project_id, std::string_view module, std::string_view window_id) {
              // Joined as project/module/window, for example "p1/product/win_x", so one string
              // comparison checks all three arguments and the order of calls.
              deactivated.push_back(std::string(project_id) + "/" + std::string(module) + "/" +
                                    std::string(window_id));
              // The record is still there when the runner is stopped (its session may be saved
              // into it).
              auto data = store()._load_windows_data(project_dir, module);
              // The hook re-enters the store while delete_window is still running, so deletion has
              // to call it at a point where the list can be loaded again. "present" proves the
              // record had not yet been removed.
              windows_seen_at_deactivation.push_back(WindowStore::_find_window(data, window_id) ? "present"
                                                                                                : "absent");
            },
    });
  }

  // Returned by copy at each hook call, so a test can assign a new set between two listings and
  // the next listing sees it.
  std::vector<LiveWindowRunner> live;
  std::vector<std::string> deactivated;
  std::vector<std::string> windows_seen_at_deactivation;
  // The deactivate hook receives a project id but no path, so the fixture supplies the directory
  // here before a test body runs.
  fs::path project_dir;
};

// Keeps list order, which the tests rely on to check where a window was inserted. Each entry must
// have a string id, or the conversion throws.
std::vector<std::string> window_ids(const ojson& data) {
  std::vector<std::string> ids;
  for (const auto& w : data["windows"]) ids.push_back(w["id"].get<std::string>());
  return ids;
}

// Returns keys in stored order, since ordered_json iterates in insertion order. ElementsAre on the
// result therefore fixes the layout of a record as well as its set of keys.
std::vector<std::string> keys_of(const ojson& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> broken_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error_code, a directory that cannot be opened gives an end iterator instead of an
  // exception, so a missing module folder counts as having no set-aside files.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.find(".broken-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Only the path of the project is prepared; the directory itself is not created. Several tests
// depend on this to show that an operation left nothing on disk.
class WindowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { wm_.project_dir = project(); }
  fs::path project() const { return tmp_.path() / "proj"; }
  fs::path module_dir(const std::string& module = "product") const { return project() / ".kelvory" / module; }
  fs::path windows_file(const std::string& module = "product") const { return module_dir(module) / "windows.json"; }
  fs::path conversation(const std::string& id, const std::string& module = "product") const {
    return module_dir(module) / "conversations" / (id + ".json");
  }
  // Parses the file anew on each call and bypasses the store, so repairs or defaults that the
  // store applies while loading cannot hide what was really written.
  ojson stored(const std::string& module = "product") const { return ojson::parse(read_file(windows_file(module))); }

  qvtest::TempDir tmp_;
  StubRunnerWindowManager wm_;
};

// Runs one load per damaged state and checks four things: the answer, the active id, whether the
// old text was set aside, and what windows.json holds afterwards. An absent file means an empty
// list even when a backup and conversation files exist; recovery starts only from a file that is
// there but unusable.
TEST_F(WindowStoreTest, LoadRestoresOrRebuildsDamagedLists) {
  const std::string backup = R"({"windows": [{"id": "win_bak", "title": "备份"}], "active_window_id": "win_bak"})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no windows.json
    std::optional<std::string> backup;
    std::vector<std::string> conversation_files;
    std::vector<std::string> want_ids;
    ojson want_active;
    // False for the blank file, although it is rebuilt, because there is no text worth keeping.
    // Also false when recovery finds nothing, because the damaged file then stays in place.
    bool want_set_aside;  // the old text kept as ".broken-<time>"
  };
  // Written as b before a, while a rebuild is expected to answer win_a, win_b with win_a active,
  // so the result must be sorted and not follow directory order. The names beginning with "_" and
  // "." must not become windows.
  const std::vector<std::string> files{"win_b", "win_a", "_draft", ".hidden"};
  const Case cases[] = {
      {"missing", std::nullopt, backup, files, {}, nullptr, false},
      {"blank: rebuilt, the backup not tried", "  \n", backup, files, {"win_a", "win_b"}, "win_a", false},
      {"no windows array: rebuilt, the backup not tried", R"({"other": 1})", backup, files, {"win_a", "win_b"},
       "win_a", true},
      {"unparseable: restored from the backup", R"({"windows": [)", backup, files, {"win_bak"}, "win_bak", true},
      {"not an object: restored from the backup", "[1, 2]", backup, files, {"win_bak"}, "win_bak", true},
      {"unparseable, empty-list backup: rebuilt", "{oops", R"({"windows": [], "active_window_id": null})", files,
       {"win_a", "win_b"}, "win_a", true},
      {"unparseable, nothing to rebuild from: empty, left as it is", "{oops", std::nullopt, {}, {}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the backup, conversations and ".broken-" files of the previous case; otherwise the
    // count of set-aside files would add up across cases and an old backup could change the
    // outcome.
    fs::remove_all(project());
    fs::create_directories(module_dir() / "conversations");
    if (c.content) write_file(windows_file(), *c.content);
    if (c.backup) write_file(module_dir() / "windows.json.bak", *c.backup);
    for (const auto& f : c.conversation_files) write_file(conversation(f), R"({"conversations": []})");

    auto data = wm_.store()._load_windows_data(project(), "product");
    EXPECT_EQ(window_ids(data), c.want_ids);
    EXPECT_EQ(data["active_window_id"], c.want_active);
    EXPECT_EQ(broken_files_in(module_dir()).size(), c.want_set_aside ? 1u : 0u);
    if (c.want_set_aside) {
      EXPECT_EQ(read_file(module_dir() / broken_files_in(module_dir())[0]), *c.content);
    }
    if (!c.want_ids.empty()) {
      // What was answered is what is stored now.
      EXPECT_EQ(window_ids(stored()), c.want_ids);
    } else {
      // An empty answer must not touch the disk: the missing file is not created, and "{oops"
      // stays byte for byte as it was.
      EXPECT_EQ(fs::exists(windows_file()), c.content.has_value());
      if (c.content) {
        EXPECT_EQ(read_file(windows_file()), *c.content);
      }
    }
  }
}

TEST_F(WindowStoreTest, RebuiltWindowsCarryOnlyTheDefaults) {
  write_file(conversation("win_a"), R"({"conversations": []})");
  // An empty file counts as blank, so the single conversation file is the only source for the
  // record. The rebuilt record has no title or timestamps, just the id followed by the defaults.
  write_file(windows_file(), "");
  auto data = wm_.store()._load_windows_data(project(), "product");
  EXPECT_THAT(keys_of(data["windows"][0]),
              ElementsAre("id", "state", "last_runner_pid", "last_active_at", "suspend_reason", "last_error",
                          "is_active", "force_history_context", "context_resume_pending", "context_resume_reason",
                          "resume_context_preference", "context_state"));
  EXPECT_EQ(data["windows"][0]["context_state"],
            ojson::parse(R"({"current_branch_id": "", "branches": {}, "checkpoints": {}})"));

  // Stored keys win; a context state that is no object is replaced, a partial one completed.
  auto merged = WindowStore::_apply_window_defaults(
      ojson::parse(R"({"id": "w", "state": "active", "context_state": "bad"})"));
  EXPECT_EQ(merged["state"], "active");
  EXPECT_EQ(merged["context_state"], data["windows"][0]["context_state"]);
  merged = WindowStore::_apply_window_defaults(
      ojson::parse(R"({"id": "w", "context_state": {"branches": {"b1": {}}}})"));
  // ordered_json compares objects including key order, so the expected text starts with branches:
  // the stored key keeps its place and the two missing ones are appended after it. Branch b1 must
  // survive the completion.
  EXPECT_EQ(merged["context_state"],
            ojson::parse(R"({"branches": {"b1": {}}, "current_branch_id": "", "checkpoints": {}})"));
}

// Covers operations that find no window in a module without a folder. Rename reports false, while
// delete reports true because the window is absent afterwards either way. The final check on the
// project directory also rules out a leftover lock file or an empty module folder.
TEST_F(WindowStoreTest, ReadingAModuleThatWasNeverUsedLeavesNothingBehind) {
  EXPECT_EQ(wm_.store().list_windows(project(), "qa"), ojson::parse(R"({"windows": [], "active_window_id": null})"));
  EXPECT_FALSE(wm_.store().rename_window(project(), "qa", "win_x", "t"));
  wm_.store()._transition_window_state(project(), "p1", "qa", "win_x", "active");
  EXPECT_TRUE(wm_.store().delete_window(project(), "p1", "qa", "win_x"));
  EXPECT_FALSE(fs::exists(project()));
}

TEST_F(WindowStoreTest, SaveKeepsTheListThatHeldWindowsAsBackup) {
  wm_.store()._save_windows_data(project(), "product", ojson::parse(R"({"windows": [], "active_window_id": null})"));
  EXPECT_FALSE(fs::exists(module_dir() / "windows.json.bak"));  // an empty list is not backed up
  auto first = ojson::parse(R"({"windows": [{"id": "win_1", "title": "中文"}], "active_window_id": "win_1"})");
  wm_.store()._save_windows_data(project(), "product", first);
  EXPECT_THAT(read_file(windows_file()), HasSubstr("中文"));  // non-ASCII kept
  // Replaces a list of one window with an empty one. The backup must then equal the list as it
  // stood before this save, so the window can still be recovered.
  wm_.store()._save_windows_data(project(), "product", ojson::parse(R"({"windows": [], "active_window_id": null})"));
  EXPECT_EQ(ojson::parse(read_file(module_dir() / "windows.json.bak")), first);
  // Fixes the exact text: two-space indentation, windows before active_window_id, and no newline
  // at the end.
  EXPECT_EQ(read_file(windows_file()), "{\n  \"windows\": [],\n  \"active_window_id\": null\n}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(module_dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  // The lock file is expected to remain after the save.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("windows.json", "windows.json.bak", "windows.json.lock"))
      << "no temporary file is left behind";
}

// Contrasts two ways to add a window. A created one goes to the front, becomes active and gets an
// empty conversation file. A registered one goes to the end, leaves the active id alone and gets
// no conversation file.
TEST_F(WindowStoreTest, CreateAndRegister) {
  auto first = wm_.store().create_window(project(), "product");
  auto second = wm_.store().create_window(project(), "product", "第二个");
  EXPECT_THAT(first["id"].get<std::string>(), ::testing::MatchesRegex("win_[0-9a-f]{12}"));
  EXPECT_EQ(first["title"], "新对话");
  EXPECT_THAT(keys_of(first), ElementsAre("id", "title", "session_id", "created_at", "updated_at", "message_count",
                                          "last_message_preview", "is_active", "state", "last_runner_pid",
                                          "last_active_at", "suspend_reason", "last_error", "force_history_context"));
  // UTC with exactly six fractional digits, as in 2025-01-01T00:00:00.000001+00:00.
  EXPECT_THAT(first["created_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}\\+00:00"));
  EXPECT_EQ(window_ids(stored()), (std::vector<std::string>{second["id"], first["id"]}));
  EXPECT_EQ(stored()["active_window_id"], second["id"]);
  EXPECT_EQ(ojson::parse(read_file(conversation(first["id"]))), ojson::parse(R"({"conversations": []})"));

  auto internal = wm_.store().register_window(project(), "product", "delib_participant_1");
  EXPECT_EQ(internal["title"], "内部窗口");
  EXPECT_EQ(window_ids(stored()).back(), "delib_participant_1");
  EXPECT_EQ(stored()["active_window_id"], second["id"]);
  EXPECT_FALSE(fs::exists(conversation("delib_participant_1")));
  auto before = read_file(windows_file());
  // Registering a known id returns the stored record and ignores the new title. The byte
  // comparison that follows shows that the file is unchanged too.
  EXPECT_EQ(wm_.store().register_window(project(), "product", "delib_participant_1", "其他标题"), internal);
  EXPECT_EQ(read_file(windows_file()), before);
}

TEST_F(WindowStoreTest, ListMarksLiveRunnersAndRepairsTheActiveId) {
  // The stored is_active is true although no runner is live. The listing must answer false but
  // leave the state "closed" and the file as they are, so liveness is overlaid on the answer and
  // not saved.
  write_file(windows_file(), R"({"windows": [{"id": "win_a", "state": "closed", "is_active": true}],
                                 "active_window_id": "win_a"})");
  auto before = read_file(windows_file());
  auto listed = wm_.store().list_windows(project(), "product");
  EXPECT_EQ(listed["active_window_id"], "win_a");
  EXPECT_EQ(listed["windows"][0]["is_active"], false);
  EXPECT_EQ(listed["windows"][0]["state"], "closed");
  EXPECT_TRUE(listed["windows"][0].contains("context_state"));
  EXPECT_EQ(read_file(windows_file()), before) << "listing a sound list writes nothing";

  // The active id names no listed window, so the first one, win_a, takes its place both in the
  // answer and on disk. win_b carries an old pid to show what happens when its live runner reports
  // none.
  write_file(windows_file(), R"({"windows": [{"id": "win_a"}, {"id": "win_b", "last_runner_pid": 7}],
                                 "active_window_id": "win_gone"})");
  // win_b is live without a process id, which must mark it active yet keep pid 7. win_unknown is
  // live but has no record, and the listing has to cope with that.
  wm_.live = {{"win_b", std::nullopt}, {"win_unknown", 99}};
  listed = wm_.store().list_windows(project(), "product");
  EXPECT_EQ(listed["active_window_id"], "win_a");
  EXPECT_EQ(stored()["active_window_id"], "win_a");
  EXPECT_EQ(listed["windows"][1]["state"], "active");
  EXPECT_EQ(listed["windows"][1]["is_active"], true);
  EXPECT_EQ(listed["windows"][1]["last_runner_pid"], 7) << "kept when the runner has no process";
  EXPECT_TRUE(listed["windows"][1]["last_active_at"].is_string());
  wm_.live = {{"win_a", 4242}};
  EXPECT_EQ(wm_.store().list_windows(project(), "product")["windows"][0]["last_runner_pid"], 4242);

  // With no windows there is nothing to repair the active id to, so the dangling value is returned
  // unchanged.
  write_file(windows_file(), R"({"windows": [], "active_window_id": "win_gone"})");
  EXPECT_EQ(wm_.store().list_windows(project(), "product")["active_window_id"], "win_gone");
}

TEST_F(WindowStoreTest, DeleteRenameSetActiveAndInitialNote) {
  auto a = wm_.store().create_window(project(), "product");
  auto b = wm_.store().create_window(project(), "product");
  auto c = wm_.store().create_window(project(), "product");  // order c, b, a; c active

  EXPECT_TRUE(wm_.store().delete_window(project(), "p1", "product", c["id"].get<std::string>()));
  EXPECT_THAT(wm_.deactivated, ElementsAre("p1/product/" + c["id"].get<std::string>()));
  EXPECT_THAT(wm_.windows_seen_at_deactivation, ElementsAre("present"));
  EXPECT_EQ(window_ids(stored()), (std::vector<std::string>{b["id"], a["id"]}));
  // Deleting the active window moves the active id to the first one left: from c, b, a it goes to
  // b.
  EXPECT_EQ(stored()["active_window_id"], b["id"]);
  EXPECT_FALSE(fs::exists(conversation(c["id"])));

  wm_.store().set_active_window(project(), "product", a["id"].get<std::string>());
  EXPECT_TRUE(wm_.store().delete_window(project(), "p1", "product", b["id"].get<std::string>()));
  EXPECT_EQ(stored()["active_window_id"], a["id"]) << "deleting another window keeps the active one";
  EXPECT_TRUE(wm_.store().delete_window(project(), "p1", "product", a["id"].get<std::string>()));
  EXPECT_TRUE(stored()["windows"].empty());
  EXPECT_TRUE(stored()["active_window_id"].is_null());
  EXPECT_TRUE(wm_.store().delete_window(project(), "p1", "product", "win_never"));
  // The four calls are c, b, a and win_never. Deactivation does not depend on a record being
  // found, so a runner without one is stopped as well.
  EXPECT_EQ(wm_.deactivated.size(), 4u) << "an unknown window is still deactivated first";

  auto w = wm_.store().create_window(project(), "product");
  std::string id = w["id"];
  EXPECT_FALSE(wm_.store().rename_window(project(), "product", "win_nope", "x"));
  EXPECT_TRUE(wm_.store().rename_window(project(), "product", id, "  任意标题  "));
  EXPECT_EQ(stored()["windows"][0]["title"], "  任意标题  ");

  // Setting the active window stores the id without checking that it exists. The next listing is
  // what corrects it, here to the only window left.
  wm_.store().set_active_window(project(), "product", "win_dangling");
  EXPECT_EQ(stored()["active_window_id"], "win_dangling");
  EXPECT_EQ(wm_.store().list_windows(project(), "product")["active_window_id"], id);

  wm_.store().set_window_initial_context(project(), "product", "win_nope", "ignored");
  wm_.store().set_window_initial_context(project(), "product", id, "一个待办应用");
  EXPECT_EQ(stored()["windows"][0]["initial_context_note"], "一个待办应用");
  // The note for win_nope must be dropped without adding a record, so the list still holds just
  // one window.
  EXPECT_EQ(stored()["windows"].size(), 1u);
}

TEST_F(WindowStoreTest, MigrationMovesTheLegacyConversationOnce) {
  std::string long_reply = "这是一条超过五十个字符的";
  for (int i = 0; i < 20; ++i) long_reply += "很长";
  // The text so far has 12 + 20 * 2 = 52 characters of 3 bytes each, 156 bytes in all. substr
  // counts bytes, so removing 6 leaves 150 bytes, or 50 characters. The expected preview is thus
  // cut by characters, without splitting one and without an ellipsis.
  std::string preview = long_reply.substr(0, long_reply.size() - 2 * 3);  // 50 of its 52 characters
  long_reply += "的回复";
  const std::string legacy = R"({"conversations": [
      {"role": "user", "content": "第一条", "timestamp": "2025-01-01T00:00:00.000001+00:00"},
      {"role": "assistant", "content": ")" + long_reply + R"(",
       "timestamp": "2025-01-02T00:00:00.000002+00:00"}]})";
  write_file(module_dir("product") / "conversations.json", legacy);
  write_file(module_dir("product") / "session.json", R"({"session_id": "sess-old"})");
  // The qa module's legacy file sits in a nested metadata folder.
  write_file(module_dir("qa") / ".kelvory" / "product" / "conversations.json", legacy);
  // A decoy with one message "x". If migration took this file for qa, the message count would be 1
  // instead of 2 and the preview would be "x".
  write_file(module_dir("qa") / "conversations.json", R"({"conversations": [{"role": "user", "content": "x"}]})");

  for (std::string module : {"product", "qa"}) {
    SCOPED_TRACE(module);
    wm_.store().migrate_if_needed(project(), module);
    auto data = stored(module);
    ASSERT_EQ(window_ids(data), std::vector<std::string>{"win_default"});
    const auto& w = data["windows"][0];
    EXPECT_THAT(keys_of(w), ElementsAre("id", "title", "session_id", "created_at", "updated_at", "message_count",
                                        "last_message_preview", "state", "last_runner_pid", "last_active_at",
                                        "suspend_reason", "last_error"));
    EXPECT_EQ(w["title"], "默认对话");
    // The session id is taken over from session.json, which exists for product only; without it
    // the field is an empty string, not null.
    EXPECT_EQ(w["session_id"], module == "product" ? "sess-old" : "");
    // Creation time comes from the first message and update time from the last, so the migrated
    // window keeps its real age instead of the time of migration.
    EXPECT_EQ(w["created_at"], "2025-01-01T00:00:00.000001+00:00");
    EXPECT_EQ(w["updated_at"], "2025-01-02T00:00:00.000002+00:00");
    EXPECT_EQ(w["message_count"], 2);
    EXPECT_EQ(w["last_message_preview"].get<std::string>(), preview);
    EXPECT_EQ(data["active_window_id"], "win_default");
    EXPECT_EQ(ojson::parse(read_file(conversation("win_default", module)))["conversations"],
              ojson::parse(legacy)["conversations"]);

    auto after_first = read_file(windows_file(module));
    wm_.store().migrate_if_needed(project(), module);
    EXPECT_EQ(read_file(windows_file(module)), after_first) << "the second run changes nothing";
  }
  EXPECT_FALSE(fs::exists(module_dir("product") / "conversations.json"));
  // The legacy file ends up under the .bak name with its text unchanged, so the original
  // conversation can still be recovered.
  EXPECT_EQ(read_file(module_dir("product") / "conversations.json.bak"), legacy);
  EXPECT_TRUE(fs::exists(module_dir("qa") / ".kelvory" / "product" / "conversations.json.bak"));
  EXPECT_TRUE(fs::exists(module_dir("qa") / "conversations.json")) << "not the qa module's legacy file";
}

TEST_F(WindowStoreTest, MigrationWithoutMessagesWritesAnEmptyListAndKeepsAnExistingBackup) {
  // Text that cannot be parsed yields no messages, yet an empty list is still written rather than
  // an error raised.
  write_file(module_dir("issue_chat") / "conversations.json", "{not json");
  wm_.store().migrate_if_needed(project(), "issue_chat");
  EXPECT_EQ(stored("issue_chat"), ojson::parse(R"({"windows": [], "active_window_id": null})"));

  // A single message without content or timestamp is enough to produce win_default, so migration
  // must tolerate both fields being absent.
  write_file(module_dir("uat_chat") / "conversations.json", R"({"conversations": [{"role": "user"}]})");
  write_file(module_dir("uat_chat") / "conversations.json.bak", "older backup");
  wm_.store().migrate_if_needed(project(), "uat_chat");
  EXPECT_EQ(window_ids(stored("uat_chat")), std::vector<std::string>{"win_default"});
  EXPECT_TRUE(stored("uat_chat")["windows"][0]["created_at"].is_string()) << "now when missing";
  EXPECT_TRUE(fs::exists(module_dir("uat_chat") / "conversations.json")) << "the backup exists: the file stays";
  EXPECT_EQ(read_file(module_dir("uat_chat") / "conversations.json.bak"), "older backup");
}

TEST_F(WindowStoreTest, StateTransitionsAndTheirTraceEvent) {
  qvtest::TempDir logs;
  // Points trace output at the temporary directory. Locals are destroyed in reverse order, so the
  // trace scope ends first, then this guard, and the directory goes last.
  qvtest::EnvGuard log_dir{"KELVORY_DESKTOP_LOG_DIR", logs.path().string()};
  ScopedTraceContext trace{TraceContext{.trace_id = "trc-window-1"}};
  write_file(windows_file("testing_chat"), R"({"windows": [{"id": "win_t", "title": "t", "extra": 1}],
                                              "active_window_id": "win_t"})");
  // One transition and the is_active value expected after it: true for activating and active,
  // false for the other three. The steps run in order on the same window, so each starts from the
  // state the previous one stored.
  struct Step {
    const char* state;
    std::optional<std::string> reason;
    std::optional<int64_t> pid;
    bool is_active;
  };
  const Step steps[] = {
      {"activating", std::nullopt, std::nullopt, true},
      {"active", "spawn", 321, true},
      {"suspended", "idle_timeout", std::nullopt, false},
      {"closed", "manual deactivate", std::nullopt, false},
      {"inactive", "manual deactivate", std::nullopt, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    wm_.store()._transition_window_state(project(), "p9", "testing_chat", "win_t", s.state, s.reason, s.pid);
    const auto w = stored("testing_chat")["windows"][0];
    EXPECT_EQ(w["state"], s.state);
    EXPECT_EQ(w["is_active"], s.is_active);
  }
  auto w = stored("testing_chat")["windows"][0];
  // Pid 321 was given only in the "active" step and must outlive the later steps that pass none.
  // The reason is filed by state: "idle_timeout" stays in suspend_reason, while the later "manual
  // deactivate" goes to last_error without overwriting it.
  EXPECT_EQ(w["last_runner_pid"], 321);
  EXPECT_EQ(w["suspend_reason"], "idle_timeout");
  EXPECT_EQ(w["last_error"], "manual deactivate");
  EXPECT_TRUE(w["last_active_at"].is_string());
  // The defaults became stored keys after the stored ones.
  EXPECT_THAT(keys_of(w), ::testing::IsSupersetOf({"context_state", "context_resume_pending", "extra"}));
  EXPECT_EQ(keys_of(w)[0], "id");
  EXPECT_EQ(keys_of(w)[2], "extra");

  wm_.store()._transition_window_state(project(), "p9", "testing_chat", "win_unknown", "active");
  // Events have to be flushed before get_trace can be relied on to return them all. ASSERT is used
  // here and for the count because the checks below index into the events.
  ASSERT_TRUE(flush_trace_events());
  auto events = get_trace("trc-window-1")["events"];
  ASSERT_EQ(events.size(), 5u) << "no event for an unknown window";
  EXPECT_EQ(events[0]["event_type"], "window_state_transition");
  // The stored record had no state, so "from" shows the default "inactive". A missing reason is
  // written as an explicit null, not left out.
  EXPECT_EQ(events[0]["payload"], ojson::parse(R"({"module": "testing_chat", "window_id": "win_t",
                                                   "from": "inactive", "to": "activating", "reason": null})"));
  EXPECT_EQ(events[1]["payload"]["from"], "activating");
  EXPECT_EQ(events[1]["payload"]["reason"], "spawn");
  EXPECT_EQ(events[1]["source"], "backend");
  EXPECT_EQ(events[1]["project_id"], "p9");
  EXPECT_EQ(events[1]["window_id"], "win_t");
  EXPECT_EQ(events[1]["task_type"], "testing_chat_window");
  EXPECT_EQ(events[1]["runner_mode"], "interactive");
}

TEST_F(WindowStoreTest, UnknownModulesAreRefusedBeforeAnyPath) {
  // Pairs a label for failure output with a call that takes just the module name. The other
  // arguments are ordinary values, so the module is the one reason for a refusal, across the
  // store, conversations and payloads.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> operations = {
      {"list", [&](const std::string& m) { wm_.store().list_windows(project(), m); }},
      {"create", [&](const std::string& m) { wm_.store().create_window(project(), m); }},
      {"register", [&](const std::string& m) { wm_.store().register_window(project(), m, "win_x"); }},
      {"delete", [&](const std::string& m) { wm_.store().delete_window(project(), "p", m, "win_x"); }},
      {"rename", [&](const std::string& m) { wm_.store().rename_window(project(), m, "win_x", "t"); }},
      {"set active", [&](const std::string& m) { wm_.store().set_active_window(project(), m, "win_x"); }},
      {"note", [&](const std::string& m) { wm_.store().set_window_initial_context(project(), m, "win_x", "n"); }},
      {"migrate", [&](const std::string& m) { wm_.store().migrate_if_needed(project(), m); }},
      {"transition",
       [&](const std::string& m) { wm_.store()._transition_window_state(project(), "p", m, "w", "active"); }},
      {"save",
       [&](const std::string& m) { wm_.conversations().save_conversation(project(), m, "win_x", ojson::object()); }},
      {"load", [&](const std::string& m) { wm_.conversations().load_conversations(project(), m, "win_x"); }},
      {"total", [&](const std::string& m) { wm_.conversations().conversations_total(project(), m, "win_x"); }},
      {"clear", [&](const std::string& m) { wm_.conversations().clear_conversations(project(), m, "win_x"); }},
      {"delete messages",
       [&](const std::string& m) { wm_.conversations().delete_conversation_messages(project(), m, "w", {"a"}); }},
      {"summary", [&](const std::string& m) { wm_.payloads().get_context_summary(project(), m, "win_x"); }},
  };
  // Each name fails differently: one climbs out of the folder, one would resolve to the valid qa
  // folder, one is empty, one differs from product by case, and one is simply no module. The last
  // is built with an explicit length of 4, since otherwise the literal would end at the NUL and
  // read as the valid "qa".
  for (const std::string& module : std::vector<std::string>{"../escape", "product/../qa", "", "Product", "conversations",
                                   std::string("qa\0x", 4)}) {
    for (const auto& [name, op] : operations) {
      SCOPED_TRACE(std::string(name) + " " + module);
      EXPECT_THROW(op(module), InvalidInputError);
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
  // Joined below .kelvory, "../escape" would land inside the project directory, so the absence of
  // that directory covers this name as well as the others.
  EXPECT_FALSE(fs::exists(project()));
  // Delete has to refuse the name before it calls the deactivate hook, not merely before it
  // touches files.
  EXPECT_TRUE(wm_.deactivated.empty());
  // The counterpart to the refusals: each listed chat module must be accepted, so a check that
  // rejected everything would fail here.
  for (auto module : CHAT_MODULES) EXPECT_NO_THROW(wm_.store().list_windows(project(), module)) << module;
}

// Registering is a load, a change and a save. If two threads loaded the same list, the later save
// would drop the other's window, so the whole sequence must be serialized.
TEST_F(WindowStoreTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The ids run from p0_0 to p3_14 and do not repeat, so no call finds an existing record and
      // the list must end with 4 * 15 = 60 windows.
      for (int i = 0; i < kEach; ++i)
        wm_.store().register_window(project(), "deliberation", "p" + std::to_string(t) + "_" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored("deliberation")["windows"].size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace quorvanel
