// tests/backend/workspace/global_agent_test_util.h: the setting of the global agent store's
// tests: a resource root of their own (no built-in skills unless a test adds them), a
// temporary folder, registered projects rendered by the real workspace sync, and readers of
// the agent tools' user files in the fresh HOME.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/sync.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"

namespace qvtest {

class GlobalAgentTest : public ::testing::Test {
 protected:
  TempDir resources;
  EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  TempDir tmp;
  EnvGuard tmp_env{"TMPDIR", tmp.path().string()};
  TempDir projects;

  void SetUp() override {
    quorvanel::make_process_object<quorvanel::global_agent_store::ProjectRenderHooks>(
        quorvanel::global_agent_store::ProjectRenderHooks{
            .sync_project = [](const std::filesystem::path& dir, const std::string& reason) {
              quorvanel::sync_project_artifacts(dir, reason);
            }});
  }

  // Registers projects (id -> folder below `projects`, created with an empty neutral skills
  // folder as set-up projects have it, unless the name starts with "gone"), in this order;
  // answers their folders.
  std::vector<std::filesystem::path> register_projects(const std::vector<std::string>& ids) {
    nlohmann::ordered_json registry = nlohmann::ordered_json::object();
    std::vector<std::filesystem::path> dirs;
    for (const auto& id : ids) {
      const std::filesystem::path dir = projects / id;
      if (!id.starts_with("gone")) std::filesystem::create_directories(dir / ".kelvory" / "agent" / "skills");
      registry[id] = {{"path", dir.string()}};
      dirs.push_back(dir);
    }
    write_file(home() / ".kelvory" / "projects.json", registry.dump(2));
    return dirs;
  }

  // Codex and Gemini become active platforms of the project renders.
  static void activate_all_platforms() {
    write_file(home() / ".kelvory" / "config.yaml",
               "custom_providers:\n  - {id: g0000001, type: gemini, api_key: k}\n"
               "  - {id: x0000001, type: codex, api_key: k}\n");
  }

  static std::filesystem::path claude_dir() { return home() / ".claude"; }
  static std::filesystem::path codex_dir() { return home() / ".codex"; }
  static std::filesystem::path gemini_dir() { return home() / ".gemini"; }

  static nlohmann::ordered_json json_at(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return nlohmann::ordered_json::object();
    return nlohmann::ordered_json::parse(read_file(p));
  }

  static void write_skill(const std::filesystem::path& root, const std::string& name,
                          const std::map<std::string, std::string>& files = {}) {
    write_file(root / name / "SKILL.md", "---\nname: \"" + name + "\"\ndescription: \"d\"\n---\n" + name + "\n");
    for (const auto& [rel, text] : files) write_file(root / name / rel, text);
  }

  // Every regular file below `dir` (relative path -> content).
  static std::map<std::string, std::string> files_below(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
    return out;
  }
};

}  // namespace qvtest
