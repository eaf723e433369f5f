// Framework detection and the console output parser: the marker files and targets, the tool an
// npm script runs and the arguments it gets, the pytest lines (classes, parametrised ids, every
// outcome word, -s, -q, colour) and summaries in either order, the closing lines of vitest,
// jest, node --test and Playwright as those tools print them (fixtures of their real output),
// the bounded kept text and test list with exact counts, and the exit status rule.
#include "backend/issues/testing_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::write_file;

// Each case writes its files into an empty folder, asks for one target and compares the command
// that comes back. With both marker files there, the target decides: "all" gives pytest,
// "frontend" gives npm. The file table holds path and content, so an empty pyproject.toml is
// enough of a marker.
TEST(DetectTestFramework, MarkersAndTargets) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* target;
    const char* framework;  // nullptr: none
    const char* command;
    // An empty tool means the script runs nothing that is recognised, as "x" does. The command
    // then gets no arguments of its own; in these cases "-- --run" is added for vitest alone, and
    // npm needs the first "--" to hand "--run" on to the script.
    const char* tool;
  };
  // One package.json with three scripts lets the target alone change the result: "frontend" takes
  // test, "unit" takes test:unit and "e2e" takes test:e2e.
  const std::string scripts = R"({"scripts": {"test": "vitest", "test:unit": "vitest", "test:e2e": "playwright test"}})";
  // /usr/bin/python3 is there (a stock Debian has no `python`).
  std::vector<Case> cases = {
      {"pyproject and frontend, all: pytest", {{"pyproject.toml", ""}, {"frontend/package.json", scripts}}, "all",
       "pytest", "python3 -m pytest -v --tb=short", "pytest"},
      {"pyproject and frontend, frontend: npm", {{"pyproject.toml", ""}, {"frontend/package.json", scripts}}, "frontend",
       "npm-test", "npm test -- --run", "vitest"},
      {"a tests folder", {{"tests/test_a.py", ""}}, "backend", "pytest", "python3 -m pytest -v --tb=short", "pytest"},
      {"unit script", {{"frontend/package.json", scripts}}, "unit", "vitest", "npm run test:unit -- --run", "vitest"},
      {"e2e script", {{"frontend/package.json", scripts}}, "e2e", "playwright", "npm run test:e2e", "playwright"},
      {"unit without its script falls back to test", {{"frontend/package.json", R"({"scripts": {"test": "x"}})"}}, "unit",
       "npm-test", "npm test", ""},
      {"jest takes no --run", {{"frontend/package.json", R"({"scripts": {"test": "jest --coverage"}})"}}, "frontend",
       "npm-test", "npm test", "jest"},
      {"node takes --run for a file", {{"frontend/package.json", R"({"scripts": {"test": "node --test test/"}})"}},
       "frontend", "npm-test", "npm test", "node"},
      {"a unit script running jest", {{"frontend/package.json", R"({"scripts": {"test:unit": "jest"}})"}}, "unit",
       "vitest", "npm run test:unit", "jest"},
      {"backend never falls through to npm", {{"frontend/package.json", scripts}}, "backend", nullptr, "", ""},
      {"a root package.json is not looked at", {{"package.json", scripts}}, "all", nullptr, "", ""},
      {"a broken package.json counts as absent", {{"frontend/package.json", "{oops"}}, "frontend", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made anew for each case, so a marker file of one case cannot decide the
    // framework of the next.
    qvtest::TempDir dir;
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    auto info = _detect_test_framework(dir.path(), c.target);
    // A null framework expects an empty result. The loop has to go on here: below, info is
    // dereferenced and c.framework is compared as a string, and neither works when it is null. The
    // command and tool of such a case are never read.
    if (!c.framework) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->framework, c.framework);
    EXPECT_EQ(info->command_str, c.command);
    EXPECT_EQ(info->tool, c.tool);
    // pytest leaves cwd unset, while an npm command names the frontend folder, where its
    // package.json lies.
    if (info->framework == "pytest") EXPECT_FALSE(info->cwd.has_value());
    else EXPECT_EQ(info->cwd, dir / "frontend");
  }
}

// npm appends extra arguments to the end of the script's command line, so they reach its last
// command. That is why "tsc && vitest" counts as vitest and "vitest && eslint ." as nothing. The
// program's name is not enough either: "playwright show-report" and "node server.js" run no tests
// and give an empty string. Wrappers such as cross-env with its assignments, npx and a path into
// node_modules are looked through.
TEST(ScriptTestTool, TheLastCommandOfTheScriptCounts) {
  std::vector<std::pair<const char*, const char*>> cases = {
      {"vitest", "vitest"},
      {"vitest run --coverage", "vitest"},
      {"cross-env NODE_ENV=test vitest", "vitest"},
      {"./node_modules/.bin/jest --ci", "jest"},
      {"react-scripts test", "jest"},
      {"npx playwright test", "playwright"},
      {"playwright show-report", ""},
      {"node --test", "node"},
      {"node --test 'test/**/*.test.js'", "node"},
      {"node server.js", ""},
      {"tsc && vitest", "vitest"},
      {"vitest && eslint .", ""},
      {"echo \"Error: no test specified\" && exit 1", ""},
  };
  for (const auto& [script, tool] : cases) EXPECT_EQ(script_test_tool(script), tool) << script;
}

// Playwright's root folder: the top-level testDir of its config, not a project's own.
TEST(PlaywrightRootDir, TheConfigsTopLevelTestDir) {
  // A found folder comes back without its leading "./" or closing slash: "tests/e2e/" becomes
  // "tests/e2e". The result is empty when the value is computed, is the config's own folder ("."),
  // leads out of it, or stands only in a comment or under a project. In the last case the word
  // testDir inside a string literal must not be taken for the key.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"export default defineConfig({ testDir: './e2e', use: { baseURL: 'http://localhost' } });", "e2e"},
      {"module.exports = { projects: [{ name: 'a', testDir: './a' }], testDir: \"tests/e2e/\" };", "tests/e2e"},
      {"export default defineConfig({ projects: [{ name: 'a', testDir: './a' }] });", ""},
      {"// testDir: './old'\n/* testDir: 'older' */\nexport default { reporter: 'list' };", ""},
      {"export default { testDir: path.join(__dirname, 'e2e') };", ""},
      {"export default { testDir: '.' };", ""},
      {"export default { testDir: '../outside' };", ""},
      {"const note = 'testDir: \"x\"';\nexport default { testDir: './spec' };", "spec"},
  };
  for (const auto& [config, root] : cases) {
    qvtest::TempDir dir;
    write_file(dir / "playwright.config.ts", config);
    EXPECT_EQ(playwright_root_dir(dir.path()), root) << config;
  }
  // A folder without a config file gives the same empty string as a config without a usable
  // testDir.
  qvtest::TempDir none;
  EXPECT_EQ(playwright_root_dir(none.path()), "");
}

std::string tool_output(const std::string& name) { return qvtest::read_file(qvtest::fixtures_dir() / "test_tools" / name); }

// name, status of each entry.
std::vector<std::pair<std::string, std::string>> statuses(const ParsedTestOutput& p) {
  // The order of the entries is kept, so the comparisons below also check that tests are listed in
  // the order expected.
  std::vector<std::pair<std::string, std::string>> out;
  // Both keys must be there: reading a missing key through a const JSON object is undefined
  // behaviour in nlohmann::json, not an empty value.
  for (const auto& t : p.tests) out.emplace_back(t["name"], t["status"]);
  return out;
}

TEST(ParseTestOutput, PytestVerboseLinesOfClassesParametersAndEveryOutcome) {
  // The names are pytest's full ids, so "::" and blanks inside the brackets of a parameter belong
  // to the name and must not split it: test_pair[a::b] is one test, and its status is the word
  // after the closing bracket.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"tests/test_calc.py::ChunkedTests::test_even", "passed"},
      {"tests/test_calc.py::ChunkedTests::test_later", "skipped"},
      {"tests/test_calc.py::ChunkedTests::test_odd", "failed"},
      {"tests/test_calc.py::TestPlain::test_ok", "passed"},
      {"tests/test_calc.py::TestPlain::test_pair[a::b]", "passed"},
      {"tests/test_calc.py::TestPlain::test_pair[x y]", "failed"},
      {"tests/test_calc.py::TestPlain::test_pair[1-2]", "passed"},
      {"tests/test_calc.py::test_setup_error", "failed"},       // ERROR at setup
      {"tests/test_calc.py::test_expected_failure", "skipped"},  // XFAIL
      {"tests/test_calc.py::test_unexpected_pass", "passed"},    // XPASS
      {"tests/test_calc.py::test_prints", "passed"},
  };
  // Real pytest output: -v; -v with -s (the print stands before the status word); -q with
  // --color=yes in addopts (no test lines, the short summary names the failures).
  struct Case {
    // The fixtures report the same eleven outcomes, so the counts checked below are shared by the
    // cases; the entries and the duration are what differ.
    const char* fixture;
    std::vector<std::pair<std::string, std::string>> entries;
    double duration;
  };
  std::vector<Case> cases = {
      {"pytest_verbose_console.txt", all, 0.04},
      {"pytest_capture_off_console.txt", all, 0.04},
      {"pytest_quiet_colour_console.txt",
       {{"tests/test_calc.py::ChunkedTests::test_odd", "failed"},
        {"tests/test_calc.py::TestPlain::test_pair[x y]", "failed"},
        {"tests/test_calc.py::test_setup_error", "failed"}},
       0.09},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ParsedTestOutput p = _parse_test_output(tool_output(c.fixture), "pytest");
    EXPECT_EQ(statuses(p), c.entries);
    // "2 failed, 5 passed, 1 skipped, 1 xfailed, 1 xpassed, 1 error in ..."
    EXPECT_EQ(p.passed, 6);
    // Outcomes are folded into three counts: 2 failed and 1 error make 3 failures, 1 skipped and 1
    // xfailed make 2 skips, 5 passed and 1 xpassed make 6 passes, 11 in all. The quiet run lists
    // three entries and still reaches 11, because the counts come from the summary line.
    EXPECT_EQ(p.failed, 3);
    EXPECT_EQ(p.skipped, 2);
    EXPECT_EQ(p.total, 11);
    EXPECT_DOUBLE_EQ(p.duration, c.duration);
    for (const auto& t : p.tests) {
      // The file is the part of the id before the first "::", also for a test inside a class.
      EXPECT_EQ(t["file"], "tests/test_calc.py");
      EXPECT_EQ(t.dump().find('\x1b'), std::string::npos);
    }
  }
  // Each failure's message, whatever the verbosity: the traceback's "E" lines, which the short
  // summary cuts to the terminal's width.
  for (const char* fixture : {"pytest_verbose_console.txt", "pytest_quiet_colour_console.txt"}) {
    SCOPED_TRACE(fixture);
    ParsedTestOutput p = _parse_test_output(tool_output(fixture), "pytest");
    std::vector<std::string> errors;
    // Only failures are read for a message, since a passed entry carries no "error" key. The
    // messages follow the order of the entries: test_odd, test_pair[x y], test_setup_error.
    for (const auto& t : p.tests)
      if (t["status"] == "failed") errors.push_back(t["error"]);
    EXPECT_EQ(errors, (std::vector<std::string>{"AssertionError: 1 != 0", "AssertionError: assert 'x y' != 'x y'",
                                                "RuntimeError: fixture broke"}));
  }
  // Without tracebacks (--tb=no) the short summary's text is the message; a heading that
  // names a parameter with "::" still finds its test.
  ParsedTestOutput bare = _parse_test_output(
      "a.py::test_x FAILED\na.py::T::test_p[a::b] FAILED\n=== FAILURES ===\n___ T.test_p[a::b] ___\nE   assert 0\n"
      "E   \nE    +  where 0 = f()\n=== short test summary info ===\nFAILED a.py::test_x - assert 1 == 2\n"
      "FAILED a.py::T::test_p[a::b] - assert 0\n=== 2 failed in 0.10s ===",
      "pytest");
  // test_x has no heading under FAILURES, so its message can come only from the short summary. The
  // other heading writes the class with a dot, "T.test_p[a::b]", and has to be matched to the id
  // "a.py::T::test_p[a::b]".
  ASSERT_EQ(bare.tests.size(), 2u);
  EXPECT_EQ(bare.tests[0]["error"], "assert 1 == 2");
  // The traceback's text goes before the short summary's "assert 0", because it holds more. Each
  // line loses its "E" and three blanks: the bare "E" line becomes the empty one in the middle,
  // and the last line keeps one blank before its plus sign.
  EXPECT_EQ(bare.tests[1]["error"], "assert 0\n\n +  where 0 = f()");
  // --tb=long: the lines keep the source's indentation, which goes.
  ParsedTestOutput long_tb = _parse_test_output(
      "a.py::test_x FAILED\n=== FAILURES ===\n___ test_x ___\n\n    def test_x():\n>       assert 1 == 2\n"
      "E       assert 1 == 2\nE         +1\n\na.py:2: AssertionError\n=== short test summary info ===\n"
      "FAILED a.py::test_x - assert 1 == 2\n=== 1 failed in 0.10s ===",
      "pytest");
  // Seven blanks follow the "E" of the first line and nine that of the second. Seven are taken
  // from both, so the second keeps two and stays indented against the first.
  EXPECT_EQ(long_tb.tests[0]["error"], "assert 1 == 2\n  +1");
}

TEST(ParseTestOutput, PytestLinesAndSummaries) {
  // The counts and the entries are checked apart because they can differ. Test lines make entries
  // and are counted until a summary is read; the summary then replaces the counts but leaves the
  // entries. "3 passed, 2 failed" after two test lines gives a total of 5 with 2 entries, and "no
  // tests ran" gives a total of 0 with 1 entry.
  struct Case {
    const char* name;
    std::string output;
    int64_t passed, failed, skipped, total;
    // In seconds, and 0 when the output has no summary line or its number cannot be read.
    double duration;
    size_t entries;
  };
  // Warnings and deselected tests are left out of the total: 2 passed with 3 deselected is 2. The
  // twenty nines exceed what int64_t holds, so that whole line is passed over and the summary
  // before it stands, with its 3 seconds. A bad duration is milder: "1.2.3s" loses the time and
  // keeps the counts.
  std::vector<Case> cases = {
      {"a passed line and a summary without failures", "tests/smoke/test_health.py::test_health PASSED\n1 passed in 0.42s",
       1, 0, 0, 1, 0.42, 1},
      {"a test inside a class", "t.py::TestA::test_b PASSED", 1, 0, 0, 1, 0.0, 1},
      {"the summary replaces the line counts", "a.py::x FAILED\na.py::y SKIPPED\n3 passed, 2 failed in 1.50s", 3, 2, 0,
       5, 1.5, 2},
      {"failures first, as pytest prints them", "4 failed, 465 passed, 3 skipped in 3.29s", 465, 4, 3, 472, 3.29, 0},
      {"a long run's clock after the seconds", "== 1 failed, 2 passed, 1 warning in 75.12s (0:01:15) ==", 2, 1, 0, 3,
       75.12, 0},
      {"deselected tests did not run", "2 passed, 3 deselected in 0.10s", 2, 0, 0, 2, 0.1, 0},
      {"no tests ran", "a.py::x PASSED\n===== no tests ran in 0.01s =====", 0, 0, 0, 0, 0.01, 1},
      {"the last summary wins", "1 passed, 1 failed in 2s\n5 passed, 5 failed in 9s", 5, 5, 0, 10, 9.0, 0},
      {"a duration that is no number is 0", "4 passed, 1 failed in 1.2.3s", 4, 1, 0, 5, 0.0, 0},
      {"a count too large to hold is no summary", "2 passed, 1 failed in 3s\n99999999999999999999 passed, 1 failed in 1s",
       2, 1, 0, 3, 3.0, 0},
      {"xdist puts the status first", "[gw0] [ 50%] PASSED t.py::test_a\n[gw1] [100%] FAILED t.py::C::test_b", 1, 1, 0,
       2, 0.0, 2},
      {"a summary line of a test's own output is no test line", "some text PASSED here", 0, 0, 0, 0, 0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTestOutput p = _parse_test_output(c.output, "pytest");
    EXPECT_EQ(p.passed, c.passed);
    EXPECT_EQ(p.failed, c.failed);
    EXPECT_EQ(p.skipped, c.skipped);
    EXPECT_EQ(p.total, c.total);
    EXPECT_DOUBLE_EQ(p.duration, c.duration);
    EXPECT_EQ(p.tests.size(), c.entries);
  }
  ParsedTestOutput one = _parse_test_output("tests/smoke/test_health.py::test_health PASSED", "pytest");
  // The whole entry is compared, so an added key fails the test. ordered_json keeps its keys in
  // the order of insertion and compares them in that order too, which fixes name, status, file.
  EXPECT_EQ(one.tests[0], (ojson{{"name", "tests/smoke/test_health.py::test_health"}, {"status", "passed"},
                                 {"file", "tests/smoke/test_health.py"}}));
  ParsedTestOutput failed = _parse_test_output("a.py::test_x FAILED                 [ 50%]", "pytest");
  // The padding and the percentage after the status word are dropped. A failure for which the
  // output gives no message gets this fixed text, so "error" is present on it all the same.
  EXPECT_EQ(failed.tests[0], (ojson{{"name", "a.py::test_x"}, {"status", "failed"}, {"file", "a.py"},
                                    {"error", "查看详细日志"}}));
  // A collection error names the file; it is listed even in a verbose run.
  ParsedTestOutput collect = _parse_test_output(
      "a.py::test_x PASSED\n=== short test summary info ===\nERROR tests/test_b.py - ImportError: no module\n"
      "=== 1 passed, 1 error in 0.20s ===",
      "pytest");
  EXPECT_EQ(statuses(collect), (std::vector<std::pair<std::string, std::string>>{{"a.py::test_x", "passed"},
                                                                                 {"tests/test_b.py", "failed"}}));
  // The error is named in the short summary and counted in the closing line, and must add up to
  // one failure, not two.
  EXPECT_EQ(collect.failed, 1);
}

TEST(ParseTestOutput, ClosingLinesOfTheJavaScriptTools) {
  // Real output of each tool (vitest with its colours), as npm ran it.
  struct Case {
    // "npm-test" does not say which tool ran: jest and both of node's formats come under it, so
    // the parser has to tell them apart by their output.
    const char* fixture;
    const char* framework;
    int64_t passed, failed, skipped;
    double duration;
    std::vector<std::pair<std::string, std::string>> failures;  // name, file
  };
  std::vector<Case> cases = {
      {"vitest_console.txt", "vitest", 3, 2, 2, 0.38,
       {{"math subtracts", "src/math.test.js"}, {"fails with a diff", "src/text.test.js"}}},
      {"jest_console.txt", "npm-test", 3, 1, 2, 0.88, {{"math subtracts", "__tests__/math.test.js"}}},
      {"node_spec_console.txt", "npm-test", 2, 1, 2, 0.16, {{"subtracts", "test/math.test.js"}}},
      {"node_tap_console.txt", "npm-test", 2, 1, 2, 0.15, {{"math subtracts", "/tmp/t93/nt/test/math.test.js"}}},
      {"playwright_list_console.txt", "playwright", 2, 1, 1, 1.8,
       {{"e2e/home.spec.js > home > shows the menu", "e2e/home.spec.js"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ParsedTestOutput p = _parse_test_output(tool_output(c.fixture), c.framework);
    EXPECT_EQ(p.passed, c.passed);
    EXPECT_EQ(p.failed, c.failed);
    EXPECT_EQ(p.skipped, c.skipped);
    EXPECT_EQ(p.total, c.passed + c.failed + c.skipped);
    EXPECT_DOUBLE_EQ(p.duration, c.duration);
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& t : p.tests)
      if (t["status"] == "failed") failures.emplace_back(t["name"], t["file"]);
    EXPECT_EQ(failures, c.failures);
    // What the tool counted but its console did not name one by one.
    EXPECT_EQ(p.tests_omitted, p.total - static_cast<int64_t>(p.tests.size()));
  }
  // Playwright's console names the file from the working folder; the name is the JSON
  // report's, from Playwright's root folder ("e2e" there).
  TestOutputParser rooted("playwright", {.cwd = "/tmp/t93/pw", .playwright_root = "e2e"});
  std::istringstream pw(tool_output("playwright_list_console.txt"));
  // feed_line takes one line without its line break, cleaned first so that colour codes do not
  // hide the words it looks for.
  for (std::string line; std::getline(pw, line);) rooted.feed_line(clean_test_line(line));
  ParsedTestOutput mapped = rooted.result();
  ASSERT_EQ(mapped.tests.size(), 1u);
  // With the root "e2e" the folder drops out of both name and file. The same fixture parsed
  // without a root, in the table above, keeps "e2e/home.spec.js" in both.
  EXPECT_EQ(mapped.tests[0]["name"], "home.spec.js > home > shows the menu");
  EXPECT_EQ(mapped.tests[0]["file"], "home.spec.js");
  EXPECT_EQ(mapped.tests_omitted, 3);
  // A named project's failure is named under the project, as its report names it.
  TestOutputParser projects("playwright", {.cwd = "/tmp/t93/pw", .playwright_root = "e2e"});
  // The "1 failed" line opens the list of failures, and the indented line under it is the failure,
  // so the order of these lines matters.
  for (const char* line : {"Running 2 tests using 1 worker", "  1 failed",
                           "    [firefox] › e2e/home.spec.js:4:3 › home › shows the menu ────────", "  1 passed (1.0s)"})
    projects.feed_line(line);
  // result() is called three times on one parser here, so it must not use up what the parser has
  // gathered.
  ASSERT_EQ(projects.result().tests.size(), 1u);
  // The brackets around the project, the position ":4:3", the root folder and the closing rule of
  // dashes go, and each "›" becomes ">".
  EXPECT_EQ(projects.result().tests[0]["name"], "firefox > home.spec.js > home > shows the menu");
  EXPECT_EQ(projects.result().failed, 1);
  // jest repeats the failures under a summary heading when many files ran.
  ParsedTestOutput repeated = _parse_test_output(
      "FAIL src/a.test.js\n  ● a › fails\n\nSummary of all failing tests\nFAIL src/a.test.js\n  ● a › fails\n\n"
      "Tests:       1 failed, 1 total",
      "npm-test");
  // The second listing has the same file and title as the first, so it must not make a second
  // entry.
  EXPECT_EQ(repeated.tests.size(), 1u);
  EXPECT_EQ(repeated.failed, 1);
  // Lines holding marks count nothing by themselves.
  EXPECT_EQ(_parse_test_output("✓ adds\n✗ subtracts\nPASS and FAIL\n× x\n✔ y\n✖ z", "vitest").total, 0);
}

// node --test's TAP (node 20, its default when the output is no terminal): every test named
// with the describe() blocks and parent tests above it, as its junit report names them; the
// blocks themselves are no tests, a test with subtests is one; the message of each failure.
TEST(ParseTestOutput, NodeTapNamesEveryTestWithItsParents) {
  TestOutputParser parser("npm-test", {.cwd = "/tmp/h101a_nt"});
  // The fixture names files by absolute path. With cwd given they become relative,
  // "test/math.test.js"; the TAP case in the table further up has no cwd and keeps the absolute
  // path.
  std::istringstream in(tool_output("node_tap_nested_console.txt"));
  for (std::string line; std::getline(in, line);) parser.feed_line(clean_test_line(line));
  ParsedTestOutput p = parser.result();
  struct Expected {
    std::string name, status, file, display;
  };
  // A parent comes after its subtests, because TAP prints a test's result line once those are
  // done: "outer" follows "outer inner bad". In this run only failures have a file of their own,
  // the others fall back to "node --test". The display field is empty for tests at the top level,
  // which have no parents to show.
  const std::vector<Expected> expected = {
      {"math adds", "passed", "node --test", "math > adds"},
      {"math division divides", "passed", "node --test", "math > division > divides"},
      {"math division by zero", "failed", "test/math.test.js", "math > division > by zero"},
      {"math subtracts", "failed", "test/math.test.js", "math > subtracts"},
      {"math later", "skipped", "node --test", "math > later"},
      {"math rounds", "skipped", "node --test", "math > rounds"},  // todo
      {"top level # with hash", "failed", "test/math.test.js", ""},
      {"outer inner ok", "passed", "node --test", "outer > inner ok"},
      {"outer inner bad", "failed", "test/math.test.js", "outer > inner bad"},
      {"outer", "failed", "test/math.test.js", ""},
      {"upper", "passed", "node --test", ""},
  };
  ASSERT_EQ(p.tests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const ojson& t = p.tests[i];
    EXPECT_EQ(t["name"], expected[i].name);
    EXPECT_EQ(t["status"], expected[i].status);
    EXPECT_EQ(t["file"], expected[i].file);
    // value() gives the empty string when the key is absent, so a test without a display name
    // passes whether or not the key is written.
    EXPECT_EQ(t.value("display_name", ""), expected[i].display);
  }
  // node's own counts: tests 11, pass 4, fail 5, skipped 1, todo 1.
  EXPECT_EQ(p.passed, 4);
  EXPECT_EQ(p.failed, 5);
  EXPECT_EQ(p.skipped, 2);
  EXPECT_EQ(p.total, 11);
  EXPECT_EQ(p.tests_omitted, 0);
  // A message of several lines is kept whole, with its blank line and its last line break.
  EXPECT_EQ(p.tests[2]["error"], "AssertionError: Expected values to be strictly equal:\n\nInfinity !== 0\n");
  EXPECT_EQ(p.tests[6]["error"], "boom\nsecond line");
  EXPECT_EQ(p.tests[8]["error"], "AssertionError: inner failed");
  // A parent that failed through a subtest has node's own message, not a copy of the subtest's, so
  // both stay in the list as failures.
  EXPECT_EQ(p.tests[9]["error"], "1 subtest failed");

  // node 18 puts each file's tests under a subtest named by the file's path; a file that
  // does not load is one failure named by its path.
  ParsedTestOutput wrapped = _parse_test_output(
      "TAP version 13\n# Subtest: /p/test/a.test.js\n    # Subtest: adds\n    ok 1 - adds\n      ---\n"
      "      duration_ms: 0.5\n      ...\n    1..1\nok 1 - /p/test/a.test.js\n  ---\n  duration_ms: 40\n  ...\n"
      "# Subtest: /p/test/b.test.js\nnot ok 2 - /p/test/b.test.js\n  ---\n  duration_ms: 30\n"
      "  failureType: 'testCodeFailure'\n  exitCode: 1\n  error: 'test failed'\n  code: 'ERR_TEST_FAILURE'\n  ...\n"
      "1..2\n# tests 2\n# pass 1\n# fail 1",
      "npm-test");
  // The wrapper of a.test.js is neither a test nor a prefix: its subtest is plain "adds", and the
  // path moves to the file field. b.test.js has no subtests and failed, so the path itself is the
  // test's name. That makes the 2 tests of node's closing lines.
  EXPECT_EQ(statuses(wrapped), (std::vector<std::pair<std::string, std::string>>{{"adds", "passed"},
                                                                                 {"/p/test/b.test.js", "failed"}}));
  EXPECT_EQ(wrapped.tests[0]["file"], "/p/test/a.test.js");
  EXPECT_EQ(wrapped.tests[1]["error"], "test failed");
  // A test named like a path is a test all the same.
  ParsedTestOutput routes = _parse_test_output(
      "TAP version 13\n# Subtest: /api/users\n    # Subtest: GET\n    ok 1 - GET\n    1..1\nok 1 - /api/users\n1..1\n",
      "npm-test");
  // A leading slash is not enough to make a file wrapper: "/api/users" stays in the list and also
  // prefixes its subtest.
  EXPECT_EQ(statuses(routes), (std::vector<std::pair<std::string, std::string>>{{"/api/users GET", "passed"},
                                                                                {"/api/users", "passed"}}));
  // Lines like TAP's before its header are no tests.
  EXPECT_EQ(_parse_test_output("ok 1 - something\nnot ok 2 - else", "npm-test").tests.size(), 0u);
}

TEST(CleanTestLine, ColourCodesAndRedrawsAreRemoved) {
  struct Case {
    std::string raw, clean;
  };
  // A carriage return redraws the line, so only the text after the last one counts; one at the
  // very end is a trailing blank instead, or "ok" would be lost with it. Title and link sequences
  // end at a bell or at escape and backslash, and the link's visible text stays. A sequence cut
  // off at the end of the line is dropped, and leading blanks are kept.
  std::vector<Case> cases = {
      {"ok  \t\r", "ok"},
      {"\x1b[31mFAILED\x1b[0m tests/a.py::\x1b[1mTestA::test_b\x1b[0m - boom", "FAILED tests/a.py::TestA::test_b - boom"},
      {"\x1b]8;;file:///x\x1b\\link\x1b]8;;\x1b\\ text", "link text"},
      {"\x1b]0;title\a after", " after"},
      {"progress 10%\rprogress 100%", "progress 100%"},
      {"bell\a and \x1b(B charset", "bell and  charset"},
      {"cut at the end \x1b[", "cut at the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_test_line(c.raw), c.clean) << c.raw;
  // strip_terminal_codes works on text of several lines and leaves the line breaks in place.
  EXPECT_EQ(strip_terminal_codes("a\x1b[1;32mb\x1b[0m\nc"), "ab\nc");
}

TEST(ParseTestOutput, CountsStayExactWhileTheListIsBounded) {
  TestOutputParser parser("pytest");
  // Large enough that the list cannot hold every entry. Each tenth test fails, which makes 2,000
  // failures and 18,000 passes.
  const int n = 20000;
  for (int i = 0; i < n; ++i)
    parser.feed_line("tests/test_mod.py::test_case_" + std::to_string(i) + (i % 10 == 0 ? " FAILED" : " PASSED"));
  ParsedTestOutput p = parser.result();
  EXPECT_EQ(p.passed, n - n / 10);
  EXPECT_EQ(p.failed, n / 10);
  // Entries kept and entries omitted always add up to the tests seen, so a reader of the list can
  // tell how many are missing.
  EXPECT_EQ(static_cast<int64_t>(p.tests.size()) + p.tests_omitted, n);
  EXPECT_LT(p.tests.dump().size(), TEST_ITEMS_FAILED_BUDGET + TEST_ITEMS_OTHER_BUDGET + 16 * 1024);
  size_t failed_kept = 0;
  // The comparison gives a bool, which adds 1 for each failed entry.
  for (const auto& t : p.tests) failed_kept += t["status"] == "failed";
  EXPECT_GT(failed_kept, 100u);  // failures keep their own share

  // A short summary naming every one of many failures gives the kept ones their messages.
  TestOutputParser many("pytest");
  for (int i = 0; i < n; ++i) many.feed_line("tests/test_mod.py::test_" + std::to_string(i) + " FAILED");
  many.feed_line("=== short test summary info ===");
  // These lines arrive after the list is already full. A message goes to the entry of the same
  // name; for a failure that was not kept there is no entry, and the line must neither add one nor
  // count again.
  for (int i = 0; i < n; ++i) many.feed_line("FAILED tests/test_mod.py::test_" + std::to_string(i) + " - assert " + std::to_string(i));
  ParsedTestOutput m = many.result();
  EXPECT_EQ(m.failed, n);
  // This has to stop the test when too few are kept, as index 100 is read below. The first
  // failures are the ones kept, so that index holds test_100.
  ASSERT_GT(m.tests.size(), 100u);
  EXPECT_EQ(m.tests[0]["error"], "assert 0");
  EXPECT_EQ(m.tests[100]["error"], "assert 100");

  // Error texts have their own share: past it, failures are still listed.
  TestEntryList errors;
  // 400 messages of 400 bytes are 160,000 bytes, more than the share for error texts. The first
  // entry keeps its message whole and the last gets the fixed text, but all 400 entries are there.
  for (int i = 0; i < 400; ++i)
    errors.add({.name = "t.py::test_" + std::to_string(i), .status = "failed", .file = "t.py",
                .error = std::string(400, 'e')});
  ParsedTestOutput e = errors.result();
  EXPECT_EQ(e.tests.size(), 400u);
  EXPECT_EQ(e.tests[0]["error"], std::string(400, 'e'));
  EXPECT_EQ(e.tests[399]["error"], "查看详细日志");

  // Skips that come after many passes keep theirs too.
  TestOutputParser late("pytest");
  // The passes come first and fill their share of the list, so the ten skips can only be kept if
  // room is held for them. In the end 20,010 tests are accounted for.
  for (int i = 0; i < n; ++i) late.feed_line("tests/test_mod.py::test_pass_" + std::to_string(i) + " PASSED");
  for (int i = 0; i < 10; ++i) late.feed_line("tests/test_mod.py::test_skip_" + std::to_string(i) + " SKIPPED (later)");
  ParsedTestOutput q = late.result();
  size_t skipped_kept = 0;
  for (const auto& t : q.tests) skipped_kept += t["status"] == "skipped";
  EXPECT_EQ(skipped_kept, 10u);
  EXPECT_EQ(q.skipped, 10);
  EXPECT_EQ(static_cast<int64_t>(q.tests.size()) + q.tests_omitted, n + 10);
}

// Every failure is named for a rerun, apart from the bounded list, up to the stated bounds;
// past one the list says only that more failed.
TEST(TestEntryList, NamesEveryFailureForARerunWithinItsBounds) {
  struct Case {
    size_t failures, name_bytes;
    bool complete;
  };
  // The pairs sit on both sides of each bound: the largest number of names and one more, then 600
  // names of 300 bytes (180,000 bytes) against as many as the byte bound divided by 300, and at
  // last a single name one byte too long.
  for (const Case& c : {Case{TEST_FAILED_IDS_MAX, 20, true}, Case{TEST_FAILED_IDS_MAX + 1, 20, false},
                        Case{600, 300, true}, Case{TEST_FAILED_IDS_MAX_BYTES / 300, 300, false},
                        Case{1, TEST_FAILED_ID_MAX_BYTES + 1, false}}) {
    SCOPED_TRACE(std::to_string(c.failures) + " x " + std::to_string(c.name_bytes));
    TestEntryList entries;
    // A passed test goes in first, so the size check below also shows that only failures are named
    // for a rerun.
    entries.add({.name = "t.py::test_ok", .status = "passed", .file = "t.py"});
    std::string last;
    for (size_t i = 0; i < c.failures; ++i) {
      last = "t.py::test_" + std::to_string(i);
      // Pads the name to the wanted length: "t.py::test_7" has 12 bytes and gets 8 more for 20.
      // The std::min keeps the unsigned subtraction from wrapping round when the name is already
      // longer. The number inside still makes each name different.
      last += std::string(c.name_bytes - std::min(c.name_bytes, last.size()), 'x');
      entries.add({.name = last, .status = "failed", .file = "t.py"});
    }
    ParsedTestOutput p = entries.result();
    EXPECT_EQ(p.failed, static_cast<int64_t>(c.failures));
    EXPECT_EQ(p.failed_ids.complete, c.complete);
    // It is all or nothing: past a bound the list is empty, not shortened, because a rerun from
    // part of it would silently leave out failures. The failed count above stays exact either way.
    EXPECT_EQ(p.failed_ids.tests.size(), c.complete ? c.failures : 0u);
    // back() on an empty vector is undefined, so the last name is looked at only when the list is
    // complete.
    if (c.complete) {
      EXPECT_EQ(p.failed_ids.tests.back().name, last);  // whole, however the list cuts names
      EXPECT_EQ(p.failed_ids.tests.back().file, "t.py");
    }
  }
}

TEST(TestOutputCollector, KeepsHeadAndTailWithinTheLimit) {
  TestOutputCollector small(1 << 20);
  small.add_line("one");
  small.add_line("two");
  // The limit of 1 MiB is far away here, so the text is whole, and each line gets a line break,
  // the last one too.
  EXPECT_EQ(small.text(), "one\ntwo\n");

  TestOutputCollector c(64 * 1024);
  // These lines come to about 1.09 million bytes, some sixteen times the limit, so most of the
  // middle has to go.
  for (int i = 0; i < 100000; ++i) c.add_line("line " + std::to_string(i));
  std::string text = c.text();
  // The limit covers the whole text, including the notice about what was left out.
  EXPECT_LE(text.size(), 64u * 1024);
  EXPECT_EQ(text.substr(0, 7), "line 0\n");
  EXPECT_NE(text.find("line 99999\n"), std::string::npos);
  EXPECT_NE(text.find("of output left out"), std::string::npos);
  // lines() counts what was added, not what was kept.
  EXPECT_EQ(c.lines(), 100000u);
}

TEST(CleanTestLine, CutsLongLinesAtACharacterAndDropsTrailingBlanks) {
  std::string wide;
  while (wide.size() < TEST_OUTPUT_MAX_LINE_BYTES + 10) wide += "测";
  std::string cut = clean_test_line(wide);
  EXPECT_LE(cut.size(), TEST_OUTPUT_MAX_LINE_BYTES);
  // The character takes three bytes in UTF-8, so a length that divides by three shows that none
  // was cut in half, which would leave invalid text.
  EXPECT_EQ(cut.size() % 3, 0u);
}

TEST(ApplyExitStatus, TheExitOfTheToolCounts) {
  // Builds a record with the given number of failures but an empty test list, so an entry found
  // afterwards can only come from apply_exit_status.
  auto run_with = [](int64_t failed) {
    ojson run = {{"summary", {{"total", failed}, {"passed", 0}, {"failed", failed}, {"skipped", 0}}},
                 {"tests", ojson::array()}};
    return run;
  };
  struct Case {
    const char* name;
    TestToolExit exit;
    int64_t failed_before;
    // The name of the failure that is added, or nothing when the record is to stay without one.
    std::optional<std::string> added;
    ojson exit_code;
  };
  // A failing exit adds an entry only when no failure is known yet; with 3 failures already
  // counted, exit 1 just reflects them. A signal is stored as a negative code, 9 as -9. In the
  // time-out case signal 15 is set as well, and the name tells of the time-out while the code
  // stays -15.
  std::vector<Case> cases = {
      {"exit 0 adds nothing", {.exit_code = 0}, 0, std::nullopt, 0},
      {"a failing exit without failures", {.exit_code = 2}, 0, "npm exited with 2", 2},
      {"a failing exit with failures adds nothing", {.exit_code = 1}, 3, std::nullopt, 1},
      {"a signal", {.signal = 9}, 0, "npm was ended by signal 9", -9},
      {"a time-out", {.signal = 15, .timed_out = true, .timeout_seconds = 60}, 0, "npm timed out after 60s", -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson run = run_with(c.failed_before);
    apply_exit_status(run, "npm", c.exit);
    // The record is changed in place, and the exit code is written in every case, also when no
    // entry is added.
    EXPECT_EQ(run["exit_code"], c.exit_code);
    if (!c.added) {
      EXPECT_TRUE(run["tests"].empty());
      continue;
    }
    ASSERT_EQ(run["tests"].size(), 1u);
    EXPECT_EQ(run["tests"][0]["name"], *c.added);
    EXPECT_EQ(run["tests"][0]["status"], "failed");
    // Both counts go from 0 to 1 together, so the total still equals the sum of the outcomes.
    EXPECT_EQ(run["summary"]["failed"], 1);
    EXPECT_EQ(run["summary"]["total"], 1);
  }
}

}  // namespace
}  // namespace quorvanel
