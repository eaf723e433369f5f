// bench/import_scan_bench.cpp: the rule scan of an imported project (import_analysis).
//
// Builds a project of `folders` source folders with `files` files each plus a `node_modules`
// of `deps` packages (each with a package.json, which the scan must skip), a few package.json,
// requirements.txt and compose files of its own, then times `rounds` rule scans
// (analyze_project: the walk, the reads and the file write) and reports p50 and max, the
// number of files listed and the services found. A second run with the walk's entry limit
// below the tree's size shows the bound taking effect.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/runtime/import_analysis/import_analysis.h"
#include "backend/runtime/import_analysis/project_tree.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 50;
  const int deps = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  char home_template[] = "/tmp/qv_import_scan_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path project = home / "project";
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < files; ++i) put(project / "src" / ("m" + std::to_string(f)) / ("f" + std::to_string(i) + ".ts"), "export {}\n");
  for (int d = 0; d < deps; ++d)
    put(project / "node_modules" / ("pkg" + std::to_string(d)) / "package.json", R"({"dependencies": {"react": "1"}})");
  put(project / "web" / "package.json", R"({"dependencies": {"react": "18"}, "scripts": {"dev": "vite"}})");
  put(project / "api" / "requirements.txt", "fastapi\n");
  put(project / "docker-compose.yml", "services:\n  web:\n  db:\n");

  std::vector<double> times;
  nlohmann::ordered_json analysis;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    analysis = import_analysis::analyze_project("p0", project);
    times.push_back(qvbench::ms_since(start));
  }
  ProjectTree tree(project);
  std::printf("tree: %d source files, %d skipped dependency packages; listed %zu files\n", folders * files, deps,
              tree.files().size());
  std::printf("rule scan: p50 %.1f ms, max %.1f ms over %d rounds; %zu services\n", qvbench::percentile(times, 0.5),
              qvbench::max_of(times), rounds, analysis["services"].size());
  const auto start = std::chrono::steady_clock::now();
  ProjectTree capped(project, {.max_entries = 2000});
  std::printf("walk capped at 2000 entries: %.1f ms, truncated %s, %zu files listed\n", qvbench::ms_since(start),
              capped.truncated() ? "yes" : "no", capped.files().size());
  fs::remove_all(home);
  return 0;
}
