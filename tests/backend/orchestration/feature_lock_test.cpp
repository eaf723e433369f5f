#include "backend/orchestration/feature_lock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "backend/utils/atomic_json.h"
#include "backend/utils/time_format.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

class FeatureLockTest : public ::testing::Test {
 protected:
  // A lock file written `age` seconds ago by `pid`.
  void plant(int task, double age, int pid, const std::string& agent = "agent_9") {
    ordered_json record{{"feature_id", task}, {"agent_id", agent}, {"timestamp", epoch_seconds() - age}, {"pid", pid}};
    atomic_write_json(locks.lock_file(task)->resolved(), record);
  }
  // A pid that names no process: a child that has exited and been reaped.
  static int ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }
  qvtest::TempDir project;
  FeatureLock locks{project.path()};
};

TEST_F(FeatureLockTest, AgeAndLivenessDecideWhetherAnExistingLockIsReplaced) {
  struct Case {
    const char* name;
    double age;
    bool live_pid;
    bool replaced;
  };
  const Case cases[] = {{"119 s, live process", 119, true, false},
                        {"120 s: expired", 120, true, true},
                        {"fresh, ended process", 1, false, true}};
  for (const Case& c : cases) {
    plant(12, c.age, c.live_pid ? ::getpid() : ended_pid());
    {
      FeatureLock::Held held = locks.acquire(12, "agent_9");
      EXPECT_EQ(static_cast<bool>(held), c.replaced) << c.name << " (also refused to the same agent)";
    }
    locks.cleanup_all_locks();
  }
  plant(3, 1, ended_pid());
  plant(4, 1, ::getpid());
  std::vector<ordered_json> live = locks.get_all_locks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["feature_id"], 4);
  locks.cleanup_all_locks();
  EXPECT_TRUE(locks.get_all_locks().empty());
}

TEST_F(FeatureLockTest, DamagedFilesAndReleases) {
  std::ofstream(locks.lock_file(5)->resolved()) << "not json";
  EXPECT_FALSE(locks.get_lock_info(5).has_value());
  EXPECT_TRUE(std::filesystem::exists(locks.lock_file(5)->resolved())) << "get_lock_info leaves a damaged file";
  EXPECT_FALSE(locks.is_locked(5));
  EXPECT_FALSE(std::filesystem::exists(locks.lock_file(5)->resolved())) << "is_locked deletes it";
  std::ofstream(locks.lock_file(5)->resolved()) << "{";
  {
    FeatureLock::Held held = locks.acquire(5, "agent_0");
    ASSERT_TRUE(held) << "a damaged file is replaced";
    ordered_json info = *locks.get_lock_info(5);
    EXPECT_EQ(info["agent_id"], "agent_0");
    EXPECT_EQ(info["pid"], ::getpid());
    // Someone else's lock replaces ours meanwhile: our release must leave it.
    plant(5, 0, ::getpid(), "agent_1");
  }
  EXPECT_TRUE(locks.is_locked(5)) << "a release by another agent leaves the file";
  locks.cleanup_all_locks();
  try {
    FeatureLock::Held held = locks.acquire(6, "agent_0");
    ASSERT_TRUE(held);
    throw std::runtime_error("session failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(locks.is_locked(6)) << "released when the body ends by an error";
  EXPECT_FALSE(locks.acquire(std::string("../x"), "agent_0")) << "an id that leaves the folder";
}

// A lock folder, its own lock or a task's lock file that is a link out of the project: the
// folder's lock is refused with the stores' error, a task's linked lock file is never read
// (nor what it points at written), and nothing outside changes.
TEST(FeatureLockLinks, NoLockIsTakenReadOrWrittenThroughALinkOut) {
  const auto locks_check = [](const std::filesystem::path& project) {
    FeatureLock(project).check_usable();
    return std::string();
  };
  const auto task_lock_use = [](const std::filesystem::path& project) {
    FeatureLock locks(project);
    std::string answer = locks.get_lock_info(7).value_or(ordered_json()).dump();
    for (const ordered_json& record : locks.get_all_locks()) answer += record.dump();
    answer += locks.is_locked(7) ? "locked" : "free";
    FeatureLock::Held held = locks.acquire(7, "agent_0");
    answer += locks.get_lock_info(7).value_or(ordered_json()).dump();
    locks.cleanup_expired_locks();
    locks.cleanup_all_locks();
    return answer;
  };
  struct Case {
    const char* place;
    std::function<std::string(const std::filesystem::path&)> call;
    bool must_refuse;
  } cases[] = {{".kelvory/locks/.feature_locks.lock", locks_check, true},
               {".kelvory/locks/feature_7.lock", task_lock_use, false}};
  for (const Case& c : cases)
    qvtest::expect_outside_links_untouched(c.place, {.call = c.call, .must_refuse = c.must_refuse});
  // A dangling link as the folder's lock is the same refusal.
  qvtest::TempDir project;
  std::filesystem::create_directories(project.path() / ".kelvory/locks");
  std::filesystem::create_symlink("/nonexistent/qv-lock", project.path() / ".kelvory/locks/.feature_locks.lock");
  EXPECT_THROW(locks_check(project.path()), ProjectFolderOutsideError);
  EXPECT_FALSE(FeatureLock(project.path()).acquire(1, "agent_0"));
}

// Two agents race for one expired lock: exactly one may win, every round.
TEST_F(FeatureLockTest, TwoThreadsNeverBothTakeOneExpiredLock) {
  for (int round = 0; round < 1000; ++round) {
    plant(1, 500, ::getpid());
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::vector<FeatureLock::Held> held(2);
    auto contender = [&](int i) {
      ready++;
      while (ready < 2) {
      }
      held[i] = locks.acquire(1, "agent_" + std::to_string(i));
      if (held[i]) winners++;
    };
    std::thread a(contender, 0), b(contender, 1);
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    held.clear();
    ASSERT_FALSE(locks.is_locked(1));
  }
}

}  // namespace
}  // namespace quorvanel
