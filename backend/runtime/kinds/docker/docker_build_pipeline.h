// backend/runtime/kinds/docker/docker_build_pipeline.h: the build pipeline of kind "docker-compose":
// `docker compose build` of the project's compose file (the artifact is that file).
//
// Threads: as build_pipeline.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/build_pipeline.h"

namespace quorvanel {

class DockerBuildPipeline : public BuildPipeline {
 public:
  // Makes sure the daemon answers (or throws with the reason); reports progress messages.
  using DaemonCheck = std::function<void(const std::string& docker, const std::function<void(const std::string&)>& report)>;

  DockerBuildPipeline();
  std::string kind() const override { return "docker-compose"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<DockerBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;
  const std::string& docker() const { return docker_; }

  // Tests: the daemon check in place of the guard's probe.
  void set_daemon_check(DaemonCheck check) { daemon_check_ = std::move(check); }

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  std::string docker_;
  DaemonCheck daemon_check_;
};

}  // namespace quorvanel
