#include "backend/utils/machine_id.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "backend/utils/paths.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

class MachineId : public ::testing::Test {
 protected:
  const std::filesystem::path tmp_ = qvtest::home();
};

// Run by the test below in child processes: prints this process's key.
TEST_F(MachineId, PrintKeyForOtherProcess) {
  if (!std::getenv("QV_PRINT_MACHINE_ID_HOME")) GTEST_SKIP() << "helper for CreatedOnceAcrossProcesses";
  qvtest::EnvGuard home("HOME", std::getenv("QV_PRINT_MACHINE_ID_HOME"));
  std::cout << "KEY=" << get_machine_id() << "\n";
}

TEST_F(MachineId, CreatedOnceAcrossProcesses) {
  auto env = current_environment();
  env["QV_PRINT_MACHINE_ID_HOME"] = tmp_.string();
  std::vector<ChildProcess> children;
  for (int i = 0; i < 6; ++i)
    children.emplace_back(std::vector<std::string>{"/proc/self/exe", "--gtest_filter=MachineId.PrintKeyForOtherProcess"},
                          ChildOptions{.env = env});
  std::set<std::string> keys;
  for (auto& c : children) {
    std::string line;
    while (c.read_line(ChildStream::kStdout, line, std::chrono::seconds(20)) == ReadStatus::kLine)
      if (line.rfind("KEY=", 0) == 0) keys.insert(line.substr(4));
    EXPECT_EQ(c.wait(), 0);
  }
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = *keys.begin();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto file = tmp_ / ".kelvory" / "machine_key";
  EXPECT_EQ(qvtest::read_file(file), key);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get_machine_id(), key);
}

TEST_F(MachineId, ExistingKeyIsReadTrimmed) {
  qvtest::write_file(tmp_ / ".kelvory" / "machine_key", "  abc123\n");
  EXPECT_EQ(get_machine_id(), "abc123");
}

TEST_F(MachineId, KeyThatCannotBeStoredIsAnError) {
  qvtest::write_file(tmp_ / ".kelvory", "a file where the data folder should be");
  EXPECT_THROW(get_machine_id(), std::runtime_error);
  EXPECT_THROW(get_machine_id(), std::runtime_error) << "no per-process key is handed out later";
}

}  // namespace
}  // namespace quorvanel
