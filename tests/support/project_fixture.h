// tests/support/project_fixture.h: a small project folder for the checks that read one: files
// written by relative path, JSON records, executable scripts, and real git.
//
//   qvtest::ProjectFixture p;
//   p.json(".kelvory/project-meta.json", {{"verification", {{"build_command", {"true"}}}}});
//   p.git({"init", "-q"});
#pragma once

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/utils/child_process.h"
#include "tests/support/test_support.h"

namespace qvtest {

class ProjectFixture {
 public:
  const std::filesystem::path& dir() const { return root_.path(); }

  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((dir() / relative).parent_path());
    write_file(dir() / relative, content);
  }
  void json(const std::string& relative, const nlohmann::ordered_json& value) const { write(relative, value.dump(2)); }
  // An executable shell script.
  void script(const std::string& relative, const std::string& body) const {
    write(relative, "#!/bin/sh\n" + body);
    ::chmod((dir() / relative).c_str(), 0755);
  }
  // Runs git in the folder (with a fixed identity); throws when it fails. Returns its output.
  std::string git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                     "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = quorvanel::run_command(argv, {.cwd = dir(), .timeout = std::chrono::seconds(30)});
    if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.stderr_text);
    return r.stdout_text;
  }
  // A repository with everything present committed; returns the commit.
  std::string commit_all(const std::string& message = "base") const {
    if (!std::filesystem::exists(dir() / ".git")) git({"init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    std::string head = git({"rev-parse", "HEAD"});
    return head.substr(0, head.find('\n'));
  }

 private:
  TempDir root_;
};

}  // namespace qvtest
