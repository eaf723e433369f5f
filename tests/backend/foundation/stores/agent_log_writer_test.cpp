#include "backend/foundation/stores/agent_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/utils/json_io.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return out;
}

TEST(WriteAgentLog, AppendsOneLinePerEntryFromManyThreads) {
  qvtest::TempDir tmp;
  auto p = tmp / "proj" / ".kelvory" / "agent.log";
  nlohmann::ordered_json first;
  first["timestamp"] = "2026-01-02T03:04:05.000001";
  first["type"] = "agent_text";
  first["data"] = {{"text", "你好"}};
  write_agent_log(p, first);
  EXPECT_EQ(qvtest::read_file(p),
            "{\"timestamp\": \"2026-01-02T03:04:05.000001\", \"type\": \"agent_text\", "
            "\"data\": {\"text\": \"你好\"}}\n");

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) write_agent_log(p, nlohmann::json{{"t", t}, {"i", i}, {"pad", std::string(500, 'p')}});
    });
  for (auto& t : threads) t.join();
  auto lines = log_lines(qvtest::read_file(p));
  ASSERT_EQ(lines.size(), 801u);
  for (const auto& l : lines) ASSERT_TRUE(parse_json(l).has_value()) << l;
}

TEST(WriteAgentLog, TrimsToTheTailStartingWithAWholeLine) {
  qvtest::TempDir tmp;
  auto p = tmp / "agent.log";
  const AgentLogLimits limits{.max_bytes = 1000, .keep_bytes = 500};
  for (int i = 0; i < 40; ++i) write_agent_log(p, nlohmann::json{{"i", i}, {"pad", "0123456789"}}, limits);
  auto text = qvtest::read_file(p);
  EXPECT_LE(text.size(), 1000u);
  auto lines = log_lines(text);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) ASSERT_TRUE(parse_json(l).has_value()) << l;
  EXPECT_EQ((*parse_json(lines.back()))["i"], 39);

  // A tail without any line end leaves the file empty.
  auto q = tmp / "one-long-line.log";
  write_agent_log(q, nlohmann::json{{"pad", std::string(2000, 'x')}}, limits);
  EXPECT_EQ(qvtest::read_file(q), "");

  // Lines longer than the blocks the tail is copied in: the cut still starts at a whole line,
  // the file keeps its mode, and no temporary file is left beside it.
  auto r = tmp / "long-lines" / "agent.log";
  const AgentLogLimits large{.max_bytes = 400000, .keep_bytes = 250000};
  write_agent_log(r, nlohmann::json{{"i", 0}}, large);
  std::filesystem::permissions(r, std::filesystem::perms(0600));
  for (int i = 1; i <= 6; ++i) write_agent_log(r, nlohmann::json{{"i", i}, {"pad", std::string(100000, 'y')}}, large);
  auto kept = log_lines(qvtest::read_file(r));
  // Cut twice (after the 4th and the 6th long line), each time to the lines that lie wholly
  // in the last 250000 bytes.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ((*parse_json(kept[0]))["i"], 5);
  EXPECT_EQ((*parse_json(kept[1]))["i"], 6);
  EXPECT_EQ(std::filesystem::status(r).permissions(), std::filesystem::perms(0600));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(r.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// A fifo where the log is (an agent's command can make one) is neither written nor read: each
// call answers at once, and the fifo stays.
TEST(WriteAgentLog, AFifoIsNeitherWrittenNorReadNorWaitedOn) {
  qvtest::TempDir tmp;
  const auto p = tmp / "agent.log";
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  auto calls = std::async(std::launch::async, [&] {
    EXPECT_THROW(write_agent_log(p, nlohmann::json{{"i", 1}}), std::system_error);
    EXPECT_TRUE(tail_jsonl_file(p, 10).empty());
  });
  // A generous bound: a call that waits on the fifo never returns by itself.
  if (calls.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a call waited on the fifo";
    // Both ends open at once: the waiting call goes on.
    const int both = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    calls.wait();
    ::close(both);
  }
  EXPECT_EQ(std::filesystem::symlink_status(p).type(), std::filesystem::file_type::fifo);
}

}  // namespace
}  // namespace quorvanel
