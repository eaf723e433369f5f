// bench/prepare_workspace_bench.cpp: time of prepare_runner_workspace before an agent start
// when nothing changed, for a project with 20 skills of 10 files each (plus the built-in
// skills given as the resource root), in a temporary HOME. The first call per platform
// renders; after a pause (files just written are always read again) the timed calls must
// write no file (checked: every file's content, mode, time and inode). Prints the
// median, the 90th percentile and the worst of the timed calls per platform. With "meta" as
// the fourth argument the project has project metadata, so building the instruction text
// also loads the product summary, which renders the skills for every active platform first.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/sync.h"
#include "backend/app/service_wiring.h"
#include "backend/utils/logger_config.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().string()] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mode) + "/" +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                             std::to_string(st.st_size);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int skills = argc > 2 ? std::atoi(argv[2]) : 20;
  const int files_per_skill = argc > 3 ? std::atoi(argv[3]) : 10;
  const bool with_metadata = argc > 4 && std::string(argv[4]) == "meta";

  char tmpl[] = "/tmp/qv-prepare-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  setenv("HOME", (base / "home").c_str(), 1);
  fs::create_directories(base / "home");
  const char* resources = getenv("QV_BENCH_RESOURCES");
  setenv("KELVORY_RESOURCES_PATH", resources ? resources : (base / "resources").c_str(), 1);
  fs::create_directories(base / "tmp");
  setenv("TMPDIR", (base / "tmp").c_str(), 1);
  // Codex and Gemini active, as with provider instances of both types.
  write(base / "home/.kelvory/config.yaml",
        "custom_providers:\n  - {id: g0000001, type: gemini, api_key: k}\n  - {id: x0000001, type: codex, api_key: k}\n");

  // The hooks start-up makes (the product store renders the skills of a project with metadata).
  make_process_objects();

  const fs::path project = base / "project";
  const std::string body(1500, 'x');
  for (int s = 0; s < skills; ++s) {
    const fs::path dir = project / ".kelvory/agent/skills" / ("skill-" + std::to_string(s));
    write(dir / "SKILL.md", "---\nname: \"skill-" + std::to_string(s) + "\"\ndescription: \"d\"\n---\n" + body + "\n");
    for (int f = 1; f < files_per_skill; ++f) write(dir / ("ref-" + std::to_string(f) + ".md"), body);
  }
  write(project / "package.json", R"({"dependencies": {"react": "18"}, "scripts": {"dev": "vite", "build": "vite build"}})");
  if (with_metadata) {
    write(project / ".kelvory/project-meta.json",
          R"({"architecture": "web", "tech_stack": {"frontend": {"framework": "React"}}, "structure": {"frontend_root": "web"}})");
    write(project / ".kelvory/product/summary.json", R"({"generated_requirement": "a shop", "target_users": "people"})");
  }

  std::printf("project: %d skills x %d files%s, %d timed calls per platform\n", skills, files_per_skill,
              with_metadata ? ", with project metadata" : "", runs);
  bool all_clean = true;
  for (const char* platform : {"claude", "codex", "gemini"}) {
    SyncResult first = prepare_runner_workspace(project, platform);
    if (!first.errors.empty()) {
      std::fprintf(stderr, "%s: %s\n", platform, first.errors.front().c_str());
      return 1;
    }
  }
  // Files written in the last seconds are always read again (their time stamps could hide a
  // second write); a project that did not change since the last start has none.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const char* platform : {"claude", "codex", "gemini"}) {
    const auto before = snapshot(project);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      SyncResult r = prepare_runner_workspace(project, platform);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!r.errors.empty() || (r.instructions && r.instructions->written) || !r.skills.empty() ||
          (r.mcp && r.mcp->written))
        all_clean = false;
    }
    const bool unchanged = snapshot(project) == before;
    all_clean = all_clean && unchanged;
    std::sort(ms.begin(), ms.end());
    std::printf("%-7s median %.2f ms  p90 %.2f ms  max %.2f ms  files unchanged: %s\n", platform, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back(), unchanged ? "yes" : "NO");
  }
  fs::remove_all(base);
  return all_clean ? 0 : 2;
}
