// The file contracts on real project folders, and the test-run contract the reporter uses.
#include "backend/orchestration/verification/contracts.h"

#include <gtest/gtest.h>

#include "backend/issues/test_report_contract.h"
#include "backend/orchestration/verification/check_result.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Rules = std::vector<std::string>;

// Reduces a result to its rule ids in reported order and keeps repeats, so a comparison with Rules
// checks the order and the number of violations as well as their kind. Three features with one id,
// for example, must give DUPLICATE_ID twice.
Rules rules_of(const ContractResult& r) {
  Rules out;
  for (const auto& v : r.violations) out.push_back(v.rule_id);
  return out;
}

// Writes all seven required keys with valid values, so a test that changes one field gets
// violations from that field alone. The id is JSON rather than int, and a deps of {2} becomes the
// array [2] while "x" stays text.
ordered_json feature(ordered_json id, ordered_json deps = ordered_json::array()) {
  return {{"id", std::move(id)}, {"description", "d"}, {"steps", {"s"}}, {"category", "backend"},
          {"priority", "P0"},    {"depends_on", std::move(deps)}, {"passes", false}};
}

// Takes raw text, not JSON, so that unparsable input such as "[{" can be written to disk as it
// stands. Each call uses a project folder of its own, so no file carries over between cases.
ContractResult feature_list(const std::string& text) {
  qvtest::ProjectFixture p;
  p.write(".kelvory/feature-list.json", text);
  return FeatureListContract().validate_file(p.dir() / ".kelvory/feature-list.json");
}

TEST(FeatureListContractTest, RuleCases) {
  // One feature without any key must give REQUIRED_FIELD_MISSING seven times, once for each key
  // that feature() writes.
  ordered_json no_keys = ordered_json::array({ordered_json::object()});
  // Four wrong values in one feature, reported field by field without stopping at the first. A
  // steps of 0 counts as empty, whereas the non-empty text below is a type violation. "Backend" is
  // refused because the category is compared with its case.
  ordered_json bad_fields = feature(1);
  bad_fields["depends_on"] = "2";
  bad_fields["steps"] = 0;
  bad_fields["category"] = "Backend";
  bad_fields["priority"] = "1";
  ordered_json text_steps = feature(1);
  text_steps["steps"] = "do it";
  // MISSING_MILESTONE_DOMAIN arises when some features carry the field and others don't. The cases
  // where no feature has it expect no such violation.
  ordered_json with_domain = feature(1);
  with_domain["milestone_domain"] = "core";
  struct Case {
    const char* label;
    std::string text;
    Rules rules;
    // Kept apart from the rules because a violation may be a mere warning: priority "P3" is
    // reported as PRIORITY_INVALID, yet the list still passes.
    bool passed;
  };
  // Ids keep their JSON type, so the text "1" does not refer to the feature with the number 1. A
  // loop of two features is reported once, not once per member. A null feature and broken JSON
  // come back as violations instead of exceptions.
  const Case cases[] = {
      {"empty", "[]", {}, true},
      {"object", R"({"features": []})", {"FEATURE_LIST_TYPE"}, false},
      {"no keys", no_keys.dump(), Rules(7, "REQUIRED_FIELD_MISSING"), false},
      {"bad fields", ordered_json::array({bad_fields}).dump(),
       {"DEPENDS_ON_TYPE", "STEPS_EMPTY", "CATEGORY_INVALID", "PRIORITY_INVALID"}, false},
      {"text steps", ordered_json::array({text_steps}).dump(), {"STEPS_TYPE"}, false},
      {"P3 warns only", ordered_json::array({[] { auto f = feature(1); f["priority"] = "P3"; return f; }()}).dump(),
       {"PRIORITY_INVALID"}, true},
      {"mutual", ordered_json::array({feature(1, {2}), feature(2, {1})}).dump(), {"CIRCULAR_DEPENDENCY"}, false},
      {"self", ordered_json::array({feature(1, {1})}).dump(), {"CIRCULAR_DEPENDENCY"}, false},
      {"missing dep", ordered_json::array({feature(1, {9})}).dump(), {"DEPENDENCY_NOT_FOUND"}, false},
      {"text id is another id", ordered_json::array({feature(1), feature(2, {"1"})}).dump(), {"DEPENDENCY_NOT_FOUND"},
       false},
      {"three same", ordered_json::array({feature(1), feature(1), feature(1)}).dump(),
       {"DUPLICATE_ID", "DUPLICATE_ID"}, false},
      {"domain on one", ordered_json::array({with_domain, feature(2)}).dump(), {"MISSING_MILESTONE_DOMAIN"}, true},
      {"null feature", "[null]", {"VALIDATION_ERROR"}, false},
      {"not json", "[{", {"JSON_PARSE_ERROR"}, false},
  };
  for (const auto& c : cases) {
    auto r = feature_list(c.text);
    EXPECT_EQ(rules_of(r), c.rules) << c.label;
    EXPECT_EQ(r.passed, c.passed) << c.label;
  }
}

TEST(FeatureListContractTest, MessagesAndLocations) {
  // This feature has four faults: depends_on is the text "x", the category is unknown, passes is
  // missing, and its id repeats that of the valid feature placed before it.
  ordered_json bad = feature(7, "x");
  bad["category"] = "ui";
  bad.erase("passes");
  // Locations count from zero, so the faulty second entry is features[1]. Its missing key comes
  // first, then the field checks, and the duplicate last, charged to the later of the two entries.
  auto r = feature_list(ordered_json::array({feature(7), bad}).dump());
  ASSERT_EQ(r.violations.size(), 4u);
  EXPECT_EQ(r.violations[0].message, "缺少必要字段: passes");
  EXPECT_EQ(r.violations[0].location, "features[1] (id=7)");
  EXPECT_EQ(r.violations[1].message, "depends_on 必须是数组，当前是 " + json_kind_word(ordered_json("x")));
  EXPECT_EQ(r.violations[1].location, "features[1].depends_on");
  EXPECT_EQ(r.violations[2].message,
            "category 值非法: ui，必须是 ['frontend', 'backend', 'fullstack', 'test', 'e2e', 'api'] 之一");
  EXPECT_EQ(r.violations[3].rule_id, "DUPLICATE_ID");
  EXPECT_EQ(r.violations[3].message, "Feature ID 7 重复");
  EXPECT_EQ(r.violations[3].location, "features[1].id");
  EXPECT_EQ(r.errors().size(), 4u);
  EXPECT_TRUE(r.warnings().empty());

  // A file that can't be read gives a failed result and does not throw. No element of the list is
  // at fault, so the location stays unset.
  auto absent = FeatureListContract().validate_file("/nonexistent/feature-list.json");
  ASSERT_EQ(rules_of(absent), Rules{"VALIDATION_ERROR"});
  EXPECT_EQ(absent.violations[0].message.rfind("验证失败: ", 0), 0u);
  EXPECT_FALSE(absent.violations[0].location);
}

TEST(FeatureListContractTest, LongChainsNeedNoDeepStack) {
  // A check that called itself for each dependency would need about 100000 nested calls here and
  // could exhaust the stack, so the walk must keep its pending features elsewhere.
  const int n = 100000;
  ordered_json chain = ordered_json::array();
  // Feature i depends on i + 1, and the last one, 99999, on nothing: a single straight line
  // without a cycle.
  for (int i = 0; i < n; ++i) chain.push_back(feature(i, i + 1 < n ? ordered_json::array({i + 1}) : ordered_json::array()));
  EXPECT_FALSE(FeatureListContract::_has_circular_dependency(chain));
  // Pointing the last feature back at 0 closes the line into one loop through all 100000 features,
  // so the cycle shows up only after the full depth has been walked.
  chain[n - 1]["depends_on"] = {0};
  EXPECT_TRUE(FeatureListContract::_has_circular_dependency(chain));
  // A diamond is no cycle.
  EXPECT_FALSE(FeatureListContract::_has_circular_dependency(
      ordered_json::array({feature(1, {2, 3}), feature(2, {4}), feature(3, {4}), feature(4)})));
  // The last of a shared id gives the edges.
  EXPECT_FALSE(FeatureListContract::_has_circular_dependency(ordered_json::array({feature(1, {1}), feature(1)})));
}

// The baseline that must give no violations, so what a case reports comes from its own edit. The
// port 51730 begins with 5173, which a case below reports as hard-coded; it passes here because
// the whole number is compared. Commands are an array at the top level but may be text inside a
// role.
const ordered_json kGoodMeta = ordered_json::parse(R"({
  "tech_stack": {"frontend": {"framework": "react"}, "backend": {"framework": "fastapi"}},
  "structure": {"frontend_root": "web", "backend_root": "api"},
  "verification": {"build_command": ["npm", "run", "build"], "frontend": {"build_command": "npm run build"}},
  "runtime_services": {"frontend": {}, "backend": {}},
  "milestones": [{"name": "M1", "smoke_tests": [{"type": "api", "endpoint": "/health", "url": "http://localhost:51730/"}]}]
})");

// Takes JSON and dumps it, so the file on disk can always be parsed and the cases reach the rules
// themselves.
ContractResult project_meta(const ordered_json& meta) {
  qvtest::ProjectFixture p;
  p.write(".kelvory/project-meta.json", meta.dump());
  return ProjectMetaContract().validate_file(p.dir() / ".kelvory/project-meta.json");
}

// Works on a copy, so the shared baseline stays as it was. Indexing with a JSON pointer creates
// what is missing: "/milestones/1" appends a second milestone to the one in kGoodMeta, and
// "/tests/1" a second test entry.
ordered_json with(ordered_json meta, const ordered_json::json_pointer& at, ordered_json value) {
  meta[at] = std::move(value);
  return meta;
}

// Removes a top-level key from a copy. Calls can be nested to drop several keys, as the "missing
// keys" case does.
ordered_json without(ordered_json meta, const char* key) {
  meta.erase(key);
  return meta;
}

TEST(ProjectMetaContractTest, RuleCases) {
  using P = ordered_json::json_pointer;
  struct Case {
    const char* label;
    ordered_json meta;
    Rules rules;
    bool passed;
  };
  // In "targets", 1 has the wrong type, {} has no kind and "tv" is unknown, while "ios" passes:
  // four entries, three violations. A runtime_services that is text declares nothing, so both
  // services implied by tech_stack are reported besides the type. "ioREDIS" matches redis whatever
  // its case. The scope rule binds the first milestone alone, so M2 may log in. With a null
  // tech_stack the checks end in VALIDATION_ERROR, but the violation found before it is kept.
  const Case cases[] = {
      {"good", kGoodMeta, {}, true},
      {"no runtime services", without(kGoodMeta, "runtime_services"),
       {"RUNTIME_SERVICES_MISSING", "RUNTIME_SERVICE_UNDECLARED", "RUNTIME_SERVICE_UNDECLARED"}, true},
      {"redis in a library list", with(kGoodMeta, P("/tech_stack/libs"), {"ioREDIS"}), {"RUNTIME_SERVICE_UNDECLARED"},
       true},
      {"services array", with(kGoodMeta, P("/runtime_services"), {"frontend", "backend", "queue"}),
       {"RUNTIME_SERVICE_UNKNOWN"}, true},
      {"service not object", with(kGoodMeta, P("/runtime_services/backend"), 1), {"RUNTIME_SERVICE_TYPE"}, false},
      {"services text", with(kGoodMeta, P("/runtime_services"), "all"),
       {"RUNTIME_SERVICES_TYPE", "RUNTIME_SERVICE_UNDECLARED", "RUNTIME_SERVICE_UNDECLARED"}, false},
      {"no framework", with(kGoodMeta, P("/tech_stack/frontend"), "react"), {"TECH_STACK_INCOMPLETE"}, true},
      {"targets", with(kGoodMeta, P("/runtime_targets"), ordered_json::parse(R"([1, {}, {"kind": "tv"}, {"kind": "ios"}])")),
       {"RUNTIME_TARGET_TYPE", "RUNTIME_TARGET_NO_KIND", "RUNTIME_TARGET_UNKNOWN_KIND"}, false},
      {"targets object", with(kGoodMeta, P("/runtime_targets"), ordered_json::object()), {"RUNTIME_TARGETS_TYPE"}, false},
      {"login path", with(kGoodMeta, P("/milestones/0/smoke_tests/0/path"), "/api/auth/login"),
       {"MILESTONE_1_SCOPE", "MILESTONE_1_SCOPE"}, false},
      {"later milestone may log in",
       with(kGoodMeta, P("/milestones/1"), {{"name", "M2"}, {"smoke_tests", {{{"name", "用户登录"}}}}}), {}, true},
      {"port 5173", with(kGoodMeta, P("/milestones/0/smoke_tests/0/url"), "http://localhost:5173/x"), {"PORT_HARDCODED"},
       false},
      {"top-level text command", with(kGoodMeta, P("/verification/test_command"), "pytest"),
       {"VERIFICATION_COMMAND_TYPE"}, false},
      {"role number command", with(kGoodMeta, P("/verification/backend"), {{"lint_command", 3}}),
       {"VERIFICATION_COMMAND_TYPE"}, false},
      {"milestone bare", with(kGoodMeta, P("/milestones/0"), ordered_json::object()),
       {"MILESTONE_NO_SMOKE_TESTS", "MILESTONE_NO_NAME"}, false},
      {"structure partial", with(kGoodMeta, P("/structure"), ordered_json::object()),
       {"DIRECTORY_STRUCTURE_INCOMPLETE", "DIRECTORY_STRUCTURE_INCOMPLETE"}, true},
      {"missing keys", without(without(kGoodMeta, "structure"), "milestones"),
       {"REQUIRED_FIELD_MISSING", "REQUIRED_FIELD_MISSING"}, false},
      {"null milestone", with(kGoodMeta, P("/milestones/0"), nullptr), {"VALIDATION_ERROR"}, false},
      {"null tech stack keeps earlier violations", with(without(kGoodMeta, "structure"), P("/tech_stack"), nullptr),
       {"REQUIRED_FIELD_MISSING", "VALIDATION_ERROR"}, false},
  };
  for (const auto& c : cases) {
    auto r = project_meta(c.meta);
    EXPECT_EQ(rules_of(r), c.rules) << c.label;
    EXPECT_EQ(r.passed, c.passed) << c.label;
  }
}

TEST(ProjectMetaContractTest, Messages) {
  // The first violation is RUNTIME_SERVICES_MISSING. The implied services follow in alphabetical
  // order, backend before frontend, although tech_stack names frontend first.
  auto r = project_meta(without(kGoodMeta, "runtime_services"));
  ASSERT_EQ(r.violations.size(), 3u);
  EXPECT_EQ(r.violations[1].message, "tech_stack 已暗示需要服务 'backend'，但 runtime_services 未声明");
  EXPECT_EQ(r.violations[2].message, "tech_stack 已暗示需要服务 'frontend'，但 runtime_services 未声明");

  // The smoke test in kGoodMeta has no name, so this adds one. The message counts milestones from
  // 1 and the location from 0, so "Milestone 1" and milestones[0] are the same entry.
  auto login = project_meta(with(kGoodMeta, ordered_json::json_pointer("/milestones/0/smoke_tests/0/name"), "用户登录"));
  ASSERT_EQ(login.violations.size(), 1u);
  EXPECT_EQ(login.violations[0].message,
            "Milestone 1 不应包含业务逻辑。smoke_test 包含关键词 '登录': 用户登录。Milestone 1 "
            "应仅包含：项目脚手架、依赖安装、健康检查、容器启动。");
  EXPECT_EQ(login.violations[0].location, "milestones[0].smoke_tests");

  auto port = project_meta(
      with(kGoodMeta, ordered_json::json_pointer("/milestones/0/smoke_tests/0/url"), "http://localhost:8080"));
  ASSERT_EQ(port.violations.size(), 1u);
  EXPECT_EQ(port.violations[0].message, "smoke_test 使用了硬编码默认端口: http://localhost:8080。应从 allocated-ports.json 派生。");
  EXPECT_EQ(port.violations[0].location, "milestones[0].smoke_tests[0].url");

  // Without a name the messages fall back to the zero-based index, "#0".
  auto unnamed = project_meta(with(kGoodMeta, ordered_json::json_pointer("/milestones/0"), ordered_json::object()));
  EXPECT_EQ(unnamed.violations[0].message, "里程碑 '#0' 未定义 smoke_tests");
  EXPECT_EQ(unnamed.violations[1].message, "里程碑 #0 缺少 name 字段");
}

TEST(ContractRegistryTest, FilesAndSkills) {
  ContractRegistry registry;
  EXPECT_EQ(registry.contracts().size(), 2u);
  qvtest::ProjectFixture p;
  p.write(".kelvory/project-meta.json", kGoodMeta.dump());
  // A contract whose file is absent is left out, not failed: with just project-meta.json on disk,
  // "initializer" gives one result, and two once the feature list exists.
  auto after = registry.validate_after_skill_results(p.dir(), "initializer");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, "project-meta.json");
  EXPECT_TRUE(after[0].second.passed);
  p.write(".kelvory/feature-list.json", "{}");
  // The same check in JSON form, keyed by file name. A violation without a location holds an
  // explicit null there, so readers must expect null as well as text.
  auto table = registry.validate_after_skill(p.dir(), "initializer");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_FALSE(table["feature-list.json"]["passed"].get<bool>());
  EXPECT_EQ(table["feature-list.json"]["errors"][0]["rule_id"], "FEATURE_LIST_TYPE");
  EXPECT_TRUE(table["feature-list.json"]["errors"][0]["location"].is_null());
  EXPECT_TRUE(registry.validate_after_skill(p.dir(), "test-engineer").empty());
  EXPECT_TRUE(registry.validate_after_skill(p.dir(), "nobody").empty());
  // Both files exist by now, so the single result shows that the skill decides which contracts
  // apply.
  EXPECT_EQ(registry.validate_after_skill_results(p.dir(), "architect").size(), 1u);
  // A file name without a contract passes with no violations. The first path does not exist, so
  // the file can't have been needed for that answer.
  for (const char* file : {"/nonexistent/notes.json", "plan.json"}) {
    auto r = registry.validate_file(file);
    EXPECT_TRUE(r.passed);
    EXPECT_TRUE(r.violations.empty());
  }
  // The base class throws instead of returning a result, so calling it by mistake can't look like
  // a pass.
  EXPECT_THROW(ContractValidator().validate(ordered_json()), std::logic_error);
}

TEST(TestReportContractTest, Cases) {
  struct Case {
    const char* label;
    ordered_json run;
    Rules rules;
    bool passed;
  };
  const ordered_json good = ordered_json::parse(
      R"({"summary": {"total": 1, "passed": 1, "failed": 0}, "tests": [{"name": "a", "status": "passed"}],
          "framework": "pytest", "timestamp": "2026-01-01T00:00:00"})");
  // A missing summary or tests fails the run, while a missing framework or timestamp is reported
  // but lets it pass. A summary with just "passed" gives two violations, for total and failed.
  const Case cases[] = {
      {"good", good, {}, true},
      {"bare", ordered_json::object(),
       {"TEST_RUN_SUMMARY_MISSING", "TEST_RUN_TESTS_MISSING", "TEST_RUN_FRAMEWORK_MISSING", "TEST_RUN_TIMESTAMP_MISSING"},
       false},
      {"no framework, timestamp", without(without(good, "framework"), "timestamp"),
       {"TEST_RUN_FRAMEWORK_MISSING", "TEST_RUN_TIMESTAMP_MISSING"}, true},
      {"summary fields", with(good, ordered_json::json_pointer("/summary"), {{"passed", 1}}),
       {"TEST_RUN_SUMMARY_FIELD", "TEST_RUN_SUMMARY_FIELD"}, false},
      {"tests object", with(good, ordered_json::json_pointer("/tests"), ordered_json::object()), {"TEST_RUN_TESTS_TYPE"},
       false},
      {"bare entry", with(good, ordered_json::json_pointer("/tests/1"), ordered_json::object()),
       {"TEST_ITEM_NAME", "TEST_ITEM_STATUS"}, true},
  };
  for (const auto& c : cases) {
    auto r = TestReportContract().validate(c.run);
    EXPECT_EQ(rules_of(r), c.rules) << c.label;
    EXPECT_EQ(r.passed, c.passed) << c.label;
  }
  auto r = TestReportContract().validate(with(good, ordered_json::json_pointer("/tests/1"), ordered_json::object()));
  EXPECT_EQ(r.violations[0].message, "tests[1] 缺少 name 字段");
  EXPECT_EQ(r.violations[0].location, "tests[1].name");
  // Unlike the file contracts, which turn a null value into VALIDATION_ERROR, this one throws on a
  // null run or a summary that is a number. Callers have to be ready for the exception.
  EXPECT_THROW(TestReportContract().validate(nullptr), std::invalid_argument);
  EXPECT_THROW(TestReportContract().validate(with(good, ordered_json::json_pointer("/summary"), 3)), std::invalid_argument);

  // The reporter's form: checked, with the error messages.
  auto check = make_test_report_contract_check()->validate(ordered_json::object());
  EXPECT_TRUE(check.checked);
  EXPECT_FALSE(check.passed);
  // The empty run breaks four rules in the cases above, but this form lists two messages: the
  // framework and timestamp violations are warnings and are left out of errors.
  EXPECT_EQ(check.errors, (std::vector<std::string>{"test_run 缺少 summary 字段", "test_run 缺少 tests 字段"}));
}

}  // namespace
}  // namespace quorvanel
