/*
 * Turns lists of issues into check results, folds those into one gate verdict and renders both as
 * JSON. Whether a check passed is derived from its issues when it is built, and a skip is stored
 * only as a text in its details, from which the status and the gate's not-run list are worked out
 * on demand. The rest is stateless text and JSON shaping: slugs, message words, and the rewriting
 * of loosely written smoke tests into uniform entries.
 */
#include "backend/orchestration/verification/check_result.h"

#include <cctype>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

using nlohmann::ordered_json;

// Severity stays at "blocking"; a check meant as a warning must have it changed before gate_of,
// which decides on it.
CheckResult CheckResult::of(std::string name, std::vector<std::string> issues,
                            std::optional<ordered_json> details) {
  CheckResult r;
  r.name = std::move(name);
  // Must be read before the next line moves the issues away.
  r.passed = issues.empty();
  r.issues = std::move(issues);
  r.details = std::move(details);
  return r;
}

CheckResult CheckResult::skipped_because(std::string name, std::string reason) {
  return of(std::move(name), {}, ordered_json{{"skipped", std::move(reason)}});
}

// Goes by the details alone, whatever `passed` says; status() therefore tests for failure first,
// so a failed check is never shown as not run.
std::optional<std::string> CheckResult::skipped() const {
  if (!details || !details->is_object()) return std::nullopt;
  auto it = details->find("skipped");
  if (it == details->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string CheckResult::status() const {
  if (!passed) return "failed";
  return skipped() ? "not_run" : "passed";
}

ordered_json CheckResult::to_json() const {
  ordered_json out{{"name", name}, {"passed", passed}, {"status", status()}, {"issues", issues},
                   {"severity", severity}};
  if (details) out["details"] = *details;
  return out;
}

std::vector<std::string> GateResult::all_issues() const {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    if (c.passed) continue;
    for (const auto& issue : c.issues) out.push_back("[" + c.name + "] " + issue);
  }
  return out;
}

ordered_json GateResult::failed_diagnostics() const {
  ordered_json out = ordered_json::array();
  for (const auto& c : checks) {
    if (c.passed) continue;
    out.push_back({{"name", c.name}, {"issues", c.issues},
                   {"details", c.details ? *c.details : ordered_json::object()}});
  }
  return out;
}

std::vector<std::string> GateResult::not_run() const {
  std::vector<std::string> out;
  for (const auto& c : checks)
    if (auto reason = c.skipped()) out.push_back(c.name + ": " + *reason);
  return out;
}

ordered_json GateResult::to_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& c : checks) list.push_back(c.to_json());
  return {{"passed", passed}, {"checks", std::move(list)}, {"all_issues", all_issues()}, {"not_run", not_run()}};
}

GateResult gate_of(std::vector<CheckResult> checks) {
  GateResult g;
  // Starts true, so a gate without checks passes. Only the exact text "warning" exempts a failed
  // check; an unknown severity blocks.
  g.passed = true;
  for (const auto& c : checks)
    if (!c.passed && c.severity != "warning") g.passed = false;
  g.checks = std::move(checks);
  return g;
}

std::string report_slug(std::string_view text) {
  std::string in = trim(text), out;
  bool in_run = false;
  // Works on bytes: those from 0x80 up count as separators, so a name wholly in Chinese ends as
  // "unknown". "Login Page / v2" becomes "login-page-v2", the three characters " / " making one
  // hyphen. A hyphen in the text is kept and ends the run, so "a - b" gives "a---b".
  for (unsigned char c : in) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      in_run = false;
    } else if (c == '_' || c == '-') {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "unknown";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

namespace {

bool smoke_text_is_api(const std::string& text) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (const char* m : kMethods) {
    size_t n = std::char_traits<char>::length(m);
    // The method must be followed by white space: "GET /health" counts, "Getting started" and a
    // bare "GET" do not.
    if (text.size() > n && iequals(std::string_view(text).substr(0, n), m) &&
        std::isspace(static_cast<unsigned char>(text[n])))
      return true;
  }
  return false;
}

bool smoke_type_missing(const ordered_json& entry) {
  auto it = entry.find("type");
  return it == entry.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

// The type a map without one is tested as, told from its fields; nullopt when none tells.
std::optional<std::string> smoke_type_from_fields(const ordered_json& entry) {
  // The first field present decides, whatever its value: an entry with both `endpoint` and `url`
  // is "api".
  if (entry.contains("endpoint")) return "api";
  if (entry.contains("path") || entry.contains("url")) return "frontend";
  if (entry.contains("test_file")) return "e2e";
  return std::nullopt;
}

ordered_json smoke_entry_in_group(const std::string& group, const ordered_json& element) {
  // "api" must match exactly, while "e2e" may stand anywhere in the group name, as in "e2e_tests";
  // other groups become "frontend". An object keeps a type of its own over that of its group.
  const bool api = group == "api", e2e = group.find("e2e") != std::string::npos;
  if (element.is_object()) {
    ordered_json entry = element;
    if (smoke_type_missing(entry)) entry["type"] = api ? "api" : e2e ? "e2e" : "frontend";
    return entry;
  }
  std::string text = json_as_text(element);
  if (api) return {{"type", "api"}, {"endpoint", text}, {"name", text}};
  if (e2e) return {{"type", "e2e"}, {"description", text}, {"name", text}};
  return {{"type", "frontend"}, {"description", text}, {"name", text}};
}

ordered_json as_list(const ordered_json& v) { return v.is_array() ? v : ordered_json::array({v}); }

}  // namespace

// An object at the top is read as groups, never as a single entry: {"api": ["GET /health"], "ui":
// "Home loads"} gives an "api" entry with that endpoint and a "frontend" entry with that
// description.
ordered_json normalize_smoke_tests(const ordered_json& smoke_tests) {
  ordered_json out = ordered_json::array();
  if (smoke_tests.is_null() || (smoke_tests.is_string() && smoke_tests.get<std::string>().empty()) ||
      ((smoke_tests.is_array() || smoke_tests.is_object()) && smoke_tests.empty()))
    return out;
  if (smoke_tests.is_object()) {
    for (const auto& [group, value] : smoke_tests.items())
      for (const auto& element : as_list(value)) out.push_back(smoke_entry_in_group(group, element));
    return out;
  }
  for (const auto& element : as_list(smoke_tests)) {
    if (element.is_object()) {
      ordered_json entry = element;
      // When no field tells the type, the entry stays in the list without one instead of being
      // dropped.
      if (smoke_type_missing(entry))
        if (auto type = smoke_type_from_fields(entry)) entry["type"] = *type;
      out.push_back(std::move(entry));
      continue;
    }
    // With no group to go by, the text itself picks one, and the entry is then built as if it had
    // been listed there.
    std::string text = json_as_text(element);
    out.push_back(smoke_entry_in_group(smoke_text_is_api(text) ? "api" : "frontend", text));
  }
  return out;
}

std::string json_kind_word(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string: return "文本";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "整数";
    case ordered_json::value_t::number_float: return "小数";
    case ordered_json::value_t::boolean: return "布尔值";
    case ordered_json::value_t::object: return "对象";
    case ordered_json::value_t::array: return "数组";
    default: return "null";
  }
}

std::string json_as_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : dump_compact(value);
}

std::string join_comma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace quorvanel
