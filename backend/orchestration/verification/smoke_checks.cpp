// The checks that exercise a running project: milestone smoke and end-to-end tests, the
// runtime smoke probes and the checkpoint URLs.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "backend/foundation/ports/port_manager.h"
#include "backend/issues/test_report_parsers.h"
#include "backend/issues/test_reporter.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/orchestration/verification/runtime_checks.h"
#include "backend/orchestration/verification/runtime_probes.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const NamedLogger smoke_log{"stage_gate_smoke"};

// Bounds for data from outside: bytes read from a serial port, bytes kept of playwright's output,
// and match steps for a `pattern` that the project supplies, so a badly backtracking one ends.
constexpr size_t kSerialReadBytes = 1u << 20;
constexpr size_t kE2eReportBytes = 16u << 20;
constexpr uint32_t kSerialMatchLimit = 1000000;

// A null value counts as absent. The order of the tests matters: operator[] on a const object
// needs the key to exist, and contains() is what proves it.
bool has_entry(const ordered_json& entry, const char* key) {
  return entry.is_object() && entry.contains(key) && !entry[key].is_null();
}

ordered_json test_item(const std::string& name, const char* status, const std::string& file,
                       const std::optional<std::string>& error = std::nullopt) {
  ordered_json item = {{"name", name}, {"status", status}, {"file", file}};
  if (error) item["error"] = *error;
  return item;
}

std::string entry_type(const ordered_json& entry) { return compact_text_at(entry, "type"); }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes to the local `tm`, so checks running in parallel do not share the static
  // buffer of localtime. The stamp has 15 characters and fits `buf`.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string milestone_label(const ordered_json& milestone) {
  const std::string domain = compact_text_at(milestone, "domain");
  return domain.empty() ? compact_text_at(milestone, "name") : domain;
}

// Stores the items as a test run with its report; the report path, when one was written.
std::optional<std::string> record_run(const fs::path& project_dir, const ordered_json& milestone, const char* kind,
                                      const char* framework, const char* target, const ordered_json& items) {
  const std::string label = milestone_label(milestone);
  StandardTestRunArgs args;
  // For kind "smoke" and an empty label this gives "milestone_smoke_", the slug of "milestone",
  // "_" and the stamp. The stored `milestone` field below is null in that case instead of that
  // word.
  args.run_id = std::string("milestone_") + kind + "_" + report_slug(label.empty() ? "milestone" : label) + "_" + local_stamp();
  args.framework = framework;
  args.target = target;
  args.tests = items;
  args.extra = {{"source", "milestone"}, {"milestone", label.empty() ? ordered_json(nullptr) : ordered_json(label)}};
  ordered_json stored = persist_test_run_and_report(project_dir, build_standard_test_run(args));
  if (stored.contains("report_path") && stored["report_path"].is_string()) return stored["report_path"].get<std::string>();
  return std::nullopt;
}

CheckResult recorded(const char* name, std::vector<std::string> issues, const std::optional<std::string>& report) {
  return CheckResult::of(name, std::move(issues),
                         report ? std::optional<ordered_json>(ordered_json{{"report_path", *report}}) : std::nullopt);
}

std::string status_text(long status) { return std::to_string(status); }

// The path of an api entry and its method.
std::pair<std::string, std::string> api_method_and_path(const ordered_json& entry) {
  // "POST /api/login" splits at its first blank into POST and /api/login; "/health" has none and
  // becomes GET with the whole text as path. The method is not checked here; probe_http_status
  // does that and throws.
  const std::string endpoint = compact_text_at(entry, "endpoint");
  const size_t blank = endpoint.find(' ');
  if (blank != std::string::npos) return {endpoint.substr(0, blank), endpoint.substr(blank + 1)};
  return {"GET", endpoint};
}

std::string frontend_path(const ordered_json& entry) {
  // `path` wins over `url`. A key that is present with an empty text returns that text, not "/",
  // which is why run_frontend tests for an empty path again.
  if (has_entry(entry, "path")) return compact_text_at(entry, "path");
  if (has_entry(entry, "url")) return compact_text_at(entry, "url");
  return "/";
}

std::string frontend_url(const std::string& path, int port) {
  // A full URL is used as it stands and ignores the port; "/login" is put behind localhost and the
  // port.
  return path.starts_with("http") ? path : "http://localhost:" + std::to_string(port) + path;
}

// Reads a serial port for `duration`: the path must resolve under /dev to a character device.
std::string read_serial_port(const std::string& port, int duration) {
  std::error_code ec;
  // canonical() resolves links and ".." first, so the /dev/ test judges the real target:
  // "/dev/../etc/hosts" becomes /etc/hosts and is refused. The S_ISCHR test then keeps out block
  // devices and regular files.
  const fs::path real = fs::canonical(port, ec);
  struct stat st{};
  if (ec || !real.string().starts_with("/dev/") || ::stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
    throw std::runtime_error("非法串口路径: " + port);
  // `timeout` ends a quiet port after `duration` seconds, and `head` ends a busy one at 1 MiB. The
  // outer limit is 5 seconds longer, so it takes effect only when `timeout` itself does not
  // finish. The exit code is not looked at, since being cut off by `timeout` is a normal end here.
  ProbeRun run = run_probe({"timeout", std::to_string(duration), "head", "-c", std::to_string(kSerialReadBytes), real.string()},
                           seconds(duration + 5));
  if (!run.started) throw std::runtime_error(run.error);
  if (run.timed_out) throw std::runtime_error("读取串口超时: " + port);
  return run.out;
}

// The serial output of an entry: the session's log, else the port; "" when neither gives any.
std::string serial_output(const ordered_json& entry, int duration) {
  std::string output;
  const std::string session_id = compact_text_at(entry, "session_id");
  if (!session_id.empty()) {
    // An empty optional and an empty list have the same effect: `output` stays empty and the port
    // is tried next. Lines are joined without a final newline, so "boot" and "ready" give
    // "boot\nready".
    if (auto lines = runtime_session_serial_logs(session_id, seconds(duration + 5))) {
      for (size_t i = 0; i < lines->size(); ++i) output += (i ? "\n" : "") + (*lines)[i];
    }
  }
  const std::string port = compact_text_at(entry, "serial_port");
  if (output.empty() && !port.empty()) output = read_serial_port(port, duration);
  return output;
}

// Adds one item for the entry: skipped, passed or failed. An issue comes only with failed, so a
// skipped serial entry leaves none, unlike an api entry without a port.
void run_serial(const ordered_json& entry, ordered_json& items, std::vector<std::string>& issues) {
  const std::string pattern = compact_text_at(entry, "pattern");
  const std::string name = has_entry(entry, "name") ? compact_text_at(entry, "name") : "serial:" + pattern;
  // An entry without its own settings is skipped without an issue.
  if (pattern.empty()) {
    items.push_back(test_item(name, "skipped", "serial", "未指定 pattern"));
    return;
  }
  int duration = 10;
  if (entry.contains("timeout") && entry["timeout"].is_number()) duration = static_cast<int>(entry["timeout"].get<double>());
  // The value also sizes the process limits, so it is held to 1 to 300 seconds: 0.5 is cut to 0
  // and raised to 1, 900 becomes 300.
  duration = std::clamp(duration, 1, 300);
  try {
    const std::string output = serial_output(entry, duration);
    if (output.empty()) {
      items.push_back(test_item(name, "skipped", "serial", "无 session_id 且无 serial_port，无法读取串口"));
      return;
    }
    const Pattern re(pattern, 0, kSerialMatchLimit);
    if (re.search(output)) {
      items.push_back(test_item(name, "passed", "serial"));
    } else {
      issues.push_back("Serial smoke test 失败: pattern '" + pattern + "' 未匹配");
      items.push_back(test_item(name, "failed", "serial", "pattern '" + pattern + "' 未在串口输出中匹配"));
    }
  } catch (const std::exception& e) {
    // Errors from reading the port, building the pattern or matching end here, so they fail this
    // entry alone and the loop in check_smoke_tests goes on with the next.
    issues.push_back(std::string("Serial smoke test 超时/失败: ") + e.what());
    items.push_back(test_item(name, "failed", "serial", e.what()));
  }
}

void run_sim_result(const fs::path& project_dir, const ordered_json& entry, ordered_json& items,
                    std::vector<std::string>& issues) {
  const std::string name = has_entry(entry, "name") ? compact_text_at(entry, "name") : "sim_result";
  const std::string result_file = compact_text_at(entry, "result_file");
  if (result_file.empty()) {
    items.push_back(test_item(name, "skipped", "sim_result", "未指定 result_file"));
    return;
  }
  const std::string expected = has_entry(entry, "expected") ? compact_text_at(entry, "expected") : "pass";
  // confined_path comes before the exists test, so whether a file outside the project exists is
  // not tested below, and the report names the real reason.
  const auto path = confined_path(project_dir, result_file);
  if (!path) {
    issues.push_back("Sim result 文件路径超出项目目录: " + result_file);
    items.push_back(test_item(name, "failed", "sim_result", "路径超出项目目录: " + result_file));
    return;
  }
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    issues.push_back("Sim result 文件不存在: " + result_file);
    items.push_back(test_item(name, "failed", "sim_result", "文件不存在: " + result_file));
    return;
  }
  std::string error;
  auto text = read_project_text(*path, &error);
  if (!text) {
    issues.push_back("Sim result 文件无法读取: " + result_file);
    items.push_back(test_item(name, "failed", "sim_result", error));
    return;
  }
  // "TEST PASSED\n" becomes "test passed", which contains the default "pass": the test is for a
  // substring, not for equality.
  const std::string content = to_lower(trim(*text));
  if (content.find(expected) != std::string::npos) {
    items.push_back(test_item(name, "passed", "sim_result"));
  } else {
    issues.push_back("Sim result 不匹配: expected='" + expected + "', got='" + std::string(utf8_prefix(content, 50)) + "'");
    items.push_back(test_item(name, "failed", "sim_result", "expected '" + expected + "' not found"));
  }
}

void run_adb_shell(const ordered_json& entry, ordered_json& items, std::vector<std::string>& issues) {
  const std::string command = compact_text_at(entry, "command");
  const std::string name = has_entry(entry, "name") ? compact_text_at(entry, "name") : "adb_shell:" + command;
  if (command.empty()) {
    items.push_back(test_item(name, "skipped", "adb_shell", "未指定 command"));
    return;
  }
  std::vector<std::string> argv = {"adb"};
  // `-s` picks the device and is an option of adb itself, so it has to stand before `shell`.
  if (const std::string serial = compact_text_at(entry, "serial"); !serial.empty())
    argv.insert(argv.end(), {"-s", serial});
  // The command stays one argument; adb hands it to the shell on the device, which splits it into
  // words.
  argv.insert(argv.end(), {"shell", command});
  ProbeRun run = run_probe(argv, seconds(15));
  if (!run.started || run.timed_out) {
    issues.push_back("ADB shell test 失败: " + run.error);
    items.push_back(test_item(name, "failed", "adb_shell", run.error));
    return;
  }
  const std::string output = trim(run.out);
  const std::string expected = compact_text_at(entry, "expected");
  // Both conditions must hold: the expected text with a nonzero exit code still fails. Without
  // `expected` the exit code alone decides.
  if (run.exit_code == 0 && (expected.empty() || output.find(expected) != std::string::npos)) {
    items.push_back(test_item(name, "passed", "adb_shell"));
  } else {
    issues.push_back("ADB shell test 失败: " + command);
    items.push_back(test_item(name, "failed", "adb_shell",
                              "returncode=" + std::to_string(run.exit_code) + ", output='" +
                                  std::string(utf8_prefix(output, 100)) + "'"));
  }
}

// A web item's verdict: the issue text's tail and the item error, or nullopt when it passes.
// Only no answer and errors of the server fail; any other status (404 included) shows that
// the service runs.
std::optional<std::pair<std::string, std::string>> web_failure(long status) {
  if (status == 0) return std::pair<std::string, std::string>{"服务不可达", "服务不可达（连接拒绝或超时）"};
  if (status >= 500) return std::pair<std::string, std::string>{"HTTP " + status_text(status), "服务端错误: HTTP " + status_text(status)};
  return std::nullopt;
}

void run_api(const AllocatedPorts& ports, const ordered_json& entry, ordered_json& items, std::vector<std::string>& issues) {
  const std::string endpoint = compact_text_at(entry, "endpoint");
  const auto [method, path] = api_method_and_path(entry);
  const std::string name = has_entry(entry, "name") ? compact_text_at(entry, "name") : endpoint;
  const std::string file = !path.empty() ? path : (!endpoint.empty() ? endpoint : "api");
  // A missing port gives an issue although the item is only "skipped": the entry was configured,
  // so its not running has to show in the check.
  if (!ports.backend) {
    issues.push_back("API smoke test 跳过（无 backend 端口）: " + endpoint);
    items.push_back(test_item(name, "skipped", file, "未配置 backend 端口"));
    return;
  }
  const std::string url = "http://localhost:" + std::to_string(*ports.backend) + path;
  // probe_http_status throws for a method that is not a plain word of letters or for a bad URL.
  // Nothing here catches it: the handler in check_smoke_tests does, and the entries after this one
  // are then not run.
  const long status = probe_http_status(url, method, seconds(10));
  if (auto failure = web_failure(status)) {
    issues.push_back("API smoke test 失败: " + method + " " + url + " (" + failure->first + ")");
    items.push_back(test_item(name, "failed", file, failure->second));
  } else {
    items.push_back(test_item(name, "passed", file));
  }
}

void run_frontend(const AllocatedPorts& ports, const ordered_json& entry, ordered_json& items,
                  std::vector<std::string>& issues) {
  const std::string path = frontend_path(entry);
  const std::string name = has_entry(entry, "name") ? compact_text_at(entry, "name") : (path.empty() ? "/" : path);
  const std::string file = path.empty() ? "/" : path;
  if (!ports.frontend) {
    issues.push_back("Frontend smoke test 跳过（无 frontend 端口）: " + path);
    items.push_back(test_item(name, "skipped", file, "未配置 frontend 端口"));
    return;
  }
  const std::string url = frontend_url(path, *ports.frontend);
  const long status = probe_http_status(url, "", seconds(10));
  if (auto failure = web_failure(status)) {
    issues.push_back("Frontend smoke test 失败: " + url + " (" + failure->first + ")");
    items.push_back(test_item(name, "failed", file, failure->second));
  } else {
    items.push_back(test_item(name, "passed", file));
  }
}

// The playwright program: the project's own, else npx without any download.
std::vector<std::string> playwright_command(const fs::path& project_dir) {
  std::error_code ec;
  const fs::path local = project_dir / "node_modules" / ".bin" / "playwright";
  if (fs::exists(local, ec)) return {local.string()};
  return {"npx", "--no", "playwright"};
}

std::string e2e_list(const ordered_json& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    out += "test_file=" + (has_entry(e, "test_file") ? compact_text_at(e, "test_file") : "?") +
           ", description=" + (has_entry(e, "description") ? compact_text_at(e, "description") : "?");
  }
  return out;
}

Environment e2e_environment(const fs::path& project_dir) {
  Environment base;
  for (auto& [k, v] : build_project_port_env(project_dir)) base[k] = v;
  return enriched_env(base);
}

// A type of its own lets check_e2e_tests tell a time-out from other errors. Its handler must stay
// before the one for std::exception, which would catch this type too.
struct Timeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing or unknown test file adds a failed item and returns, so later entries still run. A
// launch failure or a time-out throws instead, and check_e2e_tests then stops its loop and keeps
// the items gathered so far.
void run_e2e_entry(const fs::path& project_dir, const ordered_json& entry, const RuntimeCheckOptions& options,
                   ordered_json& items, std::vector<std::string>& issues) {
  const std::string test_file = compact_text_at(entry, "test_file");
  const std::string description = has_entry(entry, "description") ? compact_text_at(entry, "description") : test_file;
  if (test_file.empty()) {
    issues.push_back("E2E 测试配置缺少 test_file: " + description);
    items.push_back(test_item(description.empty() ? "e2e" : description, "failed", "playwright", "E2E 测试配置缺少 test_file"));
    return;
  }
  const auto path = confined_path(project_dir, test_file);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) {
    issues.push_back("E2E 测试文件不存在: " + test_file);
    items.push_back(test_item(description, "failed", test_file, "E2E 测试文件不存在"));
    return;
  }
  // The child runs in the project folder, so the path is given relative to it. When no relative
  // form can be made, the full path is used.
  std::string relative = fs::relative(*path, fs::weakly_canonical(project_dir), ec).string();
  if (ec || relative.empty()) relative = path->string();
  // A file called "-x.spec.ts" would be read as an option; "./-x.spec.ts" is read as a file.
  if (relative.starts_with("-")) relative = "./" + relative;
  std::vector<std::string> argv = playwright_command(project_dir);
  argv.insert(argv.end(), {"test", relative, "--reporter=json"});
  ChildOptions child;
  child.env = e2e_environment(project_dir);
  child.cwd = project_dir;
  child.timeout = options.e2e_timeout;
  child.kill_grace = milliseconds(2000);
  child.text = true;
  child.max_capture_bytes = kE2eReportBytes;
  CommandResult r;
  try {
    r = run_command(argv, child);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("无法启动 playwright: ") + e.what());
  }
  if (r.timed_out) throw Timeout("E2E 测试执行超时（超过 " + std::to_string(options.e2e_timeout.count() / 1000) + " 秒）");
  const ordered_json report = parse_playwright_json_report(r.stdout_text, test_file);
  // Anything but a `tests` array is treated as no tests, and the exit code then decides on a
  // single item.
  const ordered_json tests = report.contains("tests") && report["tests"].is_array() ? report["tests"] : ordered_json::array();
  if (!tests.empty()) {
    for (const auto& t : tests) items.push_back(t);
  } else if (r.exit_code == 0) {
    items.push_back(test_item(description, "passed", test_file));
  } else {
    items.push_back(test_item(description, "failed", test_file, std::string(utf8_prefix(trim(r.stderr_text), 500))));
  }
  // The issue follows the exit code, not the items, so a run whose parsed tests all passed still
  // gives an issue when playwright ends with a nonzero code.
  if (r.exit_code != 0) {
    ordered_json parsed;
    // Output that is not JSON leaves `parsed` null, and the issue is then written without a count.
    try {
      parsed = ordered_json::parse(r.stdout_text);
    } catch (const std::exception&) {
    }
    if (parsed.is_object()) {
      const ordered_json stats = parsed.value("stats", ordered_json::object());
      int64_t count = 0;
      if (stats.is_object()) {
        // `failed` is tried first, then `unexpected`, the key playwright's own stats use. With
        // stats of {"unexpected": 2} count goes from 0 to 2 and the issue ends in "(2 个测试失败)".
        if (stats.contains("failed") && stats["failed"].is_number()) count = stats["failed"].get<int64_t>();
        if (count == 0 && stats.contains("unexpected") && stats["unexpected"].is_number())
          count = stats["unexpected"].get<int64_t>();
      }
      issues.push_back("E2E 测试失败: " + description + " (" + std::to_string(count) + " 个测试失败)");
    } else {
      issues.push_back("E2E 测试失败: " + description);
    }
  }
}

}  // namespace

// Returns the HTTP status; callers read 0 as no answer. An address of another scheme, a method
// with other characters or a URL curl rejects throws std::invalid_argument, so a wrong entry is
// told apart from a service that is down.
long probe_http_status(const std::string& url, const std::string& method, milliseconds limit) {
  const std::string lower = to_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    throw std::invalid_argument("只允许 http:// 或 https:// 地址: " + url);
  // A method is one word of letters: nothing a project names can add a header line.
  if (!method.empty() && method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != std::string::npos)
    throw std::invalid_argument("非法 HTTP 方法: " + method);
  CurlClient client;
  CurlRequest request;
  request.method = method.empty() ? "GET" : to_upper(method);
  request.url = url;
  request.protocols = "http,https";
  // With a limit of 10 seconds the connection may take 5 of them; with a limit of 2 it may take 2.
  request.connect_timeout = std::min(limit, milliseconds(5000));
  request.total_timeout = limit;
  request.discard_body = true;
  // A proxy set in the environment must not answer for a service on this machine, or the probe
  // would report the proxy's status.
  request.no_proxy = "localhost,127.0.0.1,::1";
  const CurlResponse response = client.perform(request);
  if (response.failure == CurlFailure::kBadUrl) throw std::invalid_argument("非法 URL: " + url);
  return response.status;
}

// Runs the entries of the milestone in order. An e2e entry or an unknown type passes through
// without an item; e2e is the work of check_e2e_tests.
CheckResult check_smoke_tests(const fs::path& project_dir, const ordered_json& milestone, const RuntimeCheckOptions&) {
  const char* name = "Smoke tests";
  const ordered_json entries = normalize_smoke_tests(has_entry(milestone, "smoke_tests") ? milestone["smoke_tests"] : ordered_json());
  if (entries.empty()) return CheckResult::skipped_because(name, "未配置 smoke_tests");
  ordered_json items = ordered_json::array();
  std::vector<std::string> issues;
  // The try spans the whole loop: an exception that escapes a runner ends it, the items before it
  // are kept, and one failed item named after the milestone is added.
  try {
    const AllocatedPorts ports = read_allocated_ports(project_dir);
    for (const auto& entry : entries) {
      const std::string type = entry_type(entry);
      if (type == "api") run_api(ports, entry, items, issues);
      else if (type == "frontend") run_frontend(ports, entry, items, issues);
      else if (type == "serial") run_serial(entry, items, issues);
      else if (type == "sim_result") run_sim_result(project_dir, entry, items, issues);
      else if (type == "adb_shell") run_adb_shell(entry, items, issues);
    }
  } catch (const std::exception& e) {
    issues.push_back(std::string("Smoke tests 执行失败: ") + e.what());
    const std::string label = compact_text_at(milestone, "name");
    items.push_back(test_item(label.empty() ? "smoke-tests" : label, "failed", "smoke_tests",
                              std::string(utf8_prefix(e.what(), 500))));
  }
  std::optional<std::string> report;
  // A milestone with only e2e entries arrives here with no items, and no empty run is stored for
  // it.
  if (!items.empty()) report = record_run(project_dir, milestone, "smoke", "smoke", "milestone", items);
  return recorded(name, std::move(issues), report);
}

CheckResult check_e2e_tests(const fs::path& project_dir, const ordered_json& milestone, const RuntimeCheckOptions& options) {
  const char* name = "E2E tests";
  ordered_json entries = ordered_json::array();
  for (const auto& entry : normalize_smoke_tests(has_entry(milestone, "smoke_tests") ? milestone["smoke_tests"] : ordered_json()))
    if (entry_type(entry) == "e2e") entries.push_back(entry);
  // Filtered before the config test, so a milestone without e2e entries is skipped and does not
  // need a playwright config.
  if (entries.empty()) return CheckResult::skipped_because(name, "未配置 e2e 测试");
  ordered_json items = ordered_json::array();
  std::vector<std::string> issues;
  std::error_code ec;
  if (!fs::exists(project_dir / "playwright.config.ts", ec) && !fs::exists(project_dir / "playwright.config.js", ec)) {
    issues.push_back("未找到 playwright.config.ts/js，无法执行 e2e 测试。请先安装 Playwright（npx playwright install --with-deps "
                     "chromium）并创建 playwright.config.ts，然后编写以下 e2e 测试文件: [" +
                     e2e_list(entries) + "]");
    for (const auto& e : entries) {
      const std::string label = has_entry(e, "description") ? compact_text_at(e, "description")
                                : has_entry(e, "test_file") ? compact_text_at(e, "test_file")
                                                            : "e2e";
      items.push_back(test_item(label, "failed",
                                has_entry(e, "test_file") ? compact_text_at(e, "test_file") : "playwright.config.ts",
                                "未找到 playwright.config.ts/js"));
    }
    return recorded(name, std::move(issues), record_run(project_dir, milestone, "e2e", "playwright", "e2e", items));
  }
  const std::string label = compact_text_at(milestone, "name");
  try {
    for (const auto& entry : entries) run_e2e_entry(project_dir, entry, options, items, issues);
  } catch (const Timeout& e) {
    issues.push_back(e.what());
    items.push_back(test_item(label.empty() ? "e2e-tests" : label, "failed", "playwright", e.what()));
  } catch (const std::exception& e) {
    issues.push_back(std::string("E2E tests 执行失败: ") + e.what());
    items.push_back(test_item(label.empty() ? "e2e-tests" : label, "failed", "playwright",
                              std::string(utf8_prefix(e.what(), 500))));
  }
  std::optional<std::string> report;
  if (!items.empty()) report = record_run(project_dir, milestone, "e2e", "playwright", "e2e", items);
  return recorded(name, std::move(issues), report);
}

// Covers the entries of all milestones together and stores no run. A probe that gets an answer
// passes whatever its status: 500 is accepted here, whereas web_failure rejects it.
CheckResult check_runtime_smoke_tests(const fs::path& project_dir) {
  const char* name = "Runtime Smoke tests";
  std::vector<std::string> issues;
  try {
    const fs::path meta_file = kelvory_file(project_dir, "project-meta.json");
    std::error_code ec;
    // A project without the file has nothing to test and is skipped; a file that is there but
    // cannot be read throws below and becomes an issue.
    if (!fs::exists(meta_file, ec)) return CheckResult::skipped_because(name, "project-meta.json 不存在");
    JsonFileRead meta = read_json_file(meta_file);
    if (!meta.ok()) throw std::runtime_error("project-meta.json: " + meta.error);
    ordered_json entries = ordered_json::array();
    const ordered_json milestones = has_entry(meta.value, "milestones") ? meta.value["milestones"] : ordered_json::array();
    if (milestones.is_array())
      for (const auto& m : milestones)
        for (const auto& e : normalize_smoke_tests(has_entry(m, "smoke_tests") ? m["smoke_tests"] : ordered_json()))
          entries.push_back(e);
    if (entries.empty()) return CheckResult::skipped_because(name, "未配置 smoke_tests");
    const AllocatedPorts ports = read_allocated_ports(project_dir);
    for (const auto& entry : entries) {
      const std::string type = entry_type(entry);
      std::string method = "GET", url;
      if (type == "e2e") continue;
      if (type == "api") {
        const auto [m, path] = api_method_and_path(entry);
        if (!ports.backend) {
          issues.push_back("API smoke test 跳过（无 backend 端口）: " + compact_text_at(entry, "endpoint"));
          continue;
        }
        method = m;
        url = "http://localhost:" + std::to_string(*ports.backend) + path;
      } else if (type == "frontend") {
        const std::string path = frontend_path(entry);
        if (!ports.frontend) {
          issues.push_back("Frontend smoke test 跳过（无 frontend 端口）: " + path);
          continue;
        }
        url = frontend_url(path, *ports.frontend);
      } else {
        // Types other than api, frontend and e2e are probed only if they carry a `url`; a serial
        // entry without one is passed over with no issue.
        url = compact_text_at(entry, "url");
        if (url.empty()) continue;
        if (has_entry(entry, "method")) method = compact_text_at(entry, "method");
      }
      // This inner try keeps a bad method or URL to its own entry; the outer one is for errors in
      // the metadata or the ports.
      try {
        const long status = probe_http_status(url, method, seconds(10));
        if (status == 0) issues.push_back("Smoke test 失败 (" + method + " " + url + "): 服务不可达");
      } catch (const std::exception& e) {
        issues.push_back("Smoke test 失败 (" + method + " " + url + "): " + e.what());
      }
    }
  } catch (const std::exception& e) {
    issues.push_back(std::string("Runtime Smoke tests 执行失败: ") + e.what());
  }
  return CheckResult::of(name, std::move(issues));
}

// Collects addresses without testing them. Without both files the map is empty; an exception is
// logged and the addresses found up to then are returned, so a broken project file does not throw
// into the caller.
std::map<std::string, std::string> get_checkpoint_urls(const fs::path& project_dir) {
  std::map<std::string, std::string> urls;
  try {
    std::error_code ec;
    if (!fs::exists(kelvory_file(project_dir, "allocated-ports.json"), ec) ||
        !fs::exists(kelvory_file(project_dir, "project-meta.json"), ec))
      return urls;
    const AllocatedPorts ports = read_allocated_ports(project_dir);
    JsonFileRead meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
    // Unreadable metadata counts as empty, since the frontend address needs only its port.
    const ordered_json m = meta.ok() && meta.value.is_object() ? meta.value : ordered_json::object();
    if (ports.frontend) urls["frontend"] = "http://localhost:" + std::to_string(*ports.frontend) + "/";
    const ordered_json stack = has_entry(m, "tech_stack") && m["tech_stack"].is_object() ? m["tech_stack"] : ordered_json::object();
    // A backend port alone is no proof that the project has a backend. One further sign is enough:
    // `tech_stack.backend`, a `backend_root` in `structure`, or a compose service called
    // "backend".
    bool backend_present = false;
    if (ports.backend) {
      if (has_entry(stack, "backend")) backend_present = true;
      else if (has_entry(m, "structure") && m["structure"].is_object() &&
               !compact_text_at(m["structure"], "backend_root").empty())
        backend_present = true;
    }
    // An error in the compose file must not reach the outer handler, or the backend address would
    // be lost although the metadata already proved it.
    try {
      if (auto compose = load_compose(project_dir); compose && compose_services(*compose).contains("backend"))
        backend_present = true;
    } catch (const std::exception&) {
    }
    if (ports.backend && backend_present) {
      const std::string base = "http://localhost:" + std::to_string(*ports.backend);
      urls["backend"] = base + "/api/health";
      const ordered_json backend = has_entry(stack, "backend") ? stack["backend"] : ordered_json();
      // `tech_stack.backend` may be an object, whose `framework` is read, or plain text:
      // {"framework": "FastAPI"} and "FastAPI" both give "fastapi".
      const std::string framework =
          to_lower(backend.is_object() ? compact_text_at(backend, "framework") : compact_text_at(stack, "backend"));
      // Substring tests, so "NestJS" finds "nest". A framework not listed here gets the health
      // address and no documentation entry.
      if (framework.find("fastapi") != std::string::npos) {
        urls["api_docs"] = base + "/docs";
        urls["api_redoc"] = base + "/redoc";
      } else if (framework.find("express") != std::string::npos || framework.find("nest") != std::string::npos) {
        urls["api_docs"] = base + "/api-docs";
      } else if (framework.find("spring") != std::string::npos) {
        urls["api_docs"] = base + "/swagger-ui.html";
      }
    }
  } catch (const std::exception& e) {
    smoke_log()->warn("获取 checkpoint URLs 失败: {}", e.what());
  }
  return urls;
}

CheckResult check_checkpoint_urls(const fs::path& project_dir) {
  const char* name = "Checkpoint URLs";
  const auto urls = get_checkpoint_urls(project_dir);
  if (urls.empty())
    return CheckResult::of(name, {}, ordered_json{{"skipped", "无 checkpoint URLs"}, {"accessible_urls", ordered_json::object()}});
  std::vector<std::string> issues;
  ordered_json accessible = ordered_json::object();
  // The order the URLs are listed in: frontend, backend, then the documentation.
  std::vector<std::pair<std::string, std::string>> ordered;
  // std::map would iterate by key and put api_docs first, so the order is given by hand.
  for (const char* key : {"frontend", "backend", "api_docs", "api_redoc"})
    if (auto it = urls.find(key); it != urls.end()) ordered.emplace_back(it->first, it->second);
  for (const auto& [key, url] : ordered) {
    // Documentation pages that do not answer are logged, and an exception for one is dropped; only
    // frontend and backend can add an issue in this loop.
    const bool optional = key == "api_docs" || key == "api_redoc";
    try {
      // A status above 0 is enough, so a 404 or 500 still counts as reachable.
      if (probe_http_status(url, "", seconds(5)) > 0) accessible[key] = url;
      else if (optional) smoke_log()->info("可选 URL 不可达（正常）: {} ({})", key, url);
      else issues.push_back("Checkpoint URL 不可达: " + key + " (" + url + ")");
    } catch (const std::exception& e) {
      if (!optional) issues.push_back("Checkpoint URL 检查失败 (" + key + "): " + e.what());
    }
  }
  try {
    // Only frontend and backend go into the file; the documentation addresses are found in the
    // result's details. When nothing answered the file is still written, as {}.
    ordered_json file = ordered_json::object();
    for (const char* key : {"frontend", "backend"})
      if (accessible.contains(key)) file[key] = accessible[key];
    atomic_write_json(kelvory_file(project_dir, "accessible-urls.json"), file, 2);
  } catch (const std::exception& e) {
    issues.push_back(std::string("Checkpoint URLs 检查失败: ") + e.what());
  }
  return CheckResult::of(name, std::move(issues), ordered_json{{"accessible_urls", accessible}});
}

namespace {

// The two public checks below differ only in the port and the texts. `unreachable` is completed
// with the address when nothing answers, `failed` with the exception's message.
CheckResult single_probe(const fs::path& project_dir, const char* name, bool backend, const char* unreachable,
                         const char* failed) {
  const AllocatedPorts ports = read_allocated_ports(project_dir);
  // A missing ports file and a missing port are both skips, not failures, with different reasons.
  if (!ports.file_exists) return CheckResult::skipped_because(name, "allocated-ports.json 不存在");
  const auto port = backend ? ports.backend : ports.frontend;
  if (!port) return CheckResult::skipped_because(name, backend ? "未配置 backend 端口" : "未配置 frontend 端口");
  const std::string url = "http://localhost:" + std::to_string(*port) + "/";
  try {
    if (probe_http_status(url, "", seconds(5)) > 0) return CheckResult::of(name, {});
    return CheckResult::of(name, {std::string(unreachable) + url});
  } catch (const std::exception& e) {
    return CheckResult::of(name, {std::string(failed) + e.what()});
  }
}

}  // namespace

// The root page is probed, not /api/health, and a status of any kind counts: a backend that
// answers 404 on / is up.
CheckResult check_health_endpoints(const fs::path& project_dir) {
  return single_probe(project_dir, "Health endpoint", true, "后端服务不可达: ", "Health endpoint 检查失败: ");
}

CheckResult check_frontend_accessible(const fs::path& project_dir) {
  return single_probe(project_dir, "前端可访问性", false, "前端页面不可访问: ", "前端可访问性检查失败: ");
}

}  // namespace quorvanel
