// The Android Gradle pipeline with a fake Gradle wrapper and fake SDK build tools: project
// discovery, the command it runs, debug and release builds (signing with typed and saved
// passwords, and a failed signing), the mirror over the first attempt and the one mirror retry,
// the script dependency preparation, heartbeats, cancellation and a compile error filed as a
// repair issue. Also the APK names and search patterns and the build-tools lookup.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/runtime/failure_analysis/retry_profiles/mirror_health.h"
#include "backend/runtime/kinds/android/android_gradle_pipeline.h"
#include "backend/runtime/kinds/android/android_release_signer.h"
#include "backend/runtime/kinds/android/signing_credentials.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plugin id com.android.application is what marks a build file as Android here. The
// nested-project test also plants this text under node_modules, as a decoy that would be accepted
// if that folder were searched.
constexpr const char* kAppGradle = "plugins { id 'com.android.application' }\nandroid { namespace 'com.example' }\n";

// Splits on '\n' and keeps blank lines in the middle, but a trailing newline adds no empty entry:
// "a\n\nb\n" gives {"a", "", "b"}. Empty text gives an empty vector, so a count of lines is a
// count of recorded calls.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A last line without a newline still counts, so a log cut off in mid-line loses nothing.
  if (!line.empty()) out.push_back(line);
  return out;
}

// Counts the entries directly in dir whose name starts with prefix, without going into subfolders.
// A folder that cannot be opened sets ec and yields 0, the same answer as an empty one.
size_t files_named(const fs::path& dir, const std::string& prefix) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// False both when the text is absent and when the build left no log path. A negative check with it
// therefore says nothing about whether a log was written.
bool log_has(const BuildResult& r, const std::string& text) {
  return r.log_path && qvtest::read_file(*r.log_path).find(text) != std::string::npos;
}

class AndroidBuildTest : public ::testing::Test {
 protected:
  // Lays out a project with an android folder and an app module, puts the fake wrapper in it and
  // builds a small SDK tree with the two signing tools. tmp_guard_ is initialised from
  // tmp_.path(), so tmp_ has to stay declared above it: members are initialised in declaration
  // order, not in the order of this list.
  AndroidBuildTest()
      : tools_({}),
        tmp_guard_("TMPDIR", tmp_.path().string()),
        resources_("KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()) {
    tools_.write("android/settings.gradle", "rootProject.name = 'demo'\ninclude ':app'\n");
    tools_.write("android/app/build.gradle", kAppGradle);
    fs::copy_file(qvtest::fixtures_dir() / "fake_build_tools" / "gradlew", gradle_dir() / "gradlew");
    // The version folder is made by a comma expression inside the call's last argument. Arguments
    // are evaluated before the function body runs, so the folder exists by the time copy_file
    // opens its target.
    for (const char* tool : {"zipalign", "apksigner"})
      fs::copy_file(qvtest::fixtures_dir() / "fake_build_tools" / tool, sdk() / "build-tools" / "35.0.0" / tool,
                    (fs::create_directories(sdk() / "build-tools" / "35.0.0"), fs::copy_options::none));
    spec_.source_path = tools_.project();
    // The SDK reaches the pipeline through the spec's overrides, so a test can take it away again
    // by clearing them, as the signing failure test does.
    spec_.env_overrides = {{"ANDROID_HOME", sdk().string()}};
  }
  fs::path gradle_dir() const { return tools_.project() / "android"; }
  fs::path sdk() const { return sdk_.path() / "sdk"; }
  // Leaves one word beside the wrapper to choose how the fake behaves. It has to be written before
  // build(), and it stays in force for later builds of the same test.
  void mode(const std::string& m) const { qvtest::write_file(gradle_dir() / "gradlew.mode", m); }
  // One entry for each recorded wrapper run, holding its arguments. A missing file means that
  // Gradle was not started, and tests delete the file between builds to count afresh.
  std::vector<std::string> gradle_calls() const {
    std::error_code ec;
    if (!fs::exists(gradle_dir() / "gradlew.calls", ec)) return {};
    return lines_of(qvtest::read_file(gradle_dir() / "gradlew.calls"));
  }
  // A keystore as the fake apksigner reads it, uploaded the way the signing routes leave it.
  void configure_keystore(const std::string& password, const std::string& alias = "release") const {
    ensure_signing_dir(tools_.project());
    const fs::path dir = tools_.project() / ".kelvory" / "signing";
    qvtest::write_file(dir / "release.keystore", "storepass=" + password + "\nalias=" + alias + "\n");
    // The alias is stored with a blank before it and a newline after it, while the keystore holds
    // it bare. Signing can match the two only if the alias is trimmed when it is read.
    qvtest::write_file(dir / "alias.txt", " " + alias + "\n");
  }
  // Runs the current spec_ through a fresh pipeline unless the caller hands one over, which it
  // does when the heartbeat or the mirror check must be set beforehand. Events of successive
  // builds go to the same events_, so stages() is compared before a test builds a second time.
  BuildResult build(AndroidGradleBuildPipeline* pipeline = nullptr) {
    AndroidGradleBuildPipeline own;
    AndroidGradleBuildPipeline& p = pipeline ? *pipeline : own;
    return p.build(spec_, events_.callback());
  }

  qvtest::FakeBuildTools tools_;
  qvtest::TempDir sdk_;
  qvtest::TempDir tmp_;
  qvtest::EnvGuard tmp_guard_;
  qvtest::EnvGuard resources_;
  BuildSpec spec_;
  qvtest::BuildEventLog events_;
};

TEST(AndroidApk, NamesAndSearchPatterns) {
  // "-unsigned" is replaced without doubling "release": app-release-unsigned.apk and
  // app-unsigned.apk both become app-release.apk. A name without that marker gets "-signed"
  // instead, and a missing extension is added.
  const std::pair<const char*, const char*> names[] = {
      {"app-release-unsigned.apk", "app-release.apk"}, {"app-unsigned.apk", "app-release.apk"}, {"app.apk", "app-signed.apk"}, {"bundle", "bundle-signed.apk"}};
  for (const auto& [in, out] : names) EXPECT_EQ(signed_apk_name(in), out) << in;

  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"**/build/outputs/apk/release/**/*-release.apk", "app/build/outputs/apk/release/app-release.apk", true},
      {"**/build/outputs/apk/release/**/*-release.apk", "build/outputs/apk/release/x/y/app-release.apk", true},
      {"**/build/outputs/apk/release/**/*-release.apk", "app/build/outputs/apk/release/app-release-unsigned.apk", false},
      {"**/build/outputs/apk/release/**/*-unsigned.apk", "app/build/outputs/apk/release/app-release-unsigned.apk", true},
      {"**/build/outputs/apk/release/**/*.apk", "app/build/outputs/apk/debug/app-debug.apk", false},
      {"**/build/outputs/apk/**/*release*.apk", "app/build/outputs/apk/prodRelease/app-prod-release.apk", true},
      {"**/build/outputs/apk/**/*debug*.apk", "a/b/c/build/outputs/apk/debug/app-debug.apk", true},
      {"**/build/outputs/apk/**/*debug*.apk", "app/build/outputs/bundle/debug/app-debug.apk", false},
      {"**/build/outputs/apk/**/*.apk", "app/build/outputs/apk/app.apk.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apk_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;

  // The first pattern that matches wins, and among its files the newest.
  qvtest::TempDir dir;
  // Dates each file back by a given number of seconds, so a larger number is an older file.
  // Explicit times keep the order independent of how fast the files are written and of the file
  // system's clock resolution.
  auto apk = [&](const std::string& rel, int age_seconds) {
    qvtest::write_file((fs::create_directories((dir.path() / rel).parent_path()), dir.path() / rel), "apk");
    fs::last_write_time(dir.path() / rel, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  apk("app/build/outputs/apk/release/app-release-unsigned.apk", 10);
  apk("app/build/outputs/apk/release/old/app-release.apk", 50);
  apk("lib/build/outputs/apk/release/app-release.apk", 20);
  apk("app/build/outputs/apk/debug/app-debug.apk", 0);
  // The unsigned APK, 10 seconds old, is the newest release file, yet it loses because
  // *-release.apk is tried earlier. Of the two files matching that pattern, the one in lib (20
  // seconds) beats the one in old (50 seconds).
  EXPECT_EQ(_locate_apk(dir.path(), true, std::nullopt), dir.path() / "lib/build/outputs/apk/release/app-release.apk");
  EXPECT_EQ(_locate_apk(dir.path(), false, std::nullopt), dir.path() / "app/build/outputs/apk/debug/app-debug.apk");
  // A path given by the caller is taken relative to the project and overrides the release flag, so
  // a debug APK can be the answer for a release build.
  EXPECT_EQ(_locate_apk(dir.path(), true, "app/build/outputs/apk/debug/app-debug.apk"),
            dir.path() / "app/build/outputs/apk/debug/app-debug.apk");
  // A given path that does not exist is no error: the lookup falls back to the pattern search.
  EXPECT_EQ(_locate_apk(dir.path(), true, "missing.apk"), dir.path() / "lib/build/outputs/apk/release/app-release.apk");
}

TEST(AndroidApk, BuildToolsComeFromTheNewestVersionThatHasThem) {
  qvtest::TempDir sdk;
  // The folders are created out of order, so the answer cannot come from creation order.
  // 36.0.0-rc1 stays empty and must be passed over although it has the highest number.
  for (const char* version : {"33.0.2", "35.0.0", "34.0.0", "36.0.0-rc1"}) fs::create_directories(sdk / ("build-tools/" + std::string(version)));
  for (const char* file : {"33.0.2/zipalign", "34.0.0/zipalign", "35.0.0/apksigner", "33.0.2/apksigner"})
    qvtest::write_file(sdk / ("build-tools/" + std::string(file)), "");
  // The two tools are looked up separately and may come from different versions: 35.0.0 has
  // apksigner but no zipalign, so zipalign is taken from 34.0.0 rather than from the older 33.0.2.
  EXPECT_EQ(find_build_tool(sdk.path(), "apksigner"), sdk / "build-tools/35.0.0/apksigner");
  EXPECT_EQ(find_build_tool(sdk.path(), "zipalign"), sdk / "build-tools/34.0.0/zipalign");
  // No version folder holds aapt2, and the next check names an SDK folder that does not exist.
  // Both give an empty optional instead of an exception.
  EXPECT_FALSE(find_build_tool(sdk.path(), "aapt2"));
  EXPECT_FALSE(find_build_tool(sdk / "none", "zipalign"));
}

TEST_F(AndroidBuildTest, FindsTheGradleProject) {
  // The search starts at the project root, which has no Gradle files of its own, and settles on
  // its android subfolder.
  EXPECT_EQ(_resolve_project_dir(tools_.project()), gradle_dir());
  EXPECT_EQ(_resolve_app_root(gradle_dir()), gradle_dir()) << "no package.json beside it";

  // Two levels down; a copy under node_modules and a settings file without Android are passed by.
  qvtest::TempDir nested;
  qvtest::write_file((fs::create_directories(nested / "node_modules/lib/android"), nested / "node_modules/lib/android/build.gradle"), kAppGradle);
  qvtest::write_file((fs::create_directories(nested / "tools"), nested / "tools/settings.gradle"), "rootProject.name = 'cli'\n");
  qvtest::write_file((fs::create_directories(nested / "apps/mobile/app"), nested / "apps/mobile/settings.gradle"), "include ':app'\n");
  // The settings file beside it just includes ':app', so the evidence for Android sits in the
  // module's script. This one uses the Kotlin form, with parentheses and double quotes, and has to
  // be recognised as well.
  qvtest::write_file(nested / "apps/mobile/app/build.gradle.kts", "plugins { id(\"com.android.application\") }\n");
  EXPECT_EQ(_resolve_project_dir(nested.path()), nested / "apps/mobile");

  qvtest::TempDir none;
  // A Gradle build that applies the java plugin alone is not an Android project, even at the root
  // of the source folder.
  qvtest::write_file(none / "build.gradle", "apply plugin: 'java'\n");
  spec_.source_path = none.path();
  BuildResult r = build();
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "未找到 Android Gradle 项目入口: " + none.path().string() +
                           "。请确认该目录内存在 settings.gradle/build.gradle 或 android 子目录");
  // Discovery fails before a log is opened, so the result carries a message but no log path.
  EXPECT_FALSE(r.log_path);
  // A source folder that does not exist gets its own message, distinct from a folder without an
  // Android project.
  spec_.source_path = none / "missing";
  EXPECT_EQ(build().message, "源码目录不存在: " + (none / "missing").string());
}

TEST_F(AndroidBuildTest, ADebugBuildRunsTheWrapperWithTheMirrorAndAnswersTheApk) {
  BuildResult r = build();
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("") << qvtest::read_file(r.log_path.value_or(""));
  EXPECT_EQ(r.artifact_path, (gradle_dir() / "app/build/outputs/apk/debug/app-debug.apk").string());
  // The whole object is compared, so an unsigned debug build must not carry signing keys such as
  // "signed" or "fingerprint".
  EXPECT_EQ(r.metadata, nlohmann::json({{"build_dir", gradle_dir().string()}, {"package_type", "apk"}, {"build_variant", "debug"}}));
  EXPECT_EQ(r.log_path, (gradle_dir() / "build/android-gradle.build.log").string());
  // Each entry is a stage with its percentage. There is no "sign" stage for a debug build and no
  // "prepare" stage without a package.json.
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"compile 10", "done 100"}));

  // The wrapper with the task, then the mirror's arguments; the init script is gone afterwards.
  auto calls = gradle_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("assembleDebug --no-daemon --console=plain --init-script /", 0), 0u) << calls[0];
  // The init script is the last argument, so the text after the last blank is its path. It is read
  // from the recorded call because the file itself is already deleted when the build returns.
  const std::string init_script = calls[0].substr(calls[0].rfind(' ') + 1);
  EXPECT_FALSE(fs::exists(init_script));
  const std::string log = qvtest::read_file(*r.log_path);
  EXPECT_NE(log.find("[retry] 已启用国内 Maven/Google 镜像，本次构建直接使用 mirror init script"), std::string::npos);
  // The log shows the wrapper by its full path in quotes, so the printed command stays usable when
  // the path contains blanks.
  EXPECT_NE(log.find("$ \"" + (gradle_dir() / "gradlew").string() + "\" assembleDebug --no-daemon"), std::string::npos) << log;
}

TEST_F(AndroidBuildTest, TheCommandFollowsTheConfiguration) {
  // A copy named gradle in the fake bin folder serves the case without a wrapper, and is also the
  // source from which the wrapper is restored after that case.
  fs::copy_file(gradle_dir() / "gradlew", tools_.bin() / "gradle");
  // Only the logged command is compared, since the release case has no keystore to sign with. "
  // Release " shows that the variant is trimmed and matched without regard to case. A build_cmd is
  // run as given when the mirror is off, and gets the mirror's arguments appended when it is on.
  const struct {
    nlohmann::json config;
    bool wrapper;
    const char* logged;
  } cases[] = {
      {{{"android_proactive_mirror", false}, {"build_variant", " Release "}, {"skip", 1}}, true, "\" assembleRelease (cwd="},
      {{{"runtime_mirror_strategy", "off"}}, false, "$ gradle assembleDebug (cwd="},
      {{{"runtime_mirror_strategy", "off"}, {"build_cmd", " ./gradlew assembleDebug --offline "}}, true,
       "$ ./gradlew assembleDebug --offline (cwd="},
      {{{"build_cmd", "./gradlew assembleDebug"}}, true, "$ ./gradlew assembleDebug --no-daemon --console=plain --init-script /"},
  };
  for (const auto& c : cases) {
    // Without gradlew the command falls back to plain gradle. The wrapper is put back after the
    // build so that the following cases run against it again.
    if (!c.wrapper) fs::remove(gradle_dir() / "gradlew");
    spec_.config = c.config;
    BuildResult r = build();
    EXPECT_TRUE(log_has(r, c.logged)) << c.config.dump() << "\n" << qvtest::read_file(r.log_path.value_or(""));
    if (!c.wrapper) fs::copy_file(tools_.bin() / "gradle", gradle_dir() / "gradlew");
  }
}

TEST_F(AndroidBuildTest, AReleaseBuildIsSignedWithTypedThenSavedPasswords) {
  configure_keystore("store-pw-1");
  // The typed password equals the keystore's storepass, which is what lets the fake apksigner
  // accept it. No password has been saved at this point.
  spec_.config = {{"build_variant", "release"}, {"ks_password", "store-pw-1"}};
  BuildResult r = build();
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("") << qvtest::read_file(r.log_path.value_or(""));
  // The unsigned build output is app-release-unsigned.apk, and the signed file is written beside
  // it under the name that signed_apk_name derives.
  const fs::path signed_apk = gradle_dir() / "app/build/outputs/apk/release/app-release.apk";
  EXPECT_EQ(r.artifact_path, signed_apk.string());
  EXPECT_EQ(r.metadata["signed"], true);
  EXPECT_EQ(r.metadata["fingerprint"],
            "Signer #1 certificate SHA-256 digest: 3f1c9a0e5b7d2c4f6a8e0b1d3c5e7f9a1b3d5f7e9c0a2b4d6f8e0a1c3e5f7b9d");
  // Signing reports its own stage at 90, between the compile and the end.
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"compile 10", "sign 90", "done 100"}));

  // The password reached apksigner only through files that are gone; the log names neither.
  const std::string log = qvtest::read_file(*r.log_path);
  EXPECT_EQ(log.find("store-pw-1"), std::string::npos);
  const std::string calls = qvtest::read_file(sdk() / "build-tools/35.0.0/apksigner.calls");
  // "--ks-pass file:" is 15 characters long, so at points to the first character of the path,
  // which runs up to the next blank. The path is then looked for in the log and on disk.
  const size_t at = calls.find("--ks-pass file:") + 15;
  const std::string password_file = calls.substr(at, calls.find(' ', at) - at);
  EXPECT_EQ(log.find(password_file), std::string::npos);
  EXPECT_FALSE(fs::exists(password_file));
  // TMPDIR points to tmp_, so password files left behind by the signer would show up here under
  // the apksign- prefix.
  EXPECT_EQ(files_named(tmp_.path(), "apksign-"), 0u);
  // The aligned copy is an intermediate between zipalign and apksigner and must be removed after a
  // successful signing too.
  EXPECT_FALSE(fs::exists(gradle_dir() / "app/build/outputs/apk/release/app-release-unsigned-aligned.apk"));
  std::string sign_line;
  for (const auto& line : lines_of(log))
    if (line.find(" sign --ks ") != std::string::npos) sign_line = line;
  // Both password arguments are masked in the logged command while the rest stays readable.
  // Without this the log would reveal where the password files were.
  EXPECT_NE(sign_line.find("--ks-pass file:<redacted> --key-pass file:<redacted> --out"), std::string::npos) << sign_line;

  // Remembered: the next build signs without a password; a keystore path without an alias
  // gives way to the signing folder's pair.
  EXPECT_TRUE(SigningCredentialStore(normalize_project_path_text(tools_.project().string())).has_saved_password());
  // The named keystore does not exist, so the build could not succeed if that path were used.
  // Success shows both the fallback and the saved password at work.
  spec_.config = {{"build_variant", "release"}, {"keystore_path", "/nonexistent/other.keystore"}};
  r = build();
  EXPECT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
}

TEST_F(AndroidBuildTest, SigningFailuresFailTheBuildAndLeaveNothingBehind) {
  // The steps build on each other: first no keystore, then a keystore without a password, then a
  // wrong password, then no SDK. None of them may save a password, or the second and the last
  // check would no longer test what they say.
  spec_.config = {{"build_variant", "release"}};
  BuildResult r = build();
  EXPECT_EQ(r.message, "缺少 keystore 或 alias，请先在签名配置中上传证书");
  // The reason is repeated under "error" in the metadata, beside the build folder, so a caller
  // that reads only metadata still gets it.
  EXPECT_EQ(r.metadata["error"], *r.message);
  EXPECT_EQ(r.metadata["build_dir"], gradle_dir().string());

  configure_keystore("right");
  EXPECT_EQ(build().message, "未提供 keystore 密码，且无已保存的密码，请输入密码");

  // The keystore was written with "right", so apksigner itself refuses. The message is the
  // pipeline's own prefix followed by the tool's output.
  spec_.config = {{"build_variant", "release"}, {"ks_password", "wrong"}};
  r = build();
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message->rfind("apksigner 签名失败: Failed to load signer", 0), 0u) << *r.message;
  EXPECT_EQ(files_named(tmp_.path(), "apksign-"), 0u);
  EXPECT_FALSE(fs::exists(gradle_dir() / "app/build/outputs/apk/release/app-release-unsigned-aligned.apk"));
  EXPECT_FALSE(SigningCredentialStore(normalize_project_path_text(tools_.project().string())).has_saved_password())
      << "a password is remembered only after a signature";

  // Clearing the overrides removes ANDROID_HOME, and the password is now the correct one, so the
  // absent SDK is the one thing left to stop the signing.
  spec_.env_overrides.clear();
  spec_.config["ks_password"] = "right";
  EXPECT_EQ(build().message, "未检测到 ANDROID_HOME，无法签名");
}

TEST_F(AndroidBuildTest, TheSignerRefusesWhatItCannotSign) {
  const fs::path apk = gradle_dir() / "app-unsigned.apk";
  const fs::path keystore = tools_.project() / "release.keystore";
  qvtest::write_file(apk, "apk");
  qvtest::write_file(keystore, "storepass=pw\nalias=release\n");
  const fs::path tools = sdk() / "build-tools" / "35.0.0";
  // The signer is called directly here, without a pipeline. The first three cases fail on a
  // missing input before a tool is needed, the fourth inside zipalign.
  const struct {
    const char* what;
    fs::path sdk, apk, keystore;
    bool zipalign_fails;
    std::string message;
  } cases[] = {
      {"no build tools", sdk_.path() / "empty", apk, keystore, false, "未找到 apksigner/zipalign，请确认 Android SDK build-tools 已安装"},
      {"no APK", sdk(), gradle_dir() / "none.apk", keystore, false, "未签名 APK 不存在: " + (gradle_dir() / "none.apk").string()},
      {"no keystore", sdk(), apk, tools_.project() / "none.keystore", false,
       "keystore 不存在: " + (tools_.project() / "none.keystore").string()},
      {"zipalign fails", sdk(), apk, keystore, true, "zipalign 失败: Unable to open '" + apk.string() + "' as zip archive"},
  };
  for (const auto& c : cases) {
    // The marker file makes the fake zipalign fail, and it stays on disk after the case. That case
    // is therefore last in the table, and the marker is removed before the successful signing
    // below.
    if (c.zipalign_fails) qvtest::write_file(tools / "zipalign.fail", "");
    SignResult r = AndroidReleaseSigner(c.sdk).sign(c.apk, c.keystore, "release", "pw");
    EXPECT_FALSE(r.success) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // A refused signing leaves neither the aligned intermediate nor app-release.apk, the name the
    // output would get by default for app-unsigned.apk.
    EXPECT_FALSE(fs::exists(gradle_dir() / "app-unsigned-aligned.apk")) << c.what;
    EXPECT_FALSE(fs::exists(gradle_dir() / "app-release.apk")) << c.what;
  }
  fs::remove(tools / "zipalign.fail");
  // The last argument sets the output path and replaces the derived name. The same inputs as above
  // now succeed, which shows that the refusals came from the altered piece alone.
  SignResult r = AndroidReleaseSigner(sdk()).sign(apk, keystore, "release", "pw", std::nullopt, gradle_dir() / "out.apk");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.signed_apk_path, (gradle_dir() / "out.apk").string());
  // zipalign is the first command logged. Alignment has to come before signing, because changing
  // an APK after apksigner has signed it invalidates the signature.
  EXPECT_EQ(r.log_lines.front().rfind("$ " + (tools / "zipalign").string() + " -f -p 4 ", 0), 0u);
}

TEST_F(AndroidBuildTest, AFailedFirstAttemptRetriesOnceThroughAHealthyMirror) {
  qvtest::LocalHttpServer mirror;
  std::vector<std::string> checked;
  // Records the mirror addresses the pipeline asks about but probes the local server instead, so
  // the test does not depend on a public host. The callback holds references to checked and
  // mirror, which are declared before the pipeline that keeps it.
  auto through_local_mirror = [&](AndroidGradleBuildPipeline& p) {
    p.set_mirror_check([&](const std::vector<std::string>& urls) -> std::optional<std::string> {
      checked = urls;
      auto healthy = first_healthy_mirror({mirror.url("/repository/central/maven-metadata.xml")}, 2000ms);
      return healthy ? std::optional<std::string>(healthy->url) : std::nullopt;
    });
  };
  mode("network");
  // With the proactive mirror off, the first attempt goes to the ordinary repositories. Otherwise
  // it would already use the mirror, and no retry would follow.
  spec_.config = {{"android_proactive_mirror", false}};
  AndroidGradleBuildPipeline p;
  through_local_mirror(p);
  BuildResult r = build(&p);
  ASSERT_EQ(r.status, BuildStatus::success) << qvtest::read_file(r.log_path.value_or(""));
  auto calls = gradle_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The two calls show the difference: the first has the bare task, the second the same task with
  // the mirror's init script.
  EXPECT_EQ(calls[0], "assembleDebug");
  EXPECT_EQ(calls[1].rfind("assembleDebug --no-daemon --console=plain --init-script /", 0), 0u);
  // One address is offered for checking, and it is probed once, so a healthy mirror costs a single
  // request before the retry.
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(mirror.request_count(), 1u);
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"compile 10", "retry 15", "done 100"}));
  for (const char* line : {"[analysis] ", "[retry] 检查镜像源可用性: ", "[retry] 镜像源健康检查通过: http://127.0.0.1:",
                           "[retry] 重试命令: \"", "[retry] 重试成功"})
    EXPECT_TRUE(log_has(r, line)) << line;

  // A mirror that does not answer in time: no retry.
  qvtest::LocalHttpServer hanging([](const qvtest::SeenRequest&) { return qvtest::Reply{.hang = true}; });
  // The record of the first half is dropped, so the count below covers the slow pipeline alone.
  // The wrapper is still in network mode and its first attempt fails again.
  fs::remove(gradle_dir() / "gradlew.calls");
  AndroidGradleBuildPipeline slow;
  slow.set_mirror_check([&](const std::vector<std::string>&) -> std::optional<std::string> {
    auto healthy = first_healthy_mirror({hanging.url("/")}, 2000ms);
    return healthy ? std::optional<std::string>(healthy->url) : std::nullopt;
  });
  // The probe would wait up to 2000 ms, but the pipeline gives the whole check 300 ms. The bound
  // expires first, which is why the log speaks of a time-out and not of an unhealthy mirror.
  slow.set_mirror_check_bound(300ms);
  r = build(&slow);
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "Android Gradle 构建失败，查看构建日志了解详情");
  EXPECT_EQ(gradle_calls().size(), 1u);
  EXPECT_TRUE(log_has(r, "[retry][error] 镜像源健康检查超时，跳过自动重试"));
  EXPECT_FALSE(log_has(r, "[retry][error] 镜像源健康检查失败")) << "the time-out line says it";
}

TEST_F(AndroidBuildTest, NoSecondMirrorAttemptAndNoneWhenTheMirrorIsOff) {
  // The default configuration uses the mirror from the start, so a retry would repeat the same
  // attempt and the log says it is skipped. With the strategy off no retry command may appear at
  // all.
  const struct {
    nlohmann::json config;
    const char* logged;
    bool logs_it;
  } cases[] = {
      {nlohmann::json::object(), "[retry][error] 构建已使用国内 Maven/Google 镜像，跳过重复重试", true},
      {{{"runtime_mirror_strategy", "off"}}, "[retry] 重试命令", false},
  };
  mode("offline");
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works in the first round. Each
    // case then has to show exactly one wrapper run.
    fs::remove(gradle_dir() / "gradlew.calls");
    spec_.config = c.config;
    BuildResult r = build();
    EXPECT_EQ(r.status, BuildStatus::failed);
    EXPECT_EQ(r.message, "Android Gradle 构建失败，查看构建日志了解详情");
    // A failed build reports just its folder: the package type and variant that a successful one
    // adds are absent.
    EXPECT_EQ(r.metadata, nlohmann::json({{"build_dir", gradle_dir().string()}}));
    EXPECT_EQ(gradle_calls().size(), 1u) << c.config.dump();
    EXPECT_EQ(log_has(r, c.logged), c.logs_it) << c.config.dump();
    EXPECT_TRUE(log_has(r, "[analysis] ")) << "the failure is analysed either way";
  }
}

TEST_F(AndroidBuildTest, ScriptDependenciesAreInstalledOnlyWhenModulesAreMissing) {
  // A package.json beside the android folder makes the project root the app root, which is where
  // modules are looked for and installed.
  tools_.write("package.json", R"({"dependencies": {"react-native": "0.73.0", "expo": "50.0.0"}})");
  // The fake npm appends its arguments to npm.calls in its working directory and creates both
  // module folders. Reading that file from the project root later proves where it ran, how often
  // and with which arguments.
  qvtest::write_script(tools_.bin() / "npm",
                       "echo \"$*\" >> npm.calls\nmkdir -p node_modules/react-native node_modules/expo\necho added 2 packages\n");
  EXPECT_EQ(_resolve_app_root(gradle_dir()), tools_.project());
  // The skip option wins and yields no command. A custom install command is trimmed and used as it
  // is, so a project can choose another package manager.
  EXPECT_EQ(_dependency_prepare_command(tools_.project(), {{"skip_dependency_install", true}}), std::nullopt);
  EXPECT_EQ(_dependency_prepare_command(tools_.project(), {{"dependency_install_cmd", " yarn install "}}), "yarn install");

  spec_.config = {{"runtime_mirror_strategy", "off"}};
  ASSERT_EQ(build().status, BuildStatus::success);
  EXPECT_EQ(qvtest::read_file(tools_.project() / "npm.calls"), "install\n");
  // Installing reports a stage of its own before the compile. This is compared before the second
  // build, since events_ keeps growing.
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"prepare 5", "compile 10", "done 100"}));
  ASSERT_EQ(build().status, BuildStatus::success);
  EXPECT_EQ(qvtest::read_file(tools_.project() / "npm.calls"), "install\n") << "present modules: no second install";

  // One absent package out of two is enough to trigger another install, even though node_modules
  // itself still exists.
  fs::remove_all(tools_.project() / "node_modules/expo");
  qvtest::write_script(tools_.bin() / "npm", "echo 'npm ERR! code E404' >&2\nexit 1\n");
  // The failing npm ends the build before Gradle, with a message of its own. The metadata names
  // the app root as well, because that is where the install ran.
  BuildResult r = build();
  EXPECT_EQ(r.message, "移动端项目依赖安装失败，查看构建日志了解详情");
  EXPECT_EQ(r.metadata, nlohmann::json({{"build_dir", gradle_dir().string()}, {"app_root", tools_.project().string()}}));
}

TEST_F(AndroidBuildTest, ASilentBuildReportsHeartbeatsWithTheGrowingIdleTime) {
  mode("silent");
  // The wrapper's sleep setting is 3 and the heartbeat interval below is one second, which leaves
  // room for a heartbeat while the command is quiet.
  qvtest::write_file(gradle_dir() / "gradlew.sleep", "3");
  spec_.config = {{"runtime_mirror_strategy", "off"}};
  AndroidGradleBuildPipeline p;
  p.set_heartbeat_interval(1000ms);
  ASSERT_EQ(build(&p).status, BuildStatus::success);
  std::vector<int> idle;
  for (const auto& e : events_.events) {
    // Heartbeats travel as ordinary log events and are told apart by their stream. value()
    // supplies "" for events without one, so those are skipped rather than raising an error.
    if (e.kind != "build_log" || e.metadata.value("stream", "") != "heartbeat") continue;
    EXPECT_EQ(e.stage, "compile");
    const std::string& m = *e.message;
    EXPECT_EQ(m.rfind("Android Gradle 仍在运行，可能正在配置项目或解析/下载依赖；已 ", 0), 0u) << m;
    const std::string lead = "；已 ";
    // find and size both count bytes, so the offset is right despite the multi-byte characters.
    // stoi reads the digits after the lead and stops at the first other character.
    idle.push_back(std::stoi(m.substr(m.find(lead) + lead.size())));
  }
  // One heartbeat is enough, because a busy machine may deliver fewer than the timing suggests.
  // The order check accepts equal neighbours but no idle time that goes backwards.
  ASSERT_GE(idle.size(), 1u);
  EXPECT_TRUE(std::is_sorted(idle.begin(), idle.end()));
  EXPECT_GE(idle.front(), 1);
}

TEST_F(AndroidBuildTest, ACancelEventEndsTheBuildAfterItsCommand) {
  spec_.cancel_event = std::make_shared<ThreadEvent>();
  spec_.config = {{"runtime_mirror_strategy", "off"}};
  AndroidGradleBuildPipeline p;
  // The event is set from inside the callback, when the compile stage reports its percentage, so
  // cancellation arrives at a fixed point of the build and not after a guessed delay. Log events
  // of the same stage are ignored.
  BuildResult r = p.build(spec_, [&](const BuildEvent& e) {
    if (e.kind == "build_progress" && e.stage == "compile" && e.progress_pct) spec_.cancel_event->set();
  });
  // The outcome is cancelled, neither success nor failure, and the pipeline's own status agrees.
  // The log path is still returned, so the output so far can be read.
  EXPECT_EQ(r.status, BuildStatus::cancelled);
  EXPECT_EQ(r.message, "构建已取消");
  EXPECT_TRUE(r.log_path);
  EXPECT_EQ(p.status(), BuildStatus::cancelled);
}

TEST_F(AndroidBuildTest, ACompileErrorFilesOneRepairIssue) {
  mode("compile");
  // Built from the android folder of a registered project: the issue goes to the project.
  project_data::save_projects({{"p1", {{"name", "p1"}, {"path", tools_.project().string()}}}});
  // The build starts from a subfolder of the registered project, so the project has to be found
  // through project_id or a parent path before the issue can be stored.
  spec_.source_path = gradle_dir();
  spec_.config = {{"runtime_mirror_strategy", "off"}, {"project_id", "p1"}, {"operation_id", "op-1"}};
  BuildResult r = build();
  EXPECT_EQ(r.status, BuildStatus::failed);
  // In the project, not in its android folder.
  EXPECT_TRUE(list_issues(gradle_dir()).empty());
  auto issues = list_issues(tools_.project(), std::string("runtime_repair"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["title"], "运行时构建失败需修复: compile_error");
  // The code joins the kind, the phase, the failure category, the project id and the operation id:
  // android, build, compile_error, p1 and op-1 here.
  EXPECT_EQ(issues[0]["context"]["issue_code"], "RUNTIME_REPAIR:android:build:compile_error:runtime:p1:op-1");
  EXPECT_EQ(issues[0]["status"], "executing") << "routed to a fix task";
  EXPECT_TRUE(log_has(r, "[repair] 已进入开发修复: Issue " + issues[0]["id"].get<std::string>() + "，任务 ")) << qvtest::read_file(*r.log_path);
  EXPECT_EQ(gradle_calls().size(), 1u) << "a compile error is not retried";
}

}  // namespace
}  // namespace quorvanel
