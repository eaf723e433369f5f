/*
 * Reads, writes and lists files of a project folder for an agent, answering in text meant to be
 * read by it. Each of the three entry points first sends its path through one resolver and then
 * touches the disk only by the resolved path, while messages keep the path as the caller wrote it.
 * A read passes a size limit, then a UTF-8 check, then a length check that picks between the whole
 * text and a summary. No state is kept between calls.
 */
#include "backend/foundation/stores/file_ops.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "backend/foundation/stores/file_analyzer.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// Turns the path helper's own exception into ProjectFileError, so a refused path reaches the
// caller as the same type as a missing file. Other exceptions pass through unchanged.
fs::path file_ops_resolve(const fs::path& project_dir, std::string_view path) {
  try {
    return safe_resolve(project_dir, path);
  } catch (const UnsafePathError&) {
    throw ProjectFileError("不允许访问项目目录之外的文件");
  }
}

// 1234567 -> "1,234,567".
std::string file_ops_thousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of digits left is a multiple of 3: with 7 digits
    // that is at i = 1 and i = 4. The test on i keeps a 6-digit number from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string file_ops_summary(std::string_view shown_path, std::string_view text) {
  const size_t chars = utf8_length(text);
  const auto lines = split_views(text, '\n');
  const std::string rule(60, '=');
  char cost[64];
  // Four characters count as one token, at 15 dollars per million tokens: 400,000 characters give
  // 100,000 tokens and "1.50".
  std::snprintf(cost, sizeof cost, "%.2f", static_cast<double>(chars) / 4.0 / 1000000.0 * 15.0);
  const std::string path(shown_path);
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };
  line("⚠️ 大文件警告：" + path);
  line("文件大小：" + file_ops_thousands(chars) + " 字符 (" + std::to_string(chars / 1024) + "KB)");
  line("总行数：" + file_ops_thousands(lines.size()) + " 行");
  line("预估 tokens：~" + file_ops_thousands(chars / 4));
  line(std::string("读取成本：~$") + cost);
  line("");
  line(rule);
  line("📋 文件结构概览（前 50 行）");
  line(rule);
  for (size_t i = 0; i < std::min<size_t>(50, lines.size()); ++i) line(lines[i]);
  line("");
  line(rule);
  line("📋 文件结构概览（后 30 行）");
  line(rule);
  for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) line(lines[i]);
  line("");
  line(rule);
  line("💡 如何高效处理此大文件");
  line(rule);
  line("");
  line("此文件过大，完整读取会消耗大量 tokens 和时间。");
  line("请使用以下命令精确定位和读取需要的部分：");
  line("");
  line("1️⃣ 查找特定内容的位置：");
  line("   run_command: grep -n \"关键词\" " + path);
  line("   run_command: grep -n \"^function\\|^const\\|^class\\|^export\" " + path);
  line("");
  line("2️⃣ 读取特定行范围（例如 100-200 行）：");
  line("   run_command: sed -n '100,200p' " + path);
  line("");
  line("3️⃣ 查看包含关键词的上下文（前后 10 行）：");
  line("   run_command: grep -A 10 -B 10 \"关键词\" " + path);
  line("");
  line("4️⃣ 如果必须修改此文件：");
  line("   - 先用 grep 定位目标位置");
  line("   - 用 sed 读取相关行");
  line("   - 用 sed 或 write_file 进行修改");
  line("");
  // The last line is followed by an empty one: the text ends with its line feed.
  line("⚠️ 不要尝试再次使用 read_file 读取此文件！");
  return out;
}

}  // namespace

namespace file_ops {

std::string read_file(const fs::path& project_dir, std::string_view path) {
  const fs::path target = file_ops_resolve(project_dir, path);
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw ProjectFileError("文件不存在: " + std::string(path));
  // On an error file_size returns the largest uintmax_t, so a file whose size can't be told is
  // refused here too.
  if (fs::file_size(target, ec) > kMaxAnalyzedBytes) {
    throw ProjectFileError("文件过大，无法读取: " + std::string(path));
  }
  int error = 0;
  auto text = read_text_file(target, &error);
  if (!text) throw ProjectFileError("读取文件失败: " + std::string(path) + ": " + std::generic_category().message(error));
  if (!is_valid_utf8(*text)) throw ProjectFileError("文件不是 UTF-8 文本: " + std::string(path));
  // The limit counts characters, not bytes: 30720 Chinese characters of 3 bytes each are 92160
  // bytes and still come back whole.
  if (utf8_length(*text) <= kReadFileWholeChars) return *text;
  return file_ops_summary(path, *text);
}

std::string write_file(const fs::path& project_dir, std::string_view path, std::string_view content) {
  const fs::path target = file_ops_resolve(project_dir, path);
  fs::create_directories(target.parent_path());
  write_file_atomic(target, content, AtomicWriteOptions{.keep_existing_mode = true});
  return "已写入 " + std::string(path);
}

std::string list_files(const fs::path& project_dir, std::string_view path) {
  const fs::path target = file_ops_resolve(project_dir, path);
  std::error_code ec;
  // Answered as text, where read_file throws for a missing file. A path that names a file ends
  // here as well.
  if (!fs::is_directory(target, ec)) return "目录不存在";
  std::vector<std::string> dirs, files;
  for (const auto& entry : fs::directory_iterator(target, ec)) {
    // An entry whose type can't be read makes is_directory return false and is listed as a file,
    // without ending the listing.
    std::error_code sec;
    (entry.is_directory(sec) ? dirs : files).push_back(entry.path().filename().string());
  }
  if (dirs.empty() && files.empty()) return "空目录";
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : "\n") + std::string("📁 ") + d;
  for (const auto& f : files) out += (out.empty() ? "" : "\n") + std::string("📄 ") + f;
  return out;
}

}  // namespace file_ops
}  // namespace quorvanel
