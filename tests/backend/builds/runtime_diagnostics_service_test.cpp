// The dependency doctor with fake tools on an injected PATH: the best Node.js, the adb states,
// the working-folder retry, platform rows that run nothing, the cache file's rules, the quick
// check's prerequisites, the writable folders, and one full check in flight at a time.
#include "backend/builds/runtime_diagnostics_service.h"

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/builds/install_plans.h"
#include "backend/utils/paths.h"
#include "backend/utils/time_format.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_diagnostics_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Writes an executable shell script that stands in for a real tool. The mode is set after the file
// exists, since a lookup on PATH passes over a file that has no execute bit.
void write_tool(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  qvtest::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Returns a copy, not a reference, because most callers pass the report as a temporary that is
// gone by the next statement. An unknown id is recorded as a failure without stopping the test.
oj item(const oj& report, const std::string& id) {
  for (const auto& dep : report["dependencies"])
    if (dep["id"] == id) return dep;
  ADD_FAILURE() << "no item " << id;
  return oj::object();
}

// The tool path and the host platform are overrides that outlive a test object, so TearDown clears
// both. Without that, a fake platform or a deleted temporary folder would leak into the next test.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override { use_path({bin_}); }
  void TearDown() override {
    set_tool_path_for_tests(std::nullopt);
    set_host_platform_for_tests(std::nullopt);
  }
  // Creates the folders and joins them with colons in the given order, which is also the search
  // order. The colon is added only once the text is non-empty: a leading one would be an empty
  // entry, which POSIX reads as the current folder.
  void use_path(const std::vector<fs::path>& folders) {
    std::string path;
    for (const auto& f : folders) {
      fs::create_directories(f);
      path += (path.empty() ? "" : ":") + f.string();
    }
    set_tool_path_for_tests(path);
  }
  // The four required tools answering as they should.
  void healthy_required_tools() {
    // Three scripts cover four required rows, because the fourth, writable_dirs, looks at folders
    // and has no command to fake.
    write_tool(bin_ / "git", "echo 'git version 2.39.5'\n");
    write_tool(bin_ / "node", "echo v22.11.0\n");
    write_tool(bin_ / "claude", "echo '2.1.60 (Claude Code)'\n");
  }

  // Must stay declared above bin_, whose initialiser reads root_.path(); members are initialised
  // in declaration order.
  qvtest::TempDir root_;
  fs::path bin_ = root_.path() / "bin";
};

// The check is expected to stop at the first candidate with Node.js 22 or newer, and otherwise to
// report the highest version it saw. Each case pins the status, the version with the path it came
// from, the error, and whether the second candidate was started.
TEST_F(DoctorTest, BestNodeAcrossCandidates) {
  const fs::path a = root_.path() / "a", b = root_.path() / "b";
  const fs::path nvm20 = root_.path() / "h/.nvm/versions/node/v20.5.1/bin";
  // Touched by the second candidate's script, so its existence shows whether the search got that
  // far. The reported version alone could not tell a skipped candidate from one that ran and lost.
  const fs::path ran_marker = root_.path() / "second-ran";
  const std::string mark = "touch '" + ran_marker.string() + "'\n";
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, std::string>> tools;  // folder, script body
    std::vector<fs::path> path;
    std::string status, version, error;
    // False for the cases with a single candidate as well, because none of their scripts touches
    // the marker.
    bool second_runs;
  };
  // For example, v22.1.0 in a ends the search although b holds the higher v23.0.0, so the marker
  // stays absent. With v18.1.0 in both, neither is enough: b is run too, but a tie keeps the path
  // in a. A failing first candidate leaves no error behind once a later one is good.
  const Case cases[] = {
      {"only 21", {{a, "echo v21.7.3\n"}}, {a}, "version_too_low", "v21.7.3 (" + (a / "node").string() + ")",
       "当前最高可用版本 v21.7.3，需要 Node.js 22+", false},
      {"22 ok", {{a, "echo v22.0.0\n"}}, {a}, "ok", "v22.0.0 (" + (a / "node").string() + ")", "", false},
      {"nvm 20 then 22", {{nvm20, "exit 9\n"}, {b, mark + "echo v22.1.0\n"}}, {nvm20, b}, "ok",
       "v22.1.0 (" + (b / "node").string() + ")", "", true},
      {"22 first stops the loop", {{a, "echo v22.1.0\n"}, {b, mark + "echo v23.0.0\n"}}, {a, b}, "ok",
       "v22.1.0 (" + (a / "node").string() + ")", "", false},
      {"equal versions keep the earlier", {{a, "echo v18.1.0\n"}, {b, mark + "echo v18.1.0\n"}}, {a, b},
       "version_too_low", "v18.1.0 (" + (a / "node").string() + ")", "当前最高可用版本 v18.1.0，需要 Node.js 22+", true},
      {"unparsable", {{a, "echo banana\n"}}, {a}, "check_failed", "", (a / "node").string() + ": 无法解析版本 banana", false},
      {"failing", {{a, "echo boom >&2; exit 3\n"}}, {a}, "check_failed", "", (a / "node").string() + ": boom", false},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous case would spoil this one: an old script could still answer, and
    // an old marker would look like a second run. The folders come back through write_tool and
    // use_path.
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove_all(root_.path() / "h");
    fs::remove(ran_marker);
    for (const auto& [folder, body] : c.tools) write_tool(folder / "node", body);
    // No reset_quick_check_for_tests here: the cases count on a fresh answer after the path is
    // set, although the quick check otherwise remembers its result.
    use_path(c.path);
    const oj node = item(get_runtime_check_quick(), "node");
    EXPECT_EQ(node["status"], c.status) << c.name;
    EXPECT_EQ(node["version"], c.version) << c.name;
    EXPECT_EQ(node["error"], c.error) << c.name;
    EXPECT_EQ(fs::exists(ran_marker), c.second_runs) << c.name;
  }
  // The folder exists but holds no node, which must read as a missing command and not as a
  // candidate that failed.
  use_path({root_.path() / "empty"});
  EXPECT_EQ(item(get_runtime_check_quick(), "node")["error"], "未检测到 node 命令");
}

// Feeds fixed adb listings to the full check and pins how the rows turn into one status. A single
// unauthorized row decides the result even when another row is ready, and the version field then
// carries that raw row, tab included.
TEST_F(DoctorTest, AndroidDeviceStates) {
  const struct {
    const char* output;
    const char* status;
    const char* version;
    const char* error;
  } cases[] = {
      {"List of devices attached\n", "missing", "", "未发现 Android 真机；连接设备后需开启 USB 调试"},
      {"List of devices attached\nR58M\tdevice\nemulator-5554\tdevice\n", "ok", "2 台已授权 Android 真机", ""},
      {"List of devices attached\nR58M\tunauthorized\nemulator-5554\tdevice\n", "check_failed", "R58M\tunauthorized",
       "Android 真机已连接但未授权 USB 调试"},
      {"List of devices attached\nR58M\toffline\n", "check_failed", "R58M\toffline", "Android 真机 ADB 状态 offline"},
  };
  for (const auto& c : cases) {
    // The newlines and tabs are already real characters in the C++ string, so the single quotes
    // pass them on unchanged, and printf adds no line of its own.
    write_tool(bin_ / "adb", std::string("printf '") + c.output + "'\n");
    // Forced, because an unforced call could return the report that the previous case left in the
    // cache file.
    const oj device = item(get_runtime_check(true), "android-physical-device");
    EXPECT_EQ(device["status"], c.status) << c.output;
    EXPECT_EQ(device["version"], c.version) << c.output;
    EXPECT_EQ(device["error"], c.error) << c.output;
    // Debug details belong to rows that are not ok, so the key must be absent on success and not
    // merely empty.
    EXPECT_EQ(device.contains("debug"), std::string(c.status) != "ok") << c.output;
  }
}

TEST_F(DoctorTest, ALostWorkingFolderIsRunOnceMoreAndBothAttemptsAreRecorded) {
  // Each start of the fake git appends one line here, so the script can tell from the line count
  // which run it is in and fail differently on the second.
  const fs::path count = root_.path() / "git-runs";
  // Run 1 is the lookup's trial start. The check's first run fails as a shell does in a deleted
  // folder; its second fails plainly.
  write_tool(bin_ / "git", "echo x >> '" + count.string() + "'\n"
                           "if [ $(wc -l < '" + count.string() + "') -eq 2 ]; then\n"
                           "  echo 'shell-init: error retrieving current directory: getcwd: cannot access parent directories' >&2\n"
                           "else echo 'fatal: broken' >&2; fi\nexit 1\n");
  const oj git = item(get_runtime_check_quick(), "git");
  EXPECT_EQ(git["status"], "check_failed");
  EXPECT_EQ(git["error"], "fatal: broken");
  const oj& commands = git["debug"]["commands"];
  // Three runs happen but two are recorded: the lookup's trial start is not one of the check's
  // attempts. The size is asserted first because the loop below indexes both entries.
  ASSERT_EQ(commands.size(), 2u) << git.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(commands[i]["attempt"], i + 1);
    // The PWD variable handed to the tool has to match the folder it is started in, on both
    // attempts.
    EXPECT_EQ(commands[i]["pwd"], commands[i]["cwd"]);
    EXPECT_EQ(commands[i]["returncode"], 1);
    EXPECT_EQ(commands[i]["resolved_executable"], (bin_ / "git").string());
  }
  EXPECT_EQ(git["debug"]["environment"]["path_preview"][0], bin_.string());

  // A success on the second attempt is a success.
  fs::remove(count);
  // With the counter file removed, numbering starts again at 1, so run 2 is once more the check's
  // first attempt. The single quotes make the shell print $PWD literally, a second wording that
  // must also lead to a retry.
  write_tool(bin_ / "git", "echo x >> '" + count.string() + "'\n"
                           "if [ $(wc -l < '" + count.string() + "') -eq 2 ]; then echo '$PWD must be set' >&2; exit 1; fi\n"
                           "echo 'git version 2.39.5'\n");
  // Needed because the failed result from above is still remembered and would be returned without
  // running the new script.
  reset_quick_check_for_tests();
  const oj retried = item(get_runtime_check_quick(), "git");
  EXPECT_EQ(retried["status"], "ok");
  EXPECT_EQ(retried["version"], "git version 2.39.5");
  EXPECT_FALSE(retried.contains("debug"));
}

TEST_F(DoctorTest, TablesPerPlatformAndAppleRowsRunNothingElsewhere) {
  // Both fake Apple tools touch this file, so one existence test covers them.
  const fs::path ran = root_.path() / "xcrun-ran";
  write_tool(bin_ / "xcrun", "touch '" + ran.string() + "'\necho iOS 17\n");
  write_tool(bin_ / "xcodebuild", "touch '" + ran.string() + "'\necho Xcode 15\n");
  const struct {
    HostPlatform platform;
    const char* first;
    // macOS has to stay last. Its checks create the marker, and nothing removes it, so a platform
    // placed after it would fail the test that nothing ran.
    const char* label;
  } platforms[] = {{HostPlatform::kLinux, "pkg_manager", "Linux"},
                   {HostPlatform::kWindows, "winget", "Windows"},
                   {HostPlatform::kMacOS, "homebrew", "macOS"}};
  for (const auto& p : platforms) {
    set_host_platform_for_tests(p.platform);
    const auto ids = dependency_ids();
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.front(), p.first);
    EXPECT_EQ(ids[1], "git");
    EXPECT_EQ(ids.back(), "hardware-serial-target");
    // Forced so that each platform builds its own report instead of meeting the cache file left by
    // the one before. The 4 required and 28 optional rows add up to the 32 ids.
    const oj report = get_runtime_check(true);
    EXPECT_EQ(report["platform"], p.label);
    EXPECT_EQ(report["summary"]["required_total"], 4);
    EXPECT_EQ(report["summary"]["optional_total"], 28);
    if (p.platform == HostPlatform::kMacOS) continue;
    EXPECT_FALSE(fs::exists(ran)) << p.label;
    EXPECT_EQ(item(report, "xcode")["error"], "iOS 开发环境仅支持 macOS");
    EXPECT_EQ(item(report, "ios-simulator-runtime")["error"], "iOS Simulator 仅支持 macOS");
    EXPECT_EQ(item(report, "ios-physical-device")["error"], "iOS 真机调试仅支持 macOS");
    // No plan on this platform: never installable, however missing.
    EXPECT_FALSE(item(report, "xcode")["auto_installable"].get<bool>());
    EXPECT_TRUE(item(report, "xcode")["install_plan_id"].is_null());
    EXPECT_TRUE(item(report, "embedded-west")["install_plan_id"].is_null());
  }
  EXPECT_TRUE(fs::exists(ran)) << "macOS runs the Apple checks";
}

TEST_F(DoctorTest, ItemKeysAndQuickPrerequisites) {
  healthy_required_tools();
  set_host_platform_for_tests(HostPlatform::kMacOS);
  // Removing git after the healthy set-up leaves one broken required row, which gives an item with
  // its debug key and a summary of 3 out of 4.
  fs::remove(bin_ / "git");
  const oj quick = get_runtime_check_quick();
  ASSERT_EQ(quick["dependencies"].size(), 4u);
  const oj git = item(quick, "git");
  // The JSON type keeps insertion order, so comparing the collected keys as a list pins their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto it = git.begin(); it != git.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "required", "description", "status", "version", "error",
                                            "install", "help_url", "auto_installable", "install_plan_id",
                                            "missing_prerequisites", "runtime_group", "runtime_scope", "required_by",
                                            "debug"}));
  // Homebrew is not one of the quick rows: counted as not ok.
  EXPECT_EQ(git["missing_prerequisites"], oj::array({"homebrew"}));
  // Having a plan is not enough: the plan id is still reported, but the missing Homebrew
  // prerequisite keeps the row from being installable automatically.
  EXPECT_FALSE(git["auto_installable"].get<bool>());
  EXPECT_EQ(git["install_plan_id"], "git");
  EXPECT_EQ(git["install"][0], (oj{{"label", "Homebrew"}, {"command", "brew install git"}}));
  EXPECT_FALSE(quick["ready"].get<bool>());
  EXPECT_EQ(quick["summary"], (oj{{"required_total", 4}, {"required_ok", 3}, {"optional_total", 0}, {"optional_ok", 0}}));

  // Kept for a minute: a repaired tool shows only after the memory is forgotten.
  write_tool(bin_ / "git", "echo 'git version 2.39.5'\n");
  // Git is already repaired on disk here, so the old status shows that the answer came from
  // memory.
  EXPECT_EQ(item(get_runtime_check_quick(), "git")["status"], "missing");
  reset_quick_check_for_tests();
  const oj repaired = get_runtime_check_quick();
  EXPECT_TRUE(repaired["ready"].get<bool>());
  EXPECT_FALSE(item(repaired, "claude_cli").contains("debug"));
  EXPECT_EQ(item(repaired, "claude_cli")["version"], "2.1.60 (Claude Code)");
  EXPECT_FALSE(fs::exists(data_dir() / "cache/runtime_check.json")) << "the quick check writes no cache";
}

TEST_F(DoctorTest, CacheFileRules) {
  healthy_required_tools();
  const fs::path cache = data_dir() / "cache/runtime_check.json";
  const oj fresh = get_runtime_check();
  ASSERT_TRUE(fs::exists(cache));
  const oj stored = oj::parse(qvtest::read_file(cache));
  EXPECT_EQ(stored["version"], "node-min-v22");
  EXPECT_EQ(stored["result"], fresh);

  // Writes a cache file of a chosen version and age whose result holds just a marker key. A real
  // report has no such key, so finding it proves that the file was used.
  auto plant = [&](const char* version, double age) {
    oj planted = {{"version", version}, {"cached_at", epoch_seconds() - age}, {"result", {{"planted", true}}}};
    qvtest::write_file(cache, planted.dump());
  };
  const struct {
    const char* version;
    double age;
    // The ages sit on both sides of the limit: 590 seconds is still accepted and 601 is not. The
    // last row is just 10 seconds old and is refused for its version alone.
    bool used;
  } cases[] = {{"node-min-v22", 590, true}, {"node-min-v22", 601, false}, {"node-min-v20", 10, false}};
  for (const auto& c : cases) {
    plant(c.version, c.age);
    EXPECT_EQ(get_runtime_check().contains("planted"), c.used) << c.version << " " << c.age;
    // A refused file must also be overwritten with the fresh report, while an accepted one keeps
    // the planted result.
    EXPECT_EQ(oj::parse(qvtest::read_file(cache))["result"].contains("planted"), c.used) << "replaced when not used";
  }
  // One second old and of the right version, so an unforced call would accept it; the force
  // argument is what bypasses it.
  plant("node-min-v22", 1);
  EXPECT_FALSE(get_runtime_check(true).contains("planted")) << "forced";
  // Unparsable content counts as no cache: the call runs the checks instead of throwing.
  qvtest::write_file(cache, "{not json");
  EXPECT_TRUE(get_runtime_check().contains("dependencies"));
}

TEST_F(DoctorTest, NoWritableFolderFailsTheRequiredItem) {
  healthy_required_tools();
  // A regular file used as a parent folder. Nothing can be created beneath it, even by root,
  // whereas permission bits would not stop a test run as root.
  const fs::path blocker = root_.path() / "a-file";
  qvtest::write_file(blocker, "x");
  qvtest::EnvGuard home("HOME", (blocker / "home").string());
  qvtest::EnvGuard tmp("TMPDIR", (blocker / "tmp").string());
  // These variables are unset so that none of them can offer a writable folder outside the blocked
  // paths.
  qvtest::EnvGuard state("XDG_STATE_HOME", std::nullopt);
  qvtest::EnvGuard data("XDG_DATA_HOME", std::nullopt);
  qvtest::EnvGuard log("KELVORY_DESKTOP_LOG_DIR", std::nullopt);
  const oj quick = get_runtime_check_quick();
  EXPECT_EQ(item(quick, "writable_dirs")["status"], "check_failed");
  EXPECT_EQ(item(quick, "writable_dirs")["error"], "未找到可写运行目录，请检查系统权限设置");
  EXPECT_FALSE(quick["ready"].get<bool>()) << item(quick, "writable_dirs").dump();
}

TEST_F(DoctorTest, ConcurrentFullChecksShareOneRun) {
  const fs::path count = root_.path() / "git-runs";
  // The one-second sleep keeps the first check running while the other callers arrive. Each start
  // adds two bytes, x and a newline, so the limit of four bytes at the end allows two starts;
  // three separate checks would leave twelve.
  write_tool(bin_ / "git", "echo x >> '" + count.string() + "'\nsleep 1\necho 'git version 2.39.5'\n");
  std::vector<std::future<oj>> callers;
  // The async policy forces real threads. With the default policy the calls could be deferred and
  // then run one after another inside get, where there would be nothing to share.
  for (int i = 0; i < 3; ++i) callers.push_back(std::async(std::launch::async, [] { return get_runtime_check(true); }));
  for (auto& c : callers) EXPECT_EQ(item(c.get(), "git")["status"], "ok");
  // The trial start of the lookup runs git once per lookup too; one check is one lookup and one run.
  EXPECT_LE(qvtest::read_file(count).size(), 2u * 2u);
}

TEST(InstallPlansTest, TablesAndDisplayCommands) {
  const auto plan_ids = [](HostPlatform p) {
    std::vector<std::string> ids;
    for (const auto& plan : install_plans::install_plans(p)) ids.push_back(plan.dep_id);
    return ids;
  };
  EXPECT_EQ(plan_ids(HostPlatform::kLinux), (std::vector<std::string>{"claude_cli", "playwright", "codex_cli", "gemini_cli"}));
  EXPECT_EQ(plan_ids(HostPlatform::kWindows).size(), 7u);
  EXPECT_EQ(plan_ids(HostPlatform::kMacOS).size(), 18u);
  // get_plan takes no platform and follows the host override, so it is set before each round of
  // lookups.
  for (HostPlatform p : {HostPlatform::kLinux, HostPlatform::kWindows, HostPlatform::kMacOS}) {
    set_host_platform_for_tests(p);
    for (const char* none : {"homebrew", "winget", "pkg_manager", "writable_dirs"})
      EXPECT_FALSE(install_plans::get_plan(none)) << none;
  }
  set_host_platform_for_tests(HostPlatform::kMacOS);
  auto node = install_plans::get_plan("node");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->command_args, (std::vector<std::string>{"install", "node"}));
  EXPECT_NE(node->description.find("Node.js 22+"), std::string::npos);
  // A plan with several commands is shown as one line joined by &&, in the order in which they are
  // run.
  EXPECT_EQ(install_plans::display_command(*install_plans::get_plan("android-avd")),
            "sdkmanager system-images;android-34;google_apis;x86_64 && avdmanager create avd -n Quorvanel_Default -k "
            "system-images;android-34;google_apis;x86_64 -d pixel_7 --force");
  const std::string docker = install_plans::display_command(*install_plans::get_plan("docker"));
  // A result of 0 from rfind with position 0 means that the text starts with the brew command; the
  // mirror set-up step has to follow it.
  EXPECT_EQ(docker.rfind("brew install --cask docker && ", 0), 0u) << docker;
  EXPECT_NE(docker.find(install_plans::MIRROR_SETUP_FLAG), std::string::npos);
  // This test does not use the fixture, so it must clear the platform override itself.
  set_host_platform_for_tests(std::nullopt);
}

}  // namespace
}  // namespace quorvanel::runtime_diagnostics_service
