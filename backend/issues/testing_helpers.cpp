#include "backend/issues/testing_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "backend/issues/detail/test_run_text.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger testing_helpers_log{"testing_helpers"};

// The error of a listed failure whose message was not kept: the run's log has it.
constexpr const char* kEntryNoMessage = "查看详细日志";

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

std::vector<std::string> script_command_words(std::string_view script) {
  // The arguments npm appends reach the script's last command.
  size_t cut = 0;
  for (std::string_view sep : {"&&", "||", ";", "|"}) {
    size_t at = script.rfind(sep);
    if (at != std::string_view::npos) cut = std::max(cut, at + sep.size());
  }
  std::vector<std::string> words;
  std::string word;
  for (char c : script.substr(cut)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else if (c != '"' && c != '\'') {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string script_test_tool(std::string_view script) {
  const std::vector<std::string> words = script_command_words(script);
  auto named = [](const std::string& w, std::string_view tool) {
    return w == tool || (w.size() > tool.size() && w.compare(w.size() - tool.size(), tool.size(), tool) == 0 &&
                         w[w.size() - tool.size() - 1] == '/');
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (named(w, "vitest")) return "vitest";
    if (named(w, "jest") || (named(w, "react-scripts") && i + 1 < words.size() && words[i + 1] == "test")) return "jest";
    if (named(w, "playwright") && i + 1 < words.size() && words[i + 1] == "test") return "playwright";
    if (named(w, "node") && std::find(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), "--test") != words.end())
      return "node";
  }
  return "";
}

std::string playwright_root_dir(const fs::path& cwd) {
  constexpr size_t kConfigMaxBytes = 256 * 1024;
  for (const char* name : {"playwright.config.ts", "playwright.config.js", "playwright.config.mts",
                           "playwright.config.mjs", "playwright.config.cts", "playwright.config.cjs"}) {
    auto text = read_file_prefix(cwd / name, kConfigMaxBytes);
    if (!text) continue;
    // The keys with their nesting depth, strings and comments stepped over: the top-level
    // testDir is the shallowest one, unless it sits inside `projects` (a project's own).
    const std::string& t = *text;
    int depth = 0;
    std::optional<int> projects_depth;
    std::optional<std::pair<int, std::string>> found;
    for (size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
        i = t.find('\n', i);
        if (i == std::string::npos) break;
      } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
        i = t.find("*/", i + 2);
        if (i == std::string::npos) break;
        ++i;
      } else if (c == '"' || c == '\'' || c == '`') {
        size_t j = i + 1;
        while (j < t.size() && t[j] != c) j += t[j] == '\\' ? 2 : 1;
        i = j;
      } else if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ']' || c == ')') {
        --depth;
      } else if (std::isalpha(static_cast<unsigned char>(c)) && (i == 0 || !std::isalnum(static_cast<unsigned char>(t[i - 1])))) {
        size_t j = i;
        while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
        const std::string key = t.substr(i, j - i);
        size_t k = j;
        while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
        if (k < t.size() && t[k] == ':') {
          if (key == "projects" && (!projects_depth || depth < *projects_depth)) projects_depth = depth;
          size_t v = k + 1;
          while (v < t.size() && std::isspace(static_cast<unsigned char>(t[v]))) ++v;
          if (key == "testDir" && v < t.size() && (t[v] == '\'' || t[v] == '"' || t[v] == '`')) {
            size_t end = t.find(t[v], v + 1);
            if (end != std::string::npos && (!found || depth < found->first))
              found = std::pair<int, std::string>(depth, t.substr(v + 1, end - v - 1));
          }
        }
        i = j - 1;
      }
    }
    if (!found || (projects_depth && *projects_depth < found->first)) return "";
    fs::path rel = (cwd / found->second).lexically_normal().lexically_relative(cwd.lexically_normal());
    std::string root = rel.generic_string();
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty() || root == "." || root.rfind("..", 0) == 0) return "";
    return root;
  }
  return "";
}

std::string pytest_interpreter() {
  Environment env = enriched_env();
  auto path = env.find("PATH");
  std::optional<std::string_view> value;
  if (path != env.end()) value = path->second;
  for (const char* name : {"python3", "python"})
    if (find_program_on_path(name, value)) return name;
  return "python3";
}

std::optional<TestFrameworkInfo> _detect_test_framework(const fs::path& project_dir, const std::string& target) {
  std::error_code ec;
  if (target == "backend" || target == "all") {
    for (const char* marker : {"pytest.ini", "pyproject.toml", "tests"})
      if (fs::exists(project_dir / marker, ec)) {
        auto info = framework_info("pytest", {pytest_interpreter(), "-m", "pytest", "-v", "--tb=short"}, "backend",
                                   std::nullopt);
        info.tool = "pytest";
        return info;
      }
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
      auto npm_command = [&](const char* script, std::vector<std::string> command, std::string framework,
                             std::string type) {
        const auto& value = scripts[script];
        std::string tool = script_test_tool(value.is_string() ? value.get<std::string>() : std::string());
        // Only vitest takes --run (it would watch otherwise); jest refuses it and node takes
        // it for a file.
        if (tool == "vitest") command.insert(command.end(), {"--", "--run"});
        auto info = framework_info(std::move(framework), std::move(command), std::move(type), frontend);
        info.tool = std::move(tool);
        if (value.is_string()) info.script = value.get<std::string>();
        return info;
      };
      if (target == "unit" && scripts.contains("test:unit"))
        return npm_command("test:unit", {"npm", "run", "test:unit"}, "vitest", "unit");
      if (target == "e2e" && scripts.contains("test:e2e"))
        return npm_command("test:e2e", {"npm", "run", "test:e2e"}, "playwright", "e2e");
      if (scripts.contains("test")) return npm_command("test", {"npm", "test"}, "npm-test", "frontend");
    }
  }
  return std::nullopt;
}

// ---- the entries of a run ----

void TestEntryList::add(Entry entry) {
  if (!entry.project.empty()) {
    entry.display_name = entry.project + " > " + (entry.display_name.empty() ? entry.name : entry.display_name);
    entry.name = entry.project + " > " + entry.name;
  }
  const bool failed = entry.status == "failed";
  const bool passed = entry.status == "passed";
  if (failed) ++parsed_.failed;
  else if (passed) ++parsed_.passed;
  else ++parsed_.skipped;
  if (failed) {
    FailedTestIds& ids = parsed_.failed_ids;
    const size_t id_bytes = entry.name.size() + entry.file.size();
    if (!ids.complete || ids.tests.size() >= TEST_FAILED_IDS_MAX || entry.name.size() > TEST_FAILED_ID_MAX_BYTES ||
        entry.file.size() > TEST_FAILED_ID_MAX_BYTES || failed_id_bytes_ + id_bytes > TEST_FAILED_IDS_MAX_BYTES) {
      ids.complete = false;
      ids.tests.clear();
      ids.tests.shrink_to_fit();
    } else {
      failed_id_bytes_ += id_bytes;
      ids.tests.push_back({entry.name, entry.file, entry.project});
    }
  }
  std::string name = helpers_cut(entry.name, TEST_ITEM_MAX_TEXT_BYTES);
  std::string file = helpers_cut(entry.file, TEST_ITEM_MAX_TEXT_BYTES);
  std::string display = helpers_cut(entry.display_name, TEST_ITEM_MAX_TEXT_BYTES);
  std::string error(utf8_prefix(entry.error, 500));
  size_t& used = failed ? failed_bytes_ : passed ? passed_bytes_ : skipped_bytes_;
  const size_t budget = failed ? TEST_ITEMS_FAILED_BUDGET : passed ? TEST_ITEMS_OTHER_BUDGET : TEST_ITEMS_SKIPPED_BUDGET;
  const size_t cost = name.size() + file.size() + display.size() + 64;
  if (used + cost > budget) {
    ++parsed_.tests_omitted;
    return;
  }
  used += cost;
  if (error_bytes_ + error.size() > TEST_ITEMS_ERRORS_BUDGET) error.clear();
  error_bytes_ += error.size();
  ojson item = ojson::object();
  item["name"] = std::move(name);
  item["status"] = entry.status;
  item["file"] = std::move(file);
  if (entry.duration) item["duration"] = detail::round_to(*entry.duration, 3);
  if (!error.empty()) item["error"] = std::move(error);
  else if (failed) {
    item["error"] = kEntryNoMessage;
    awaiting_message_[item["name"].get<std::string>()].push_back(parsed_.tests.size());
  }
  if (!display.empty()) item["display_name"] = std::move(display);
  parsed_.tests.push_back(std::move(item));
}

bool TestEntryList::set_error(std::string_view name, std::string_view error) {
  std::string message(utf8_prefix(error, 500));
  if (message.empty() || error_bytes_ + message.size() > TEST_ITEMS_ERRORS_BUDGET) return false;
  auto it = awaiting_message_.find(helpers_cut(name, TEST_ITEM_MAX_TEXT_BYTES));
  if (it == awaiting_message_.end()) return false;
  const size_t at = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) awaiting_message_.erase(it);
  error_bytes_ += message.size();
  parsed_.tests[at]["error"] = std::move(message);
  return true;
}

ParsedTestOutput TestEntryList::result() const {
  ParsedTestOutput out = parsed_;
  out.total = out.passed + out.failed + out.skipped;
  return out;
}

// ---- the console parser ----

namespace {

constexpr uint32_t kLineMatchLimit = 200000;
// The tracebacks' messages kept until the short summary names their tests.
constexpr size_t kPytestMessagesKept = 4096;
constexpr size_t kPytestMessageBytes = 2048;
constexpr size_t kPytestMessagesBytes = 512 * 1024;
// The error text of one TAP test point, at most (the entry keeps 500 characters of it).
constexpr size_t kTapErrorBytes = 4096;
// Subtests nested deeper than this are not read.
constexpr size_t kTapMaxDepth = 64;
// The describe() blocks of one TAP report that are kept, at most.
constexpr size_t kTapSuitesMax = 20000;

const char* pytest_status_of(std::string_view word) {
  if (word == "PASSED" || word == "XPASS") return "passed";
  if (word == "FAILED" || word == "ERROR") return "failed";
  return "skipped";  // SKIPPED, XFAIL
}

std::string file_of_node(std::string_view node) { return trim(node.substr(0, node.find("::"))); }

// The node id a line starts with ("path::name[params]" up to the first blank outside the
// brackets), or "" when it starts with none.
std::string leading_node_id(std::string_view line) {
  size_t sep = line.find("::");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (size_t i = 0; i < sep; ++i)
    if (std::isspace(static_cast<unsigned char>(line[i]))) return "";
  int depth = 0;
  size_t i = sep + 2;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) break;
  }
  return i > sep + 2 ? std::string(line.substr(0, i)) : "";
}

// "2 failed, 5 passed, 1 skipped, 1 xfailed, 1 xpassed, 1 error" as passed, failed, skipped.
std::optional<std::array<int64_t, 3>> pytest_counts(const std::string& parts) {
  std::array<int64_t, 3> counts{};
  static const Pattern part("^\\s*([0-9]+) ([a-z]+)\\s*$");
  size_t start = 0;
  while (start <= parts.size()) {
    size_t end = parts.find(',', start);
    if (end == std::string::npos) end = parts.size();
    auto m = part.search(std::string_view(parts).substr(start, end - start));
    if (!m) return std::nullopt;
    auto n = parse_count((*m)[1]);
    if (!n) return std::nullopt;
    const std::string& word = (*m)[2];
    if (word == "passed" || word == "xpassed") counts[0] += *n;
    else if (word == "failed" || word == "error" || word == "errors") counts[1] += *n;
    else if (word == "skipped" || word == "xfailed") counts[2] += *n;
    // deselected tests did not run; warnings and reruns are no tests
    start = end + 1;
  }
  return counts;
}

// "2 failed | 3 passed | 1 skipped" (vitest) or "1 failed, 3 passed" (jest).
std::array<int64_t, 3> js_counts(std::string_view parts, char sep) {
  std::array<int64_t, 3> counts{};
  static const Pattern part("^\\s*([0-9]+) ([a-z ]+?)\\s*$");
  size_t start = 0;
  while (start <= parts.size()) {
    size_t end = parts.find(sep, start);
    if (end == std::string_view::npos) end = parts.size();
    if (auto m = part.search(parts.substr(start, end - start))) {
      int64_t n = parse_count((*m)[1]).value_or(0);
      const std::string& word = (*m)[2];
      if (word == "passed") counts[0] += n;
      else if (word == "failed") counts[1] += n;
      else counts[2] += n;  // skipped, todo, pending
    }
    start = end + 1;
  }
  return counts;
}

double js_seconds(const std::string& number, std::string_view unit) {
  double v = parse_seconds(number);
  if (unit == "ms") return v / 1000.0;
  if (unit == "m") return v * 60.0;
  if (unit == "h") return v * 3600.0;
  return v;
}

// "a › b › c" split at `sep` into its trimmed parts.
std::vector<std::string> split_titles(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return parts;
}

std::string join_titles(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A name as TAP writes it ("a \\# b", "c\\\\d") read back, and the directive after an
// unescaped "#" ("SKIP", "TODO", upper-cased, "" for none).
std::pair<std::string, std::string> tap_name_and_directive(std::string_view text) {
  std::string name, directive;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      name += text[++i];
    } else if (text[i] == '#') {
      std::string rest = trim(text.substr(i + 1));
      directive = to_upper(rest.substr(0, rest.find(' ')));
      break;
    } else {
      name += text[i];
    }
  }
  return {trim(name), directive};
}

// A YAML scalar of node's TAP ('text' with '' for a quote, "text", or plain) as text.
std::string tap_yaml_scalar(std::string_view value) {
  std::string v = trim(value);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      out += v[i];
      if (v[i] == '\'' && v[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    if (auto parsed = parse_json(v); parsed && parsed->is_string()) return parsed->get<std::string>();
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Whether a subtest's name is the absolute path of a test file (node 18's wrapper of a file).
bool tap_names_test_file(const std::string& name) {
  if (name.empty() || name[0] != '/') return false;
  const std::string ext = fs::path(name).extension().string();
  for (const char* e : {".js", ".cjs", ".mjs", ".jsx", ".ts", ".cts", ".mts", ".tsx"})
    if (ext == e) return true;
  return false;
}

size_t tap_indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}


}  // namespace

TestOutputParser::TestOutputParser(std::string framework, TestOutputContext context)
    : framework_(std::move(framework)), context_(std::move(context)) {}

void TestOutputParser::feed_line(std::string_view line) {
  if (framework_ == "pytest") feed_pytest(line);
  else feed_js(line);
}

// The "E" lines pytest printed for the node's traceback (the first not yet taken under its
// heading: the node id without its file, the classes and the name joined by "."), or "".
std::string TestOutputParser::take_failure_message(const std::string& node) {
  size_t sep = node.find("::");
  std::string heading = sep == std::string::npos ? node : node.substr(sep + 2);
  // Parameters ("[a::b]") stay as they are.
  for (size_t at = 0; (at = heading.find("::", at)) != std::string::npos && at < heading.find('[');)
    heading.replace(at, 2, ".");
  auto it = failure_messages_.find(heading);
  if (it == failure_messages_.end()) return "";
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) failure_messages_.erase(it);
  // --tb=long indents the lines as the source was: the indentation they share goes.
  std::vector<std::string> lines = split_on(text, '\n');
  size_t common = std::string::npos;
  for (const std::string& l : lines)
    if (!l.empty()) common = std::min(common, std::min(l.find_first_not_of(' '), l.size()));
  if (common == 0 || common == std::string::npos) return text;
  for (std::string& l : lines) l.erase(0, std::min(common, l.size()));
  return join(lines, "\n");
}

void TestOutputParser::feed_pytest(std::string_view line) {
  static const Pattern verbose(
      "^(\\S.*?::.*) (PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)(?: \\(.*\\))?(?:\\s+\\[\\s*[0-9]+%\\])?\\s*$", 0,
      kLineMatchLimit);
  static const Pattern xdist(
      "^\\[gw[0-9]+\\]\\s+(?:\\[\\s*[0-9]+%\\]\\s+)?(PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS) (\\S.*?::.*?)\\s*$", 0,
      kLineMatchLimit);
  static const Pattern later_word("^(PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)(?: \\(.*\\))?(?:\\s+\\[\\s*[0-9]+%\\])?\\s*$");
  static const Pattern header("^=+ (.+?) =+$");
  static const Pattern summary(
      "^=*\\s*((?:[0-9]+ [a-z]+)(?:, [0-9]+ [a-z]+)*|no tests ran) in ([0-9.]+)s(?: \\([^)]*\\))?\\s*=*$");
  static const Pattern short_line("^(FAILED|ERROR) (\\S.*?)(?: - (.*))?$", 0, kLineMatchLimit);

  auto add = [this](const std::string& node, std::string_view word, std::string error = {}) {
    entries_.add({.name = node, .status = pytest_status_of(word), .file = file_of_node(node), .error = std::move(error)});
  };
  if (auto m = summary.search(line)) {
    std::optional<std::array<int64_t, 3>> counts =
        (*m)[1] == "no tests ran" ? std::optional<std::array<int64_t, 3>>(std::array<int64_t, 3>{}) : pytest_counts((*m)[1]);
    if (counts) {
      pytest_summary_ = counts;
      pytest_duration_ = parse_seconds((*m)[2]);
    }
    pending_node_.reset();
    return;
  }
  if (auto m = header.search(line)) {
    in_short_summary_ = (*m)[1] == "short test summary info";
    in_failures_ = (*m)[1] == "FAILURES" || (*m)[1] == "ERRORS";
    failure_heading_.clear();
    failure_open_ = false;
    pending_node_.reset();
    return;
  }
  if (in_failures_) {
    static const Pattern heading("^_{3,} (.+?) _{3,}$", 0, kLineMatchLimit);
    static const Pattern error_line("^E(?:   (.*))?$");
    if (auto m = heading.search(line)) {
      failure_heading_ = (*m)[1];
      for (std::string_view prefix : {"ERROR at setup of ", "ERROR at teardown of ", "ERROR collecting "})
        if (failure_heading_.rfind(prefix, 0) == 0) failure_heading_.erase(0, prefix.size());
      failure_open_ = failure_messages_count_ < kPytestMessagesKept &&
                      failure_message_bytes_ + failure_heading_.size() < kPytestMessagesBytes;
      if (failure_open_) {
        ++failure_messages_count_;
        failure_message_bytes_ += failure_heading_.size();
        failure_messages_[failure_heading_].emplace_back();
      }
    } else if (auto e = error_line.search(line); e && failure_open_) {
      std::string& text = failure_messages_[failure_heading_].back();
      const std::string& part = (*e)[1];
      if (text.size() + part.size() < kPytestMessageBytes && failure_message_bytes_ + part.size() < kPytestMessagesBytes) {
        text += (text.empty() ? "" : "\n") + part;
        failure_message_bytes_ += part.size() + 1;
      }
    }
    return;
  }
  if (in_short_summary_) {
    if (auto m = short_line.search(line)) {
      const std::string& node = (*m)[2];
      std::string message = take_failure_message(node);
      if (message.empty()) message = (*m)[3];
      // A collection error names a file only; no verbose line ever lists it.
      if (node.find("::") == std::string::npos ? (*m)[1] == "ERROR" : !verbose_seen_) add(node, (*m)[1], message);
      else entries_.set_error(node, message);
    }
    return;
  }
  if (auto m = verbose.search(line)) {
    verbose_seen_ = true;
    pending_node_.reset();
    add(trim((*m)[1]), (*m)[2]);
    return;
  }
  if (auto m = xdist.search(line)) {
    verbose_seen_ = true;
    add(trim((*m)[2]), (*m)[1]);
    return;
  }
  // With -s a test's own output stands between its node id and its status word.
  if (pending_node_) {
    if (auto m = later_word.search(line)) {
      verbose_seen_ = true;
      add(*pending_node_, (*m)[1]);
      pending_node_.reset();
      return;
    }
  }
  if (std::string node = leading_node_id(line); !node.empty()) pending_node_ = std::move(node);
}

void TestOutputParser::finish_tap_point() {
  if (!tap_point_) return;
  TapPoint point = std::move(*tap_point_);
  tap_point_.reset();
  // A describe() block is no test (node counts it among the suites), nor is the wrapper that
  // node 18 reports each file's tests under.
  if (point.suite && tap_suites_.size() < kTapSuitesMax) tap_suites_.push_back(point.titles);
  if (point.suite || (point.has_children && point.file_wrapper)) return;
  std::string file = point.location;
  static const Pattern line_and_column(":[0-9]+:[0-9]+$");
  if (auto m = line_and_column.search(file)) file.resize(file.size() - (*m)[0].size());
  if (file.empty()) file = tap_file_;
  file = detail::path_below(file, context_.cwd);
  if (point.file_wrapper) point.titles = {file};
  std::string error = point.error;
  if (!point.error_name.empty() && error.rfind(point.error_name, 0) != 0)
    error = point.error_name + (error.empty() ? "" : ": " + error);
  entries_.add({.name = join_titles(point.titles, " "), .status = point.status,
                .file = file.empty() ? "node --test" : file, .error = point.status == "failed" ? error : "",
                .display_name = point.titles.size() > 1 ? join_titles(point.titles, " > ") : ""});
}

bool TestOutputParser::feed_tap(std::string_view line) {
  static const Pattern subtest("^( *)# Subtest: (.*)$", 0, kLineMatchLimit);
  static const Pattern point_line("^( *)(not ok|ok) [0-9]+(?: - (.*))?$", 0, kLineMatchLimit);
  static const Pattern yaml_key("^([A-Za-z_]+):(?: (.*))?$", 0, kLineMatchLimit);
  const size_t indent = tap_indent(line);
  if (tap_point_) {
    TapPoint& p = *tap_point_;
    const std::string_view body = line.substr(std::min(indent, line.size()));
    if (!p.in_yaml) {
      if (indent == p.indent + 2 && body == "---") {
        p.in_yaml = true;
        return true;
      }
      finish_tap_point();
    } else {
      if (indent == p.indent + 2 && body == "...") {
        finish_tap_point();
        return true;
      }
      // The lines of a block scalar (blank ones included) belong to it.
      if (p.block_indent && (line.empty() || indent >= *p.block_indent)) {
        if (p.error.size() < kTapErrorBytes)
          p.error += (p.error.empty() ? "" : "\n") + std::string(line.substr(std::min(*p.block_indent, line.size())));
        return true;
      }
      p.block_indent.reset();
      if (indent == p.indent + 2) {
        if (auto m = yaml_key.search(body)) {
          const std::string& key = (*m)[1];
          const std::string& value = (*m)[2];
          if (key == "type") p.suite = tap_yaml_scalar(value) == "suite";
          else if (key == "location") p.location = tap_yaml_scalar(value);
          else if (key == "name") p.error_name = tap_yaml_scalar(value);
          else if (key == "error") {
            if (trim(value).rfind('|', 0) == 0) p.block_indent = p.indent + 4;
            else p.error = helpers_cut(tap_yaml_scalar(value), kTapErrorBytes);
          }
        }
      }
      return true;  // the rest of the block (stack, expected, actual) says nothing more
    }
  }
  if (auto m = subtest.search(line)) {
    const size_t depth = (*m)[1].size() / 4;
    if (depth > kTapMaxDepth) return false;
    auto [name, directive] = tap_name_and_directive((*m)[2]);
    tap_subtests_.resize(depth + 1);
    tap_subtests_[depth] = name;
    tap_children_.resize(depth + 1);
    tap_children_[depth] = false;
    if (depth == 0) tap_file_ = tap_names_test_file(name) ? name : "";
    return true;
  }
  if (auto m = point_line.search(line)) {
    const size_t depth = (*m)[1].size() / 4;
    if (depth > kTapMaxDepth) return false;
    auto [name, directive] = tap_name_and_directive((*m)[3]);
    TapPoint p;
    p.indent = (*m)[1].size();
    const bool wrapped = !tap_file_.empty() && !tap_subtests_.empty();
    for (size_t d = wrapped ? 1 : 0; d < depth && d < tap_subtests_.size(); ++d) p.titles.push_back(tap_subtests_[d]);
    p.titles.push_back(name);
    p.file_wrapper = depth == 0 && wrapped;
    p.has_children = depth < tap_children_.size() && tap_children_[depth];
    if (depth > 0 && depth - 1 < tap_children_.size()) tap_children_[depth - 1] = true;
    if (depth < tap_children_.size()) {
      tap_children_.resize(depth + 1);
      tap_children_[depth] = false;
    }
    if (directive == "SKIP" || directive == "TODO") p.status = "skipped";
    else p.status = (*m)[2] == "ok" ? "passed" : "failed";
    tap_point_ = std::move(p);
    return true;
  }
  return false;
}

void TestOutputParser::feed_js(std::string_view line) {
  static const Pattern vitest_tests("^\\s*Tests\\s+(.+?)\\s+\\(([0-9]+)\\)\\s*$");
  static const Pattern vitest_duration("^\\s*Duration\\s+([0-9.]+)(ms|s|m)\\b");
  static const Pattern vitest_fail("^\\s*FAIL\\s+(\\S.*?) > (.+)$", 0, kLineMatchLimit);
  static const Pattern jest_tests("^Tests:\\s+(.+), ([0-9]+) total\\s*$");
  static const Pattern jest_time("^Time:\\s+([0-9.]+)\\s*(ms|s|m)\\b");
  static const Pattern jest_file("^(?:PASS|FAIL) (\\S+)");
  static const Pattern jest_failure("^\\s+● (.+)$");
  static const Pattern node_count("^(?:ℹ|#) (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) ([0-9.]+)\\s*$");
  static const Pattern node_failed_at("^test at (.+?):[0-9]+:[0-9]+\\s*$");
  static const Pattern node_failed("^✖ (.+?) \\([0-9.]+m?s\\)\\s*$");
  static const Pattern pw_running("^Running [0-9]+ tests? using [0-9]+ workers?");
  static const Pattern pw_count("^\\s+([0-9]+) (passed|failed|flaky|skipped|interrupted|did not run)(?: \\(([0-9.]+)(ms|s|m|h)\\))?\\s*$");
  static const Pattern pw_failed("^\\s+(?:\\[([^\\]]+)\\] › )?(\\S+?):[0-9]+:[0-9]+ › (.+?)(?: ─+)?\\s*$", 0, kLineMatchLimit);

  auto add_failed = [this](std::vector<std::string> titles, std::string file) {
    entries_.add({.name = join_titles(titles, " "), .status = "failed", .file = std::move(file),
                  .display_name = join_titles(titles, " > ")});
  };
  // vitest
  if (auto m = vitest_tests.search(line)) {
    js_summaries_["vitest"] = js_counts((*m)[1], '|');
    return;
  }
  if (auto m = vitest_duration.search(line)) {
    js_durations_["vitest"] = js_seconds((*m)[1], (*m)[2]);
    return;
  }
  if (auto m = vitest_fail.search(line)) {
    add_failed(split_titles((*m)[2], " > "), trim((*m)[1]));
    return;
  }
  // jest
  if (auto m = jest_tests.search(line)) {
    js_summaries_["jest"] = js_counts((*m)[1], ',');
    return;
  }
  if (auto m = jest_time.search(line)) {
    js_durations_["jest"] = js_seconds((*m)[1], (*m)[2]);
    return;
  }
  if (auto m = jest_file.search(line)) {
    js_file_ = (*m)[1];
    return;
  }
  if (contains(line, "Summary of all failing tests")) {
    jest_summary_block_ = true;  // the failures again
    return;
  }
  if (auto m = jest_failure.search(line)) {
    const std::string& title = (*m)[1];
    if (!jest_summary_block_ && title != "Console" && title.rfind("Test suite failed to run", 0) != 0)
      add_failed(split_titles(title, " › "), js_file_);
    return;
  }
  // node --test (spec and TAP)
  if (trim(line) == "TAP version 13" || trim(line) == "TAP version 14") {
    finish_tap_point();
    tap_seen_ = true;
    tap_subtests_.clear();
    tap_children_.clear();
    tap_file_.clear();
    return;
  }
  if (tap_seen_ && feed_tap(line)) return;
  if (auto m = node_count.search(line)) {
    const std::string& key = (*m)[1];
    if (key == "tests") node_counts_ = {};
    else if (key == "pass") node_counts_[0] += parse_count((*m)[2]).value_or(0);
    else if (key == "fail" || key == "cancelled") node_counts_[1] += parse_count((*m)[2]).value_or(0);
    else if (key == "skipped" || key == "todo") node_counts_[2] += parse_count((*m)[2]).value_or(0);
    else if (key == "duration_ms") js_durations_["node"] = parse_seconds((*m)[2]) / 1000.0;
    if (key != "suites" && key != "duration_ms") js_summaries_["node"] = node_counts_;
    return;
  }
  if (contains(line, "✖ failing tests:")) {
    node_failing_block_ = true;
    return;
  }
  if (node_failing_block_) {
    if (auto m = node_failed_at.search(line)) {
      js_file_ = (*m)[1];
      return;
    }
    if (auto m = node_failed.search(line)) {
      add_failed({(*m)[1]}, js_file_);
      return;
    }
  }
  // Playwright
  if (pw_running.search(trim(line))) {
    pw_seen_ = true;
    return;
  }
  if (!pw_seen_) return;
  if (auto m = pw_count.search(line)) {
    auto& counts = js_summaries_["playwright"];
    int64_t n = parse_count((*m)[1]).value_or(0);
    const std::string& word = (*m)[2];
    if (word == "passed" || word == "flaky") counts[0] += n;
    else if (word == "failed") counts[1] += n;
    else counts[2] += n;
    if (!(*m)[3].empty()) js_durations_["playwright"] = js_seconds((*m)[3], (*m)[4]);
    pw_failed_block_ = word == "failed";
    return;
  }
  if (pw_failed_block_) {
    if (auto m = pw_failed.search(line)) {
      std::vector<std::string> titles = split_titles((*m)[3], " › ");
      // The console names the file from the working folder, the JSON report (whose form the
      // name takes) from Playwright's root folder; a test of a named project under its name.
      std::string file = (*m)[2];
      const std::string& root = context_.playwright_root;
      if (!root.empty() && file.size() > root.size() + 1 && file.compare(0, root.size(), root) == 0 &&
          file[root.size()] == '/')
        file.erase(0, root.size() + 1);
      titles.insert(titles.begin(), file);
      if (!(*m)[1].empty()) titles.insert(titles.begin(), trim((*m)[1]));
      entries_.add({.name = join_titles(titles, " > "), .status = "failed", .file = file});
    } else {
      pw_failed_block_ = false;
    }
  }
}

ParsedTestOutput TestOutputParser::result() const {
  if (tap_point_) {  // the output ended right after a test point
    TestOutputParser ended = *this;
    ended.finish_tap_point();
    return ended.result();
  }
  ParsedTestOutput out = entries_.result();
  std::optional<std::array<int64_t, 3>> counts;
  double duration = 0.0;
  if (framework_ == "pytest") {
    counts = pytest_summary_;
    duration = pytest_duration_;
  } else if (!js_summaries_.empty()) {
    counts = std::array<int64_t, 3>{};
    for (const auto& [tool, c] : js_summaries_)
      for (size_t i = 0; i < 3; ++i) (*counts)[i] += c[i];
    for (const auto& [tool, d] : js_durations_) duration += d;
  }
  if (counts) {
    out.passed = (*counts)[0];
    out.failed = (*counts)[1];
    out.skipped = (*counts)[2];
    out.duration = detail::round_to(duration, 2);
  }
  out.total = out.passed + out.failed + out.skipped;
  // The tool's counts hold tests its console named not one by one (passes, mostly).
  out.tests_omitted = std::max<int64_t>(out.tests_omitted, out.total - static_cast<int64_t>(out.tests.size()));
  return out;
}

ParsedTestOutput _parse_test_output(std::string_view output, std::string_view framework) {
  TestOutputParser parser{std::string(framework)};
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    parser.feed_line(clean_test_line(output.substr(start, end - start)));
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

std::string strip_terminal_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      if (i + 1 >= text.size()) break;
      const char kind = text[i + 1];
      if (kind == '[') {  // CSI: parameters and intermediates, then one final byte
        size_t j = i + 2;
        while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
        i = j;
      } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
        size_t j = i + 2;
        while (j < text.size() && text[j] != '\a' && !(text[j] == 0x1B && j + 1 < text.size() && text[j + 1] == '\\')) ++j;
        i = j < text.size() && text[j] == 0x1B ? j + 1 : j;
      } else {
        // Intermediate bytes (a charset choice, "ESC ( B"), then one final byte.
        size_t j = i + 1;
        while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
        i = j;
      }
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (c == 0x7F) continue;
    out += static_cast<char>(c);
  }
  return out;
}

std::string clean_test_line(std::string_view line) {
  std::string_view cut = line.substr(0, detail::utf8_cut_at(line, TEST_OUTPUT_MAX_LINE_BYTES));
  std::string text = cut.find('\x1b') == std::string_view::npos ? std::string(cut) : strip_terminal_codes(cut);
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  text.resize(end);
  // A line redrawn with carriage returns shows what was written last.
  if (size_t cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
  return text;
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
