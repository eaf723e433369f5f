// The toolchain registry file (merge rules, damaged and missing files, the configured path)
// and the runtime environment built from it (variables, PATH order, the shell prefix), with
// the readiness metadata.
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"

#include <gtest/gtest.h>

#include "backend/utils/json_io.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class ToolchainTest : public ::testing::Test {
 protected:
  ToolchainTest() {
    for (const char* folder : {"jdk/bin", "jdk17/bin", "sdk/platform-tools", "sdk/emulator", "tools"})
      fs::create_directories(dir_.path() / folder);
  }
  std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }

  qvtest::TempDir dir_;
  ToolchainRegistry registry_{dir_.path() / "runtime" / "toolchains.json"};
  RuntimeEnvResolver resolver_{&registry_};
};

TEST_F(ToolchainTest, NoFileReadsAsTheDefaultDocumentAndChangesNoEnvironment) {
  EXPECT_EQ(registry_.load().dump(), R"({"version":1,"toolchains":{},"projects":{}})");
  EXPECT_EQ(registry_.get("android-jdk"), std::nullopt);
  Environment base = {{"PATH", "/usr/bin"}, {"LANG", "C"}};
  EXPECT_EQ(resolver_.build_env({"android-jdk"}, base), base);
}

TEST_F(ToolchainTest, UpsertMergesFieldsAndSetsIdAndVerifiedAt) {
  registry_.upsert("android-jdk", {{"status", "installed"}, {"env", {{"JAVA_HOME", at("jdk")}}}, {"verified_at", 1700.5}});
  auto merged = registry_.upsert("android-jdk", {{"status", "installed"}, {"version", "17"}});
  EXPECT_EQ(merged["env"]["JAVA_HOME"], at("jdk"));  // a field the new record lacks survives
  EXPECT_EQ(merged["id"], "android-jdk");
  EXPECT_GT(merged["verified_at"].get<double>(), 1700.5);  // none given: now
  EXPECT_EQ(registry_.get("android-jdk"), merged);

  registry_.mark_needs_repair("android-jdk", "java 不可执行");
  auto broken = registry_.get("android-jdk");
  EXPECT_EQ((*broken)["status"], "needs_repair");
  EXPECT_EQ((*broken)["message"], "java 不可执行");
  EXPECT_EQ((*broken)["verified_at"], merged["verified_at"]);  // the old time travels with it
  registry_.mark_needs_repair("qemu", "x");
  EXPECT_EQ(registry_.get("qemu"), std::nullopt);

  auto doc = parse_ordered_json(qvtest::read_file(registry_.path()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->begin().key(), "version");
  EXPECT_EQ((*doc)["projects"], ordered_json::object());
}

TEST_F(ToolchainTest, ADamagedFileIsSetAsideBeforeTheNextUpsertWrites) {
  qvtest::write_file(registry_.path(), "{not json");
  EXPECT_EQ(registry_.get("docker-engine"), std::nullopt);
  registry_.upsert("docker-engine", {{"status", "installed"}});
  EXPECT_EQ(registry_.load()["toolchains"].size(), 1u);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(registry_.path().parent_path()))
    if (entry.path().filename().string().rfind("toolchains.json.broken-", 0) == 0) {
      ++kept;
      EXPECT_EQ(qvtest::read_file(entry.path()), "{not json");
    }
  EXPECT_EQ(kept, 1);
}

TEST_F(ToolchainTest, BuildEnvOrdersVariablesAndPathByDependency) {
  registry_.upsert("android-jdk", RuntimeEnvResolver::android_jdk_record("17", at("jdk"), at("jdk/bin/java"), "system"));
  auto sdk = RuntimeEnvResolver::android_sdk_record(at("sdk"), "detected");
  registry_.upsert("android-sdk", sdk);
  registry_.upsert("jdk17", {{"status", "installed"},
                             {"env", {{"JAVA_HOME", at("jdk17")}, {"EMPTY", ""}}},
                             {"path_entries", {at("jdk17/bin"), at("jdk/bin"), at("missing/bin")}}});
  registry_.upsert("broken", {{"status", "needs_repair"}, {"env", {{"BROKEN", "1"}}}, {"path_entries", {at("tools")}}});

  EXPECT_EQ(sdk["path_entries"], ordered_json({at("sdk/cmdline-tools/latest/bin"), at("sdk/platform-tools"), at("sdk/emulator")}));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    Environment base;
    Environment expected;
  };
  const std::string folders = at("jdk/bin") + ":" + at("sdk/platform-tools") + ":" + at("sdk/emulator") + ":" + at("jdk17/bin");
  const Case cases[] = {
      {"later ids win, registry folders first, each once, missing ones left out",
       {"android-jdk", "android-sdk", "jdk17", "broken"},
       {{"PATH", "/usr/bin"}, {"JAVA_HOME", "/old"}, {"EMPTY", "kept"}},
       {{"PATH", folders + ":/usr/bin"},
        {"JAVA_HOME", at("jdk17")},
        {"EMPTY", "kept"},
        {"ANDROID_HOME", at("sdk")},
        {"ANDROID_SDK_ROOT", at("sdk")}}},
      {"an empty base PATH becomes the folders alone",
       {"android-jdk"},
       {{"PATH", ""}},
       {{"PATH", at("jdk/bin")}, {"JAVA_HOME", at("jdk")}}},
      {"an empty base gives only the overrides", {"android-jdk"}, {}, {{"PATH", at("jdk/bin")}, {"JAVA_HOME", at("jdk")}}},
      {"a record in repair and an unknown id add nothing", {"broken", "nope"}, {{"PATH", "/bin"}}, {{"PATH", "/bin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver_.build_env(c.ids, c.base), c.expected);
  }
  EXPECT_EQ(resolver_.build_env({"android-jdk"}).at("JAVA_HOME"), at("jdk"));  // over the process environment
}

TEST_F(ToolchainTest, TheShellPrefixQuotesValuesAndKeepsTheShellPath) {
  registry_.upsert("sdk-packages", RuntimeEnvResolver::android_sdk_build_components_record({"platforms;android-34", "build-tools;34.0.0"}));
  registry_.upsert("qemu", RuntimeEnvResolver::executable_record("qemu-system-arm", at("tools/qemu-system-arm"), "homebrew"));
  EXPECT_EQ(resolver_.shell_prefix({"sdk-packages", "qemu"}),
            "export QUORVANEL_ANDROID_SDK_PACKAGES='platforms;android-34 build-tools;34.0.0' && export PATH=" +
                at("tools") + ":$PATH");
  EXPECT_EQ(resolver_.shell_prefix({}), "");
  EXPECT_EQ(shell_quote("it's"), R"('it'"'"'s')");
  EXPECT_EQ(shell_quote(""), "''");
  auto idf = RuntimeEnvResolver::embedded_idf_record("~/esp/idf", "project");
  EXPECT_EQ(idf["env"]["IDF_PATH"], (qvtest::home() / "esp/idf").string());
  EXPECT_EQ(idf["executables"]["idf.py"], (qvtest::home() / "esp/idf/tools/idf.py").string());
}

TEST(ToolchainRegistryPath, TheDataFolderOrTheConfiguredFile) {
  EXPECT_EQ(get_toolchain_registry().path(), qvtest::home() / ".kelvory" / "runtime" / "toolchains.json");
  qvtest::EnvGuard configured("QUORVANEL_TOOLCHAIN_REGISTRY", "~/tc/registry.json");
  EXPECT_EQ(reset_toolchain_registry().path(), qvtest::home() / "tc" / "registry.json");
  EXPECT_EQ(get_toolchain_registry().path(), qvtest::home() / "tc" / "registry.json");
}

TEST(Readiness, StatusActionsAndTheMetadataBuilders) {
  struct Case {
    nlohmann::json metadata;
    std::string status;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {nullptr, "ready", {}},
      {{{"readiness_status", "  "}}, "ready", {}},
      {{{"authorization_status", "needs-user-action"}}, "needs-user-action", {}},
      {{{"readiness_status", "pending-env"}, {"authorization_status", "needs-user-action"}}, "pending-env", {}},
      {{{"next_actions", "在手机上允许 USB 调试"}}, "ready", {"在手机上允许 USB 调试"}},
      {{{"next_actions", {"连接设备", "", "重试"}}}, "ready", {"连接设备", "重试"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    EXPECT_EQ(readiness_status(c.metadata), c.status);
    EXPECT_EQ(next_actions(c.metadata), c.actions);
  }
  auto waiting = user_action_metadata("请授权", {"点击允许"}, {{"serial", "R5CT"}, {"reason", "覆盖"}});
  EXPECT_TRUE(needs_user_action(waiting));
  EXPECT_EQ(waiting["reason"], "覆盖");
  EXPECT_EQ(waiting["serial"], "R5CT");
  auto pending = pending_metadata("缺少 SDK");
  EXPECT_TRUE(pending_env(pending));
  EXPECT_EQ(pending["next_actions"], nlohmann::json::array());
}

}  // namespace
}  // namespace quorvanel
