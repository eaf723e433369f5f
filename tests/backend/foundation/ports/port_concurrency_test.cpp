// Concurrent allocation from threads and from separate processes, and the lock time-out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "backend/utils/file_lock.h"
#include "tests/backend/foundation/ports/port_fixture.h"

// POSIX leaves the declaration of environ to the program. spawn_child copies it to build the
// environment of the child.
extern char** environ;

namespace quorvanel {
namespace {

using qvtest::read_file;

// Child mode: when started by the tests below with QV_PORT_CHILD set, allocates ports or
// holds the index lock in the parent's HOME; skipped in a normal run.
TEST(PortChild, Run) {
  const char* mode = std::getenv("QV_PORT_CHILD");
  if (!mode) GTEST_SKIP() << "only runs as a child of the concurrency tests";
  // HOME is set before the port manager is fetched, so that the child works on the same index file
  // as its parent.
  qvtest::EnvGuard home("HOME", std::getenv("QV_PORT_HOME"));
  auto& mgr = qvtest::PortFixture::use_range(std::atoi(std::getenv("QV_PORT_MIN")), std::atoi(std::getenv("QV_PORT_MAX")));
  std::string out = std::getenv("QV_PORT_OUT");
  if (std::string(mode) == "hold") {
    auto lock = mgr.lock_index();
    // Written only once the lock is held, so the parent can take the file's existence as proof.
    qvtest::write_file(out, "locked");
    // Longer than the two time-outs of 200 ms that the parent runs into meanwhile. The lock is
    // released on return.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return;
  }
  int count = std::atoi(std::getenv("QV_PORT_COUNT"));
  std::string text;
  for (int i = 0; i < count; ++i)
    text += std::to_string(mgr.allocate_port("child-" + std::to_string(::getpid()))) + "\n";
  // Written in one go after the last allocation. The parent reads it only after the child has
  // exited.
  qvtest::write_file(out, text);
}

class PortConcurrencyTest : public qvtest::PortFixture {
 protected:
  // Starts this same test program again, limited to PortChild.Run, and passes the mode, the port
  // range and the output path through environment variables.
  pid_t spawn_child(const std::string& mode, const std::filesystem::path& out, int count = 0) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("QV_PORT_CHILD=" + mode);
    env_strings.push_back("QV_PORT_HOME=" + tmp_.string());
    env_strings.push_back("QV_PORT_MIN=" + std::to_string(base_));
    env_strings.push_back("QV_PORT_MAX=" + std::to_string(base_ + kWindow - 1));
    env_strings.push_back("QV_PORT_COUNT=" + std::to_string(count));
    env_strings.push_back("QV_PORT_OUT=" + out.string());
    // These pointers refer to the text inside env_strings, which must not change from here until
    // the spawn. The closing null marks the end of the list.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PortChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }
  // Gives the exit code, or -1 when the child was ended by a signal. A failed check in the child
  // makes its test run exit with a code other than 0.
  static int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(PortConcurrencyTest, ThreadsAndProcessesNeverShareAPort) {
  // Expected in total: 2 * 4 ports from the child processes and 4 * 3 from the threads, 20 in all.
  constexpr int kChildren = 2, kPerChild = 4, kThreads = 4, kPerThread = 3;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c)
    children.push_back(spawn_child("allocate", tmp_ / ("child" + std::to_string(c) + ".txt"), kPerChild));

  std::mutex mu;
  std::vector<int> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int port = get_port_manager().allocate_port("thread-" + std::to_string(t));
        // Guards only the list. The allocation before it runs outside this mutex, so the threads
        // really compete inside the port manager.
        std::lock_guard lk(mu);
        got.push_back(port);
      }
    });
  for (auto& th : threads) th.join();
  for (size_t c = 0; c < children.size(); ++c) {
    // Waiting first makes sure that the child's output file is complete.
    ASSERT_EQ(wait_child(children[c]), 0);
    std::ifstream in(tmp_ / ("child" + std::to_string(c) + ".txt"));
    int port;
    while (in >> port) got.push_back(port);
  }

  ASSERT_EQ(got.size(), static_cast<size_t>(kChildren * kPerChild + kThreads * kPerThread));
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a port was handed out twice";
  // Distinct ports are not enough: an allocator that wrote back an outdated copy of the index
  // would drop another's record, and fewer than 20 would remain.
  auto ports = index_file()["ports"];
  EXPECT_EQ(ports.size(), got.size()) << "a record written by another allocator was lost";
  for (int p : got) EXPECT_GE(p, base_);
}

TEST_F(PortConcurrencyTest, LockTimeoutChangesNothing) {
  // A short time-out, so that the failing calls return while the other side still holds the lock.
  auto& mgr = use_range(base_, base_ + kWindow - 1, std::chrono::milliseconds(200));
  mgr.register_allocated_port("a-frontend", base_);
  auto before = read_file(tmp_ / ".kelvory" / "ports.json");

  // Held by another process.
  auto marker = tmp_ / "locked.txt";
  pid_t holder = spawn_child("hold", marker);
  // Waits up to 200 * 10 ms = 2 seconds for the child to start and take the lock.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_THROW(mgr.allocate_port("b-frontend"), LockTimeoutError);
  EXPECT_THROW(reconcile_project_ports("b", project("b"), {"frontend"}), LockTimeoutError);
  EXPECT_EQ(read_file(tmp_ / ".kelvory" / "ports.json"), before);
  // Waiting for the holder to exit also frees the lock, so the next part starts without it.
  EXPECT_EQ(wait_child(holder), 0);

  // Held by another thread of this process.
  std::promise<void> locked, done;
  std::thread other([&] {
    auto lock = mgr.lock_index();
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_THROW(mgr.allocate_port("b-frontend"), LockTimeoutError);
  done.set_value();
  other.join();

  // Re-entrant for the holding thread, and free again afterwards.
  {
    auto lock = mgr.lock_index();
    // allocate_port needs the index lock that this thread already holds. It gets base_ + 1, as
    // base_ is registered and the attempts that timed out used up nothing.
    EXPECT_EQ(mgr.allocate_port("b-frontend"), base_ + 1);
  }
  EXPECT_EQ(mgr.allocate_port("c-frontend"), base_ + 2);
}

}  // namespace
}  // namespace quorvanel
