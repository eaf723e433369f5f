// backend/issues/test_tool_reports.h: the machine-readable reports of the test tools, for the
// console runs of the testing socket and the rerun route.
//
// with_tool_report tells the run's tool to write its own report into a folder of the run,
// beside the console output the user sees, after reading what the project tells the tool
// itself, so that its own reporters and report files stay as they are: pytest --junitxml
// (with the file attribute, so the node ids can be rebuilt; a project's own JUnit file is the
// report then), vitest's JSON reporter next to the project's reporters (none when the project
// names one outputFile for every reporter: ours would write into that file; the project's own
// JSON report is the report when it has vitest write one) with a reporter of ours that names
// each file's project, jest --json --outputFile (a project's own --json --outputFile is the
// report) with a results processor of ours that does the same (unless the project has one of
// its own), node --test's junit reporter paired with
// its destination before the project's own reporters (through NODE_OPTIONS, since node takes
// what follows a file for more files) with its TAP reporter beside it (which marks the
// describe() blocks), Playwright's JSON reporter next to list.
// read_tool_report reads what the tool wrote as the counts and entries of the run (bounded
// like the console parser's); nullopt when it wrote nothing readable, and the console
// parser's counts stand. Test names are what the tool takes back: pytest node ids, the full
// names vitest and jest match with -t (the titles joined by blanks, display_name with " > ").
//
// Threads: with_tool_report, read_tool_report and pytest_own_junit_report any thread but the
// event loop (they read files); the parse_* functions any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/issues/testing_helpers.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

// A report larger than this is not read (the console output counts then).
inline constexpr size_t TOOL_REPORT_MAX_BYTES = 16 * 1024 * 1024;

struct ToolReportSetup {
  std::vector<std::string> command;  // the detected command with the report's options
  Environment env;                   // the child's environment with the report's variables
  std::filesystem::path report_file;  // empty: the tool is told to write nothing
  std::string kind;                   // "pytest-junit", "jest-json", "node-junit", "playwright-json" or ""
  // The report is the project's own file (pytest's --junitxml of its config, vitest's or
  // jest's JSON report of its own): only what this run writes there counts.
  bool project_file = false;
};

// The command and environment that make the tool of `info` (run in `cwd`, with the npm script
// `info.script`) write its report into `report_dir`. No report when the project's own options
// leave no room for ours: the console output counts then. A project that has pytest write its
// own JUnit report keeps it: pytest honours only the last --junitxml, so none is added and
// that file is the report.
ToolReportSetup with_tool_report(const TestFrameworkInfo& info, const std::filesystem::path& report_dir,
                                 const std::filesystem::path& cwd, Environment env);

// The JUnit report the project has pytest write by itself, absolute: the last --junitxml (or
// --junit-xml) of the addopts of its config file in `cwd` (pytest.ini, pyproject.toml,
// tox.ini, setup.cfg, the first that holds pytest's section, as pytest picks it) and of
// PYTEST_ADDOPTS in `env`; nullopt when it names none.
std::optional<std::filesystem::path> pytest_own_junit_report(const std::filesystem::path& cwd, const Environment& env);

// The options of pytest's addopts as it reads them: those of its config file in `cwd` (the
// one pytest picks), then PYTEST_ADDOPTS of `env`.
std::vector<std::string> pytest_addopts_words(const std::filesystem::path& cwd, const Environment& env);

// A name as pytest's JUnit writer writes it: each character it takes for one XML cannot hold
// (controls, DEL, and every one outside the Basic Multilingual Plane) as "#x" and its code in
// hex ("test_p[😀]" -> "test_p[#x1F600]"). Text that is no UTF-8 comes back as it is.
std::string pytest_junit_escape(std::string_view name);
// The tests of a JUnit report (`report`) named as pytest printed them (`console`, its -v
// lines): a report name that is the escaped form of a printed one takes the printed one.
void name_pytest_tests_as_printed(ParsedTestOutput& report, const ParsedTestOutput& console);

// What `pytest --collect-only` lists for some paths.
inline constexpr std::chrono::seconds PYTEST_COLLECT_TIMEOUT{300};
inline constexpr size_t PYTEST_COLLECT_MAX_BYTES = 32 * 1024 * 1024;
struct PytestCollection {
  std::set<std::string> ids;  // the node ids, as pytest names them
  bool errors = false;        // some paths did not collect (pytest's exit 2)
  std::string output;
};
// Runs `python -m pytest --collect-only` on `paths` in `cwd`, the ids written by a plugin of ours
// into `scratch_dir` (so the project's addopts, its verbosity or no terminal plugin at all, do not
// change them; its JUnit file, if the project has one written, goes there too); nullopt when it
// could not be listed (pytest did not run, a time-out, a cancel, a list past the bound, an exit
// other than 0, 2 and 5).
// Blocks (any thread but the event loop).
std::optional<PytestCollection> pytest_collect_ids(const std::string& python, const std::filesystem::path& cwd,
                                                   Environment env, const std::vector<std::string>& paths,
                                                   const std::filesystem::path& scratch_dir,
                                                   const std::function<bool()>& cancelled = {});

// Whether node (found on the PATH of `env`, "node --version") has the junit test reporter:
// 20.13 and later (Debian 12's node 18 has none; its run is then counted from the console).
// Blocks the first time for a node; the answer is kept.
bool node_has_junit_reporter(const Environment& env);
// "v20.13.0" -> true; any text that is no version -> false.
bool node_version_has_junit(std::string_view version);

// What a rerun of vitest or jest asked for: the full names its name pattern picks, each with
// its file, and the files it runs whole (each of their tests).
struct RerunPick {
  std::map<std::string, std::string> names;
  std::set<std::string> files;
  bool empty() const { return names.empty() && files.empty(); }
  // What was asked for that cannot run any more (a pytest node id its file no longer
  // collects), each name with its file: failures of the run ("未运行").
  std::vector<std::pair<std::string, std::string>> not_run;
  // The names were picked without their projects (a run stored without them): the report's
  // tests are named without theirs too.
  bool without_projects = false;
};
// The error of a test a rerun asked for that did not run.
inline constexpr const char* TEST_RERUN_NOT_RUN = "未运行";

// The report of `kind` in `file`; `cwd` is the folder the tool ran in (names of files are
// made relative to it, pytest's modules are looked up in it). `pick`: what a rerun asked for;
// the tests of other names (the tool skipped them, or jest, which matches the pattern without
// case, ran them too) are neither counted nor listed, and each name or file asked for that the
// report does not name stays a failure ("未运行").
std::optional<ParsedTestOutput> read_tool_report(const std::string& kind, const std::filesystem::path& file,
                                                 const std::filesystem::path& cwd, const RerunPick* pick = nullptr);

std::optional<ParsedTestOutput> parse_pytest_junit(std::string_view xml, const std::filesystem::path& rootdir);
// The title paths of node's describe() blocks in its TAP report (node writes one without
// tests of its own, skipped or empty, as a testcase of its JUnit report, like a test).
using NodeSuites = std::set<std::vector<std::string>>;
NodeSuites node_tap_suites(std::string_view tap);
// The TAP report node writes beside its JUnit report, in the same folder.
inline constexpr const char* NODE_TAP_REPORT = "node.tap";
// node 22 and later name each test's file; older ones none (the file is then "node --test").
// The counts are node's own summary at the report's end (a todo test counts as skipped even
// when it failed); the entries leave out the testcases that are `suites`.
std::optional<ParsedTestOutput> parse_node_junit(std::string_view xml, const std::filesystem::path& rootdir = {},
                                                 const NodeSuites* suites = nullptr);
// The project of each file's result of a vitest or jest run, in the order of their JSON
// report's `testResults` ({project name, absolute file}; the name "" when the set-up has one
// project, or a jest project has no displayName): written by a reporter of ours (vitest) or
// a results processor (jest) into TEST_PROJECTS_FILE beside the report, since the JSON report
// names none.
using TestProjects = std::vector<std::pair<std::string, std::string>>;
inline constexpr const char* TEST_PROJECTS_FILE = "test-projects.json";
// nullopt when the file is missing, too large or not such a list.
std::optional<TestProjects> read_test_projects(const std::filesystem::path& file);
// vitest's and jest's JSON reports (the same shape). With `projects` (when it fits the
// report) each test of a project is named "<project> > <full name>".
std::optional<ParsedTestOutput> parse_jest_json(std::string_view json, const std::filesystem::path& rootdir,
                                                const RerunPick* pick = nullptr, const TestProjects* projects = nullptr);
std::optional<ParsedTestOutput> parse_playwright_json(std::string_view json);

}  // namespace quorvanel
