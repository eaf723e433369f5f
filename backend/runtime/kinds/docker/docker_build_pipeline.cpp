/*
 * Runs `docker compose build` for one project and reports the compose file as the artifact.
 * run_build goes from cheap checks to the costly step: compose file present, daemon answering, no
 * cancellation, log opened, then the command. Problems before the command end in early_failure,
 * later ones in finish with a status. The daemon check is a stored function, so it can be replaced
 * without changing the sequence.
 */
#include <fmt/format.h>

#include "backend/runtime/docker_guard.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/runtime/kinds/docker/docker_build_pipeline.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

// The guard's probe (`docker info`, a success remembered 30 s). Starting the daemon is left
// to the runtime screen: a build never asks for a password.
void probe_docker_daemon(const std::string& docker, const std::function<void(const std::string&)>& report) {
  report("检查 Docker 守护进程");
  ensure_docker_daemon_sync(docker, 30);
}

}  // namespace

// Without a docker executable the bare name "docker" is kept, so construction still works;
// check_capability does its own lookup and is what reports the gap.
DockerBuildPipeline::DockerBuildPipeline()
    : docker_(_find_docker_executable().value_or("docker")), daemon_check_(probe_docker_daemon) {}

std::pair<bool, std::vector<std::string>> DockerBuildPipeline::check_capability() {
  if (_find_docker_executable()) return {true, {}};
  return {false, {"docker"}};
}

BuildResult DockerBuildPipeline::run_build(const BuildSpec& spec) {
  const nlohmann::json& config = spec.config;
  // Joining with an absolute compose_file drops the project folder: under "/p", "deploy/dc.yml"
  // gives "/p/deploy/dc.yml", but "/x/dc.yml" stays "/x/dc.yml".
  const fs::path compose = spec.source_path / config_text(config, "compose_file").value_or("docker-compose.yml");
  std::error_code ec;
  // The error_code overload does not throw on a file system error; such a path counts as missing.
  if (!fs::exists(compose, ec)) return early_failure("docker-compose 文件不存在: " + compose.string());
  const std::vector<std::string> services = config_texts(config, "services");
  const bool no_cache = config_flag(config, "no_cache");
  const bool pull = config_flag(config, "pull");

  try {
    daemon_check_(docker_, [this](const std::string& message) { progress("docker_daemon", 5, message); });
  } catch (const std::exception& e) {
    return early_failure(e.what());
  }
  // A cancellation that arrives during the daemon check is caught here, before a log is opened or
  // a command started.
  if (cancel_requested()) return finish(BuildStatus::cancelled, "构建已取消");

  std::vector<std::string> argv = {docker_, "compose", "-f", compose.string(), "build"};
  if (no_cache) argv.push_back("--no-cache");
  if (pull) argv.push_back("--pull");
  // Service names are positional, so they follow the options. With an empty list nothing is added,
  // and compose builds all services that have a build section.
  argv.insert(argv.end(), services.begin(), services.end());
  progress("compose_build", 10,
           "docker compose build (services=" + (services.empty() ? std::string("all") : quoted_list(services)) + ")");

  fs::path log_file;
  try {
    // The log goes to the requested output folder, or else into the project's own data folder,
    // whose path is resolved through SystemPath.
    if (spec.output_dir) {
      log_file = *spec.output_dir / "docker-compose-build.log";
      fs::create_directories(log_file.parent_path(), ec);
    } else {
      const SystemPath in_project = SystemPath::data(spec.source_path, "docker-compose-build.log");
      system_files::create_directories(in_project.parent());
      log_file = in_project.resolved();  // opened at once by the log
    }
  } catch (const std::exception& e) {
    return early_failure(e.what());
  }
  log().open(log_file);
  std::string display;
  // Joined without quoting, for reading only: an argument with a space looks like two here, while
  // argv keeps it whole.
  for (const auto& a : argv) display += (display.empty() ? "" : " ") + a;
  CommandSpec command{.argv = argv,
                      .display = display + " (cwd=" + spec.source_path.string() + ")",
                      .cwd = spec.source_path,
                      .env = pipeline_env({"docker-engine"}, spec.env_overrides),
                      .timeout = std::chrono::seconds(1800),
                      .mode = OutputMode::collecting,
                      .stage = "compose_build"};
  CommandOutcome outcome = run(command);
  if (!outcome.ok) {
    // Both endings carry the same message, so the status is what tells a cancelled build from a
    // failed one.
    if (outcome.cancelled) return finish(BuildStatus::cancelled, "docker compose build 失败");
    return finish(BuildStatus::failed, "docker compose build 失败");
  }
  progress("done", 100, "构建完成");
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  // The built images stay in Docker, so the compose file stands in as the artifact path.
  r.artifact_path = compose.string();
  r.metadata = {{"services", services.empty() ? nlohmann::json("all") : nlohmann::json(services)},
                {"no_cache", no_cache},
                {"pull", pull}};
  return r;
}

}  // namespace quorvanel
