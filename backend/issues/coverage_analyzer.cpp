#include "backend/issues/coverage_analyzer.h"

#include <algorithm>
#include <system_error>

#include "backend/issues/test_child_run.h"
#include "backend/issues/testing_helpers.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger coverage_log{"coverage_analyzer"};

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

double number_at(const ojson& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

int64_t count_at(const ojson& object, const char* key) { return static_cast<int64_t>(number_at(object, key)); }

const ojson& member(const ojson& object, const char* key) {
  static const ojson none = ojson::object();
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it != object.end() ? *it : none;
}

// A private folder of the run for the report pytest-cov writes, removed with it.
class CoverageReportDir {
 public:
  CoverageReportDir() : dir_(make_run_report_dir()) {
    if (dir_.empty()) throw std::runtime_error("无法创建覆盖率报告的临时目录");
  }
  ~CoverageReportDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  CoverageReportDir(const CoverageReportDir&) = delete;
  CoverageReportDir& operator=(const CoverageReportDir&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// A summary a tool writes where the project says (the front end's coverage script), looked at
// before the tool runs: only a file this run wrote is its result. The kernel stamps a file with
// a clock a few milliseconds coarser than the one read here, hence the margin.
class SummaryBefore {
 public:
  explicit SummaryBefore(fs::path file)
      : file_(std::move(file)), start_(fs::file_time_type::clock::now() - std::chrono::seconds(2)) {
    std::error_code ec;
    auto time = fs::last_write_time(file_, ec);
    if (!ec) before_ = time;
  }
  // Whether the file is there and was written since.
  bool written() const {
    std::error_code ec;
    if (!fs::is_regular_file(file_, ec)) return false;
    auto time = fs::last_write_time(file_, ec);
    if (ec || time < start_) return false;
    return !before_ || time != *before_;
  }

 private:
  fs::path file_;
  fs::file_time_type start_;
  std::optional<fs::file_time_type> before_;
};

CommandResult run_tool(const std::vector<std::string>& argv, const fs::path& cwd, bool merge_errors) {
  ChildOptions options = project_command_options(subprocess_options({.cwd = cwd}));
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(COVERAGE_RUN_TIMEOUT);
  options.max_capture_bytes = COVERAGE_MAX_OUTPUT_BYTES;
  options.text = true;
  if (merge_errors) options.stderr_mode = Stdio::kToStdout;
  return run_command(argv, options);
}

ojson read_summary(const fs::path& file) {
  bool truncated = false;
  int error = 0;
  auto text = read_file_prefix(file, COVERAGE_MAX_SUMMARY_BYTES, &truncated, &error);
  if (!text) throw std::runtime_error(file.string() + ": " + std::error_code(error, std::generic_category()).message());
  if (truncated) throw std::runtime_error(file.string() + " is too large");
  return parse_ordered_json_or_throw(*text);
}

ojson file_entry(const std::string& name, double coverage, int64_t statements, int64_t missing, int64_t covered) {
  ojson entry = ojson::object();
  entry["file"] = name;
  entry["coverage"] = coverage;
  entry["statements"] = statements;
  entry["missing"] = missing;
  entry["covered"] = covered;
  return entry;
}

void measure_backend(const fs::path& project_dir, ojson& data) {
  // pytest-cov writes the JSON report to a file of ours: the project's own coverage.json stays.
  const CoverageReportDir report_dir;
  const fs::path summary_file = report_dir.path() / "coverage.json";
  CommandResult run = run_tool({pytest_interpreter(), "-m", "pytest", "--cov=.", "--cov-report=json:" + summary_file.string(),
                                "--cov-report=term"},
                               project_dir, false);
  if (run.timed_out)
    throw std::runtime_error("pytest 超时（超过 " + std::to_string(COVERAGE_RUN_TIMEOUT.count()) + " 秒）");
  if (!exists_here(summary_file)) return;
  ojson report = read_summary(summary_file);
  const ojson& totals = member(report, "totals");
  data["total_coverage"] = number_at(totals, "percent_covered");
  const ojson& files = member(report, "files");
  if (files.is_object()) {
    for (auto it = files.begin(); it != files.end(); ++it) {
      const ojson& summary = member(it.value(), "summary");
      data["files"].push_back(file_entry(it.key(), number_at(summary, "percent_covered"), count_at(summary, "num_statements"),
                                         count_at(summary, "missing_lines"), count_at(summary, "covered_lines")));
    }
  }
  data["summary"]["statements"] = count_at(totals, "num_statements");
  data["summary"]["missing"] = count_at(totals, "missing_lines");
  data["summary"]["covered"] = count_at(totals, "covered_lines");
}

void measure_frontend(const fs::path& frontend_dir, ojson& data) {
  const fs::path summary_file = frontend_dir / "coverage" / "coverage-summary.json";
  const SummaryBefore before(summary_file);
  CommandResult run = run_tool({"npm", "run", "test:coverage"}, frontend_dir, true);
  if (run.timed_out)
    throw std::runtime_error("npm 超时（超过 " + std::to_string(COVERAGE_RUN_TIMEOUT.count()) + " 秒）");
  if (!before.written()) return;
  ojson report = read_summary(summary_file);
  if (!report.is_object()) throw std::runtime_error("coverage-summary.json 不是对象");
  for (auto it = report.begin(); it != report.end(); ++it) {
    const ojson& lines = member(it.value(), "lines");
    if (it.key() == "total") {
      data["total_coverage"] = number_at(lines, "pct");
      continue;
    }
    const int64_t total = count_at(lines, "total"), covered = count_at(lines, "covered");
    data["files"].push_back(file_entry(it.key(), number_at(lines, "pct"), total, total - covered, covered));
  }
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

std::string count_text(const ojson& value) { return json_text(value, "0"); }

}  // namespace

std::optional<ojson> run_coverage_analysis(const fs::path& project_dir, const std::string& target) {
  ojson data = ojson::object();
  data["total_coverage"] = 0.0;
  data["files"] = ojson::array();
  data["summary"] = {{"statements", 0}, {"missing", 0}, {"covered", 0}};
  if ((target == "backend" || target == "all") &&
      (exists_here(project_dir / "pytest.ini") || exists_here(project_dir / "pyproject.toml"))) {
    try {
      measure_backend(project_dir, data);
    } catch (const std::exception& e) {
      coverage_log()->error("覆盖率分析失败: {}", e.what());
      return std::nullopt;
    }
  }
  if ((target == "frontend" || target == "unit" || target == "all") && exists_here(project_dir / "frontend/package.json")) {
    try {
      measure_frontend(project_dir / "frontend", data);
    } catch (const std::exception& e) {
      coverage_log()->error("前端覆盖率分析失败: {}", e.what());
    }
  }
  if (data["files"].empty()) return std::nullopt;
  return data;
}

std::string generate_coverage_report(const ojson& data) {
  const ojson& summary = member(data, "summary");
  std::string out = "# 测试覆盖率报告\n\n## 总体覆盖率\n\n**" + one_decimal(number_at(data, "total_coverage")) + "%**\n\n";
  out += "- 总语句数: " + count_text(member(summary, "statements")) + "\n";
  out += "- 已覆盖: " + count_text(member(summary, "covered")) + "\n";
  out += "- 未覆盖: " + count_text(member(summary, "missing")) + "\n\n";
  out += "## 文件覆盖率\n\n| 文件 | 覆盖率 | 语句数 | 已覆盖 | 未覆盖 |\n|------|--------|--------|--------|--------|\n";
  std::vector<ojson> files;
  if (const ojson& list = member(data, "files"); list.is_array()) files.assign(list.begin(), list.end());
  std::vector<ojson> sorted = files;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ojson& a, const ojson& b) { return number_at(a, "coverage") < number_at(b, "coverage"); });
  for (const ojson& file : sorted) {
    const double coverage = number_at(file, "coverage");
    const char* icon = coverage >= 80 ? "✅" : coverage >= 60 ? "⚠️" : "❌";
    out += std::string("| ") + icon + " " + text_field(file, "file") + " | " + one_decimal(coverage) + "% | " +
           count_text(member(file, "statements")) + " | " + count_text(member(file, "covered")) + " | " +
           count_text(member(file, "missing")) + " |\n";
  }
  out += "\n\n## 覆盖率等级\n\n- ✅ 优秀: ≥ 80%\n- ⚠️ 良好: 60% - 80%\n- ❌ 需改进: < 60%\n\n## 建议\n\n";
  std::vector<const ojson*> low;
  for (const ojson& file : files)
    if (number_at(file, "coverage") < 60) low.push_back(&file);
  if (low.empty()) {
    out += "所有文件覆盖率良好！继续保持。";
  } else {
    out += "以下文件覆盖率较低，建议增加测试用例：\n\n";
    for (size_t i = 0; i < low.size() && i < 5; ++i)
      out += "- " + text_field(*low[i], "file") + " (" + one_decimal(number_at(*low[i], "coverage")) + "%)\n";
    out.pop_back();
  }
  return out;
}

}  // namespace quorvanel
