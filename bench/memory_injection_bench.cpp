// Memory block costs on real files in a temporary project: the chat context and the coding
// block with 24 entries of 2 KB and a 64 KiB context, a chat attachment of 1 and 5 MB (linear
// growth), 10,000 entries, and the review of 1,000 entries. Prints median and p95 in ms.
// An argument runs only the cases whose name contains it ("24 x 2 KB", "entries").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_review.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/user_memory_service.h"

namespace fs = std::filesystem;
using namespace quorvanel;

namespace {

// Builds repeatable filler from a seed: the same seed gives the same text, so runs measure equal
// input. The size counts bytes, not characters, and since whole words are appended, the result can
// exceed it by up to 17 bytes but never ends inside a UTF-8 character.
std::string words(size_t bytes, unsigned seed) {
  static const char* pool[] = {"vitest", "docker", "api", "组件测试", "接口", "frontend", "src/app.vue", "数据库",
                               "deploy", "memory", "上下文", "worker/status", "pnpm", "lint", "路由设计"};
  std::string out;
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    // The 15 must match the pool's length. The index comes from the higher bits because the low
    // bits of this generator repeat quickly: the lowest three cycle every 8 rounds, so the test
    // below breaks the line at each eighth word.
    out += pool[(x >> 16) % 15];
    out += (x & 7) == 0 ? "\n" : " ";
    out += std::to_string((x >> 8) % 997);
    out += ' ';
  }
  return out;
}

// Seeding each body with its index keeps the entries different from one another.
void write_entries(const fs::path& dir, size_t count, size_t body_bytes) {
  std::string text = "# Project Patterns\n\n";
  for (size_t i = 0; i < count; ++i)
    text += "## [工程约定] 约定 " + std::to_string(i) + "\n<!-- source:turn-extraction | created:" +
            memory_entry::today() + " | pinned:false | hit_count:0 -->\n" + words(body_bytes, unsigned(i)) + "\n\n";
  memory_files::write_whole(memory_files::patterns_file(dir), text);
}

const char* g_only = nullptr;  // run only the cases whose name holds this text

// Needs at least one run, since the median and p95 index into the sorted times.
void report(const char* name, int runs, const std::function<void()>& fn) {
  if (g_only && std::string(name).find(g_only) == std::string::npos) return;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  // With 50 runs this is index 47, the 48th fastest; with 10, 5 or 3 runs it is the last index, so
  // p95 is then simply the slowest run.
  const double p95 = ms[std::min(ms.size() - 1, size_t(ms.size() * 0.95))];
  std::printf("%-44s runs %3d  median %8.2f ms  p95 %8.2f ms\n", name, runs, median, p95);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_only = argv[1];
  const fs::path root = fs::temp_directory_path() / ("memory_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  const fs::path dir = root / "proj";
  fs::create_directories(dir);
  user_memory_service::update_user_memory_settings(dir, nlohmann::ordered_json{{"auto_pattern_memory_enabled", true}});

  // The attachment cases use these 24 entries too, as the file is next rewritten in the loop after
  // them.
  write_entries(dir, 24, 2048);
  const std::string context = words(64 * 1024, 99);
  const nlohmann::json task = {{"id", 1}, {"description", context}};
  memory_service::ChatMemoryQuery q{.module = "qa", .message = context, .window_id = "w"};
  report("chat context, 24 x 2 KB, 64 KiB message", 50, [&] { memory_service::build_chat_prompt_context(dir, q); });
  report("coding block, 24 x 2 KB, 64 KiB task", 50, [&] { memory_service::build_prompt_block(dir, task); });

  // Linear growth shows as a 5 MB time about five times the 1 MB one.
  for (size_t mb : {1, 5}) {
    const nlohmann::json attachments =
        nlohmann::json::array({{{"name", "big.txt"}, {"content", words(mb << 20, unsigned(mb))}}});
    // The query holds only a pointer, so the attachments must outlive the report call.
    memory_service::ChatMemoryQuery big{.module = "qa", .message = "看看附件", .attachments = &attachments};
    const std::string name = "chat context, " + std::to_string(mb) + " MB attachment";
    report(name.c_str(), 10, [&] { memory_service::build_chat_prompt_context(dir, big); });
  }

  for (size_t n : {1000, 10000}) {
    // Set-up stays outside the timed call, and runs even when the filter skips the case.
    write_entries(dir, n, 200);
    const std::string name = "coding block, " + std::to_string(n) + " entries";
    report(name.c_str(), 5, [&] { memory_service::build_prompt_block(dir, {{"id", 2}, {"description", "vitest 组件测试"}}); });
  }
  // Four times the entries: linear work would take about 4 times as long, comparing every pair
  // about 16 times.
  for (size_t n : {250, 1000}) {
    write_entries(dir, n, 200);
    const std::string name = "review, " + std::to_string(n) + " entries";
    report(name.c_str(), 3, [&] { memory_review::review_entries(dir); });
  }
  fs::remove_all(root);
  return 0;
}
