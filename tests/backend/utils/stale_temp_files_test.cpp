// Leftover temporary files of atomic writes: their names, the writer-gone rule, the bounded
// walk, and a real writer killed with SIGKILL in the middle of a write.
#include "backend/utils/stale_temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "backend/utils/fs_util.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `args` with the test's environment plus `extra_env`, its output discarded.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::string temp_name(const std::string& target, pid_t pid, int n = 0) {
  return "." + target + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

TEST(AtomicTempName, Parsing) {
  struct Case {
    const char* name;
    const char* target;  // nullptr: not a temporary file of an atomic write
    pid_t pid;
  };
  const Case cases[] = {
      {".config.yaml.1234.0.tmp", "config.yaml", 1234},
      {".projects.json.99.17.tmp", "projects.json", 99},
      {".a.b.c.7.3.tmp", "a.b.c", 7},
      {"config.yaml.1234.0.tmp", nullptr, 0},   // no leading dot
      {".config.yaml.1234.tmp", nullptr, 0},    // no counter
      {".1234.0.tmp", nullptr, 0},              // no name
      {"..1234.0.tmp", nullptr, 0},             // empty name
      {".config.yaml.12a4.0.tmp", nullptr, 0},  // pid not a number
      {".config.yaml.0.0.tmp", nullptr, 0},     // no process 0
      {".config.yaml.1234.0.tmp.bak", nullptr, 0},
      {".config.yaml.1234..tmp", nullptr, 0},
      {".tmp", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_atomic_temp_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.target != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->pid, c.pid);
  }
}

class StaleTempFiles : public ::testing::Test {
 protected:
  ~StaleTempFiles() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A process that ran and has been reaped: its pid names no process.
  pid_t gone_pid() {
    pid_t pid = spawn({"/bin/true"});
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  pid_t child(std::vector<std::string> args) {
    pid_t pid = spawn(std::move(args));
    children_.push_back(pid);
    return pid;
  }
  fs::path file(const fs::path& rel, const std::string& content = "partial") {
    qvtest::write_file(root_ / rel, content);
    return root_ / rel;
  }
  std::vector<fs::path> removed_names(const StaleTempResult& r) {
    std::vector<fs::path> out;
    for (const auto& p : r.removed) out.push_back(p.lexically_relative(root_));
    std::sort(out.begin(), out.end());
    return out;
  }

  qvtest::TempDir tmp_;
  fs::path root_ = tmp_ / ".kelvory";
  std::vector<pid_t> children_;
};

TEST_F(StaleTempFiles, OnlyLeftoversWhoseWriterIsGoneAreRemoved) {
  const pid_t gone = gone_pid();
  const pid_t alive = child({"/bin/sleep", "30"});
  const pid_t zombie = spawn({"/bin/true"});  // exits and stays unreaped until the end
  children_.push_back(zombie);
  std::this_thread::sleep_for(200ms);

  file(temp_name("config.yaml", gone));                            // writer gone
  file("sub/deeper/" + temp_name("auth.json", gone, 4));           // nested
  file(temp_name("zombie.json", zombie));                          // writer is a zombie
  set_age(file(temp_name("ports.json", alive)), 3600s);            // pid reused: written before it started
  const auto in_flight = file(temp_name("projects.json", alive));  // a live writer at work
  const auto mine = file(temp_name("model_prices.json", ::getpid()));
  // Not leftovers of ours.
  file("config.yaml", "keys: 1");
  file("config.yaml." + std::to_string(gone) + ".tmp");
  file(".config.yaml." + std::to_string(gone) + ".tmp");
  fs::create_directories(root_ / temp_name("folder", gone));
  // Links are never followed nor removed.
  const auto outside = tmp_ / "outside";
  qvtest::write_file(outside / temp_name("x.json", gone), "not in the data folder");
  fs::create_directory_symlink(outside, root_ / "linked");
  fs::create_symlink(outside / temp_name("x.json", gone), root_ / temp_name("link.json", gone));

  auto result = remove_stale_temp_files(root_);
  EXPECT_EQ(removed_names(result),
            (std::vector<fs::path>{temp_name("config.yaml", gone), temp_name("ports.json", alive),
                                   temp_name("zombie.json", zombie), fs::path("sub/deeper") / temp_name("auth.json", gone, 4)}));
  EXPECT_EQ(result.kept, 2u);
  EXPECT_FALSE(result.truncated);
  EXPECT_TRUE(fs::exists(in_flight));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_EQ(qvtest::read_file(root_ / "config.yaml"), "keys: 1");
  EXPECT_TRUE(fs::exists(root_ / ("config.yaml." + std::to_string(gone) + ".tmp")));
  EXPECT_TRUE(fs::is_directory(root_ / temp_name("folder", gone)));
  EXPECT_TRUE(fs::exists(outside / temp_name("x.json", gone)));
  EXPECT_TRUE(fs::is_symlink(root_ / temp_name("link.json", gone)));

  // A live writer's file older than the age limit is stale all the same; ours never is.
  result = remove_stale_temp_files(root_, {.live_writer_age = 0s});
  EXPECT_EQ(removed_names(result), (std::vector<fs::path>{in_flight.filename()}));
  EXPECT_TRUE(fs::exists(mine));
}

TEST_F(StaleTempFiles, TheWalkIsBounded) {
  const pid_t gone = gone_pid();
  file("a/b/" + temp_name("deep.json", gone));
  file("a/b/c/" + temp_name("deeper.json", gone));
  auto result = remove_stale_temp_files(root_, {.max_depth = 2});
  EXPECT_EQ(removed_names(result), (std::vector<fs::path>{fs::path("a/b") / temp_name("deep.json", gone)}));
  EXPECT_TRUE(fs::exists(root_ / "a/b/c" / temp_name("deeper.json", gone)));

  for (int i = 0; i < 10; ++i) file("f" + std::to_string(i));
  result = remove_stale_temp_files(root_, {.max_entries = 5});
  EXPECT_TRUE(result.truncated);
  EXPECT_TRUE(remove_stale_temp_files(tmp_ / "missing").removed.empty());
}

// Child mode: started by the test below with QV_ATOMIC_WRITER set, rewrites a large file
// until it is killed.
TEST(AtomicWriterChild, Run) {
  const char* target = std::getenv("QV_ATOMIC_WRITER");
  if (!target) GTEST_SKIP() << "only runs as a child of the kill test";
  const std::string data(16u << 20, 'k');
  for (int i = 0; i < 1000; ++i) write_file_atomic(target, data, {.mode = 0600});
}

// A writer killed with SIGKILL in the middle of a write leaves its temporary file; the sweep
// removes it and leaves the target whole.
TEST_F(StaleTempFiles, AWriterKilledMidWriteLeavesAFileTheSweepRemoves) {
  const fs::path target = root_ / "config.yaml";
  fs::create_directories(root_);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  fs::path leftover;
  for (int attempt = 0; attempt < 20 && leftover.empty(); ++attempt) {
    pid_t writer = spawn({exe, "--gtest_filter=AtomicWriterChild.Run"}, {"QV_ATOMIC_WRITER=" + target.string()});
    // Kill it as soon as a temporary file of its own shows.
    for (int i = 0; i < 5000 && leftover.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(root_)) {
        auto name = parse_atomic_temp_name(e.path().filename().string());
        if (name && name->pid == writer) {
          ::kill(writer, SIGKILL);
          leftover = e.path();
          break;
        }
      }
      if (leftover.empty()) std::this_thread::sleep_for(1ms);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Renamed between the look and the kill: try again.
    if (!leftover.empty() && !fs::exists(leftover)) leftover.clear();
  }
  ASSERT_FALSE(leftover.empty()) << "no write was caught in the middle";

  auto result = remove_stale_temp_files(root_);
  EXPECT_NE(std::find(result.removed.begin(), result.removed.end(), leftover), result.removed.end());
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(parse_atomic_temp_name(e.path().filename().string()));
  if (fs::exists(target)) {
    EXPECT_EQ(fs::file_size(target), 16u << 20) << "the target is old or new, never partial";
  }
}

}  // namespace
}  // namespace quorvanel
