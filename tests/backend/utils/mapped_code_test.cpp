// Giving back the mapped code pages: they leave the resident set and come back on use, and
// relocated data (virtual tables, function pointers of the libraries) is left alone.
#include "backend/utils/mapped_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace quorvanel {
namespace {

long rss_file_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square final : Shape {
  int sides() const override { return 4; }
};
struct Triangle final : Shape {
  int sides() const override { return 3; }
};

TEST(MappedCodeTest, CodePagesLeaveTheResidentSetAndComeBackOnUse) {
  volatile int pick = 1;
  std::unique_ptr<Shape> shape = pick ? std::unique_ptr<Shape>(std::make_unique<Square>())
                                      : std::unique_ptr<Shape>(std::make_unique<Triangle>());
  std::function<std::string(int)> render = [](int n) { return "n=" + std::to_string(n); };
  std::map<std::string, int> counts{{"a", 1}};
  ASSERT_TRUE(std::regex_match("abc123", std::regex("[a-z]+[0-9]+")));

  const long before = rss_file_kib();
  const size_t released = release_mapped_code_pages();
  const long after = rss_file_kib();
  EXPECT_GT(released, size_t{1} << 20);
  EXPECT_LT(after, before) << "file pages still mapped";

  // Our code, the C++ library's code and data, virtual calls and type information work on.
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_EQ(render(7), "n=7");
  EXPECT_EQ(counts.at("a"), 1);
  EXPECT_TRUE(std::regex_match("xyz9", std::regex("[a-z]+[0-9]+")));
  EXPECT_EQ(typeid(*shape), typeid(Square));
  EXPECT_THROW(counts.at("missing"), std::out_of_range);

  // Again, from another thread, while this one runs.
  size_t again = 0;
  std::thread other([&again] { again = release_mapped_code_pages(); });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(render(i), "n=" + std::to_string(i));
  other.join();
  EXPECT_EQ(again, released);
  EXPECT_EQ(shape->sides(), 4);
}

}  // namespace
}  // namespace quorvanel
