// tests/backend/runtime/build_fakes.h: the fake build tools of tests/fixtures/fake_build_tools
// (and, for the runtime tests, the fake device tools of the other fixture folders) copied into
// a folder of the test's own, which leads the backend's PATH (the system folders follow it for
// sh, make, sed), and a project folder to build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backend/runtime/build_pipeline.h"
#include "tests/support/test_support.h"

namespace qvtest {

class FakeBuildTools {
 public:
  explicit FakeBuildTools(const std::vector<std::string>& tools)
      : path_guard_("PATH", (root_.path() / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(project());
    for (const auto& tool : tools) add(tool);
  }
  void add(const std::string& tool) const { add_from("fake_build_tools", tool); }
  // A tool of another fixture folder ("fake_board_tools", "fake_mobile_tools").
  void add_from(const std::string& fixture_folder, const std::string& tool) const {
    std::filesystem::copy_file(fixtures_dir() / fixture_folder / tool, bin() / tool,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // A flag file beside the tools (docker.hold, vivado.violated, ...).
  void flag(const std::string& name) const { write_file(bin() / name, ""); }
  std::filesystem::path bin() const { return root_.path() / "bin"; }
  std::filesystem::path project() const { return root_.path() / "project"; }
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((project() / relative).parent_path());
    write_file(project() / relative, content);
  }

 private:
  TempDir root_;
  EnvGuard path_guard_;
};

// Events a build reported, in order.
struct BuildEventLog {
  std::vector<quorvanel::BuildEvent> events;
  quorvanel::BuildEventCallback callback() {
    return [this](const quorvanel::BuildEvent& e) { events.push_back(e); };
  }
  // "stage pct" of the progress events.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == "build_progress")
        out.push_back(e.stage + " " + (e.progress_pct ? std::to_string(*e.progress_pct) : std::string("-")));
    return out;
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
};

}  // namespace qvtest
