#include "tests/support/fresh_home.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "backend/utils/cli_path_finder.h"

namespace qvtest {
namespace {

FreshHome* g_fresh_home = nullptr;  // the test's main thread only

// Wraps each test, its fixture included: gtest calls OnTestStart before it constructs the
// fixture and OnTestEnd after it has destroyed it.
class FreshHomeListener : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshHomeListener(ResetProcessState reset) : reset_(reset) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    home_ = std::make_unique<FreshHome>(reset_);
    g_fresh_home = home_.get();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    g_fresh_home = nullptr;
    home_.reset();
  }

 private:
  ResetProcessState reset_;
  std::unique_ptr<FreshHome> home_;
};

}  // namespace

FreshHome::FreshHome(ResetProcessState reset)
    : reset_(reset), home_("HOME", dir_.path().string()) {
  // The agent tools installed on this machine stay out of the test's lookups.
  quorvanel::set_agent_tool_system_root_for_tests(system_root());
  if (reset_) reset_();
}

FreshHome::~FreshHome() {
  if (reset_) reset_();
  quorvanel::set_agent_tool_system_root_for_tests({});
}

std::filesystem::path system_root() {
  if (!g_fresh_home) {
    std::fprintf(stderr, "qvtest::system_root() called outside a running test\n");
    std::abort();
  }
  return g_fresh_home->system_root();
}

const std::filesystem::path& home() {
  if (!g_fresh_home) {
    std::fprintf(stderr, "qvtest::home() called outside a running test\n");
    std::abort();
  }
  return g_fresh_home->path();
}

int run_all_tests(int argc, char** argv, ResetProcessState reset) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener(reset));
  return RUN_ALL_TESTS();
}

}  // namespace qvtest
