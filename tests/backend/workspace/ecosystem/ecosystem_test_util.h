// tests/backend/workspace/ecosystem/ecosystem_test_util.h: small helpers of the ecosystem tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace qvtest {

// Every regular file below `dir` (relative path -> content); empty when `dir` is missing.
inline std::map<std::string, std::string> tree_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
  }
  return files;
}

inline std::filesystem::file_time_type mtime_of(const std::filesystem::path& p) {
  return std::filesystem::last_write_time(p);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets a file's modification time an hour back, so a rewrite would show.
inline void age_file(const std::filesystem::path& p) {
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
}

}  // namespace qvtest
