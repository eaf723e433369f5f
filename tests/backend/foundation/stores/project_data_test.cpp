/*
 * Tests the project registry, a JSON file under HOME, and the startup cleanup that also edits the
 * feature lists in the registered folders. The fixture supplies the paths, and the tests fill the
 * registry through the store or write raw damaged text. For the cross-process test this same
 * binary is started twice more, with environment variables that turn RegistryChild.Run from a
 * skipped test into the child's work. A short check of UTF-8 validation closes the file.
 */
#include "backend/foundation/stores/project_data.h"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/utils/utf8.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

// POSIX leaves it to the program to declare this; it is read below to pass the parent's
// environment on to the children.
extern char** environ;

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Child mode: started by RegistryAcrossProcesses below with QV_REGISTRY_CHILD set, adds one
// field per update to the record; skipped in a normal run.
TEST(RegistryChild, Run) {
  const char* tag = std::getenv("QV_REGISTRY_CHILD");
  if (!tag) GTEST_SKIP() << "only runs as a child of the cross-process test";
  // Every test runs in a fresh HOME of its own: the child works in its parent's.
  qvtest::EnvGuard home("HOME", std::getenv("QV_REGISTRY_HOME"));
  // The parent sets the count and the home together with the tag, so once the tag is there the
  // other two are expected as well.
  int count = std::atoi(std::getenv("QV_REGISTRY_COUNT"));
  // The tag is part of the field name, as in a_0 or b_149, so the two children never write the
  // same field and a lost update shows as a missing one.
  for (int i = 0; i < count; ++i)
    project_data::update_project("abcd1234", {{std::string(tag) + "_" + std::to_string(i), i}});
}

// `file` is built from `home`, so `home` has to be declared first.
class ProjectRegistry : public ::testing::Test {
 protected:
  const std::filesystem::path home = qvtest::home();
  std::filesystem::path file = home / ".kelvory" / "projects.json";

  // A project folder with a feature list holding `features` (raw text).
  std::string make_project(const std::string& name, const std::optional<std::string>& features) {
    auto dir = home / name;
    std::filesystem::create_directories(dir / ".kelvory");
    // Without a value the folder has `.kelvory` but no feature list at all, which is a different
    // case from a damaged list.
    if (features) qvtest::write_file(dir / ".kelvory" / "feature-list.json", *features);
    return dir.string();
  }
};

TEST_F(ProjectRegistry, EmptyWithoutFileAndKeepsRegistryOrder) {
  EXPECT_EQ(project_data::load_projects(), ordered_json::object());
  EXPECT_FALSE(project_data::get_project("abcd1234").has_value());
  // An update never adds a project: with an unknown id nothing is stored, and the registry file is
  // not even created.
  project_data::update_project("abcd1234", {{"name", "x"}});
  EXPECT_FALSE(std::filesystem::exists(file));

  ordered_json reg = ordered_json::object();
  // The ids are entered against the alphabet, so a registry that sorted its keys would put
  // aa000002 first and fail below.
  reg["zz000001"] = {{"name", "第一"}, {"path", "/p/1"}, {"mode", "create"}};
  reg["aa000002"] = {{"name", "second"}, {"path", "/p/2"}, {"mode", "import"}};
  project_data::save_projects(reg);
  // The first 30 characters end just before the name's value, which is enough to fix the indent
  // and the first key.
  EXPECT_EQ(qvtest::read_file(file).substr(0, 30), "{\n  \"zz000001\": {\n    \"name\": ");
  auto loaded = project_data::load_projects();
  EXPECT_EQ(loaded.begin().key(), "zz000001");
  EXPECT_EQ(loaded["zz000001"]["name"], "第一");

  // The update is merged into the record: the name is replaced, the new field is added and the
  // path stays.
  project_data::update_project("aa000002", {{"skills_deployed", true}, {"name", "renamed"}});
  auto rec = *project_data::get_project("aa000002");
  EXPECT_EQ(rec["name"], "renamed");
  EXPECT_EQ(rec["skills_deployed"], true);
  EXPECT_EQ(rec["path"], "/p/2");
  EXPECT_EQ(project_data::load_projects().begin().key(), "zz000001");

  // The same rule with a file in place: an unknown id leaves its bytes as they were.
  std::string before = qvtest::read_file(file);
  project_data::update_project("unknown1", {{"name", "x"}});
  EXPECT_EQ(qvtest::read_file(file), before);
}

TEST_F(ProjectRegistry, ProjectIdOfAFolderComparesResolvedPaths) {
  std::string first = make_project("first", std::nullopt);
  std::string twin = make_project("twin", std::nullopt);
  std::filesystem::create_directory_symlink(twin, home / "twin-link");
  ordered_json reg = ordered_json::object();
  // A record that is no object and one with an empty path are passed over without stopping the
  // search.
  reg["bad00000"] = "not a record";
  reg["empty000"] = {{"path", ""}};
  // The trailing slash is there so that comparing the plain strings would not find the folder.
  reg["aaaa0001"] = {{"path", first + "/"}};
  reg["bbbb0002"] = {{"path", (home / "twin-link").string()}};
  reg["cccc0003"] = {{"path", twin}};
  project_data::save_projects(reg);
  EXPECT_EQ(project_data::find_project_id(first), "aaaa0001");
  // The path resolves to twin, which bbbb0002 reaches through the link and cccc0003 names
  // directly; the earlier record wins.
  EXPECT_EQ(project_data::find_project_id(home / "first" / ".." / "twin"), "bbbb0002") << "first match in order";
  EXPECT_FALSE(project_data::find_project_id(home / "elsewhere"));
}

TEST_F(ProjectRegistry, DamagedFileRaisesAndIsNeverRewritten) {
  // The first text is cut off and the second is valid JSON but no object; both count as damage.
  for (const char* text : {"{\"a\": ", "[1, 2]"}) {
    SCOPED_TRACE(text);
    qvtest::write_file(file, text);
    EXPECT_THROW(project_data::load_projects(), project_data::RegistryLoadError);
    // An update that took a damaged registry for an empty one and saved it would wipe out the
    // projects, so the writers must throw as well.
    EXPECT_THROW(project_data::update_project("a", {{"name", "x"}}), project_data::RegistryLoadError);
    EXPECT_THROW(project_data::cleanup_stale_status(), project_data::RegistryLoadError);
    EXPECT_EQ(qvtest::read_file(file), text);
  }
}

TEST_F(ProjectRegistry, StartupCleanupClearsStatusAndResetsInterruptedTasks) {
  // Older object form with an interrupted task and a stray non-object entry.
  std::string busy = make_project("busy", R"({"features": [
    {"id": "f1", "status": "in_progress", "description": "一"},
    "stray",
    {"id": "f2", "status": "completed", "passes": true}
  ]})");
  // Nothing in progress: the file keeps its form and bytes.
  const std::string calm_text = R"({"features": [{"id": "c1", "status": "pending"}]})";
  std::string calm = make_project("calm", calm_text);
  // A damaged list is left alone; the next project still gets cleaned.
  std::string damaged = make_project("damaged", "[{\"id\": ");
  // The list looks complete and has an interrupted task, but the byte 0xE9 makes it invalid UTF-8,
  // so the cleanup must leave it alone.
  std::string not_utf8 = make_project("latin1", "[{\"id\": \"x\", \"status\": \"in_progress\", \"d\": \"\xe9\"}]");
  // A lone task object in place of a list is treated as a list of one.
  std::string single = make_project("single", R"({"id": "s1", "status": "in_progress"})");
  std::string none = make_project("nolist", std::nullopt);

  ordered_json reg = ordered_json::object();
  // The status values differ and two records have none, because the cleanup removes the field
  // whatever it says.
  reg["p0000001"] = {{"name", "busy"}, {"path", busy}, {"status", "initializing"}};
  reg["p0000002"] = {{"name", "calm"}, {"path", calm}};
  reg["p0000003"] = {{"name", "damaged"}, {"path", damaged}, {"status", "pending"}};
  reg["p0000004"] = {{"name", "latin1"}, {"path", not_utf8}};
  reg["p0000005"] = {{"name", "single"}, {"path", single}};
  reg["p0000006"] = {{"name", "nolist"}, {"path", none}, {"status", "idle"}};
  project_data::save_projects(reg);

  project_data::cleanup_stale_status();

  auto after = project_data::load_projects();
  // This includes the projects whose feature list is damaged or missing: their registry status is
  // cleared all the same.
  for (auto it = after.begin(); it != after.end(); ++it) {
    SCOPED_TRACE(it.key());
    EXPECT_FALSE(it->contains("status"));
  }
  EXPECT_EQ(after.begin().key(), "p0000001");

  auto busy_file = std::filesystem::path(busy) / ".kelvory" / "feature-list.json";
  auto rewritten = ordered_json::parse(qvtest::read_file(busy_file));
  ASSERT_TRUE(rewritten.is_array());
  // A changed list is written back as a plain array and the stray string is dropped, so three
  // entries become two.
  ASSERT_EQ(rewritten.size(), 2u);
  EXPECT_EQ(rewritten[0]["status"], "pending");
  EXPECT_EQ(rewritten[0].begin().key(), "id");  // task key order kept
  EXPECT_EQ(rewritten[0]["description"], "一");
  EXPECT_EQ(rewritten[1]["status"], "completed");
  // Compared as text, since a rewrite in another layout would parse to the same value and go
  // unnoticed.
  EXPECT_EQ(qvtest::read_file(std::filesystem::path(calm) / ".kelvory" / "feature-list.json"), calm_text);
  EXPECT_EQ(qvtest::read_file(std::filesystem::path(damaged) / ".kelvory" / "feature-list.json"), "[{\"id\": ");
  EXPECT_NE(qvtest::read_file(std::filesystem::path(not_utf8) / ".kelvory" / "feature-list.json").find("in_progress"),
            std::string::npos);
  auto single_file = ordered_json::parse(qvtest::read_file(std::filesystem::path(single) / ".kelvory" / "feature-list.json"));
  EXPECT_EQ(single_file, ordered_json::parse(R"([{"id": "s1", "status": "pending"}])"));
}

// Two processes updating the registry at once: every update of both is kept.
TEST_F(ProjectRegistry, UpdatesOfTwoProcessesAtOnceAreNeverLost) {
  constexpr int kPerChild = 150;
  // The record has to exist before the children start, because an update of an unknown id is
  // ignored.
  project_data::save_projects({{"abcd1234", {{"name", "shop"}, {"path", "/p/shop"}}}});
  auto spawn_child = [&](const std::string& tag) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("QV_REGISTRY_CHILD=" + tag);
    env_text.push_back("QV_REGISTRY_COUNT=" + std::to_string(kPerChild));
    env_text.push_back("QV_REGISTRY_HOME=" + home.string());
    std::vector<char*> envp;
    // The pointers are taken only after the last string has been added: a growing vector may move
    // its strings and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    // posix_spawn finds the end of the environment by this null pointer.
    envp.push_back(nullptr);
    // On Linux this link names the running executable, so the children run the same test binary.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Limits a child to the one test meant for it, so it does not run this test and start children
    // of its own.
    std::string filter = "--gtest_filter=RegistryChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  };
  // Both are started before either is waited for, so that their updates can overlap.
  pid_t a = spawn_child("a"), b = spawn_child("b");
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed check in the child makes its exit code non-zero, which is how it reaches this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto record = *project_data::get_project("abcd1234");
  EXPECT_EQ(record["name"], "shop");
  int missing = 0;
  for (const char* tag : {"a", "b"})
    for (int i = 0; i < kPerChild; ++i)
      if (!record.contains(std::string(tag) + "_" + std::to_string(i))) ++missing;
  EXPECT_EQ(missing, 0) << "updates lost of " << 2 * kPerChild;
}

TEST(Utf8Check, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
  // In order: a byte that never occurs in UTF-8, an overlong form of the slash, the surrogate
  // U+D800, a three-byte character cut after two bytes, and U+110000, just above the highest code
  // point.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace quorvanel
