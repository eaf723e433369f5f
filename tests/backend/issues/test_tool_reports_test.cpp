// The machine-readable reports of the test tools: the options each tool is given (and where),
// the reports of real vitest, jest, node --test and Playwright runs (fixtures), and the real
// pytest's JUnit report of a small project, whose rebuilt node ids must be the ones pytest
// prints and takes back (classes, parametrised ids, tests inherited from another file).
#include "backend/issues/test_tool_reports.h"

#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::write_file;

// Fixtures are handed on as text, because the parsers take a report's content; of the functions
// tested here, read_tool_report is the one that opens a report by its path.
std::string tool_report(const std::string& name) { return qvtest::read_file(qvtest::fixtures_dir() / "test_tools" / name); }

// The part of a parsed test that is compared as a whole. Errors, display names and durations are
// left out and checked by themselves where they matter.
struct Seen {
  std::string name, status, file;
  // Comparing two vectors of Seen uses this for each pair of elements, so a test in the wrong
  // place fails just as a wrong status does.
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this operator through the namespace of Seen and prints readable rows when a
// comparison fails, instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.name << " " << s.status << " " << s.file; }

// Brings the output of any parser into one comparable form and keeps the parser's order.
std::vector<Seen> seen(const ParsedTestOutput& p) {
  std::vector<Seen> out;
  // The tests are read through a const reference, where operator[] cannot add a missing key. Every
  // parsed test must therefore hold all three keys, each with a string value.
  for (const auto& t : p.tests) out.push_back({t["name"], t["status"], t["file"]});
  return out;
}

// The plain case for each tool: no script and no project config are given, and the report folder
// doubles as the project folder, so what is added depends on the tool and its command alone.
TEST(ToolReportSetup, EachToolIsToldWhereToWriteItsReport) {
  qvtest::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* tool;
    std::vector<std::string> command;
    // The whole expected command, order included, not just the added options.
    std::vector<std::string> told;
    // The format name that read_tool_report later takes to choose a parser. It is empty where no
    // report is set up.
    const char* kind;
  };
  // npm hands to the script only what follows "--". The jest and Playwright commands have none, so
  // one is put in before the options; the vitest command already has one and must not get a
  // second. For pytest called directly, "--" ends the options instead, so ours must stand in front
  // of it.
  std::vector<Case> cases = {
      {"pytest", {"python3", "-m", "pytest", "-v", "--tb=short"},
       {"python3", "-m", "pytest", "-v", "--tb=short", "--junitxml=" + d + "/pytest-junit.xml", "-o", "junit_family=xunit1"},
       "pytest-junit"},
      // The options go before the node ids of a rerun.
      {"pytest", {"python3", "-m", "pytest", "--", "a.py::t"},
       {"python3", "-m", "pytest", "--junitxml=" + d + "/pytest-junit.xml", "-o", "junit_family=xunit1", "--", "a.py::t"},
       "pytest-junit"},
      {"vitest", {"npm", "test", "--", "--run"},
       {"npm", "test", "--", "--run", "--reporter=default", "--reporter=json", "--outputFile.json=" + d + "/vitest.json",
        "--reporter=" + d + "/projects-reporter.mjs"},
       "jest-json"},
      {"jest", {"npm", "test"},
       {"npm", "test", "--", "--json", "--outputFile=" + d + "/jest.json",
        "--testResultsProcessor=" + d + "/projects-processor.cjs"},
       "jest-json"},
      {"node", {"npm", "test"}, {"npm", "test"}, "node-junit"},
      {"playwright", {"npm", "run", "test:e2e"}, {"npm", "run", "test:e2e", "--", "--reporter=list,json"},
       "playwright-json"},
      {"", {"npm", "test"}, {"npm", "test"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    TestFrameworkInfo info;
    info.tool = c.tool;
    info.command = c.command;
    // NODE_OPTIONS already holds a value here, which shows that a user's setting survives
    // whichever tool is found.
    ToolReportSetup setup = with_tool_report(info, dir.path(), dir.path(), {{"NODE_OPTIONS", "--max-old-space-size=512"}});
    EXPECT_EQ(setup.command, c.told);
    EXPECT_EQ(setup.kind, c.kind);
    // Kind and report file go together: both are set or both are empty, so a caller can test
    // either one.
    EXPECT_EQ(setup.report_file.empty(), std::string(c.kind).empty());
    const std::string node_options = setup.env["NODE_OPTIONS"];
    // For node the command stays as it is and the options travel in the environment. Three
    // reporters meet three destinations: junit and tap go to files, and spec goes to stdout so
    // that the run still has console output. The user's own value follows them.
    if (info.tool == "node")
      EXPECT_EQ(node_options, "--test-reporter=junit --test-reporter-destination=" + d +
                                  "/node-junit.xml --test-reporter=tap --test-reporter-destination=" + d +
                                  "/node.tap --test-reporter=spec --test-reporter-destination=stdout "
                                  "--max-old-space-size=512");
    else EXPECT_EQ(node_options, "--max-old-space-size=512");
    // Playwright's command names only the reporters, list and json; the file for the JSON one is
    // given through this variable. No other tool's environment may gain it.
    EXPECT_EQ(setup.env.count("PLAYWRIGHT_JSON_OUTPUT_NAME"), info.tool == "playwright" ? 1u : 0u);
  }
}

// The project's own reporters stay as they are. node pairs reporters with destinations by
// place (NODE_OPTIONS first, then the command line) and refuses lists of two lengths; vitest
// refuses --outputFile.json beside a string --outputFile, and writes every reporter's report
// into a string outputFile of its config, ours too.
TEST(ToolReportSetup, TheProjectsOwnReportersAreLeftAsTheyAre) {
  qvtest::TempDir dir;
  // The two pairs put in front for node. With a script that names one reporter and no destination,
  // the lists would be 3 reporters to 2 destinations, so the cases expect a third destination,
  // stdout, after these. A script with one full pair already makes 3 and 3, and nothing more is
  // added.
  const std::string junit = "--test-reporter=junit --test-reporter-destination=" + dir.path().string() +
                            "/node-junit.xml --test-reporter=tap --test-reporter-destination=" + dir.path().string() +
                            "/node.tap";
  const std::string json = "--outputFile.json=" + dir.path().string() + "/vitest.json";
  const std::string projects_reporter = "--reporter=" + dir.path().string() + "/projects-reporter.mjs";
  const std::string jest_json = "--outputFile=" + dir.path().string() + "/jest.json";
  struct Case {
    const char* name;
    // `script` is the text behind "npm test", where the project's own options are found; `config`
    // is the content of its config file, and no file is written when it is empty.
    std::string tool, script, node_options, config;
    std::vector<std::string> added;  // to the command, after "npm test --"
    // Empty means that NODE_OPTIONS must come out just as it went in.
    std::string told_node_options;
    bool report;
    std::string config_file = "vitest.config.mjs";  // where `config` is written
  };
  // The cases differ in what the project has already claimed. Two node reporters with one
  // destination cannot be completed by adding pairs, so nothing is added and no report is
  // expected. For vitest, reporters on the command line replace those of the config, which is why
  // 'junit' is repeated there before ours are added. A jest project with its own results processor
  // still gets --json and a file, but not our processor.
  const std::vector<Case> cases = {
      {"node: a reporter of the script", "node", "node --test --test-reporter=spec test/", "", "", {},
       junit + " --test-reporter-destination=stdout", true},
      {"node: a reporter of the user's NODE_OPTIONS", "node", "node --test", "--test-reporter=dot", "", {},
       junit + " --test-reporter-destination=stdout --test-reporter=dot", true},
      {"node: pairs of the script", "node", "node --test --test-reporter tap --test-reporter-destination out.tap", "", "",
       {}, junit, true},
      {"node: lists that do not pair (node says so)", "node",
       "node --test --test-reporter=tap --test-reporter=dot --test-reporter-destination=a", "", "", {}, "", false},
      {"vitest: a string --outputFile of the script", "vitest", "vitest run --reporter=junit --outputFile=reports/junit.xml",
       "", "", {"--reporter=default"}, "", false},
      {"vitest: a string outputFile of the config", "vitest", "vitest", "",
       "export default { test: { reporters: ['default', 'junit'], outputFile: 'reports/junit.xml' } };", {}, "", false},
      {"vitest: a string outputFile, no console reporter", "vitest", "vitest", "",
       "export default { test: { reporters: ['junit'], outputFile: 'reports/junit.xml' } };",
       {"--reporter=junit", "--reporter=default"}, "", false},
      {"vitest: outputFile per reporter", "vitest", "vitest", "",
       "export default {\n  test: {\n    // outputFile: 'old.xml'\n    reporters: [\"junit\"],\n"
       "    outputFile: { junit: 'reports/junit.xml' },\n  },\n};",
       {"--reporter=junit", "--reporter=json", json, projects_reporter}, "", true},
      {"vitest: its own JSON report, on the command line", "vitest",
       "vitest --reporter=default --reporter=json --outputFile.json=out/r.json", "", "", {}, "", true},
      {"vitest: its own JSON report, in the config", "vitest", "vitest", "",
       "export default { test: { reporters: ['json', 'default'], outputFile: { 'junit': 'j.xml', json: 'out/r.json' } } };",
       {}, "", true},
      {"vitest: a JSON file but no JSON reporter of its own", "vitest", "vitest", "",
       "export default { test: { outputFile: { json: 'out/r.json' } } };",
       {"--reporter=default", "--reporter=json", json, projects_reporter}, "", true},
      {"jest: its own JSON report", "jest", "jest --ci --json --outputFile out/r.json", "", "", {}, "", true},
      {"jest: a file for no JSON report", "jest", "jest --outputFile=out/r.json", "", "",
       {"--json", jest_json, "--testResultsProcessor=" + dir.path().string() + "/projects-processor.cjs"}, "", true},
      {"jest: a results processor of its own", "jest", "jest --testResultsProcessor=./processor.js", "", "",
       {"--json", jest_json}, "", true},
      {"jest: a results processor in the config its --config names", "jest", "jest --ci --config ./jest.unit.config.js",
       "", "module.exports = { testResultsProcessor: './processor.js' };", {"--json", jest_json}, "", true,
       "jest.unit.config.js"},
      {"jest: a results processor in the config -c names", "jest", "jest -c conf/unit.json", "",
       R"({"testResultsProcessor": "./processor.js"})", {"--json", jest_json}, "", true, "conf/unit.json"},
      {"jest: a results processor in the JSON text of --config", "jest",
       R"(jest --config '{"testResultsProcessor": "./processor.js"}')", "", "", {"--json", jest_json}, "", true},
      {"jest: a results processor in jest.config.mts", "jest", "jest", "",
       "export default { testResultsProcessor: './processor.js' };", {"--json", jest_json}, "", true, "jest.config.mts"},
      {"vitest: a reporter with options", "vitest", "vitest", "",
       "export default { test: { reporters: [['junit', { suiteName: 'x' }]] } };", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project folder for each case, so that a config file written for one case cannot be
    // found by the next.
    qvtest::TempDir project;
    if (!c.config.empty()) write_file(project / c.config_file, c.config);
    TestFrameworkInfo info;
    info.tool = c.tool;
    info.script = c.script;
    info.command = {"npm", "test"};
    Environment env;
    if (!c.node_options.empty()) env["NODE_OPTIONS"] = c.node_options;
    ToolReportSetup setup = with_tool_report(info, dir.path(), project.path(), env);
    // The expected command is rebuilt from the short `added` list, so a case states only what
    // differs from "npm test".
    std::vector<std::string> told = {"npm", "test"};
    // With nothing to add there must be no dangling "--" either: the command has to stay exactly
    // "npm test".
    if (!c.added.empty()) told.push_back("--");
    told.insert(told.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(setup.command, told);
    EXPECT_EQ(!setup.kind.empty(), c.report);
    EXPECT_EQ(!setup.report_file.empty(), c.report);
    // For the pairs that do not match, for example, both fields are empty, so an empty
    // NODE_OPTIONS is expected.
    const std::string told_node_options = c.told_node_options.empty() ? c.node_options : c.told_node_options;
    // An absent variable and an empty one count as the same here.
    EXPECT_EQ(setup.env.contains("NODE_OPTIONS") ? setup.env["NODE_OPTIONS"] : "", told_node_options);
    // The project's own JSON report is the report.
    if (c.report && c.tool != "node" && c.added.empty()) {
      // Each case that gets here names out/r.json as its own file, which must be resolved against
      // the project folder and not against our report folder.
      EXPECT_EQ(setup.report_file, project.path() / "out/r.json");
      // The flag tells a caller that the file belongs to the project and does not lie in the
      // report folder.
      EXPECT_TRUE(setup.project_file);
    }
  }
}

// The JUnit report a project has pytest write by itself, from the config file pytest reads
// (the first that holds its section) and PYTEST_ADDOPTS, the last option counting.
TEST(ToolReportSetup, AProjectsOwnPytestJunitReportIsKept) {
  struct Case {
    const char* name;
    // Pairs of a relative path and its content. Some cases need two files, to show which of them
    // pytest would read.
    std::vector<std::pair<std::string, std::string>> files;
    std::string addopts_env;
    std::string found;  // relative to the project; "" for none
  };
  // In the continued addopts both spellings occur, --junitxml with a blank and --junit-xml with
  // "=", and the later one gives out/b.xml. A pytest.ini with an empty [pytest] section still
  // hides the option in setup.cfg, while a pyproject.toml without pytest's table does not. The
  // quoted 'e n.xml' must stay one word although it holds a blank.
  const std::vector<Case> cases = {
      {"pytest.ini", {{"pytest.ini", "[pytest]\naddopts = -ra --junitxml=build/junit.xml\n"}}, "", "build/junit.xml"},
      {"continued addopts, the last one counts",
       {{"pytest.ini", "[pytest]\naddopts =\n    --junitxml build/a.xml\n    --junit-xml=out/b.xml\ntestpaths = t\n"}}, "",
       "out/b.xml"},
      {"pyproject's table as text", {{"pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"--junitxml=r.xml -q\"\n"}},
       "", "r.xml"},
      {"pyproject's table as a list",
       {{"pyproject.toml", "[project]\nname = \"x\"\n[tool.pytest.ini_options]\naddopts = [\n  \"-q\",\n  \"--junitxml=l.xml\",\n]\n"}},
       "", "l.xml"},
      {"pytest.ini is pytest's even without the option",
       {{"pytest.ini", "[pytest]\n"}, {"setup.cfg", "[tool:pytest]\naddopts = --junitxml=s.xml\n"}}, "", ""},
      {"a pyproject without pytest's table is passed over",
       {{"pyproject.toml", "[project]\nname = \"x\"\n"}, {"setup.cfg", "[tool:pytest]\naddopts = --junitxml=s.xml\n"}}, "",
       "s.xml"},
      {"another section's option", {{"tox.ini", "[testenv]\ncommands = pytest --junitxml=x.xml\n[pytest]\n"}}, "", ""},
      {"PYTEST_ADDOPTS after the config", {{"pytest.ini", "[pytest]\naddopts = --junitxml=a.xml\n"}},
       "--junitxml='e n.xml'", "e n.xml"},
      {"an absolute path", {{"tox.ini", "[pytest]\naddopts = --junitxml=/tmp/abs/j.xml\n"}}, "", "/tmp/abs/j.xml"},
      {"none", {{"pytest.ini", "[pytest]\naddopts = -q\n"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    for (const auto& [file, text] : c.files) write_file(dir / file, text);
    Environment env;
    // Left unset when empty, so these cases also cover an environment without the variable.
    if (!c.addopts_env.empty()) env["PYTEST_ADDOPTS"] = c.addopts_env;
    std::optional<fs::path> found = pytest_own_junit_report(dir.path(), env);
    if (c.found.empty()) {
      // The message is built only if the expectation fails, so the empty optional is not
      // dereferenced when the case passes.
      EXPECT_FALSE(found.has_value()) << found->string();
      continue;
    }
    ASSERT_TRUE(found.has_value());
    // An absolute path is taken as it stands; a relative one is joined to the project folder.
    // Indexing the first character is fine because an empty `found` has already left the loop.
    EXPECT_EQ(*found, c.found[0] == '/' ? fs::path(c.found) : dir.path() / c.found);
    // No option of ours then: the project's file is the report.
    TestFrameworkInfo info;
    // The report folder given below is a separate "ours", so a report file placed there would show
    // up as a difference from the project's own path.
    info.tool = "pytest";
    info.command = {"python3", "-m", "pytest", "-v"};
    ToolReportSetup setup = with_tool_report(info, dir.path() / "ours", dir.path(), env);
    EXPECT_EQ(setup.command, info.command);
    EXPECT_EQ(setup.kind, "pytest-junit");
    EXPECT_EQ(setup.report_file, *found);
  }
}

TEST(ToolReportSetup, NodeHasItsJunitReporterFrom20_13) {
  // One lowest version is not enough for the answer: v21.2.0 is newer than v20.13.0 and yet lacks
  // the reporter, which the 21 line has from 21.3.0. The first entry keeps the newline that a
  // program's output ends with, and text that is no version counts as no.
  for (auto [version, has] : std::vector<std::pair<const char*, bool>>{
           {"v18.20.4\n", false}, {"v20.12.2", false}, {"v20.13.0", true}, {"v21.2.0", false}, {"v21.3.0", true},
           {"v22.1.0", true}, {"", false}, {"node", false}})
    EXPECT_EQ(node_version_has_junit(version), has) << version;
  // Debian 12's node: the run is counted from its console output.
  qvtest::TempDir bin;
  qvtest::write_script(bin / "node", "echo v18.20.4\n");
  // PATH holds this one folder, so a real node elsewhere cannot be picked up.
  EXPECT_FALSE(node_has_junit_reporter({{"PATH", bin.path().string()}}));
  qvtest::TempDir newer;
  qvtest::write_script(newer / "node", "echo v20.20.2\n");
  EXPECT_TRUE(node_has_junit_reporter({{"PATH", newer.path().string()}}));
  // With no node to be found the answer is a plain no, not an error.
  EXPECT_FALSE(node_has_junit_reporter({{"PATH", "/nonexistent"}}));
}

TEST(ToolReports, ReportsOfTheRealJavaScriptTools) {
  struct Case {
    const char* fixture;
    // The parsers take different arguments, so each case wraps its own. The folder given for
    // vitest and jest is the one the fixture was recorded in; cutting it off leaves paths such as
    // src/math.test.js.
    std::function<std::optional<ParsedTestOutput>(const std::string&)> parse;
    std::vector<Seen> tests;
    int64_t passed, failed, skipped;
    double duration;
  };
  std::vector<Case> cases = {
      {"vitest_report.json", [](const std::string& t) { return parse_jest_json(t, "/tmp/t93/vt"); },
       {{"math adds", "passed", "src/math.test.js"},
        {"math subtracts", "failed", "src/math.test.js"},
        {"math nested multiplies", "passed", "src/math.test.js"},
        {"math nested divides", "skipped", "src/math.test.js"},
        {"math rounds", "skipped", "src/math.test.js"},  // todo
        {"upper", "passed", "src/text.test.js"},
        {"fails with a diff", "failed", "src/text.test.js"}},
       3, 2, 2, 0.39},
      {"jest_report.json", [](const std::string& t) { return parse_jest_json(t, "/tmp/t93/jt"); },
       {{"upper", "passed", "__tests__/text.test.js"},
        {"math adds", "passed", "__tests__/math.test.js"},
        {"math subtracts", "failed", "__tests__/math.test.js"},
        {"math nested multiplies", "passed", "__tests__/math.test.js"},
        {"math nested divides", "skipped", "__tests__/math.test.js"},  // pending
        {"math rounds", "skipped", "__tests__/math.test.js"}},
       3, 1, 2, 0.84},
      {"node_junit.xml", [](const std::string& t) { return parse_node_junit(t); },
       {{"math adds", "passed", "node --test"},
        {"math subtracts", "failed", "node --test"},
        {"math divides", "skipped", "node --test"},
        {"math rounds", "skipped", "node --test"},
        {"upper", "passed", "node --test"}},
       2, 1, 2, 0.16},
      {"playwright_report.json", [](const std::string& t) { return parse_playwright_json(t); },
       {{"home.spec.js > footer", "passed", "home.spec.js"},
        {"home.spec.js > home > has a title", "passed", "home.spec.js"},
        {"home.spec.js > home > shows the menu", "failed", "home.spec.js"},
        {"home.spec.js > home > opens settings", "skipped", "home.spec.js"}},
       2, 1, 1, 1.76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto p = c.parse(tool_report(c.fixture));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(seen(*p), c.tests);
    EXPECT_EQ(p->passed, c.passed);
    EXPECT_EQ(p->failed, c.failed);
    EXPECT_EQ(p->skipped, c.skipped);
    // The total has to be the sum of the three counts, so no test may fall outside them.
    EXPECT_EQ(p->total, c.passed + c.failed + c.skipped);
    // This allows only for floating-point rounding in the last places; 0.391 in place of 0.39
    // would fail.
    EXPECT_DOUBLE_EQ(p->duration, c.duration);
    for (const auto& t : p->tests) {
      // Checks both directions: each failed test has an error, and no passed or skipped one does.
      EXPECT_EQ(t.contains("error"), t["status"] == "failed");
      if (t.contains("error")) {
        EXPECT_FALSE(t["error"].get<std::string>().empty());
        EXPECT_EQ(t["error"].get<std::string>().find('\x1b'), std::string::npos);  // Playwright colours its messages
      }
    }
  }
  auto vitest = parse_jest_json(tool_report("vitest_report.json"), "/tmp/t93/vt");
  // `name` joins the titles with blanks, while `display_name` keeps the levels apart with " > ".
  EXPECT_EQ(vitest->tests[2]["display_name"], "math > nested > multiplies");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test that
  // leaves the rest of the message open.
  EXPECT_EQ(vitest->tests[1]["error"].get<std::string>().rfind("AssertionError: expected 2 to be 1", 0), 0u);
  EXPECT_FALSE(vitest->tests[5].contains("display_name"));  // a top-level test's name is its title
}

// node 20's reports of one suite with todo tests (one failing), skipped tests and describe()
// blocks that are skipped or empty: its JUnit report writes those blocks as testcases and the
// failing todo with a <failure>; its TAP report marks the blocks. Both read as node's summary
// (tests 8, pass 3, fail 2, skipped 1, todo 2), the TAP of an older node's console too.
TEST(ToolReports, NodeTodoTestsAndSuitesAreCountedAsNodeCountsThem) {
  const std::string tap = tool_report("node_todo_suites.tap");
  // Each entry is the path of titles from the outermost describe() block to the block itself, so
  // two blocks with the same title in different places stay distinct.
  const NodeSuites suites = node_tap_suites(tap);
  EXPECT_EQ(suites, (NodeSuites{{"skipped block"}, {"outer"}, {"outer", "empty"}, {"outer", "inner"},
                                {"outer", "inner", "inner skipped"}}));
  const std::vector<Seen> tests = {{"passes", "passed", "node --test"},
                                   {"todo fails", "skipped", "node --test"},
                                   {"outer adds", "passed", "node --test"},
                                   {"outer skips", "skipped", "node --test"},
                                   {"outer todo passes", "skipped", "node --test"},
                                   {"outer divides", "failed", "node --test"},
                                   {"outer inner inner passes", "passed", "node --test"},
                                   {"outer inner inner fails", "failed", "node --test"}};
  // The suites from the TAP report let the parser tell describe() blocks from tests. They are
  // optional: without them the counts below must still be the same, though only this result is
  // compared test by test.
  auto junit = parse_node_junit(tool_report("node_junit_todo_suites.xml"), "/tmp/t118", &suites);
  ASSERT_TRUE(junit.has_value());
  EXPECT_EQ(seen(*junit), tests);
  auto without_tap = parse_node_junit(tool_report("node_junit_todo_suites.xml"), "/tmp/t118");
  ASSERT_TRUE(without_tap.has_value());
  for (const ParsedTestOutput* p : {&*junit, &*without_tap}) {
    EXPECT_EQ(std::vector<int64_t>({p->total, p->passed, p->failed, p->skipped}), std::vector<int64_t>({8, 3, 2, 3}));
    EXPECT_EQ(p->failed_ids.tests.size(), 2u);
  }
  EXPECT_FALSE(junit->tests[1].contains("error"));  // a todo's failure is no error of the run
  ParsedTestOutput console = _parse_test_output(tap, "npm-test");
  EXPECT_EQ(std::vector<int64_t>({console.total, console.passed, console.failed, console.skipped}),
            std::vector<int64_t>({8, 3, 2, 3}));
  // For the console the names and their order are compared, not the status or file of each test.
  std::vector<std::string> names;
  for (const auto& t : console.tests) names.push_back(t["name"]);
  std::vector<std::string> expected;
  for (const Seen& t : tests) expected.push_back(t.name);
  EXPECT_EQ(names, expected);
}

// As pytest's JUnit writer writes a name: controls, DEL and what lies outside the Basic
// Multilingual Plane as "#x" codes; the rest as it is.
TEST(ToolReports, PytestJunitEscapesAsPytestDoes) {
  EXPECT_EQ(pytest_junit_escape("t[😀]"), "t[#x1F600]");
  // The literal is split after \x01 because the compiler would otherwise read the following "b" as
  // another hex digit. The tab is kept, and codes below 16 are padded to two digits.
  EXPECT_EQ(pytest_junit_escape("a\x7f\x01" "b\tc"), "a#x7F#x01b\tc");
  EXPECT_EQ(pytest_junit_escape("é中\xef\xbf\xbd"), "é中\xef\xbf\xbd");
  // Text that already looks like a code is not escaped again. So "t[😀]" and "t[#x1F600]" give the
  // same result, and an escaped name alone does not tell which one it came from.
  EXPECT_EQ(pytest_junit_escape("t[#x1F600]"), "t[#x1F600]");
}

TEST(ToolReports, BrokenOrForeignReportsGiveNothing) {
  EXPECT_FALSE(parse_pytest_junit("<testsuites><testsuite>", ".").has_value());
  EXPECT_FALSE(parse_node_junit("not xml").has_value());
  // Valid JSON is not enough: without testResults it is no jest report, and a Playwright report
  // must not be a bare array.
  EXPECT_FALSE(parse_jest_json(R"({"stats": {}})", ".").has_value());
  EXPECT_FALSE(parse_playwright_json("[1, 2]").has_value());
  // Entities, character references, CDATA and comments are read.
  auto p = parse_node_junit(
      "<?xml version=\"1.0\"?><!-- c --><testsuites><testcase name=\"a &amp; b &#x263A;\" time=\"0.5\" "
      "file=\"/w/test/a.test.js\">"
      "<failure message=\"x &lt; y\"><![CDATA[at <anon>]]></failure></testcase></testsuites>");
  ASSERT_TRUE(p.has_value());
  // &amp; and the numeric reference &#x263A; are both decoded in the name.
  EXPECT_EQ(p->tests[0]["name"], "a & b ☺");
  EXPECT_EQ(p->tests[0]["file"], "/w/test/a.test.js");  // no folder given to be relative to
  EXPECT_EQ(parse_node_junit("<testsuites><testcase name=\"t\" file=\"/w/test/a.test.js\"/></testsuites>", "/w")
                ->tests[0]["file"],
            "test/a.test.js");
  // The message attribute comes first and the element's text follows on a new line. "<anon>" keeps
  // its brackets because it stands in CDATA.
  EXPECT_EQ(p->tests[0]["error"], "x < y\nat <anon>");
  // The root element carries no time, so the 0.5 comes from the only testcase.
  EXPECT_DOUBLE_EQ(p->duration, 0.5);
  // A file that did not load is one failure.
  auto broken = parse_jest_json(
      R"({"startTime": 0, "testResults": [{"name": "/w/src/a.test.ts", "status": "failed", "message": "SyntaxError: x",
          "assertionResults": []}]})", "/w");
  ASSERT_TRUE(broken.has_value());
  // The file has no assertion results to list, so its path, made relative to /w, serves as the
  // name of the one failed entry.
  EXPECT_EQ(seen(*broken), (std::vector<Seen>{{"src/a.test.ts", "failed", "src/a.test.ts"}}));
  EXPECT_EQ(broken->tests[0]["error"], "SyntaxError: x");
  // A report file that is not there, or larger than the bound, gives nothing.
  EXPECT_FALSE(read_tool_report("pytest-junit", "/nonexistent/report.xml", ".").has_value());
  qvtest::TempDir dir;
  // The padding alone is as long as the bound, so the whole file is larger than it. The JSON is
  // well formed, which leaves the size as the reason to turn it down.
  write_file(dir / "big.json", R"({"testResults": [], "pad": ")" + std::string(TOOL_REPORT_MAX_BYTES, 'x') + "\"}");
  EXPECT_FALSE(read_tool_report("jest-json", dir / "big.json", dir.path()).has_value());
  // The same shape without the padding is accepted: a report with no tests is still a report, not
  // a missing one.
  write_file(dir / "small.json", R"({"testResults": []})");
  EXPECT_TRUE(read_tool_report("jest-json", dir / "small.json", dir.path()).has_value());
}

// A module pytest could not collect is named by its dotted path alone (with its file in
// xunit1): its node id is the file, which pytest collects again.
TEST(ToolReports, APytestCollectionErrorIsNamedByItsFile) {
  qvtest::TempDir project;
  write_file(project / "tests/test_broken.py", "import nothing\n");
  // The same error with and without the file attribute. In the second form only the dotted
  // "tests.test_broken" is left, and it must still lead to tests/test_broken.py.
  for (const char* testcase : {R"(<testcase classname="" name="tests.test_broken" file="tests/test_broken.py" time="0")",
                               R"(<testcase classname="" name="tests.test_broken" time="0")"}) {
    SCOPED_TRACE(testcase);
    // The testcase strings stop before their closing ">", which the next piece supplies.
    const std::string xml = std::string("<testsuites><testsuite name=\"pytest\" errors=\"1\">") + testcase +
                            R"(><error message="collection failure">E   ModuleNotFoundError</error></testcase></testsuite></testsuites>)";
    auto report = parse_pytest_junit(xml, project.path());
    ASSERT_TRUE(report.has_value());
    // An <error> counts as failed, just as a <failure> does.
    EXPECT_EQ(seen(*report), (std::vector<Seen>{{"tests/test_broken.py", "failed", "tests/test_broken.py"}}));
  }
}

// The real pytest (from Debian) runs a project; its JUnit report, read back, lists the node
// ids pytest itself prints.
TEST(ToolReports, RealPytestJunitGivesTheNodeIdsPytestPrints) {
  qvtest::TempDir project, reports;
  // The run works on a copy, so nothing that Python or pytest writes beside the tests ends up in
  // the fixtures.
  fs::copy(qvtest::fixtures_dir() / "pytest_project", project.path(), fs::copy_options::recursive);
  // Makes tests a regular package, from which test_derived.py imports its base class.
  write_file(project / "tests/__init__.py", "");
  // Neither the file name nor the class name matches pytest's default patterns, so test_shared is
  // collected only through TestDerived. Its id must name test_derived.py although the function is
  // defined in this file.
  write_file(project / "tests/base_cases.py", "class BaseCases:\n    def test_shared(self):\n        assert True\n");
  write_file(project / "tests/test_derived.py",
             "from tests.base_cases import BaseCases\n\n\nclass TestDerived(BaseCases):\n    pass\n");
  TestFrameworkInfo info;
  info.tool = "pytest";
  // The absolute path picks the system's Python even if a virtual environment comes first on PATH.
  // Without the cache plugin, pytest leaves no .pytest_cache folder in the project.
  info.command = {"/usr/bin/python3", "-m", "pytest", "-v", "--tb=short", "-p", "no:cacheprovider"};
  ToolReportSetup setup = with_tool_report(info, reports.path(), project.path(), current_environment());
  ChildOptions options;
  options.cwd = project.path();
  options.env = setup.env;
  // Merged into stdout, so the failure messages below also show what pytest wrote to stderr.
  options.stderr_mode = Stdio::kToStdout;
  options.timeout = std::chrono::seconds(120);
  CommandResult r = run_command(setup.command, options);
  // pytest exits with 1 when the tests ran and some failed, which this project is meant to do. 0
  // would mean that nothing failed, and higher codes mean that the run itself went wrong or found
  // no tests.
  ASSERT_EQ(r.exit_code, 1) << r.stdout_text;
  auto report = read_tool_report(setup.kind, setup.report_file, project.path());
  ASSERT_TRUE(report.has_value()) << r.stdout_text;
  ParsedTestOutput console = _parse_test_output(r.stdout_text, "pytest");
  // Two independent readings of one run, the XML and the -v console lines, must agree on id,
  // status, file and order.
  EXPECT_EQ(seen(*report), seen(console));
  // Agreement alone would also hold for two empty lists, so the number is fixed as well: 7 passed,
  // 3 failed and 2 skipped make 12.
  EXPECT_EQ(report->tests.size(), 12u);
  EXPECT_EQ(report->tests[0]["name"], "tests/test_calc.py::ChunkedTests::test_even");
  EXPECT_EQ(report->tests.back()["name"], "tests/test_derived.py::TestDerived::test_shared");
  EXPECT_EQ(report->passed, 7);
  EXPECT_EQ(report->failed, 3);
  EXPECT_EQ(report->skipped, 2);
  for (const auto& t : report->tests) {
    if (t["status"] == "failed") {
      // The Chinese text means "see the detailed log". A failure read from the report must not
      // carry this general hint as its error.
      EXPECT_NE(t["error"].get<std::string>(), "查看详细日志");
    }
  }
}

// The real pytest lists the node ids of the picked files whatever the project's addopts do to its
// console (no ids at all without its terminal plugin, a tree at any verbosity but -1): a file
// without tests lists none, one that does not collect is told apart, and no JUnit file of the
// project's is written.
TEST(ToolReports, RealPytestListsTheIdsWhateverTheAddopts) {
  struct Case {
    const char* addopts;
    std::vector<std::string> paths;
    // A set, so the order in which pytest lists the tests does not matter here.
    std::set<std::string> ids;
    bool errors = false;
  };
  // pytest writes the non-ASCII parameter as an escape, so the id holds a real backslash followed
  // by U0001f600. The parameter "a b" shows that an id may contain a blank and must not be cut
  // there.
  const std::set<std::string> test_a = {"tests/test_a.py::test_one", "tests/test_a.py::test_p[\\U0001f600]",
                                        "tests/test_a.py::test_p[a b]", "tests/test_a.py::TestK::test_m"};
  const std::vector<std::string> a = {"tests/test_a.py"};
  // The first seven cases change only the addopts and expect the same four ids. A file without
  // tests gives an empty set and no error. A broken file beside a good one sets `errors` but does
  // not cost the ids of the good one.
  const std::vector<Case> cases = {
      {"", a, test_a},
      {"-q", a, test_a},
      {"-qq", a, test_a},
      {"-v -rA", a, test_a},
      {"--verbosity=2", a, test_a},
      {"-p no:terminal", a, test_a},
      {"-s --junitxml=own.xml", a, test_a},
      {"-v", {"tests/test_none.py"}, {}},
      {"-v", {"tests/test_a.py", "tests/test_broken.py"}, test_a, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addopts) + " " + c.paths.back());
    qvtest::TempDir project, scratch;
    write_file(project / "pytest.ini", std::string("[pytest]\naddopts = ") + c.addopts + "\n");
    // Prints a line shaped like a node id while pytest loads the project. It is in none of the
    // expected sets, so picking every console line with "::" in it would fail here.
    write_file(project / "tests/conftest.py", "print()\nprint('tests/conftest.py::not_a_test')\n");
    write_file(project / "tests/test_a.py",
               "import pytest\n\ndef test_one():\n    pass\n\n@pytest.mark.parametrize('x', ['\xf0\x9f\x98\x80', 'a b'])\n"
               "def test_p(x):\n    pass\n\nclass TestK:\n    def test_m(self):\n        pass\n");
    write_file(project / "tests/test_none.py", "X = 1\n");
    // Present in every case but asked for only in the last one; in the others `errors` must stay
    // false, so only the picked paths may be collected.
    write_file(project / "tests/test_broken.py", "import not_there_at_all\n");
    Environment env = current_environment();
    // "python3" is looked up by name below, and this makes it the system's interpreter.
    env["PATH"] = "/usr/bin:/bin";
    // Options from the environment of the test run would be added to those of the case and blur
    // what is being tried.
    env.erase("PYTEST_ADDOPTS");
    auto listed = pytest_collect_ids("python3", project.path(), env, c.paths, scratch.path());
    // A result is expected even where a file does not collect: that is reported through `errors`,
    // not through an empty optional.
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->ids, c.ids) << listed->output;
    EXPECT_EQ(listed->errors, c.errors) << listed->output;
    // Matters for the case whose addopts ask for own.xml: listing the ids must not create or
    // overwrite a report of the project's.
    EXPECT_FALSE(fs::exists(project / "own.xml"));
  }
}

}  // namespace
}  // namespace quorvanel
