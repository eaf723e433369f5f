// backend/orchestration/verification/check_result.h: the results of the stage gate's checks,
// and the helpers its checks share (smoke-test entries, report slugs, type words).
//
// A check passes exactly when it has no issues. A check that did not apply passes with
// `details` {"skipped": reason}: it was not run, and callers show it as "not run", never as
// passed (status() and GateResult::not_run()).
//
// Threads: any thread (plain values).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

struct CheckResult {
  std::string name;
  bool passed = true;
  std::vector<std::string> issues;
  // "blocking" or "warning".
  std::string severity = "blocking";
  // An object when present.
  std::optional<nlohmann::ordered_json> details;

  // A check named `name` that passes exactly when `issues` is empty.
  static CheckResult of(std::string name, std::vector<std::string> issues,
                        std::optional<nlohmann::ordered_json> details = std::nullopt);
  // A check that did not apply: passes, details {"skipped": reason}.
  static CheckResult skipped_because(std::string name, std::string reason);

  // The skip reason, when the check did not apply.
  std::optional<std::string> skipped() const;
  // "passed", "failed" or "not_run".
  std::string status() const;
  // {name, passed, status, issues, severity, details (only when present)}.
  nlohmann::ordered_json to_json() const;
};

struct GateResult {
  bool passed = false;
  std::vector<CheckResult> checks;

  // For every check that did not pass, in check order, each issue as "[<name>] <issue>".
  std::vector<std::string> all_issues() const;
  // For every check that did not pass: {"name", "issues", "details" (an empty object when none)}.
  nlohmann::ordered_json failed_diagnostics() const;
  // "<name>: <reason>" for every check that did not apply.
  std::vector<std::string> not_run() const;
  // {passed, checks, all_issues, not_run}.
  nlohmann::ordered_json to_json() const;
};

// The gate passes when every check of severity "blocking" passed (warnings show in
// all_issues but never decide).
GateResult gate_of(std::vector<CheckResult> checks);

// Text fit for ids and file names: trimmed, each run of characters other than ASCII letters,
// digits, "_" and "-" made one "-", "-" stripped at both ends, lower-cased; "unknown" when
// nothing is left.
std::string report_slug(std::string_view text);

// A milestone's `smoke_tests` in any of its shapes as a list of entry objects, each with a
// `type` where one can be told: from its group, from the text of a text entry, and for a map
// without one from its fields (`endpoint`: "api"; `path` or `url`: "frontend"; `test_file`:
// "e2e"), so that no entry escapes its test by having no type.
nlohmann::ordered_json normalize_smoke_tests(const nlohmann::ordered_json& smoke_tests);

// The word the verification messages use for the kind of a JSON value.
std::string json_kind_word(const nlohmann::ordered_json& value);

// A JSON value as it is shown inside a message: a text as it is, anything else as JSON.
std::string json_as_text(const nlohmann::ordered_json& value);

// Items joined by ", ".
std::string join_comma(const std::vector<std::string>& items);

}  // namespace quorvanel
