// tests/support/linked_project.h: a project whose system folder entry is, in turn, a link to a
// watched folder outside that holds entries of the same names (header-only).
//
//   qvtest::expect_refused_through_links(".kelvory/dev/stats.json", [](const fs::path& project) {
//     dev_data::increment_session(project, 1);
//   });
// runs the call once for each link: the system folder itself, each folder on the way, and the
// file. Every run must throw ProjectFolderOutsideError (or, with `refusal_seen` false, may
// swallow it), and the outside folder must stay exactly as it was (names, bytes, times).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "backend/utils/project_folders.h"
#include "tests/support/test_support.h"

namespace qvtest {

// Every entry below `root`: its bytes (a link as its target, a folder as "<dir>") and its
// modification time.
inline std::map<std::string, std::string> watched_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const std::string when = " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string() + when;
    else if (it->is_directory()) out[rel] = "<dir>" + when;
    else out[rel] = read_file(it->path()) + when;
  }
  return out;
}

struct LinkedCall {
  std::string name;
  std::string file;  // the place the call reads or writes, below the project (".kelvory/x/y.json")
  std::function<void(const std::filesystem::path& project)> run;
  bool refusal_seen = true;  // false: the store logs the refusal and goes on
  std::string outside_text = "outside secret";
  std::function<std::string(const std::filesystem::path& project)> answer = {};  // must not hold it
};

// Each call with each entry of its path, from the system folder down, a link out of the
// project (a file as a link to a file outside of the same name).
inline void expect_refused_through_links(const LinkedCall& call) {
  namespace fs = std::filesystem;
  const fs::path file(call.file);
  std::vector<fs::path> entries;
  for (fs::path at; const auto& part : file) entries.push_back(at /= part);
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(call.name + ": " + entry.string() + " is a link out");
    TempDir project, outside;
    const fs::path below = file.lexically_relative(entry);
    fs::create_directories((project / entry).parent_path());
    if (entry == file) {
      write_file(outside / file.filename(), call.outside_text);
      fs::create_symlink(outside / file.filename(), project / entry);
    } else {
      write_file(outside / below, call.outside_text);
      write_file(outside / (below.string() + ".lock"), "");
      fs::create_symlink(outside.path(), project / entry);
    }
    const auto before = watched_tree(outside.path());
    if (call.refusal_seen) {
      EXPECT_THROW(call.run(project.path()), quorvanel::ProjectFolderOutsideError);
    } else {
      try {
        call.run(project.path());
      } catch (const quorvanel::ProjectFolderOutsideError&) {
      }
    }
    if (call.answer) {
      std::string answer;
      try {
        answer = call.answer(project.path());
      } catch (const quorvanel::ProjectFolderOutsideError&) {
      }
      EXPECT_EQ(answer.find(call.outside_text), std::string::npos) << answer;
    }
    EXPECT_EQ(watched_tree(outside.path()), before);
  }
}

}  // namespace qvtest
