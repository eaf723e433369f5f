// backend/builds/build_routes.h: the build routes and the registry of downloadable artifacts.
//
//   GET  /api/build/pipelines   read     {pipelines}
//   POST /api/build/run         operate  one build, answered when it ends
//   GET  /api/build/download    read     ?path=: the bytes of an artifact a run registered
//
// A build runs on a thread of its own (at most MAX_RUNNING_BUILDS at once; beyond: 503), and
// the request waits on the loop without blocking it; a client that leaves cancels its build.
// Paths stay inside projects: `source_path` must resolve (links followed) inside a registered
// project's folder, `output_dir` and the files the configuration names (compose file, TCL
// script, constraints, sources, the signing project folder) inside the same project, `target_name` is a plain name, and
// only an artifact file inside the project is registered. A remote caller's `config.build_cmd`,
// `dependency_install_cmd` and `idf_path` (a shell line, a script sourced) count only with a dangerous token, and
// its LD_*, DYLD_* and PATH overrides are dropped.
//
// Threads: the route work on the worker pool and the build threads; the registry has a lock.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/router.h"
#include "backend/runtime/build_pipeline.h"

namespace quorvanel {

inline constexpr size_t MAX_REGISTERED_ARTIFACTS = 512;
inline constexpr size_t MAX_RUNNING_BUILDS = 8;

// Artifact files registered by builds of the run route, oldest first (full paths, links
// resolved); the oldest goes beyond MAX_REGISTERED_ARTIFACTS.
class BuildArtifactRegistry {
 public:
  // Registers `path` when it resolves to an existing regular file; true when it did.
  bool register_artifact(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& resolved) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> set_;
  std::deque<std::string> order_;
};

BuildArtifactRegistry& build_artifact_registry();

// One build on its own thread.
struct RunningBuild {
  std::unique_ptr<BuildPipeline> pipeline;
  BuildSpec spec;
  BuildResult result;
  ThreadEvent done;
  std::thread thread;
};

// The builds of the run route that have not been reaped.
class RunningBuilds {
 public:
  ~RunningBuilds();
  // Starts the build; throws UnavailableError when MAX_RUNNING_BUILDS run already.
  std::shared_ptr<RunningBuild> start(std::unique_ptr<BuildPipeline> pipeline, BuildSpec spec);
  // Cancels every build still running and waits for their threads.
  void stop_all();
  size_t running() const;

 private:
  void reap_locked();
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<RunningBuild>> builds_;
};

RunningBuilds& running_builds();

namespace build_routes {

http::Router router();
// Tests: how often a waiting run looks at its build and its client.
void set_poll_interval_for_tests(std::optional<std::chrono::milliseconds> interval);

}  // namespace build_routes

}  // namespace quorvanel
