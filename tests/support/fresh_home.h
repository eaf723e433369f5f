// tests/support/fresh_home.h: the one fixture every test runs in.
//
// Each test executable's main (tests/support/backend_test_main.cpp for the backend,
// tests/desktop/support/desktop_test_main.cpp for the desktop host) runs every test inside a
// FreshHome: HOME is a new, empty temporary folder for the test alone, and the program's
// process state is reset before the test starts and again after it ends, so no test sees
// what another left behind and none touches the real home folder. The agent tools' lookup sees
// the system folders under a folder of the test's own (system_root()), so no tool installed on
// the machine is found.
//
//   TEST(Config, ReadsTheFile) {
//     qvtest::write_file(qvtest::home() / ".kelvory/config.yaml", "provider: custom\n");
//     ...
//   }
//
// Threads: the test's main thread only.
#pragma once

#include <filesystem>

#include "tests/support/test_support.h"

namespace qvtest {

using ResetProcessState = void (*)();

class FreshHome {
 public:
  // Points HOME at a new empty folder, then calls `reset` (when given).
  explicit FreshHome(ResetProcessState reset);
  // Calls `reset` again, gives HOME back its value and removes the folder.
  ~FreshHome();
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the agent tools' lookup sees the system folders (/usr/local/bin, /usr/bin, ...)
  // during the test: a folder of the test's own that holds nothing until the test puts a tool
  // there (its own /usr/local/bin/claude, say).
  std::filesystem::path system_root() const { return system_.path(); }

 private:
  ResetProcessState reset_;
  TempDir dir_;
  TempDir system_;
  EnvGuard home_;
};

// The HOME of the running test (its FreshHome's folder). Aborts the test program when no
// test is running.
const std::filesystem::path& home();

// The running test's FreshHome::system_root(). Aborts the test program when no test is running.
std::filesystem::path system_root();

// Initialises GoogleTest and runs every selected test inside a FreshHome of its own.
int run_all_tests(int argc, char** argv, ResetProcessState reset);

}  // namespace qvtest
