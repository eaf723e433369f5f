// Retry profiles and plans: the plan folder (its name, its files, its removal), the profile
// chosen for an analysis, and mirror health probes against a loopback server with the cache on
// an injected clock.
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"

#include <gtest/gtest.h>

#include "backend/runtime/failure_analysis/retry_profiles/mirror_health.h"
#include "backend/utils/pcre_pattern.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// The project and operation ids end up in the plan folder's name, so they are the two parameters;
// the remaining fields are fixed.
FailureContext plan_context(std::string project = "p1", std::string operation = "android-build-42") {
  FailureContext c;
  c.project_id = std::move(project);
  c.operation_id = std::move(operation);
  c.runtime_kind = "android";
  c.operation = "build";
  return c;
}

// The resources path points at the source tree, so the templates a plan copies are the same files
// the tests read for comparison. Plan folders go below a fresh root, which lets a test check a
// folder's parent exactly.
class RetryPlanTest : public ::testing::Test {
 protected:
  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::TempDir root_;
};

TEST_F(RetryPlanTest, GradlePlanHoldsBothTemplatesAndTheInitScriptArgument) {
  RetryPlan plan = GRADLE_MAVEN_PROFILE().build_plan(plan_context(), root_.path());
  // Fatal, since the folder's path is taken from the first action on the next line.
  ASSERT_EQ(plan.cleanup_actions.size(), 1u);
  // The cleanup action doubles as the record of where the plan lives: cutting the eleven
  // characters of "remove_dir:" leaves the folder path.
  fs::path dir = plan.cleanup_actions[0].substr(std::string("remove_dir:").size());
  EXPECT_EQ(dir.parent_path(), root_.path());
  // The name is built from project id, operation id and 32 lowercase hex digits. Cleanup relies on
  // this shape to recognise a plan folder, so changing the name here means changing the
  // recognition too.
  EXPECT_TRUE(Pattern("quorvanel-runtime-p1-android-build-42-[0-9a-f]{32}").full_match(dir.filename().string()));
  EXPECT_TRUE(fs::is_directory(dir));

  ASSERT_EQ(plan.temp_files.size(), 2u);
  // The map goes from template name to written path. The copies must equal the templates byte for
  // byte, so nothing is substituted on the way.
  for (const auto& [name, path] : plan.temp_files) {
    EXPECT_EQ(fs::path(path), dir / name);
    EXPECT_EQ(qvtest::read_file(path), qvtest::read_file(qvtest::source_dir() / "resources/retry_profiles/templates" / name));
  }
  // The init script is passed by its path inside the plan folder, so the folder must outlive the
  // retried command; cleanup has to come after the run.
  EXPECT_EQ(plan.append_args, (std::vector<std::string>{"--no-daemon", "--console=plain", "--init-script",
                                                        (dir / "gradle_mirror.init.gradle").string()}));
  EXPECT_EQ(plan.profile, "java-gradle-maven-cn-mirrors");
  EXPECT_EQ(plan.env_overrides.at("JAVA_TOOL_OPTIONS"), "-Djdk.tls.client.protocols=TLSv1.2 -Dhttps.protocols=TLSv1.2");
  EXPECT_EQ(plan.max_attempts, 1);
  EXPECT_EQ(plan.retry_window_seconds, 600);
  EXPECT_EQ(plan.health_checks, GRADLE_MAVEN_PROFILE().health_checks);
  // The plan adds arguments and environment without replacing the command itself.
  EXPECT_FALSE(plan.command_override);

  cleanup_retry_plan(plan);
  EXPECT_FALSE(fs::exists(dir));
  cleanup_retry_plan(plan);  // already gone: nothing happens
}

TEST_F(RetryPlanTest, FolderNamesAreMadeSafeAndNeverShared) {
  struct Case {
    // Replacement works per character, not per byte: "a/b c" becomes "a-b-c", and the two Chinese
    // characters, six bytes in UTF-8, become two dashes. With the separators on both sides that
    // gives the four dashes in the third prefix. An empty id becomes "unknown", and 100 letters
    // are cut to 80. Underscore and dash are kept.
    std::string project, operation, prefix;
  } cases[] = {
      {"p1", "a/b c", "quorvanel-runtime-p1-a-b-c-"},
      {"", "op", "quorvanel-runtime-unknown-op-"},
      {"项目", "x_y-z", "quorvanel-runtime----x_y-z-"},
      {std::string(100, 'a'), "op", "quorvanel-runtime-" + std::string(80, 'a') + "-op-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    fs::path dir = build_operation_temp_dir(plan_context(c.project, c.operation), root_.path());
    std::string name = dir.filename().string();
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    // Exactly the 32 suffix characters may follow the prefix, so extra text between the two would
    // be noticed.
    EXPECT_EQ(name.size(), c.prefix.size() + 32);
  }
  // Neither level exists yet; building the folder has to create the parents as well.
  fs::path nested = root_.path() / "a" / "b";
  fs::path one = build_operation_temp_dir(plan_context(), nested);
  fs::path two = build_operation_temp_dir(plan_context(), nested);
  // The same context is used twice, so the difference can come only from the suffix. Two retries
  // of one operation therefore do not write into each other's files.
  EXPECT_NE(one, two);
  EXPECT_TRUE(fs::is_directory(one) && fs::is_directory(two));
}

TEST_F(RetryPlanTest, CleanupRemovesOnlyPlanFolders) {
  fs::path project = root_.path() / "project";
  qvtest::write_file(project / "keep.txt", "x");
  // Has the right prefix but a suffix that is not 32 hex digits, so the name test must look at the
  // ending as well.
  fs::path look_alike = root_.path() / "quorvanel-runtime-p1-op-notahexsuffix";
  fs::create_directories(look_alike);
  fs::path real = build_operation_temp_dir(plan_context(), root_.path());
  // The name is well formed, because 'a' is a hex digit, so what must stop the removal here is
  // that the entry is a symbolic link. It points at the project folder to show that the link is
  // not followed.
  fs::path link = root_.path() / ("quorvanel-runtime-p1-op-" + std::string(32, 'a'));
  fs::create_directory_symlink(project, link);

  RetryPlan plan;
  // Of these six actions the last is the one that names a real plan folder with the right verb.
  // Placing it after the others also shows that a refused action is skipped and does not end the
  // loop.
  plan.cleanup_actions = {"remove_dir:" + project.string(), "remove_dir:" + look_alike.string(),
                          "remove_dir:" + link.string(), "remove_dir:relative/quorvanel-runtime-x-y-" + std::string(32, 'b'),
                          "delete:" + real.string(), "remove_dir:" + real.string()};
  cleanup_retry_plan(plan);
  EXPECT_TRUE(fs::exists(project / "keep.txt"));
  EXPECT_TRUE(fs::exists(look_alike));
  // is_symlink looks at the link itself, whereas exists would follow it and say nothing about
  // whether the link survived.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(real));
}

TEST_F(RetryPlanTest, UncreatableFolderFailsThePlan) {
  // A regular file where the parent folder should be makes creation fail for any user, including
  // root, which a permission change would not.
  qvtest::write_file(root_.path() / "file", "x");
  EXPECT_THROW(GRADLE_MAVEN_PROFILE().build_plan(plan_context(), root_.path() / "file"), std::exception);
}

TEST_F(RetryPlanTest, RustPlanWritesTheCargoConfiguration) {
  RetryPlan plan = RUST_PROFILE().build_plan(plan_context(), root_.path());
  // Fatal, because at() on the next line would throw for a missing name.
  ASSERT_EQ(plan.temp_files.count("rust_config.toml"), 1u);
  // Looks for the mirror's name and does not pin the whole file, so the template can change around
  // it.
  EXPECT_NE(qvtest::read_file(plan.temp_files.at("rust_config.toml")).find("rsproxy"), std::string::npos);
  EXPECT_TRUE(plan.append_args.empty());
  cleanup_retry_plan(plan);
}

TEST_F(RetryPlanTest, PipNeverTrustsAnHttpsMirrorBlindly) {
  const auto& env = PYTHON_PROFILE().env_overrides;
  ASSERT_TRUE(env.count("PIP_INDEX_URL"));
  EXPECT_TRUE(env.at("PIP_INDEX_URL").starts_with("https://"));
  // PIP_TRUSTED_HOST makes pip accept a host without a valid certificate, so setting it would
  // cancel the gain of the https index checked above.
  EXPECT_EQ(env.count("PIP_TRUSTED_HOST"), 0u);
}

TEST_F(RetryPlanTest, SelectsTheProfileOfTheCategory) {
  struct Case {
    std::string category, kind;
    std::vector<std::string> command;
    // An empty optional means that no profile may be chosen.
    std::optional<std::string> profile;
  } cases[] = {
      {"network.go_proxy", "docker", {"docker", "compose", "build"}, "go-goproxy-cn"},
      {"network.go_proxy", "android", {}, "go-goproxy-cn"},
      {"network.maven_or_google", "docker", {}, "java-gradle-maven-cn-mirrors"},
      {"network.node_registry", "docker", {}, "node-npmmirror"},
      {"network.python_index", "docker", {}, "python-tuna-pip"},
      {"network.rust_registry", "docker", {}, "rust-rsproxy"},
      {"network.php_ruby_registry", "docker", {}, "php-ruby-cn-mirrors"},
      {"network.docker_registry", "docker", {}, std::nullopt},
      {"toolchain.mobile_missing", "ios", {}, std::nullopt},
      {"harness.compile_error", "android", {}, std::nullopt},
      {"unknown", "android", {}, std::nullopt},
      {"cancelled", "android", {}, std::nullopt},
      {"network.mirror_missing", "android", {"./gradlew", "assembleDebug"}, "java-gradle-maven-cn-mirrors"},
      {"network.mirror_missing", "npm", {"npm", "install"}, "node-npmmirror"},
      {"network.mirror_missing", "docker", {"/usr/bin/pnpm", "i"}, "node-npmmirror"},
      {"network.mirror_missing", "runtime-install", {"python3", "-m", "pip", "install", "x"}, "python-tuna-pip"},
      {"network.mirror_missing", "docker", {"mvnw.cmd", "package"}, "java-gradle-maven-cn-mirrors"},
      {"network.mirror_missing", "docker", {"docker", "compose", "up"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " " + c.kind);
    FailureAnalysis a;
    // Category, runtime kind and command decide the choice. A specific network category settles it
    // alone: "network.go_proxy" gives the Go profile for docker and android alike.
    // "network.mirror_missing" names no ecosystem, so the command is consulted: "/usr/bin/pnpm"
    // counts by its file name and gives the Node profile, while "docker compose up" gives none.
    a.category = c.category;
    const RetryProfile* p = select_retry_profile(a, c.kind, c.command);
    // A null pointer is turned into an empty optional, so "no profile" and a wrong profile are
    // both reported by one comparison.
    EXPECT_EQ(p ? std::optional<std::string>(p->id) : std::nullopt, c.profile);
  }
}

// ----- mirror health -----

qvtest::Reply mirror_reply(const qvtest::SeenRequest& r, const std::string& base) {
  if (r.target == "/ok") return {.status = 200};
  // The redirect needs the full address with the port, which is known at run time, so the base is
  // passed in.
  if (r.target == "/moved") return {.status = 302, .headers = {{"Location", base + "/ok"}}};
  // Leaves the request without an answer, so the client's own timeout has to end the probe.
  if (r.target == "/silent") return {.hang = true};
  return {.status = 404};
}

// Member order matters. The server's handler reads base_ and the cache's clock reads now_, so both
// are declared before their users: they are built first and destroyed last.
class MirrorHealthTest : public ::testing::Test {
 protected:
  MirrorHealthTest()
      : server_([this](const qvtest::SeenRequest& r) { return mirror_reply(r, base_); }),
        cache_(300, [this] { return now_; }) {
    // The address exists once the server is listening, so it is filled in here. The handler reads
    // base_ at request time and therefore sees the final value.
    base_ = server_.url("");
  }
  std::string base_;
  qvtest::LocalHttpServer server_;
  // Tests move time by changing this number; the cache's clock returns whatever it holds.
  double now_ = qvtest::kNow;
  MirrorHealthCache cache_;
  // Bounds the wait on "/silent" to 0.4 seconds per probe.
  static constexpr std::chrono::milliseconds kShort{400};
};

TEST_F(MirrorHealthTest, ProbeResults) {
  struct Case {
    std::string path;
    bool ok;
    std::optional<std::string> error;
  } cases[] = {{"/ok", true, std::nullopt}, {"/moved", true, std::nullopt}, {"/missing", false, "HTTP 404"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    MirrorHealth h = check_mirror_url(base_ + c.path, kShort, &cache_);
    // The result carries the address that was asked for, not the redirect's target.
    EXPECT_EQ(h.url, base_ + c.path);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.error, c.error);
    // The timestamp comes from the cache's clock, so it can be compared with the injected time
    // exactly.
    EXPECT_DOUBLE_EQ(h.checked_at, qvtest::kNow);
  }
  auto requests = server_.requests();
  // Guards the loop below, which would pass without checking anything if no request had arrived.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD");

  MirrorHealth silent = check_mirror_url(base_ + "/silent", kShort);
  EXPECT_FALSE(silent.ok);
  // The wording of a timeout depends on the network layer, so the test asks for some text and does
  // not fix which.
  EXPECT_TRUE(silent.error && !silent.error->empty());
  // Nothing is expected to listen on a free port, so the connection is refused; this covers a
  // failure before HTTP begins.
  MirrorHealth refused = check_mirror_url("http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/", kShort);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error && !refused.error->empty());
}

TEST_F(MirrorHealthTest, CacheLivesForItsTimeToLive) {
  const std::string url = base_ + "/ok";
  check_mirror_url(url, kShort, &cache_);
  EXPECT_EQ(server_.request_count(), 1u);
  // 299 seconds is below the limit of 300, so the answer comes from the cache and the server's
  // count stays at one.
  now_ += 299;
  EXPECT_TRUE(check_mirror_url(url, kShort, &cache_).ok);
  EXPECT_EQ(server_.request_count(), 1u);
  now_ += 2;  // 301 seconds after the probe
  MirrorHealth again = check_mirror_url(url, kShort, &cache_);
  EXPECT_EQ(server_.request_count(), 2u);
  // The new probe replaces the old timestamp; a stale entry returned after the expiry would still
  // show the earlier time.
  EXPECT_DOUBLE_EQ(again.checked_at, now_);

  // Planted directly with an age of 301 seconds. An expired entry is reported as absent, just like
  // an address that has not been probed.
  cache_.set({.url = "u", .ok = false, .checked_at = now_ - 301, .error = "HTTP 500"});
  EXPECT_FALSE(cache_.get("u"));
  EXPECT_FALSE(cache_.get("never probed"));
}

TEST_F(MirrorHealthTest, FirstHealthyMirrorInListOrder) {
  // The timeout and the 404 are passed over, then "/ok" wins. "/moved" would count as healthy too
  // but stands later, so list position decides.
  auto first = first_healthy_mirror({base_ + "/silent", base_ + "/missing", base_ + "/ok", base_ + "/moved"}, kShort);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, base_ + "/ok");
  EXPECT_FALSE(first_healthy_mirror({base_ + "/missing"}, kShort));
  EXPECT_FALSE(first_healthy_mirror({}, kShort));
}

}  // namespace
}  // namespace quorvanel
