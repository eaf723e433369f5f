// The update routes over HTTP with a loopback fake of the cloud's update endpoint and of the
// download host: the check and its cache, the runtime download (retries with an injected wait,
// refusals, digest, too long and too short bodies, the 64 KiB cap of the small files), the
// host's update.lock, cancel, the ready state and the restart marker, and the start-up
// recovery of a download a killed process left behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/foundation/settings/config.h"
#include "backend/system/runtime_update_executor.h"
#include "backend/system/system_hooks.h"
#include "backend/system/update_service.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/hash.h"
#include "backend/utils/process_object.h"
#include "tests/backend/system/system_fixture.h"
#include "tests/support/local_http_server.h"

namespace quorvanel::system_test {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const std::string kArtifact(200000, 'a');

// The update endpoint and the download host in one loopback server.
struct FakeCloud {
  std::mutex mu;
  ojson check_answer = {{"has_update", false}};
  int check_status = 200;
  std::deque<qvtest::Reply> artifact_replies;  // the last one repeats
  std::string manifest = R"({"version":"2.1.0","platform":"linux_x86_64"})";
  std::string signature = "c2lnbmF0dXJl";

  qvtest::Reply answer(const qvtest::SeenRequest& req) {
    std::lock_guard lock(mu);
    if (req.target.starts_with("/updates/check")) return {.status = check_status, .body = check_answer.dump()};
    if (req.target == "/artifact.tar.gz") {
      qvtest::Reply r = artifact_replies.empty() ? qvtest::Reply{.body = kArtifact} : artifact_replies.front();
      if (artifact_replies.size() > 1) artifact_replies.pop_front();
      return r;
    }
    if (req.target == "/manifest.json") return {.body = manifest};
    if (req.target == "/manifest.sig") return {.body = signature};
    return {.status = 404, .body = "{}"};
  }
};

class UpdateRoutesTest : public SystemRoutesTest {
 protected:
  UpdateRoutesTest() {
    make_process_object<RuntimeUpdateExecutor>(RuntimeUpdateOptions{
        .allow_loopback_http = true,
        .retry_wait = [this](std::chrono::seconds wait, ThreadEvent& cancel) {
          {
            std::lock_guard lock(waits_mu_);
            waits_.push_back(static_cast<int>(wait.count()));
          }
          if (hold_retry_) cancel.wait_for(std::chrono::seconds(30));
        },
        .lock_wait = std::chrono::milliseconds(300)});
    make_process_object<UpdateService>(UpdateServiceOptions{.now = [this] { return now_.load(); },
                                                            .cloud_base_url = server_url("")});
  }

  std::string server_url(const std::string& path) { return fake_server_.url(path); }
  ojson runtime_answer(const std::string& version = "2.1.0") {
    return {{"has_update", true},
            {"latest_version", version},
            {"update_type", "runtime"},
            {"artifact_url", server_url("/artifact.tar.gz")},
            {"artifact_sha256", sha256_hex(kArtifact)},
            {"artifact_size", kArtifact.size()},
            {"manifest_url", server_url("/manifest.json")},
            {"manifest_sig_url", server_url("/manifest.sig")}};
  }
  void announce(const ojson& answer) {
    std::lock_guard lock(cloud_.mu);
    cloud_.check_answer = answer;
  }
  size_t requests_to(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : fake_server_.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // POST /download, then waits for its end; the progress record.
  ojson download_to_end() {
    const ojson started = post_json("/api/updates/download", ojson::object());
    EXPECT_EQ(started.value("ok", false), true) << started.dump();
    runtime_update_executor().wait_idle();
    return get_json("/api/updates/progress");
  }
  std::vector<int> waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }
  fs::path state_file() const { return app_data_ / "update-state.json"; }
  fs::path staging(const std::string& v = "2.1.0") const { return app_data_ / "staging" / v; }

  fs::path app_data_ = root_.path() / "host-data";
  qvtest::EnvGuard app_data_env_{"KELVORY_APP_DATA", " " + app_data_.string() + " "};
  qvtest::EnvGuard app_version_{"APP_VERSION", "2.0.0"};
  qvtest::EnvGuard shell_version_{"SHELL_VERSION", std::nullopt};
  qvtest::EnvGuard desktop_host_{"KELVORY_DESKTOP_HOST", std::nullopt};
  FakeCloud cloud_;
  qvtest::LocalHttpServer fake_server_{[this](const qvtest::SeenRequest& r) { return cloud_.answer(r); }};
  std::atomic<double> now_{1'000'000};
  std::mutex waits_mu_;
  std::vector<int> waits_;
  std::atomic<bool> hold_retry_{false};
};

TEST_F(UpdateRoutesTest, TheCheckIsCachedBacksOffAndKeepsADismissalForTheSameVersion) {
  // The endpoint fails: the first poll waits for the one check, later polls within 60 s send none.
  cloud_.check_status = 500;
  EXPECT_EQ(get_json("/api/updates/status"), (ojson{{"has_update", false}, {"current_version", "2.0.0"}}));
  get_json("/api/updates/status");
  EXPECT_EQ(requests_to("/updates/check"), 1u);
  const auto seen = fake_server_.requests().front().target;
  EXPECT_EQ(seen, "/updates/check?current_version=2.0.0&platform=" + update_check::platform_value());
#if defined(__x86_64__)
  EXPECT_EQ(update_check::platform_value(), "linux_x86_64") << "the value the host's applier accepts";
#endif

  cloud_.check_status = 200;
  announce({{"has_update", true}, {"latest_version", "2.1.0"}, {"current_version", "9.9.9"}});
  now_ = now_ + 61;
  ojson status = get_json("/api/updates/status");
  EXPECT_EQ(status, (ojson{{"has_update", true}, {"latest_version", "2.1.0"}, {"current_version", "2.0.0"},
                           {"dismissed", false}}));
  EXPECT_EQ(post_json("/api/updates/dismiss", ojson::object()), (ojson{{"ok", true}}));

  now_ = now_ + 1801;  // stale: the same version keeps the dismissal, a new one clears it
  get_json("/api/updates/status");
  EXPECT_TRUE(get_json("/api/updates/status")["dismissed"].get<bool>());
  announce({{"has_update", true}, {"latest_version", "2.2.0"}});
  now_ = now_ + 1801;
  get_json("/api/updates/status");
  EXPECT_FALSE(get_json("/api/updates/status")["dismissed"].get<bool>());
  EXPECT_EQ(requests_to("/updates/check"), 4u);
}

TEST_F(UpdateRoutesTest, StandaloneAnswersWithoutARequestAndTheShellVersionJoinsTheQuery) {
  make_process_object<UpdateService>(UpdateServiceOptions{.cloud_base_url = ""});
  EXPECT_EQ(get_json("/api/updates/status"),
            (ojson{{"has_update", false}, {"current_version", "2.0.0"}, {"dismissed", false}}));
  EXPECT_EQ(fake_server_.request_count(), 0u);

  qvtest::EnvGuard shell("SHELL_VERSION", " 1.4.0 ");
  make_process_object<UpdateService>(UpdateServiceOptions{.cloud_base_url = server_url("")});
  get_json("/api/updates/status");
  EXPECT_EQ(fake_server_.requests().at(0).target,
            "/updates/check?current_version=2.0.0&platform=" + update_check::platform_value() +
                "&runtime_version=2.0.0&shell_version=1.4.0");
}

TEST_F(UpdateRoutesTest, TheDownloadRouteRefusesWhatItCannotStage) {
  struct Case {
    const char* name;
    ojson answer;
    std::string error;
  };
  ojson zero_size = runtime_answer();
  zero_size["artifact_size"] = 0;
  ojson text_size = runtime_answer();
  text_size["artifact_size"] = "12kB";
  ojson page_only = runtime_answer();
  page_only["update_type"] = "full";
  ojson plain_http = runtime_answer();
  plain_http["artifact_url"] = "http://downloads.example/a.tar.gz";
  const std::vector<Case> cases = {
      {"no update", {{"has_update", false}}, "no update available"},
      {"not runtime", page_only, "not runtime update, use open-download"},
      {"zero size", zero_size, "missing fields: artifact_size"},
      {"size text", text_size, "invalid artifact_size"},
      {"traversing version", runtime_answer("../x"), "download already in progress or version invalid"},
      {"dot version", runtime_answer("."), "download already in progress or version invalid"},
      {"nested version", runtime_answer("1.0/2"), "download already in progress or version invalid"},
      {"non-https address", plain_http, "download already in progress or version invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_process_object<UpdateService>(UpdateServiceOptions{.cloud_base_url = server_url("")});
    announce(c.answer);
    EXPECT_EQ(post_json("/api/updates/download", ojson::object()), (ojson{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_FALSE(fs::exists(app_data_ / "staging"));
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(get_json("/api/updates/progress"), (ojson{{"status", "idle"}}));
}

// Plain http is for 127.0.0.1 alone, and for an executor of the default options only while
// the test variable is "1".
TEST_F(UpdateRoutesTest, PlainHttpIsOnlyForTheLoopbackAddressUnderTheTestVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string address;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"variable unset", std::nullopt, server_url("/artifact.tar.gz"), false},
      {"variable 0", "0", server_url("/artifact.tar.gz"), false},
      {"variable 1", "1", server_url("/artifact.tar.gz"), true},
      {"localhost", "1", "http://localhost:" + std::to_string(fake_server_.port()) + "/artifact.tar.gz", false},
      {"a host named like the loopback address", "1", "http://127.0.0.1.example/artifact.tar.gz", false},
      {"another host", "1", "http://downloads.example/artifact.tar.gz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::EnvGuard variable(kUpdateLoopbackHttpTestVar, c.variable);
    RuntimeUpdateExecutor executor;
    EXPECT_EQ(executor.start_download({.version = "2.1.0",
                                       .artifact_url = c.address,
                                       .artifact_sha256 = sha256_hex(kArtifact),
                                       .artifact_size = kArtifact.size(),
                                       .manifest_url = server_url("/manifest.json"),
                                       .manifest_sig_url = server_url("/manifest.sig")}),
              c.starts);
    executor.wait_idle();
    if (c.starts) {
      EXPECT_EQ(executor.get_progress().value("status", ""), "ready");
    }
  }
}

TEST_F(UpdateRoutesTest, ADownloadEndsReadyOrFailsCleanly) {
  const std::string a = kArtifact;
  struct Case {
    const char* name;
    std::vector<qvtest::Reply> artifact;
    std::string digest;  // "" : the right one
    std::string error;   // "" : ends ready; else the start of the failure text
    size_t attempts;
    std::vector<int> waits;
  };
  const std::string exhausted = "下载失败（已重试 3 次）: ";
  const std::vector<Case> cases = {
      {"two 503 then 200", {{.status = 503}, {.status = 503}, {.body = a}}, "", "", 3, {5, 15}},
      {"upper-case digest", {{.body = a}}, to_upper(sha256_hex(a)), "", 1, {}},
      {"404 is not retried", {{.status = 404}}, "",
       "下载失败 (HTTP 404)，不重试: " + server_url("/artifact.tar.gz"), 1, {}},
      {"three transport failures", {{.close_without_reply = true}}, "", exhausted, 3, {5, 15}},
      {"digest mismatch", {{.body = a}}, std::string(64, '0'),
       "SHA-256 校验失败: expected=" + std::string(64, '0') + ", actual=" + sha256_hex(a), 1, {}},
      {"longer than announced", {{.body = a + "x"}}, "", "下载内容超过声明大小 (200000 字节)，不重试", 1, {}},
      {"shorter than announced", {{.body = a.substr(1)}}, "", exhausted + "下载内容不完整: 199999/200000 字节", 3,
       {5, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_data_);
    const size_t before = requests_to("/artifact.tar.gz");
    {
      std::lock_guard lock(cloud_.mu);
      cloud_.artifact_replies.assign(c.artifact.begin(), c.artifact.end());
    }
    {
      std::lock_guard lock(waits_mu_);
      waits_.clear();
    }
    ojson answer = runtime_answer();
    if (!c.digest.empty()) answer["artifact_sha256"] = c.digest;
    make_process_object<UpdateService>(UpdateServiceOptions{.cloud_base_url = server_url("")});
    announce(answer);
    const ojson progress = download_to_end();
    EXPECT_EQ(requests_to("/artifact.tar.gz") - before, c.attempts);
    EXPECT_EQ(waits(), c.waits);
    if (c.error.empty()) {
      EXPECT_EQ(progress, (ojson{{"status", "ready"}, {"version", "2.1.0"}, {"downloaded_bytes", a.size()},
                                 {"total_bytes", a.size()}, {"progress_pct", 100.0}, {"error", nullptr}}));
      EXPECT_EQ(qvtest::read_file(state_file()),
                "{\n  \"status\": \"ready\",\n  \"pending_version\": \"2.1.0\",\n  \"current_version\": \"2.0.0\",\n"
                "  \"staging_path\": \"staging/2.1.0\"\n}");
      EXPECT_EQ(qvtest::read_file(staging() / "artifact.tar.gz"), a);
      EXPECT_EQ(qvtest::read_file(staging() / "manifest.json"), cloud_.manifest);
      EXPECT_EQ(qvtest::read_file(staging() / "manifest.sig"), cloud_.signature);
      EXPECT_FALSE(fs::exists(app_data_ / "update-state.json.tmp"));
    } else {
      EXPECT_EQ(progress.value("status", ""), "failed");
      EXPECT_TRUE(progress.value("error", "").starts_with(c.error)) << progress.dump();
      EXPECT_EQ(qvtest::read_file(state_file()), "{\n  \"status\": \"none\"\n}");
      EXPECT_FALSE(fs::exists(staging()));
    }
  }
}

TEST_F(UpdateRoutesTest, SmallFilesOverTheCapAndAHeldHostLockFailTheDownload) {
  announce(runtime_answer());
  {
    std::lock_guard lock(cloud_.mu);
    cloud_.signature = std::string(kUpdateSmallFileMaxBytes + 1, 's');
  }
  ojson progress = download_to_end();
  EXPECT_EQ(progress.value("error", ""), "文件超过 64 KiB: " + server_url("/manifest.sig"));
  EXPECT_FALSE(fs::exists(staging()));

  // The desktop host holds update.lock past the wait: nothing is staged.
  auto host_lock = FileLock::try_acquire(app_data_ / "update.lock");
  ASSERT_TRUE(host_lock.has_value());
  progress = download_to_end();
  EXPECT_EQ(progress.value("error", ""), "update lock timeout");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(qvtest::read_file(state_file()), "{\n  \"status\": \"none\"\n}") << "the file stays as it was";
}

TEST_F(UpdateRoutesTest, ACancelEndsTheDownloadAndRefusesASecondOne) {
  EXPECT_EQ(post_json("/api/updates/cancel", ojson::object()),
            (ojson{{"ok", false}, {"error", "no download in progress"}}));
  announce(runtime_answer());
  {
    std::lock_guard lock(cloud_.mu);
    cloud_.artifact_replies = {{.status = 503}, {.body = kArtifact}};
  }
  hold_retry_ = true;  // the download waits before its retry until the cancel comes
  EXPECT_EQ(post_json("/api/updates/download", ojson::object()), (ojson{{"ok", true}, {"version", "2.1.0"}}));
  // An accepted download shows at once, before its thread has done anything.
  EXPECT_EQ(get_json("/api/updates/progress").value("status", ""), "downloading");
  EXPECT_EQ(post_json("/api/updates/download", ojson::object()),
            (ojson{{"ok", false}, {"error", "download already in progress or version invalid"}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waits().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(waits(), std::vector<int>{5}) << "the download waits before its retry";
  EXPECT_EQ(get_json("/api/updates/ready"),
            (ojson{{"ready", false}, {"version", "2.1.0"}, {"state", "downloading"}, {"apply_enabled", true}}));
  EXPECT_EQ(post_json("/api/updates/restart", ojson::object()),
            (ojson{{"ok", false}, {"code", "not_ready"}, {"message", "no update in ready state"}}));
  EXPECT_EQ(post_json("/api/updates/cancel", ojson::object()), (ojson{{"ok", true}}));
  runtime_update_executor().wait_idle();
  EXPECT_EQ(get_json("/api/updates/progress"),
            (ojson{{"status", "cancelled"}, {"version", nullptr}, {"downloaded_bytes", 0}, {"total_bytes", 0},
                   {"progress_pct", 0}, {"error", nullptr}}));
  EXPECT_EQ(post_json("/api/updates/cancel", ojson::object()),
            (ojson{{"ok", false}, {"error", "no download in progress"}}));
  EXPECT_EQ(qvtest::read_file(state_file()), "{\n  \"status\": \"none\"\n}");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(app_data_ / "restart-requested"));

  // The download host sends nothing at all: the cancel still ends the transfer, long before the
  // 30 s idle time-out would.
  {
    std::lock_guard lock(cloud_.mu);
    cloud_.artifact_replies = {{.hang = true}};
  }
  const size_t before = requests_to("/artifact.tar.gz");
  EXPECT_EQ(post_json("/api/updates/download", ojson::object()), (ojson{{"ok", true}, {"version", "2.1.0"}}));
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests_to("/artifact.tar.gz") == before && std::chrono::steady_clock::now() < asked)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(post_json("/api/updates/cancel", ojson::object()), (ojson{{"ok", true}}));
  runtime_update_executor().wait_idle();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(25));
  EXPECT_EQ(get_json("/api/updates/progress")["status"], "cancelled");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdateRoutesTest, ARestartIsAskedOnlyForAReadyUpdateWhileApplyIsEnabled) {
  announce(runtime_answer());
  EXPECT_EQ(download_to_end().value("status", ""), "ready");
  EXPECT_EQ(get_json("/api/updates/ready"),
            (ojson{{"ready", true}, {"version", "2.1.0"}, {"state", "ready"}, {"apply_enabled", true}}));
  config().modify([](ConfigSettings& s) { s.update_apply_enabled = false; });
  EXPECT_EQ(post_json("/api/updates/restart", ojson::object()),
            (ojson{{"ok", false}, {"code", "apply_not_available"}, {"message", "update apply not yet implemented"}}));
  EXPECT_FALSE(fs::exists(app_data_ / "restart-requested"));
  config().modify([](ConfigSettings& s) { s.update_apply_enabled = true; });
  EXPECT_EQ(post_json("/api/updates/restart", ojson::object()), (ojson{{"ok", true}}));
  EXPECT_TRUE(fs::is_regular_file(app_data_ / "restart-requested"));

  // A remote caller with a read token may look but not confirm.
  EXPECT_EQ(remote("GET", "/api/updates/ready", "read").status, 200);
  EXPECT_EQ(remote("POST", "/api/updates/restart", "read").status, 403);
  EXPECT_NE(remote("GET", "/api/updates/status", "").status, 200);
}

TEST_F(UpdateRoutesTest, OpenDownloadOpensOnlyTheAnnouncedAddress) {
  std::vector<std::string> opened;
  std::mutex opened_mu;
  make_process_object<SystemHooks>(SystemHooks{.open_external = [&](const std::string& url) {
    std::lock_guard lock(opened_mu);
    opened.push_back(url);
    return true;
  }});
  announce({{"has_update", true}, {"latest_version", "2.1.0"}, {"download_url", "https://dl.example/app"}});
  EXPECT_EQ(post_json("/api/updates/open-download", ojson::object()), (ojson{{"ok", true}}));
  EXPECT_EQ(post_json("/api/updates/open-download", {{"url", "https://dl.example/app"}}), (ojson{{"ok", true}}));
  EXPECT_EQ(post_json("/api/updates/open-download", {{"url", "file:///etc/passwd"}}),
            (ojson{{"ok", false}, {"error", "url is not the announced download address"}}));
  std::lock_guard lock(opened_mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://dl.example/app", "https://dl.example/app"}));
}

TEST_F(UpdateRoutesTest, TheRecoveryDiscardsOnlyADownloadLeftUnfinished) {
  // What a backend killed mid-download leaves: the state "downloading" and a partial artifact.
  const auto leave = [&](const std::string& status) {
    fs::create_directories(staging("2.0.1"));
    qvtest::write_file(staging("2.0.1") / "artifact.tar.gz", "partial");
    qvtest::write_file(state_file(), ojson{{"status", status}, {"pending_version", "2.0.1"}}.dump(2));
  };
  leave("ready");
  runtime_update_executor().recover_incomplete();
  EXPECT_TRUE(fs::exists(staging("2.0.1")));
  EXPECT_EQ(ojson::parse(qvtest::read_file(state_file()))["status"], "ready");

  leave("downloading");
  {
    auto host_lock = FileLock::try_acquire(app_data_ / "update.lock");
    runtime_update_executor().recover_incomplete();
    EXPECT_EQ(ojson::parse(qvtest::read_file(state_file()))["status"], "downloading") << "left as it was";
  }
  leave("downloading");
  runtime_update_executor().recover_incomplete();
  EXPECT_FALSE(fs::exists(staging("2.0.1")));
  EXPECT_EQ(qvtest::read_file(state_file()), "{\n  \"status\": \"none\"\n}");

  // A pending version that would leave the staging folder is never removed.
  fs::create_directories(app_data_ / "keep");
  qvtest::write_file(state_file(), R"({"status":"downloading","pending_version":".."})");
  runtime_update_executor().recover_incomplete();
  EXPECT_TRUE(fs::exists(app_data_ / "keep"));
  EXPECT_TRUE(fs::exists(app_data_ / "staging"));
}

TEST(UpdateVersions, StagingVersionsAndVersionTexts) {
  for (const char* ok : {"2.0.0", "2.1.0-beta.1", "a", "v_1-x"}) EXPECT_TRUE(runtime_update::valid_staging_version(ok)) << ok;
  for (const char* bad : {"", ".", "-x", "..", "a..b", "../x", "1.0/2", "a b"})
    EXPECT_FALSE(runtime_update::valid_staging_version(bad)) << bad;
  EXPECT_FALSE(runtime_update::valid_staging_version(std::string(65, 'a')));
  struct Case {
    std::optional<std::string> env;
    std::string version;
  };
  for (const auto& c : std::vector<Case>{{" 2.0.0-beta.1 ", "2.0.0-beta.1"}, {"v2.0", "0.0.0"}, {std::nullopt, "0.0.0"}}) {
    qvtest::EnvGuard env("APP_VERSION", c.env);
    EXPECT_EQ(runtime_update::current_runtime_version(), c.version);
  }
  qvtest::TempDir home;
  qvtest::EnvGuard home_env("HOME", home.path().string());
  qvtest::EnvGuard unset("KELVORY_APP_DATA", std::nullopt);
  EXPECT_EQ(runtime_update::get_app_data_dir(), home.path() / ".kelvory");
}

TEST_F(UpdateRoutesTest, TheCheckLoopRunsOnlyUnderTheDesktopHost) {
  UpdateService service(UpdateServiceOptions{.first_delay = std::chrono::milliseconds(0),
                                             .interval = std::chrono::milliseconds(20),
                                             .now = [this] { return now_ = now_ + 2000; },
                                             .cloud_base_url = server_url("")});
  service.start();
  EXPECT_FALSE(service.running());
  qvtest::EnvGuard host("KELVORY_DESKTOP_HOST", "1");
  service.start();
  EXPECT_TRUE(service.running());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests_to("/updates/check") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service.stop();
  EXPECT_FALSE(service.running());
  EXPECT_GE(requests_to("/updates/check"), 2u);
}

}  // namespace
}  // namespace quorvanel::system_test
