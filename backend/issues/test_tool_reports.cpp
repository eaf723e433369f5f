#include "backend/issues/test_tool_reports.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "backend/issues/detail/test_run_text.h"
#include "backend/issues/test_report_parsers.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/issues/test_reporter.h"
#include "backend/utils/subprocess_utils.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger tool_reports_log{"test_tool_reports"};

// ---- a small XML reader, enough for JUnit reports ----

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;  // the character data directly inside
  std::string attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v;
    return "";
  }
  bool has(std::string_view key) const {
    return std::any_of(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == key; });
  }
};

constexpr int kXmlMaxDepth = 64;

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : s_(text) {}

  // The root element; throws std::runtime_error for text that is no XML document.
  XmlElement document() {
    skip_misc();
    XmlElement root = element(0);
    return root;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("junit xml: ") + what + " at " + std::to_string(i_));
  }
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  void skip_until(std::string_view end) {
    size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) fail("unterminated markup");
    i_ = at + end.size();
  }
  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Declarations, comments, processing instructions and blanks before the root.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts("<?")) skip_until("?>");
      else if (starts("<!--")) skip_until("-->");
      else if (starts("<!")) skip_until(">");
      else return;
    }
  }
  std::string name() {
    size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '>' && s_[i_] != '/' &&
           s_[i_] != '=')
      ++i_;
    if (i_ == start) fail("name expected");
    return std::string(s_.substr(start, i_ - start));
  }
  static std::string decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos || semi - i > 12) {
        out += '&';
        continue;
      }
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (!ent.empty() && ent[0] == '#') {
        uint32_t cp = 0;
        const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
        std::string_view digits = ent.substr(hex ? 2 : 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        if (ec != std::errc() || p != digits.data() + digits.size()) {
          out += '&';
          continue;
        }
        out += utf8_encode(std::u32string(1, static_cast<char32_t>(cp)));
      } else {
        out += '&';
        continue;
      }
      i = semi;
    }
    return out;
  }
  XmlElement element(int depth) {
    if (depth > kXmlMaxDepth) fail("too deep");
    if (!starts("<")) fail("element expected");
    ++i_;
    XmlElement el;
    el.name = name();
    for (;;) {
      skip_space();
      if (starts("/>")) {
        i_ += 2;
        return el;
      }
      if (starts(">")) {
        ++i_;
        break;
      }
      std::string key = name();
      skip_space();
      if (!starts("=")) fail("= expected");
      ++i_;
      skip_space();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail("quote expected");
      char quote = s_[i_++];
      size_t end = s_.find(quote, i_);
      if (end == std::string_view::npos) fail("unterminated attribute");
      el.attributes.emplace_back(std::move(key), decode(s_.substr(i_, end - i_)));
      i_ = end + 1;
    }
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated element");
      if (starts("</")) {
        i_ += 2;
        std::string closing = name();
        if (closing != el.name) fail("mismatched end tag");
        skip_space();
        if (!starts(">")) fail("> expected");
        ++i_;
        return el;
      }
      if (starts("<!--")) {
        skip_until("-->");
      } else if (starts("<![CDATA[")) {
        size_t start = i_ + 9;
        skip_until("]]>");
        el.text.append(s_.substr(start, i_ - 3 - start));
      } else if (starts("<?")) {
        skip_until("?>");
      } else if (starts("<")) {
        el.children.push_back(element(depth + 1));
      } else {
        size_t end = s_.find('<', i_);
        if (end == std::string_view::npos) end = s_.size();
        el.text += decode(s_.substr(i_, end - i_));
        i_ = end;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

double junit_number(const std::string& text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || !std::isfinite(value)) return 0.0;
  return value;
}

void junit_each_testcase(const XmlElement& el, std::vector<std::string>& suites,
                   const std::function<void(const XmlElement&, const std::vector<std::string>&)>& visit) {
  for (const XmlElement& child : el.children) {
    if (child.name == "testcase") {
      visit(child, suites);
    } else if (child.name == "testsuite" || child.name == "testsuites") {
      const bool named = child.name == "testsuite";
      if (named) suites.push_back(child.attribute("name"));
      junit_each_testcase(child, suites, visit);
      if (named) suites.pop_back();
    }
  }
}

// The outcome of a JUnit testcase: its status and, for a failure, the message.
std::pair<const char*, std::string> junit_outcome(const XmlElement& testcase) {
  // node writes a todo test that failed with both its todo mark and its failure: node counts
  // it as a todo, never as a failure.
  for (const XmlElement& child : testcase.children)
    if (child.name == "skipped" && child.attribute("type") == "todo") return {"skipped", ""};
  for (const XmlElement& child : testcase.children) {
    if (child.name == "failure" || child.name == "error") {
      std::string message = child.attribute("message");
      std::string body = trim(child.text);
      std::string error = message.empty() ? body : body.empty() ? message : message + "\n" + body;
      return {"failed", strip_terminal_codes(error)};
    }
  }
  for (const XmlElement& child : testcase.children)
    if (child.name == "skipped") return {"skipped", ""};
  return {"passed", ""};
}

// pytest's "classname" holds the module's dotted path and the classes: "tests.test_x.Suite".
// The node id is the module's file, the classes and the name, joined by "::".
std::string pytest_node_id(const XmlElement& testcase, const fs::path& rootdir) {
  const std::string name = testcase.attribute("name");
  const std::string classname = testcase.attribute("classname");
  std::vector<std::string> dotted;
  {
    size_t start = 0;
    for (;;) {
      size_t dot = classname.find('.', start);
      dotted.push_back(classname.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  auto node_with = [&](const std::string& file, size_t module_parts) {
    std::string node = file;
    for (size_t i = module_parts; i < dotted.size(); ++i) node += "::" + dotted[i];
    return node + "::" + name;
  };
  auto module_of = [](std::string file) {
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".py") == 0) file.resize(file.size() - 3);
    std::replace(file.begin(), file.end(), '/', '.');
    return file;
  };
  // The file attribute names the module when the test is defined in it.
  const std::string file = testcase.attribute("file");
  std::error_code ec;
  // A module that could not be collected is named by its dotted path alone, which pytest
  // takes back as its file.
  if (classname.empty() && !name.empty()) {
    if (!file.empty() && module_of(file) == name) return file;
    std::string candidate = name;
    std::replace(candidate.begin(), candidate.end(), '.', '/');
    candidate += ".py";
    if (file.empty() && fs::is_regular_file(rootdir / candidate, ec)) return candidate;
  }
  if (!file.empty()) {
    const std::string module = module_of(file);
    if (classname == module || classname.rfind(module + ".", 0) == 0) {
      size_t parts = static_cast<size_t>(std::count(module.begin(), module.end(), '.')) + 1;
      return node_with(file, parts);
    }
  }
  // A test inherited from elsewhere: the longest leading part of the dotted path that is a
  // file of the project.
  for (size_t parts = dotted.size(); parts > 0; --parts) {
    std::string candidate;
    for (size_t i = 0; i < parts; ++i) candidate += (i ? "/" : "") + dotted[i];
    candidate += ".py";
    if (fs::is_regular_file(rootdir / candidate, ec)) return node_with(candidate, parts);
  }
  if (classname.empty()) return file.empty() ? name : file + "::" + name;
  return (file.empty() ? classname : file) + "::" + name;
}

}  // namespace

std::optional<ParsedTestOutput> parse_pytest_junit(std::string_view xml, const fs::path& rootdir) {
  try {
    XmlElement root = XmlReader(xml).document();
    TestEntryList entries;
    double duration = 0.0;
    std::vector<std::string> suites;
    if (root.name == "testsuite") duration += junit_number(root.attribute("time"));
    for (const XmlElement& child : root.children)
      if (child.name == "testsuite") duration += junit_number(child.attribute("time"));
    XmlElement holder;
    holder.children.push_back(std::move(root));
    junit_each_testcase(holder, suites, [&](const XmlElement& tc, const std::vector<std::string>&) {
      auto [status, error] = junit_outcome(tc);
      std::string node = pytest_node_id(tc, rootdir);
      std::string file = node.substr(0, node.find("::"));
      entries.add({.name = node, .status = status, .file = file, .error = error,
                   .duration = junit_number(tc.attribute("time"))});
    });
    ParsedTestOutput out = entries.result();
    out.duration = detail::round_to(duration, 2);
    return out;
  } catch (const std::exception& e) {
    tool_reports_log()->warn("pytest JUnit 报告无法读取: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// The last part of a text (at most `bytes`), starting at a character boundary.
std::string_view node_junit_tail(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t at = text.size() - bytes;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

}  // namespace

NodeSuites node_tap_suites(std::string_view tap) {
  TestOutputParser parser("npm-test");
  size_t start = 0;
  while (start < tap.size()) {
    size_t end = tap.find('\n', start);
    if (end == std::string_view::npos) end = tap.size();
    parser.feed_line(tap.substr(start, end - start));
    start = end + 1;
  }
  parser.feed_line("");
  return NodeSuites(parser.tap_suites().begin(), parser.tap_suites().end());
}

std::optional<ParsedTestOutput> parse_node_junit(std::string_view xml, const fs::path& rootdir, const NodeSuites* suites) {
  try {
    XmlElement root = XmlReader(xml).document();
    TestEntryList entries;
    XmlElement holder;
    holder.children.push_back(std::move(root));
    std::vector<std::string> parents_of;
    double sum = 0.0;
    junit_each_testcase(holder, parents_of, [&](const XmlElement& tc, const std::vector<std::string>& parents) {
      std::vector<std::string> titles = parents;
      titles.push_back(tc.attribute("name"));
      // A describe() block without tests of its own (skipped, or empty) is written as a
      // testcase: it is no test, node counts it among the suites.
      if (suites && suites->contains(titles)) return;
      auto [status, error] = junit_outcome(tc);
      std::string full, shown;
      for (const auto& t : titles) {
        if (t.empty()) continue;
        full += (full.empty() ? "" : " ") + t;
        shown += (shown.empty() ? "" : " > ") + t;
      }
      double seconds = junit_number(tc.attribute("time"));
      sum += seconds;
      std::string file = detail::path_below(tc.attribute("file"), rootdir);
      entries.add({.name = full, .status = status, .file = file.empty() ? "node --test" : file, .error = error,
                   .display_name = shown == full ? "" : shown, .duration = seconds});
    });
    ParsedTestOutput out = entries.result();
    // node's own summary closes the report (the run's last diagnostics, after any a test
    // wrote): the counts are its.
    static const Pattern count("<!--\\s*(tests|pass|fail|cancelled|skipped|todo|duration_ms)\\s+([0-9.]+)\\s*-->");
    std::map<std::string, std::string> summary;
    for (const auto& m : count.find_all(node_junit_tail(xml, 4096))) summary[m[1]] = m[2];
    auto whole = [&summary](const char* key) -> int64_t {
      auto it = summary.find(key);
      return it == summary.end() ? 0 : static_cast<int64_t>(junit_number(it->second));
    };
    if (summary.contains("tests") && summary.contains("pass")) {
      out.total = whole("tests");
      out.passed = whole("pass");
      out.failed = whole("fail") + whole("cancelled");
      out.skipped = whole("skipped") + whole("todo");
    }
    auto ms = summary.find("duration_ms");
    out.duration = detail::round_to(ms != summary.end() ? junit_number(ms->second) / 1000.0 : sum, 2);
    return out;
  } catch (const std::exception& e) {
    tool_reports_log()->warn("node JUnit 报告无法读取: {}", e.what());
    return std::nullopt;
  }
}

std::optional<ParsedTestOutput> parse_jest_json(std::string_view json, const fs::path& rootdir, const RerunPick* pick,
                                                const TestProjects* projects) {
  auto report = parse_ordered_json(json);
  if (!report || !report->is_object() || !report->contains("testResults")) {
    tool_reports_log()->warn("JSON 测试报告无法读取: {}", "not a report object");
    return std::nullopt;
  }
  TestEntryList entries;
  double last_end = 0.0;
  const bool by_name = pick && !pick->names.empty();
  std::set<std::string> seen_names, seen_files;
  const ojson& results = json_array_at(*report, "testResults");
  // The project of each file's result, when what the tool said of them fits the report.
  bool by_project = projects && projects->size() == results.size();
  for (size_t i = 0; by_project && i < results.size(); ++i)
    by_project = (*projects)[i].second == text_field(results[i], "name");
  size_t index = 0;
  for (const ojson& file_result : results) {
    const std::string project = by_project ? (*projects)[index].first : "";
    ++index;
    const std::string file = detail::path_below(text_field(file_result, "name"), rootdir);
    seen_files.insert(file);
    if (file_result.is_object() && file_result.contains("endTime") && file_result["endTime"].is_number())
      last_end = std::max(last_end, file_result["endTime"].get<double>());
    const ojson& assertions = json_array_at(file_result, "assertionResults");
    if (assertions.empty() && text_field(file_result, "status") == "failed") {
      // The file did not run (it does not load): one failure for it.
      entries.add({.name = file, .status = "failed", .file = file,
                   .error = strip_terminal_codes(trim(text_field(file_result, "message"))), .project = project});
      continue;
    }
    for (const ojson& a : assertions) {
      if (!a.is_object()) continue;
      std::vector<std::string> titles;
      for (const ojson& t : json_array_at(a, "ancestorTitles"))
        if (t.is_string() && !t.get<std::string>().empty()) titles.push_back(t.get<std::string>());
      std::string title = text_field(a, "title");
      titles.push_back(title);
      std::string full = text_field(a, "fullName"), shown;
      std::string joined;
      for (const auto& t : titles) {
        joined += (joined.empty() ? "" : " ") + t;
        shown += (shown.empty() ? "" : " > ") + t;
      }
      if (full.empty()) full = joined;
      const std::string raw = text_field(a, "status");
      const char* status = raw == "passed" ? "passed" : raw == "failed" ? "failed" : "skipped";
      // Left out by the rerun's name pattern (vitest says "skipped", jest "pending"), or a
      // name jest's pattern matched in another case: not asked for.
      if (by_name) {
        const std::string named = project.empty() ? full : project + " > " + full;
        if (!pick->names.contains(named)) continue;
        seen_names.insert(named);
      }
      std::string error;
      for (const ojson& m : json_array_at(a, "failureMessages"))
        if (m.is_string()) error += (error.empty() ? "" : "\n") + m.get<std::string>();
      std::optional<double> seconds;
      if (a.contains("duration") && a["duration"].is_number()) seconds = a["duration"].get<double>() / 1000.0;
      entries.add({.name = full, .status = status, .file = file, .error = strip_terminal_codes(trim(error)),
                   .display_name = shown == full ? "" : shown, .duration = seconds, .project = project});
    }
  }
  if (pick) {
    for (const auto& [name, file] : pick->names)
      if (!seen_names.contains(name))
        entries.add({.name = name, .status = "failed", .file = file, .error = TEST_RERUN_NOT_RUN});
    for (const std::string& file : pick->files)
      if (!seen_files.contains(file))
        entries.add({.name = file, .status = "failed", .file = file, .error = TEST_RERUN_NOT_RUN});
  }
  ParsedTestOutput out = entries.result();
  if (report->contains("startTime") && (*report)["startTime"].is_number() && last_end > 0.0)
    out.duration = detail::round_to(std::max(0.0, last_end - (*report)["startTime"].get<double>()) / 1000.0, 2);
  return out;
}

std::optional<ParsedTestOutput> parse_playwright_json(std::string_view json) {
  auto check = parse_ordered_json(json);
  if (!check || !check->is_object() || !check->contains("suites")) {
    tool_reports_log()->warn("Playwright JSON 报告无法读取: {}", "not a report object");
    return std::nullopt;
  }
  ojson parsed = parse_playwright_json_report(json);
  TestEntryList entries;
  for (const ojson& t : parsed["tests"]) {
    entries.add({.name = text_field(t, "name"), .status = text_field(t, "status"), .file = text_field(t, "file"),
                 .error = strip_terminal_codes(text_field(t, "error")),
                 .duration = t.contains("duration") && t["duration"].is_number() ? std::optional(t["duration"].get<double>())
                                                                                 : std::nullopt});
  }
  ParsedTestOutput out = entries.result();
  const ojson& summary = parsed["summary"];
  out.passed = summary.value("passed", int64_t{0});
  out.failed = summary.value("failed", int64_t{0});
  out.skipped = summary.value("skipped", int64_t{0});
  out.total = out.passed + out.failed + out.skipped;
  out.duration = detail::round_to(summary.value("duration", 0.0), 2);
  return out;
}

namespace {

// The options of an addopts value, as a shell splits them (quotes removed).
std::vector<std::string> addopts_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The value of `--junitxml` in the words, the last one counting; "" when none.
std::string last_junitxml(const std::vector<std::string>& words, std::string found = "") {
  for (size_t i = 0; i < words.size(); ++i) {
    for (std::string_view option : {"--junitxml", "--junit-xml"}) {
      const std::string& w = words[i];
      if (w == option && i + 1 < words.size()) found = words[++i];
      else if (w.size() > option.size() + 1 && w.compare(0, option.size(), option) == 0 && w[option.size()] == '=')
        found = w.substr(option.size() + 1);
    }
  }
  return found;
}

// The options of addopts in pytest's section of one config file; nullopt when the file has
// no such section (pytest.ini is pytest's whatever it holds). In TOML addopts is a string
// (split as a shell does) or a list of strings (one option each).
std::optional<std::vector<std::string>> pytest_section_addopts(const fs::path& file, std::string_view section,
                                                               bool always, bool toml) {
  auto text = read_file_prefix(file, 1024 * 1024);
  if (!text) return std::nullopt;
  static const Pattern header("^\\s*\\[([^\\]]+)\\]\\s*$");
  static const Pattern key("^([A-Za-z_][A-Za-z0-9_.-]*)\\s*[=:]\\s?(.*)$");
  bool in_section = false, seen = false, in_addopts = false;
  std::string addopts;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = header.search(line)) {
      in_section = trim((*m)[1]) == section;
      seen = seen || in_section;
      in_addopts = false;
      continue;
    }
    if (!in_section) continue;
    const bool indented = !line.empty() && std::isspace(static_cast<unsigned char>(line[0]));
    auto m = indented ? std::nullopt : key.search(line);
    if (m) {
      in_addopts = (*m)[1] == "addopts";
      if (in_addopts) addopts += (*m)[2] + "\n";
    } else if (in_addopts) {
      addopts += std::string(line) + "\n";
    }
  }
  if (!seen && !always) return std::nullopt;
  if (!toml) return addopts_words(addopts);
  std::vector<std::string> strings = addopts_words(addopts);  // the TOML strings, quotes removed
  if (trim(addopts).rfind('[', 0) != 0) return strings.empty() ? strings : addopts_words(strings.front());
  std::vector<std::string> options;
  for (std::string s : strings) {
    if (!s.empty() && s.front() == '[') s.erase(0, 1);
    while (!s.empty() && (s.back() == ',' || s.back() == ']')) s.pop_back();
    if (!s.empty()) options.push_back(s);
  }
  return options;
}

}  // namespace

std::vector<std::string> pytest_addopts_words(const fs::path& cwd, const Environment& env) {
  struct Config {
    const char* file;
    const char* section;
    bool always, toml;
  };
  std::vector<std::string> words;
  for (const Config& c : {Config{"pytest.ini", "pytest", true, false}, Config{".pytest.ini", "pytest", true, false},
                          Config{"pyproject.toml", "tool.pytest.ini_options", false, true},
                          Config{"tox.ini", "pytest", false, false}, Config{"setup.cfg", "tool:pytest", false, false}}) {
    std::error_code ec;
    if (!fs::is_regular_file(cwd / c.file, ec)) continue;
    auto addopts = pytest_section_addopts(cwd / c.file, c.section, c.always, c.toml);
    if (!addopts) continue;
    words = std::move(*addopts);
    break;
  }
  // PYTEST_ADDOPTS come after the config's.
  if (auto it = env.find("PYTEST_ADDOPTS"); it != env.end()) {
    std::vector<std::string> more = addopts_words(it->second);
    words.insert(words.end(), more.begin(), more.end());
  }
  return words;
}

std::optional<fs::path> pytest_own_junit_report(const fs::path& cwd, const Environment& env) {
  const std::string found = last_junitxml(pytest_addopts_words(cwd, env));
  if (found.empty()) return std::nullopt;
  fs::path path(found);
  return (path.is_absolute() ? path : cwd / path).lexically_normal();
}

std::string pytest_junit_escape(std::string_view name) {
  if (!is_valid_utf8(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char32_t c : utf8_decode(name)) {
    const bool kept = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xD7FF) ||
                      (c >= 0xE000 && c <= 0xFFFD);
    if (kept) out += utf8_encode(std::u32string(1, c));
    else out += c <= 0xFF ? fmt::format("#x{:02X}", static_cast<uint32_t>(c)) : fmt::format("#x{:04X}", static_cast<uint32_t>(c));
  }
  return out;
}

void name_pytest_tests_as_printed(ParsedTestOutput& report, const ParsedTestOutput& console) {
  std::map<std::string, std::string> printed;
  auto learn = [&printed](const std::string& name) {
    std::string escaped = pytest_junit_escape(name);
    if (escaped != name) printed.emplace(std::move(escaped), name);
  };
  for (const auto& t : console.tests) learn(text_field(t, "name"));
  for (const FailedTestId& id : console.failed_ids.tests) learn(id.name);
  if (printed.empty()) return;
  auto file_of = [](const std::string& node) { return node.substr(0, node.find("::")); };
  for (auto& t : report.tests) {
    auto it = printed.find(text_field(t, "name"));
    if (it == printed.end()) continue;
    t["name"] = it->second;
    t["file"] = file_of(it->second);
  }
  for (FailedTestId& id : report.failed_ids.tests) {
    auto it = printed.find(id.name);
    if (it == printed.end()) continue;
    id.name = it->second;
    id.file = file_of(it->second);
  }
}

namespace {

// A plugin of ours that writes the node ids pytest collected into "@OUT@" (a JSON list), whatever
// the project's addopts do to the console (its verbosity, no terminal plugin at all).
constexpr const char* kPytestCollectPlugin = R"PY(import json


def pytest_collection_finish(session):
    with open(@OUT@, "w", encoding="utf-8") as out:
        json.dump([item.nodeid for item in session.items], out)
)PY";
constexpr const char* kPytestCollectModule = "quorvanel_collected_ids";

}  // namespace

std::optional<PytestCollection> pytest_collect_ids(const std::string& python, const fs::path& cwd, Environment env,
                                                   const std::vector<std::string>& paths, const fs::path& scratch_dir,
                                                   const std::function<bool()>& cancelled) {
  const fs::path ids_file = scratch_dir / "collected-ids.json";
  try {
    std::string plugin = kPytestCollectPlugin;
    plugin.replace(plugin.find("@OUT@"), 5, nlohmann::json(ids_file.string()).dump());
    write_file_atomic(scratch_dir / (std::string(kPytestCollectModule) + ".py"), plugin);
  } catch (const std::exception& e) {
    tool_reports_log()->warn("pytest --collect-only 无法运行: {}", e.what());
    return std::nullopt;
  }
  std::string& python_path = env["PYTHONPATH"];
  python_path = scratch_dir.string() + (python_path.empty() ? "" : ":" + python_path);
  std::vector<std::string> argv = {python, "-m", "pytest", "--collect-only", "-q", "-p", kPytestCollectModule};
  // A JUnit report the project has pytest write is left as it is.
  argv.push_back("--junitxml=" + (scratch_dir / "collect-junit.xml").string());
  argv.push_back("--");
  argv.insert(argv.end(), paths.begin(), paths.end());
  ChildOptions options = subprocess_options({.env = std::move(env), .cwd = cwd});
  options.stderr_mode = Stdio::kToStdout;
  options.text = true;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PYTEST_COLLECT_TIMEOUT);
  options.max_capture_bytes = PYTEST_COLLECT_MAX_BYTES;
  options.cancel_requested = cancelled;
  options.end_descendants = true;
  CommandResult r;
  try {
    r = run_command(argv, options);
  } catch (const std::exception& e) {
    tool_reports_log()->warn("pytest --collect-only 无法运行: {}", e.what());
    return std::nullopt;
  }
  // 0: collected; 2: some paths did not collect (the rest is listed); 5: they hold no test; else
  // nothing to go by.
  if (r.timed_out || r.cancelled || (r.exit_code != 0 && r.exit_code != 2 && r.exit_code != 5)) return std::nullopt;
  bool truncated = false;
  auto text = read_file_prefix(ids_file, PYTEST_COLLECT_MAX_BYTES, &truncated);
  if (!text || truncated) return std::nullopt;
  auto list = parse_ordered_json(*text);
  if (!list || !list->is_array()) return std::nullopt;
  PytestCollection out;
  out.output = r.stdout_text;
  out.errors = r.exit_code == 2;
  for (const auto& id : *list) {
    if (!id.is_string()) return std::nullopt;
    out.ids.insert(id.get<std::string>());
  }
  return out;
}

namespace {

// The values of `option` in `words`, in order: "--option=value" and "--option value".
std::vector<std::string> report_option_values(const std::vector<std::string>& words, std::string_view option) {
  std::vector<std::string> values;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == option && i + 1 < words.size()) values.push_back(words[++i]);
    else if (w.size() > option.size() && w.compare(0, option.size(), option) == 0 && w[option.size()] == '=')
      values.push_back(w.substr(option.size() + 1));
  }
  return values;
}

// The words of the npm script that follow its tool's name ("node", "vitest"); all of them when
// the name is not there.
std::vector<std::string> script_words_after_tool(const std::string& script, std::string_view tool) {
  std::vector<std::string> words = script_command_words(script);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == tool || (w.size() > tool.size() && w.compare(w.size() - tool.size(), tool.size(), tool) == 0 &&
                      w[w.size() - tool.size() - 1] == '/'))
      return {words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end()};
  }
  return words;
}

// One NODE_OPTIONS word (node reads double quotes there).
std::string node_options_word(const std::string& option, const std::string& value) {
  if (value.find_first_of(" \t\"\\") == std::string::npos) return option + "=" + value;
  std::string quoted = option + "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// node --test pairs its reporters with its destinations by place, those of NODE_OPTIONS first,
// then the command line's, and refuses lists of two lengths (one reporter alone writes to
// stdout). Ours go first, so that the project's own pairs keep their places relative to each
// other; nullopt when the project's own lists already do not pair (node says so then).
std::optional<std::string> node_report_options(const std::string& script, const std::string& node_options,
                                               const fs::path& report_file) {
  std::vector<std::string> words = addopts_words(node_options);
  const std::vector<std::string> script_words = script_words_after_tool(script, "node");
  words.insert(words.end(), script_words.begin(), script_words.end());
  const size_t reporters = report_option_values(words, "--test-reporter").size();
  const size_t destinations = report_option_values(words, "--test-reporter-destination").size();
  // The TAP report beside the JUnit one tells node's describe() blocks from its tests.
  std::string ours = "--test-reporter=junit " + node_options_word("--test-reporter-destination", report_file.string()) +
                     " --test-reporter=tap " +
                     node_options_word("--test-reporter-destination", (report_file.parent_path() / NODE_TAP_REPORT).string());
  if (reporters == 0 && destinations == 0) return ours + " --test-reporter=spec --test-reporter-destination=stdout";
  if (reporters == 1 && destinations == 0) return ours + " --test-reporter-destination=stdout";
  if (reporters == destinations) return ours;
  return std::nullopt;
}

// The value the first `key:` outside strings and comments of a JavaScript text starts with
// (white space skipped), and where; nullopt when no such key is there.
std::optional<size_t> js_config_key_value(std::string_view t, std::string_view key) {
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      i = t.find('\n', i);
      if (i == std::string_view::npos) return std::nullopt;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      i = t.find("*/", i + 2);
      if (i == std::string_view::npos) return std::nullopt;
      ++i;
    } else if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != c) j += t[j] == '\\' ? 2 : 1;
      i = j;
    } else if (t.compare(i, key.size(), key) == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(t[i - 1])) ||
                                                                  t[i - 1] == '_' || t[i - 1] == '.'))) {
      size_t k = i + key.size();
      if (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_')) continue;
      while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
      if (k >= t.size() || t[k] != ':') continue;
      ++k;
      while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
      return k;
    }
  }
  return std::nullopt;
}

// The strings of a JavaScript array of plain strings starting at `at` ("['default', 'junit']");
// nullopt for anything else (a reporter with options, a variable).
std::optional<std::vector<std::string>> js_config_string_list(std::string_view t, size_t at) {
  if (at >= t.size() || t[at] != '[') return std::nullopt;
  std::vector<std::string> items;
  size_t i = at + 1;
  for (;;) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ']') return items;
    const char q = t[i];
    if (q != '"' && q != '\'' && q != '`') return std::nullopt;
    size_t end = t.find(q, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string item(t.substr(i + 1, end - i - 1));
    if (item.find_first_of("\\$") != std::string::npos) return std::nullopt;
    items.push_back(std::move(item));
    i = end + 1;
  }
}

// What a vitest project says about its reporters and their files, on its command line and in
// its config file.
struct VitestReportSetting {
  std::vector<std::string> script_reporters;
  // The reporters of the config file; nullopt: none named there. `config_reporters_plain`:
  // they are a list of names only, which the command line can name again.
  bool config_reporters = false, config_reporters_plain = false;
  std::vector<std::string> config_reporter_names;
  // An outputFile that is one file for every reporter (a string), or of a form not read here.
  bool single_output_file = false;
  // The file the project has the JSON reporter write ("--outputFile.json=", or the `json` of
  // an outputFile object); "" for none.
  std::string own_json_file;
};

// The text of the JavaScript object starting at `at` (up to its closing brace, strings and
// nested objects stepped over); "" when it does not close.
std::string_view js_config_object(std::string_view t, size_t at) {
  int depth = 0;
  for (size_t i = at; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != c) j += t[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return t.substr(at, i + 1 - at);
    }
  }
  return {};
}

// The plain string starting at `at` ('reports/out.json'); nullopt for anything else.
std::optional<std::string> js_config_string(std::string_view t, size_t at) {
  if (at >= t.size() || (t[at] != '"' && t[at] != '\'' && t[at] != '`')) return std::nullopt;
  const size_t end = t.find(t[at], at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(t.substr(at + 1, end - at - 1));
  if (value.empty() || value.find_first_of("\\$") != std::string::npos) return std::nullopt;
  return value;
}

constexpr size_t kVitestConfigMaxBytes = 256 * 1024;

VitestReportSetting vitest_report_setting(const std::string& script, const fs::path& cwd) {
  VitestReportSetting setting;
  const std::vector<std::string> words = script_words_after_tool(script, "vitest");
  setting.script_reporters = report_option_values(words, "--reporter");
  if (!report_option_values(words, "--outputFile").empty()) setting.single_output_file = true;
  if (auto json = report_option_values(words, "--outputFile.json"); !json.empty()) setting.own_json_file = json.back();
  std::vector<std::string> configs = report_option_values(words, "--config");
  for (const std::string& c : report_option_values(words, "-c")) configs.push_back(c);
  if (configs.empty())
    for (const char* base : {"vitest.config", "vite.config"})
      for (const char* ext : {".ts", ".mts", ".cts", ".js", ".mjs", ".cjs"}) configs.push_back(std::string(base) + ext);
  for (const std::string& name : configs) {
    std::optional<std::string> text = read_file_prefix(fs::path(name).is_absolute() ? fs::path(name) : cwd / name,
                                                       kVitestConfigMaxBytes);
    if (!text) continue;
    if (auto at = js_config_key_value(*text, "outputFile"); at && (*text)[*at] != '{') {
      setting.single_output_file = true;
    } else if (at && setting.own_json_file.empty()) {
      const std::string_view object = js_config_object(*text, *at);
      if (auto json = js_config_key_value(object, "json"))
        if (auto file = js_config_string(object, *json)) setting.own_json_file = *file;
    }
    if (auto at = js_config_key_value(*text, "reporters")) {
      setting.config_reporters = true;
      if (auto names = js_config_string_list(*text, *at)) {
        setting.config_reporters_plain = true;
        setting.config_reporter_names = std::move(*names);
      }
    }
    break;  // vitest reads the first config file it finds
  }
  return setting;
}

// What vitest and jest are given to say which project ran each file (their JSON reports say
// not): a reporter of vitest's and a results processor of jest's that write TEST_PROJECTS_FILE,
// each file's [project, absolute path] in the order of the JSON report. "@OUT@" is the file.
constexpr const char* kVitestProjectsReporter = R"JS(import { writeFileSync } from 'node:fs';
// The project of each test file of this run, in the order vitest's JSON reporter lists them.
export default class {
  onTestRunEnd(testModules) {
    const list = (testModules || []).map((m) => [(m.project && m.project.name) || '', m.moduleId || '']);
    writeFileSync(@OUT@, JSON.stringify(list));
  }
}
)JS";
constexpr const char* kJestProjectsProcessor = R"JS(const { writeFileSync } = require('node:fs');
// The project (displayName) of each test file of this run, in the order of jest's JSON report.
module.exports = (results) => {
  const list = ((results && results.testResults) || []).map((r) => {
    const d = r.displayName;
    return [(typeof d === 'string' ? d : d && d.name) || '', r.testFilePath || ''];
  });
  writeFileSync(@OUT@, JSON.stringify(list));
  return results;
};
)JS";

// Writes one of those into `report_dir` as `name`; nullopt when it cannot be written.
std::optional<fs::path> write_projects_module(const fs::path& report_dir, const char* text, const char* name) {
  std::string body = text;
  body.replace(body.find("@OUT@"), 5, nlohmann::json((report_dir / TEST_PROJECTS_FILE).string()).dump());
  const fs::path file = report_dir / name;
  try {
    write_file_atomic(file, body);
  } catch (const std::exception& e) {
    tool_reports_log()->debug("projects module not written: {}", e.what());
    return std::nullopt;
  }
  return file;
}

// Whether the project gives jest a results processor of its own (its command line, its
// package.json, a jest config file, or the config its --config names, a file or JSON text):
// ours would take its place.
bool jest_own_results_processor(const std::vector<std::string>& words, const fs::path& cwd) {
  for (const std::string& w : words)
    if (w.rfind("--testResultsProcessor", 0) == 0) return true;
  std::vector<std::string> configs = report_option_values(words, "--config");
  for (const std::string& c : report_option_values(words, "-c")) configs.push_back(c);
  for (const char* name : {"package.json", "jest.config.js", "jest.config.ts", "jest.config.mjs", "jest.config.mts",
                           "jest.config.cjs", "jest.config.cts", "jest.config.json"})
    configs.push_back(name);
  for (const std::string& config : configs) {
    if (config.find("testResultsProcessor") != std::string::npos) return true;
    const fs::path path(config);
    auto text = read_file_prefix(path.is_absolute() ? path : cwd / path, kVitestConfigMaxBytes);
    if (text && text->find("testResultsProcessor") != std::string::npos) return true;
  }
  return false;
}

// The reporters that print the run's closing counts on the console.
bool vitest_console_reporter(const std::string& name) {
  return name == "default" || name == "verbose" || name == "basic" || name == "tree";
}

}  // namespace

ToolReportSetup with_tool_report(const TestFrameworkInfo& info, const fs::path& report_dir, const fs::path& cwd,
                                 Environment env) {
  ToolReportSetup setup;
  setup.command = info.command;
  // The tool's own arguments follow npm's "--".
  auto npm_arguments = [&setup](const std::vector<std::string>& args) {
    if (std::find(setup.command.begin(), setup.command.end(), "--") == setup.command.end()) setup.command.push_back("--");
    setup.command.insert(setup.command.end(), args.begin(), args.end());
  };
  if (info.tool == "pytest") {
    setup.kind = "pytest-junit";
    if (auto own = pytest_own_junit_report(cwd, env)) {
      setup.report_file = *own;
      setup.project_file = true;
    } else {
      setup.report_file = report_dir / "pytest-junit.xml";
      // Options go before the node ids that follow a "--".
      auto at = std::find(setup.command.begin(), setup.command.end(), "--");
      setup.command.insert(at, {"--junitxml=" + setup.report_file.string(), "-o", "junit_family=xunit1"});
    }
  } else if (info.tool == "vitest") {
    const VitestReportSetting own = vitest_report_setting(info.script, cwd);
    const fs::path file = report_dir / "vitest.json";
    std::vector<std::string> args;
    // Reporters named on the command line take the place of the config file's.
    std::vector<std::string> kept = own.script_reporters;
    const bool config_named = own.script_reporters.empty() && own.config_reporters;
    if (config_named) kept = own.config_reporter_names;
    if (!own.own_json_file.empty() && !own.single_output_file && std::find(kept.begin(), kept.end(), "json") != kept.end()) {
      // The project's own JSON report is the report: ours would take its place.
      const fs::path path(own.own_json_file);
      setup.kind = "jest-json";
      setup.report_file = (path.is_absolute() ? path : cwd / path).lexically_normal();
      setup.project_file = true;
    } else if (own.single_output_file || (config_named && !own.config_reporters_plain)) {
      // A JSON reporter of ours would write into the project's own file (or vitest refuses the
      // two forms of outputFile at once): none, and the console counts. The reporters of the
      // command line or the config may print no counts there: theirs are named again beside
      // the default one then (the command line's take the config's place).
      if (std::none_of(kept.begin(), kept.end(), vitest_console_reporter) &&
          (!own.script_reporters.empty() || (config_named && own.config_reporters_plain))) {
        if (config_named)
          for (const std::string& r : kept) args.push_back("--reporter=" + r);
        args.push_back("--reporter=default");
      }
    } else {
      if (config_named) {
        for (const std::string& r : kept) args.push_back("--reporter=" + r);
      } else if (kept.empty()) {
        args.push_back("--reporter=default");
      }
      args.insert(args.end(), {"--reporter=json", "--outputFile.json=" + file.string()});
      if (auto module = write_projects_module(report_dir, kVitestProjectsReporter, "projects-reporter.mjs"))
        args.push_back("--reporter=" + module->string());
      setup.kind = "jest-json";
      setup.report_file = file;
    }
    if (!args.empty()) npm_arguments(args);
  } else if (info.tool == "jest") {
    setup.kind = "jest-json";
    // jest writes one JSON report, to the last --outputFile: a project's own is the report.
    const std::vector<std::string> words = script_words_after_tool(info.script, "jest");
    const std::vector<std::string> own = report_option_values(words, "--outputFile");
    if (std::find(words.begin(), words.end(), "--json") != words.end() && !own.empty()) {
      const fs::path path(own.back());
      setup.report_file = (path.is_absolute() ? path : cwd / path).lexically_normal();
      setup.project_file = true;
    } else {
      setup.report_file = report_dir / "jest.json";
      std::vector<std::string> args = {"--json", "--outputFile=" + setup.report_file.string()};
      if (!jest_own_results_processor(words, cwd))
        if (auto module = write_projects_module(report_dir, kJestProjectsProcessor, "projects-processor.cjs"))
          args.push_back("--testResultsProcessor=" + module->string());
      npm_arguments(args);
    }
  } else if (info.tool == "node") {
    const fs::path file = report_dir / "node-junit.xml";
    std::string& options = env["NODE_OPTIONS"];
    if (auto ours = node_report_options(info.script, options, file)) {
      options = *ours + (options.empty() ? "" : " ") + options;
      setup.kind = "node-junit";
      setup.report_file = file;
    }
    if (options.empty()) env.erase("NODE_OPTIONS");
  } else if (info.tool == "playwright") {
    setup.kind = "playwright-json";
    setup.report_file = report_dir / "playwright.json";
    npm_arguments({"--reporter=list,json"});
    env["PLAYWRIGHT_JSON_OUTPUT_NAME"] = setup.report_file.string();
  }
  setup.env = std::move(env);
  return setup;
}

std::optional<TestProjects> read_test_projects(const fs::path& file) {
  bool truncated = false;
  auto text = read_file_prefix(file, TOOL_REPORT_MAX_BYTES, &truncated);
  if (!text || truncated) return std::nullopt;
  auto list = parse_ordered_json(*text);
  if (!list || !list->is_array()) return std::nullopt;
  TestProjects projects;
  for (const ojson& item : *list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
    projects.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return projects;
}

bool node_version_has_junit(std::string_view version) {
  std::string v = trim(version);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  int major = 0, minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, v.data() + v.size(), minor);
  if (ec2 != std::errc()) return false;
  return major > 21 || (major == 21 && minor >= 3) || (major == 20 && minor >= 13);
}

bool node_has_junit_reporter(const Environment& env) {
  auto path = env.find("PATH");
  std::optional<std::string> node =
      find_program_on_path("node", path == env.end() ? std::optional<std::string_view>() : std::string_view(path->second));
  if (!node) return false;
  static std::mutex mu;
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(*node); it != known.end()) return it->second;
  }
  bool has = false;
  try {
    ChildOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(10);
    CommandResult r = run_command({*node, "--version"}, options);
    has = r.exit_code == 0 && node_version_has_junit(r.stdout_text);
  } catch (const std::exception& e) {
    tool_reports_log()->debug("node --version failed: {}", e.what());
  }
  std::lock_guard lock(mu);
  if (known.size() < 64) known[*node] = has;
  return has;
}

std::optional<ParsedTestOutput> read_tool_report(const std::string& kind, const fs::path& file, const fs::path& cwd,
                                                 const RerunPick* pick) {
  if (kind.empty() || file.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  bool truncated = false;
  auto text = read_file_prefix(file, TOOL_REPORT_MAX_BYTES, &truncated);
  if (!text || truncated) {
    tool_reports_log()->warn("测试报告过大或无法读取，改用控制台输出: {}", file.string());
    return std::nullopt;
  }
  if (kind == "pytest-junit") return parse_pytest_junit(*text, cwd);
  if (kind == "node-junit") {
    std::optional<NodeSuites> suites;
    bool tap_truncated = false;
    if (auto tap = read_file_prefix(file.parent_path() / NODE_TAP_REPORT, TOOL_REPORT_MAX_BYTES, &tap_truncated);
        tap && !tap_truncated)
      suites = node_tap_suites(*tap);
    return parse_node_junit(*text, cwd, suites ? &*suites : nullptr);
  }
  if (kind == "jest-json") {
    std::optional<TestProjects> projects;
    if (!pick || !pick->without_projects) projects = read_test_projects(file.parent_path() / TEST_PROJECTS_FILE);
    return parse_jest_json(*text, cwd, pick, projects ? &*projects : nullptr);
  }
  if (kind == "playwright-json") return parse_playwright_json(*text);
  return std::nullopt;
}

}  // namespace quorvanel
