// The Docker provider and session, and runtime preflight, over the fake docker program.
#include <gtest/gtest.h>

#include "backend/runtime/docker_guard.h"
#include "backend/runtime/kinds/docker/docker_provider.h"
#include "backend/runtime/preflight/runtime_preflight.h"
#include "backend/runtime/provider_registry.h"
#include "tests/backend/runtime/fake_docker.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::read_file;
using qvtest::write_file;

using DockerSessionTest = FakeDockerTest;

const char* const kRunning = "{\"Service\": \"web\", \"State\": \"running\", \"Publishers\": [{\"PublishedPort\": 40100}]}\n";

TEST_F(DockerSessionTest, TheProviderOffersTheLocalEngineWhenDockerIsInstalled) {
  ensure_runtime_providers_registered();
  auto provider = runtime_provider_registry().get_provider("docker");
  auto targets = http::block_on(provider->discover_targets(json::object()));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].id, "local-docker");
  EXPECT_EQ(targets[0].metadata["docker_path"], (bin_ / "docker").string());
  auto capability = http::block_on(provider->check_capability(json::object()));
  EXPECT_TRUE(capability.ready);
  ASSERT_EQ(capability.missing.size(), 1u);
  EXPECT_EQ(capability.missing[0].id, "docker-engine");
  EXPECT_TRUE(capability.missing[0].message.rfind("已检测到 Docker: ", 0) == 0) << capability.missing[0].message;
  EXPECT_EQ(capability.missing[0].source, "system");

  set_docker_search({.path = (tmp_ / "nothing").string(), .candidates = std::vector<std::string>{}});
  EXPECT_TRUE(http::block_on(provider->discover_targets(json::object())).empty());
  auto missing = http::block_on(provider->check_capability(json::object()));
  EXPECT_FALSE(missing.ready);
  EXPECT_EQ(missing.missing[0].status, "missing");
  EXPECT_FALSE(missing.missing[0].message.empty());
}

TEST(DockerPathSource, Table) {
  EXPECT_EQ(docker_path_source(std::string("/opt/homebrew/bin/docker")), "homebrew");
  EXPECT_EQ(docker_path_source(std::string("/usr/local/bin/docker")), "homebrew");
  EXPECT_EQ(docker_path_source(std::string("/usr/bin/docker")), "system");
  EXPECT_EQ(docker_path_source(std::nullopt), std::nullopt);
}

TEST_F(DockerSessionTest, StartStatusErrorStop) {
  auto dir = compose_project("s1", "services:\n  web:\n    image: nginx\n    ports: [\"127.0.0.1:" + std::to_string(base_ + 11) + ":80\"]\n");
  write_file(state_ / "ps.out", kRunning);
  DockerRuntimeProvider provider;
  RuntimeSpec spec{.project_path = dir.string()};
  RuntimeTarget target{.id = "local-docker", .name = "Local Docker", .kind = "docker"};
  auto session = http::block_on(provider.create_session(target, spec, {}));
  EXPECT_EQ(session->state(), SessionState::kCreated);
  auto health = http::block_on(session->start());
  EXPECT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_EQ(health.services.at("web").port, 40100);
  EXPECT_EQ(session->state(), SessionState::kRunning);
  // The container exits: the next status past the cache moves the session to "error" for good.
  write_file(state_ / "ps.out", "{\"Service\": \"web\", \"State\": \"exited\"}\n");
  reset_compose_status_cache();
  auto status = http::block_on(session->status());
  EXPECT_EQ(status.state, SessionState::kError);
  EXPECT_EQ(status.health->services.at("web").error, "status=stopped");
  write_file(state_ / "ps.out", kRunning);
  reset_compose_status_cache();
  EXPECT_EQ(http::block_on(session->status()).state, SessionState::kError);
  EXPECT_EQ(http::block_on(session->logs(std::nullopt, 10)), std::vector<std::string>{"web | hello"});
  http::block_on(session->stop());
  EXPECT_EQ(session->state(), SessionState::kStopped);
}

TEST_F(DockerSessionTest, AFailedStopLeavesTheSessionInErrorAndThrows) {
  auto dir = compose_project("s2", "services:\n  web: {image: nginx}\n");
  DockerRuntimeSession session(RuntimeSpec{.project_path = dir.string()}, {});
  write_file(state_ / "stop.err", "Error response from daemon: cannot stop container\n");
  EXPECT_THROW(http::block_on(session.stop()), std::runtime_error);
  EXPECT_EQ(session.state(), SessionState::kError);
  EXPECT_EQ(session.stop_error(), "Error response from daemon: cannot stop container\n");
  // With the daemon down nothing runs: stopped.
  write_file(state_ / "down", "");
  invalidate_cache_sync();
  http::block_on(session.stop());
  EXPECT_EQ(session.state(), SessionState::kStopped);
}

TEST_F(DockerSessionTest, AFailedStartIsAnUnhealthyResult) {
  auto dir = project("s3");  // no docker-compose.yml
  DockerRuntimeSession session(RuntimeSpec{.project_path = dir.string()}, {});
  auto health = http::block_on(session.start());
  EXPECT_FALSE(health.healthy);
  EXPECT_EQ(health.message, "Docker 启动失败: docker-compose.yml 不存在，请先生成配置");
  EXPECT_EQ(session.state(), SessionState::kError);
}

class PreflightTest : public FakeDockerTest {
 protected:
  RuntimePreflightResult check(const fs::path& dir, bool force = true) {
    RuntimePreflightService service;
    return http::block_on(service.check(dir, force));
  }
};

TEST(DockerfileBaseImages, StagesScratchArgumentsAndFlags) {
  qvtest::TempDir tmp;
  write_file(tmp / "Dockerfile",
             "ARG BASE=node:20\n"
             "from --platform=linux/amd64 golang:1.22 As build\n"
             "FROM build AS test\n"
             "FROM ${BASE}\n"
             "FROM scratch\n"
             "  FROM gcr.io/distroless/base\n");
  EXPECT_EQ(parse_dockerfile_base_images(tmp / "Dockerfile"),
            (std::set<std::string>{"golang:1.22", "gcr.io/distroless/base"}));
  EXPECT_TRUE(parse_dockerfile_base_images(tmp / "missing").empty());
}

TEST(DockerAssets, ImagesDockerfilesAndBuiltImages) {
  qvtest::TempDir tmp;
  write_file(tmp / "docker-compose.yml",
             "services:\n"
             "  db: {image: ' postgres:16 '}\n"
             "  web: {build: ./web}\n"
             "  api: {build: {dockerfile: api.Dockerfile}, image: shop/api:dev}\n");
  write_file(tmp / "web" / "Dockerfile", "FROM node:20-alpine\n");
  auto plan = discover_docker_assets(tmp.path());
  EXPECT_EQ(plan.images, std::set<std::string>{"postgres:16"});
  EXPECT_EQ(plan.dockerfiles, (std::vector<fs::path>{tmp.path() / "web" / "Dockerfile", tmp.path() / "api.Dockerfile"}));
  EXPECT_EQ(plan.base_images, std::set<std::string>{"node:20-alpine"});
}

TEST_F(PreflightTest, EachStatus) {
  // not_configured: neither targets nor a Compose file.
  auto none = check(project("none"));
  EXPECT_EQ(none.kind, "unknown");
  EXPECT_EQ(none.issues.at(0).code, "runtime_not_configured");

  // running: every container runs.
  auto dir = compose_project("p", "services:\n  db: {image: postgres:16}\n  web: {build: ./web}\n");
  write_file(dir / "web" / "Dockerfile", "FROM node:20\n");
  write_file(state_ / "ps.out", kRunning);
  auto running = check(dir);
  EXPECT_EQ(running.status, RuntimePreflightStatus::kRunning);
  EXPECT_EQ(running.details["running_source"], "compose");

  // missing_assets, then ready once the images are there; nothing is pulled.
  write_file(state_ / "ps.out", "{\"Service\": \"web\", \"State\": \"exited\"}\n");
  reset_compose_status_cache();
  auto assets = check(dir);
  EXPECT_EQ(assets.status, RuntimePreflightStatus::kMissingAssets) << assets.user_message();
  EXPECT_EQ(assets.user_message(), "Docker 基础镜像未准备：node:20, postgres:16");
  EXPECT_EQ(assets.issues[0].details["pull_results"], json::object());
  EXPECT_TRUE(calls(" pull").empty());
  write_file(state_ / "images", "node:20\npostgres:16\n");
  auto ready = check(dir);
  EXPECT_EQ(ready.status, RuntimePreflightStatus::kReady);
  EXPECT_TRUE(ready.can_warm_start());
  EXPECT_EQ(ready.to_dict()["details"]["required_images"], json::array({"node:20", "postgres:16"}));
  EXPECT_EQ(calls("inspect -- node:20").size(), 2u);

  // ready with an outside listener on the frontend port.
  qvtest::BoundPort listener(base_ + 7);
  write_file(dir / ".kelvory" / "allocated-ports.json", json{{"frontend", base_ + 7}}.dump());
  auto external = check(dir);
  EXPECT_EQ(external.status, RuntimePreflightStatus::kReady);
  EXPECT_EQ(external.issues.at(0).code, "external_port_listener");
  fs::remove(dir / ".kelvory" / "allocated-ports.json");

  // missing_runtime: the daemon is down and is not started.
  write_file(state_ / "down", "");
  invalidate_cache_sync();
  reset_compose_status_cache();
  auto daemon = check(dir);
  EXPECT_EQ(daemon.status, RuntimePreflightStatus::kMissingRuntime);
  EXPECT_EQ(daemon.issues.at(0).code, "docker_daemon_not_running");

  // failed: the Compose file does not parse.
  fs::remove(state_ / "down");
  write_file(dir / "docker-compose.yml", "services: [unclosed\n");
  auto failed = check(dir);
  EXPECT_EQ(failed.status, RuntimePreflightStatus::kFailed);
  EXPECT_EQ(failed.issues.at(0).code, "preflight_exception");

  // missing_runtime: no docker at all.
  set_docker_search({.path = (tmp_ / "nothing").string(), .candidates = std::vector<std::string>{}});
  auto no_docker = check(dir);
  EXPECT_EQ(no_docker.status, RuntimePreflightStatus::kMissingRuntime);
  EXPECT_EQ(no_docker.issues.at(0).code, "docker_missing");
}

TEST_F(PreflightTest, AResultIsReusedForSixtySecondsUnlessForced) {
  auto dir = project("cached");
  auto first = check(dir, false);
  write_file(dir / "docker-compose.yml", "services:\n  web: {image: nginx}\n");
  EXPECT_EQ(check(dir, false).to_dict(), first.to_dict());
  EXPECT_NE(check(dir, true).status, first.status);
}

TEST(PreflightRegistry, RegistrationAndLookup) {
  reset_preflight_drivers();
  ensure_default_preflight_drivers_registered();
  auto first = get_preflight_driver("docker");
  register_preflight_driver("docker", std::make_shared<DockerPreflightDriver>());
  EXPECT_EQ(get_preflight_driver("docker"), first);
  register_preflight_driver("docker", std::make_shared<DockerPreflightDriver>(), true);
  EXPECT_NE(get_preflight_driver("docker"), first);
  EXPECT_EQ(list_preflight_drivers(), std::vector<std::string>{"docker"});
  try {
    get_preflight_driver("qemu");
    FAIL();
  } catch (const PreflightDriverNotFound& e) {
    EXPECT_STREQ(e.what(), "No runtime preflight driver registered for 'qemu'");
  }
  reset_preflight_drivers();
}

}  // namespace
}  // namespace quorvanel
