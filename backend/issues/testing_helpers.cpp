#include "backend/issues/testing_helpers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "backend/issues/detail/test_run_text.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> testing_helpers_log() { return get_logger("testing_helpers"); }

std::string helpers_cut(std::string_view text, size_t bytes) {
  return std::string(text.substr(0, detail::utf8_cut_at(text, bytes)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TestFrameworkInfo framework_info(std::string framework, std::vector<std::string> command, std::string type,
                                 std::optional<fs::path> cwd) {
  TestFrameworkInfo info;
  info.framework = std::move(framework);
  for (const auto& part : command) info.command_str += (info.command_str.empty() ? "" : " ") + part;
  info.command = std::move(command);
  info.type = std::move(type);
  info.cwd = std::move(cwd);
  return info;
}

// A whole number that fits, or nullopt.
std::optional<int64_t> parse_count(const std::string& digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A run of digits and dots as seconds; 0.0 when it is no number ("1.2.3", ".").
double parse_seconds(const std::string& text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0.0;
  return value;
}

}  // namespace

std::optional<TestFrameworkInfo> _detect_test_framework(const fs::path& project_dir, const std::string& target) {
  std::error_code ec;
  if (target == "backend" || target == "all") {
    for (const char* marker : {"pytest.ini", "pyproject.toml", "tests"})
      if (fs::exists(project_dir / marker, ec))
        return framework_info("pytest", {"python", "-m", "pytest", "-v", "--tb=short"}, "backend", std::nullopt);
  }
  if (target == "frontend" || target == "all" || target == "unit" || target == "e2e") {
    fs::path frontend = project_dir / "frontend";
    fs::path package = frontend / "package.json";
    if (fs::is_regular_file(package, ec)) {
      std::optional<nlohmann::json> pkg;
      if (auto text = read_text_file(package)) pkg = parse_json(*text);
      if (!pkg || !pkg->is_object()) {
        testing_helpers_log()->debug("package.json parse failed for test detection: {}", package.string());
        return std::nullopt;
      }
      nlohmann::json scripts = pkg->contains("scripts") && (*pkg)["scripts"].is_object() ? (*pkg)["scripts"]
                                                                                          : nlohmann::json::object();
      if (target == "unit" && scripts.contains("test:unit"))
        return framework_info("vitest", {"npm", "run", "test:unit", "--", "--run"}, "unit", frontend);
      if (target == "e2e" && scripts.contains("test:e2e"))
        return framework_info("playwright", {"npm", "run", "test:e2e"}, "e2e", frontend);
      if (scripts.contains("test"))
        return framework_info("npm-test", {"npm", "test", "--", "--run"}, "frontend", frontend);
    }
  }
  return std::nullopt;
}

// ---- the console parser ----

TestOutputParser::TestOutputParser(std::string framework) : framework_(std::move(framework)) {}

void TestOutputParser::add_entry(std::string name, const char* status, std::string file) {
  const bool failed = std::string_view(status) == "failed";
  if (failed) ++parsed_.failed;
  else if (std::string_view(status) == "passed") ++parsed_.passed;
  else ++parsed_.skipped;
  name = helpers_cut(name, TEST_ITEM_MAX_TEXT_BYTES);
  file = helpers_cut(file, TEST_ITEM_MAX_TEXT_BYTES);
  size_t& used = failed ? failed_bytes_ : other_bytes_;
  const size_t budget = failed ? TEST_ITEMS_FAILED_BUDGET : TEST_ITEMS_OTHER_BUDGET;
  const size_t cost = name.size() + file.size() + 64;
  if (used + cost > budget) {
    ++parsed_.tests_omitted;
    return;
  }
  used += cost;
  ojson entry = ojson::object();
  entry["name"] = std::move(name);
  entry["status"] = status;
  entry["file"] = std::move(file);
  if (failed) entry["error"] = "查看详细日志";
  parsed_.tests.push_back(std::move(entry));
}

void TestOutputParser::feed_line(std::string_view line) {
  if (framework_ == "pytest") {
    if (size_t first = line.find("::"); first != std::string_view::npos &&
                                        (contains(line, "PASSED") || contains(line, "FAILED") || contains(line, "SKIPPED"))) {
      std::string file = trim(line.substr(0, first));
      std::string_view rest = line.substr(first + 2);
      if (size_t second = rest.find("::"); second != std::string_view::npos) rest = rest.substr(0, second);
      for (auto [word, status] : {std::pair{"PASSED", "passed"}, {"FAILED", "failed"}, {"SKIPPED", "skipped"}}) {
        if (size_t at = rest.find(word); at != std::string_view::npos) {
          add_entry(file + "::" + trim(rest.substr(0, at)), status, file);
          break;
        }
      }
    }
    // The first summary line naming passed and failed tests replaces those counts.
    if (!summary_counts_ && contains(line, "passed") && contains(line, "failed")) {
      static const Pattern summary("([0-9]+)\\s+passed.*?([0-9]+)\\s+failed.*?in\\s+([0-9.]+)s");
      if (auto m = summary.search(line)) {
        auto passed = parse_count((*m)[1]);
        auto failed = parse_count((*m)[2]);
        if (passed && failed) {
          summary_counts_ = std::pair{*passed, *failed};
          summary_duration_ = parse_seconds((*m)[3]);
        }
      }
    }
  } else if (framework_ == "vitest" || framework_ == "npm-test") {
    if (contains(line, "✓") || contains(line, "PASS")) ++parsed_.passed;
    else if (contains(line, "✗") || contains(line, "FAIL")) ++parsed_.failed;
  }
}

ParsedTestOutput TestOutputParser::result() const {
  ParsedTestOutput out = parsed_;
  if (summary_counts_) {
    out.passed = summary_counts_->first;
    out.failed = summary_counts_->second;
    out.duration = summary_duration_;
  }
  out.total = out.passed + out.failed + out.skipped;
  return out;
}

ParsedTestOutput _parse_test_output(std::string_view output, std::string_view framework) {
  TestOutputParser parser{std::string(framework)};
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    parser.feed_line(output.substr(start, end - start));
    start = end + 1;
  }
  return parser.result();
}

// ---- the kept output ----

TestOutputCollector::TestOutputCollector(size_t limit_bytes)
    : head_limit_(limit_bytes / 2), tail_limit_(limit_bytes - limit_bytes / 2 - 128) {}

void TestOutputCollector::add_line(std::string_view line) {
  ++lines_;
  total_bytes_ += line.size() + 1;
  if (tail_.empty() && head_.size() + line.size() + 1 <= head_limit_) {
    head_.append(line);
    head_ += '\n';
    return;
  }
  tail_.emplace_back(line);
  tail_bytes_ += line.size() + 1;
  while (tail_bytes_ > tail_limit_ && !tail_.empty()) {
    tail_bytes_ -= tail_.front().size() + 1;
    dropped_bytes_ += tail_.front().size() + 1;
    ++dropped_lines_;
    tail_.pop_front();
  }
}

std::string TestOutputCollector::text() const {
  std::string out = head_;
  if (dropped_lines_ > 0) out += fmt::format("… [{} lines ({} bytes) of output left out] …\n", dropped_lines_, dropped_bytes_);
  for (const auto& line : tail_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string clean_test_line(std::string_view line) {
  std::string_view cut = line.substr(0, detail::utf8_cut_at(line, TEST_OUTPUT_MAX_LINE_BYTES));
  size_t end = cut.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(cut[end - 1]))) --end;
  return std::string(cut.substr(0, end));
}

// ---- the exit of the tool ----

void apply_exit_status(ojson& run, const std::string& tool, const TestToolExit& exit) {
  run["exit_code"] = exit.exit_code ? ojson(*exit.exit_code) : exit.signal ? ojson(-*exit.signal) : ojson(nullptr);
  std::string message;
  if (exit.timed_out) message = fmt::format("{} timed out after {}s", tool, exit.timeout_seconds);
  else if (exit.signal) message = fmt::format("{} was ended by signal {}", tool, *exit.signal);
  else if (exit.exit_code && *exit.exit_code != 0) message = fmt::format("{} exited with {}", tool, *exit.exit_code);
  else if (!exit.exit_code) message = tool + " ended without an exit status";
  if (message.empty()) return;
  ojson& summary = run["summary"];
  if (summary.value("failed", int64_t{0}) > 0) return;
  ojson entry = ojson::object();
  entry["name"] = message;
  entry["status"] = "failed";
  entry["file"] = tool;
  entry["error"] = message;
  run["tests"].push_back(std::move(entry));
  summary["failed"] = summary.value("failed", int64_t{0}) + 1;
  summary["total"] = summary.value("total", int64_t{0}) + 1;
}

}  // namespace quorvanel
