// tests/support/test_support.h: small helpers shared by every test suite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"

namespace qvtest {

// A fresh folder under the system temporary folder, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with std::nullopt) an environment variable for the scope; restores it after.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// A shell script "#!/bin/sh\n" + body at `p` (its folders created) with the given mode: the
// fake programs the tests put on an injected PATH.
void write_script(const std::filesystem::path& p, const std::string& body, unsigned mode = 0755);

// The number of entries directly inside a folder.
size_t entries_in(const std::filesystem::path& dir);
// The permission bits (0777 part) of a file, following links; 0 when it can't be stat'ed.
unsigned file_mode(const std::filesystem::path& p);

// A fixed "now" (epoch seconds) for the injectable clocks of the services under test.
inline constexpr double kNow = 1'800'000'000.0;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released), never
// within the shared ranges 38000-38020 and 40000-48000.
int free_port();

// A PDF of one text line (plain ASCII) per page, laid out by hand with a correct
// cross-reference table.
std::string minimal_pdf(const std::vector<std::string>& pages);

// JSON text of `levels` nested arrays ("[[]]" for 2; "" for 0), for the depth limits.
std::string nested_json(size_t levels);
// The nesting depths the depth tests try: well within, at and just over the limit, and far
// beyond any stack.
inline constexpr size_t kDepthCases[] = {10, 512, 513, 100000};

}  // namespace qvtest
