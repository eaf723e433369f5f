#include "backend/foundation/stores/agent_log_writer.h"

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
}

}  // namespace
}  // namespace quorvanel
