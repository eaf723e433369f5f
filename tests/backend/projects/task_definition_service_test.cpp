// Task definitions: the shipped file declares what the jobs expect, payloads are rendered from
// a definition with the caller's values over them, and the file is read once.
#include "backend/projects/task_definition_service.h"

#include <gtest/gtest.h>

#include "backend/projects/task_action_service.h"
#include "backend/http/task.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Checks how task payloads are made from a JSON file of definitions, and how task actions are
// looked up and run. The definition tests point a TaskDefinitionRegistry at a path, call
// build_task_payload with a type, template variables and overrides, and compare the JSON that
// comes back. Two of them use the shipped resource; the others write files into a temp directory.
// The last test needs no file: it runs TaskActionRegistry's coroutines to their end with
// http::block_on.
std::filesystem::path shipped_definitions() { return qvtest::source_dir() / "resources" / "task_definitions.json"; }

ordered_json vars(const char* text) { return ordered_json::parse(text); }

// The step ids are compared as a whole vector, so their number and order count: renaming, adding
// or moving a step in the shipped file needs the same change in this table.
TEST(TaskDefinitions, ShippedFileDeclaresWhatTheJobsReport) {
  TaskDefinitionRegistry registry(shipped_definitions());
  struct Case {
    const char* type;
    std::vector<std::string> steps;
    bool cancelable;
  };
  const Case cases[] = {
      {"dev_execution", {}, false},
      {"dev_requirements", {"analyze", "generate", "write_feature", "runtime_prepare"}, true},
      {"add_requirement", {"analyze", "plan", "write_feature"}, true},
      {"issue_intake", {"read_source", "analyze", "write_issue"}, true},
      {"runtime_import_analysis", {"scan", "infer", "write_draft"}, true},
      {"runtime_install", {"prepare", "install", "verify"}, true},
      {"runtime_prepare", {"detect", "install", "verify"}, true},
      {"runtime_build", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(registry.get(c.type).has_value());
    ordered_json payload = registry.build_task_payload(c.type, vars(R"({"project_id": "p1", "project_name": "商城"})"),
                                                       ordered_json::object());
    std::vector<std::string> steps;
    // dev_execution and runtime_build expect no steps. A null skips the copying, and the vector
    // left empty then matches the empty list in the table.
    if (payload["steps"].is_array())
      for (const auto& s : payload["steps"]) {
        steps.push_back(s["id"]);
        EXPECT_EQ(s["status"], "pending");
      }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(payload["cancelable"], c.cancelable);
  }
  auto intake = registry.build_task_payload("issue_intake", vars(R"({"project_id": "p1", "source_title": "bug.md"})"),
                                            ordered_json::object());
  EXPECT_EQ(intake["target"]["tab"], "issue");
  EXPECT_EQ(intake["target"]["route"], "/project/p1");
  EXPECT_EQ(intake["title"], "问题拆解 · bug.md");
}

TEST(TaskDefinitions, RuntimeInstallAndAddRequirementPayloads) {
  TaskDefinitionRegistry registry(shipped_definitions());
  auto install = registry.build_task_payload("runtime_install", vars(R"({"dependency_label": "Xcode"})"),
                                             ordered_json::object());
  EXPECT_EQ(install["title"], "安装 Xcode");
  EXPECT_EQ(install["cancelable"], true);
  EXPECT_EQ(install["display"]["group"], "运行时");
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this pins the order of the keys as well as the
  // set. metadata and logs are absent here, where no override gives them.
  for (auto it = install.begin(); it != install.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "cancelable", "target", "display", "steps", "actions"}));
  EXPECT_EQ(install["steps"][0], ordered_json::parse(R"({"id": "prepare", "label": "准备安装", "status": "pending",
      "message": "", "progress": null, "started_at": null, "completed_at": null})"));

  auto add = registry.build_task_payload("add_requirement", ordered_json::object(), ordered_json::object());
  EXPECT_EQ(add["cancelable"], true);
  bool cancel_action = false;
  for (const auto& a : add["actions"])
    if (a["id"] == "cancel" && a["kind"] == "cancel")
      for (const auto& s : a["visible_when"]) cancel_action = cancel_action || s == "running";
  EXPECT_TRUE(cancel_action);

  // Overrides replace top-level keys with no deeper merge: the target given here takes the place
  // of the definition's, so the result holds route and nothing else.
  auto prepared = registry.build_task_payload(
      "runtime_prepare", vars(R"({"project_id": "p1"})"),
      ordered_json::parse(R"({"title": "自定义标题", "target": {"route": "/custom"}, "metadata": null,
                              "logs": [{"message": "x"}]})"));
  EXPECT_EQ(prepared["title"], "自定义标题");
  EXPECT_EQ(prepared["target"], ordered_json::parse(R"({"route": "/custom"})"));
  EXPECT_FALSE(prepared.contains("metadata")) << "a null override is not given";
  EXPECT_EQ(prepared["logs"][0]["message"], "x");

  // A type without a definition gets no defaults. What comes back is the overrides minus the null
  // one, so target disappears and no steps, display or actions are filled in.
  auto unknown = registry.build_task_payload("legacy_job", ordered_json::object(),
                                             ordered_json::parse(R"({"title": "旧任务", "cancelable": true, "target": null})"));
  EXPECT_EQ(unknown, ordered_json::parse(R"({"title": "旧任务", "cancelable": true})"));
  EXPECT_FALSE(registry.get("legacy_job").has_value());
}

TEST(TaskDefinitions, RenderingAndStepsOfAFileOfOurOwn) {
  qvtest::TempDir tmp;
  auto file = tmp / "task_definitions.json";
  // The job entry puts placeholders in a string, a list, a nested value and a key, and mixes one
  // usable step with three that have no id, an empty id or no object around them. The other
  // entries cover fallbacks: no template, nothing at all, and a value that isn't an object.
  qvtest::write_file(file, R"({
    "job": {"title_template": "{project_name}：{missing}{count}/{flag}{ratio}", "label": "{not rendered in display}",
            "target_template": {"route": "/p/{project_id}", "list": ["{project_id}", 3], "{project_id}": "key kept"},
            "steps": [{"id": "a", "label": "A", "status": "running", "extra": {"k": "{project_id}"}}, {"label": "no id"},
                      {"id": ""}, "text"],
            "actions": [{"id": "open", "kind": "link", "route": "/p/{project_id}/{ project_id}"}]},
    "plain": {"label": "只有标签 {project_name}", "steps": {"id": "x"}},
    "bare": {},
    "not_an_object": 3
  })");
  TaskDefinitionRegistry registry(file);
  auto payload = registry.build_task_payload(
      "job", vars(R"({"project_id": "p1", "project_name": "商城", "count": 3, "flag": true, "ratio": 0.5, "missing": null})"),
      ordered_json::object());
  // Trace of the template: project_name gives 商城, the null missing gives nothing, count gives 3,
  // true is spelled True, and 0.5 stays 0.5.
  EXPECT_EQ(payload["title"], "商城：3/True0.5");
  EXPECT_EQ(payload["target"], ordered_json::parse(R"({"route": "/p/p1", "list": ["p1", 3], "{project_id}": "key kept"})"));
  EXPECT_EQ(payload["display"], ordered_json::parse(R"({"label": "{not rendered in display}"})"));
  // Three of the four step entries are dropped for want of a non-empty id. The size is asserted,
  // since the next lines index entry 0.
  ASSERT_EQ(payload["steps"].size(), 1u);
  EXPECT_EQ(payload["steps"][0]["status"], "running");
  EXPECT_EQ(payload["steps"][0]["extra"]["k"], "{project_id}") << "steps are copied, not rendered";
  // Braces must hold the bare name: with a space inside, "{ project_id}" isn't taken as a
  // placeholder and stays in the text.
  EXPECT_EQ(payload["actions"][0]["route"], "/p/p1/{ project_id}");

  auto plain = registry.build_task_payload("plain", vars(R"({"project_name": "商城"})"), ordered_json::object());
  // The title has a chain of fallbacks: title_template, then the label, rendered for this use,
  // then the type name, as "bare" shows below.
  EXPECT_EQ(plain["title"], "只有标签 商城");
  EXPECT_EQ(plain["steps"], nullptr);
  EXPECT_EQ(plain["actions"], nullptr);
  EXPECT_EQ(plain["target"], nullptr);
  EXPECT_EQ(plain["cancelable"], false);
  EXPECT_EQ(registry.build_task_payload("bare", ordered_json::object(), ordered_json::object())["title"], "bare");
  EXPECT_EQ(registry.build_task_payload("bare", ordered_json::object(), ordered_json::object())["display"],
            ordered_json::object());
  EXPECT_FALSE(registry.get("not_an_object").has_value());

  // Read once: later edits of the file are not seen.
  qvtest::write_file(file, R"({"job": {"title_template": "changed"}})");
  // The template is still the first one, and with no variables its placeholders render as nothing:
  // "{project_name}：{missing}{count}/{flag}{ratio}" shrinks to "：/".
  EXPECT_EQ(registry.build_task_payload("job", ordered_json::object(), ordered_json::object())["title"], "：/");
}

TEST(TaskDefinitions, MissingOrMalformedFilesGiveNoDefinitions) {
  qvtest::TempDir tmp;
  qvtest::write_file(tmp / "broken.json", "{\"job\": ");
  // This one is valid JSON, so it gets past the parser and tests that an array at the top level is
  // turned down too.
  qvtest::write_file(tmp / "list.json", "[{\"job\": {}}]");
  for (const char* name : {"missing.json", "broken.json", "list.json"}) {
    SCOPED_TRACE(name);
    TaskDefinitionRegistry registry(tmp / name);
    EXPECT_FALSE(registry.get("job").has_value());
    EXPECT_EQ(registry.build_task_payload("job", ordered_json::object(), ordered_json::parse(R"({"title": "t"})")),
              ordered_json::parse(R"({"title": "t"})"));
  }
}

TEST(TaskActions, UnregisteredActionsAreRefusedAndRegisteredOnesRun) {
  TaskActionRegistry registry;
  auto task = ordered_json::parse(R"({"id": "t1", "type": "add_requirement"})");
  // A refusal is an ordinary result with ok false and the type and action joined by a dot, so a
  // caller must look at ok; nothing is thrown.
  auto refused = http::block_on(registry.execute(task, "cancel", ordered_json::object()));
  EXPECT_EQ(refused, ordered_json::parse(R"({"ok": false, "error": "未注册任务操作: add_requirement.cancel"})"));
  auto untyped = http::block_on(registry.execute(ordered_json::object(), "open", ordered_json::object()));
  EXPECT_EQ(untyped["error"], "未注册任务操作: .open");

  // The handler takes its arguments by value, so the coroutine frame owns them; references could
  // dangle once a coroutine is suspended.
  registry.register_action("add_requirement", "retry",
                           [](ordered_json t, ordered_json payload) -> http::Task<ordered_json> {
                             ordered_json out;
                             out["ok"] = true;
                             out["task_id"] = t["id"];
                             out["payload"] = payload;
                             co_return out;
                           });
  auto ran = http::block_on(registry.execute(task, "retry", ordered_json::parse(R"({"n": 1})")));
  EXPECT_EQ(ran, ordered_json::parse(R"({"ok": true, "task_id": "t1", "payload": {"n": 1}})"));
}

}  // namespace
}  // namespace quorvanel
