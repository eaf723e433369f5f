/*
 * Tests what is kept about a project in its metadata and milestone files: which milestone is due,
 * active or free to claim, the marks for passed ones, the checks on the metadata and the single
 * path for changing it. Most tests write a metadata file through the fixture and compare the
 * answers, while the validators get JSON values directly from tables. The tests at the end cover
 * damaged files, writers in parallel and links that lead out of the project, the last also for
 * configuration, ports and Claude MCP settings.
 */
#include "backend/foundation/stores/project_meta.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <functional>
#include <thread>

#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/mcp_config.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;

class ProjectMetaTest : public ::testing::Test {
 protected:
  void write_meta(const ojson& meta) { write_file(dir() / ".kelvory" / "project-meta.json", meta.dump(2)); }
  std::filesystem::path dir() const { return tmp_.path(); }
  // Turns an optional milestone into a plain string, with "-" for none, so that the tables can
  // state both outcomes in one column. A milestone that is present must have a text domain.
  static std::string domain(const std::optional<ojson>& m) {
    return m ? (*m)["domain"].get<std::string>() : std::string("-");
  }
  qvtest::TempDir tmp_;
};

// The id is made of domain and status, so it is not unique: two pending tasks of m2 are both
// called m2pending.
ojson task(const std::string& domain, bool passes, const std::string& status = "pending") {
  return ojson{{"id", domain + status}, {"milestone_domain", domain}, {"passes", passes}, {"status", status}};
}

TEST_F(ProjectMetaTest, TriggeredMilestonesGoInListOrder) {
  // The third milestone has no domain, so no task can belong to it; it must not disturb the
  // search.
  write_meta({{"milestones", {{{"id", 1}, {"domain", "m1"}},
                              {{"id", 2}, {"domain", "m2"}},
                              {{"id", 3}},
                              {{"id", 4}, {"domain", "m4"}}}}});
  struct Case {
    const char* name;
    ojson tasks;
    std::set<std::string> passed;
    std::string triggered;
  };
  // A task is finished when it passes or when its status is failed, cancelled or wontfix. The
  // first milestone in list order that has tasks, all of them finished, and is not yet passed is
  // triggered. With m1 and m2 both finished, m1 comes first; once m1 is in the passed set, the
  // same tasks give m2.
  std::vector<Case> cases = {
      {"both finished, none passed", {task("m1", true), task("m2", true)}, {}, "m1"},
      {"m1 passed", {task("m1", true), task("m2", true)}, {"m1"}, "m2"},
      {"m1 finished, m2 partly", {task("m1", true), task("m2", true), task("m2", false)}, {}, "m1"},
      {"failed and cancelled count as finished",
       {task("m1", false, "failed"), task("m1", false, "cancelled"), task("m1", false, "wontfix")}, {}, "m1"},
      {"an unfinished earlier milestone does not hold a finished later one",
       {task("m1", false), task("m2", true)}, {}, "m2"},
      {"a milestone without tasks is never triggered", {task("zz", true)}, {}, "-"},
      {"bug fixes without a domain change nothing", ojson::array({{{"id", "b"}, {"passes", false}}}), {}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain(get_triggered_milestone(dir(), c.tasks, c.passed)), c.triggered);
  }
  // Without a metadata file there are no milestones, so even a finished task triggers nothing.
  qvtest::TempDir empty;
  EXPECT_FALSE(get_triggered_milestone(empty.path(), ojson::array({task("m1", true)}), {}));
}

TEST_F(ProjectMetaTest, ActiveAvailableAndUnclaimed) {
  // The list order differs from the dependency order on purpose: api stands before ui but has to
  // wait for base, and ops needs both api and ui.
  write_meta({{"milestones", {{{"domain", "base"}},
                              {{"domain", "api"}, {"depends_on", {"base"}}},
                              {{"domain", "ui"}},
                              {{"domain", "ops"}, {"depends_on", {"api", "ui"}}}}}});
  EXPECT_EQ(domain(get_active_milestone(dir(), {})), "base");
  std::vector<std::string> available;
  for (const auto& m : get_available_milestones(dir(), {})) available.push_back(m["domain"]);
  // With nothing passed, base and ui are available because they depend on nothing.
  EXPECT_THAT(available, ElementsAre("base", "ui"));
  // Once base is passed, api is free and stands before ui in the list, so it becomes the active
  // one.
  EXPECT_EQ(domain(get_active_milestone(dir(), {"base"})), "api");
  // The last argument maps an agent to the domain it holds. As api is taken, the next free one is
  // ui.
  EXPECT_EQ(domain(get_next_unclaimed_milestone(dir(), {"base"}, {{"agent-1", "api"}})), "ui");
  // With api and ui both claimed only ops is left, and a claim does not count as passed, so ops
  // stays blocked.
  EXPECT_FALSE(get_next_unclaimed_milestone(dir(), {"base"}, {{"a", "api"}, {"b", "ui"}}));
  EXPECT_EQ(domain(get_active_milestone(dir(), {"base", "ui", "api"})), "ops");
  EXPECT_FALSE(get_active_milestone(dir(), {"base", "ui", "api", "ops"}));
}

TEST_F(ProjectMetaTest, MilestoneStatusFile) {
  // No status file yet: the answer is an empty set, not an error.
  EXPECT_TRUE(get_passed_domains(dir()).empty());
  set_pending_review(dir(), "m1");
  EXPECT_EQ(load_milestone_status(dir()).pending_review_domain, "m1");
  mark_milestone_passed(dir(), "m1");
  // Marking the same domain again is harmless: m1 is stored once, in the order of the first marks.
  mark_milestone_passed(dir(), "m1");
  mark_milestone_passed(dir(), "m2");
  auto status = load_milestone_status(dir());
  EXPECT_THAT(status.passed_domains, ElementsAre("m1", "m2"));
  // The pending review of m1 is gone after the marks, and the file below holds an explicit null
  // for it.
  EXPECT_FALSE(status.pending_review_domain);
  EXPECT_EQ(read_file(dir() / ".kelvory" / "milestone-status.json"),
            "{\n  \"passed_domains\": [\n    \"m1\",\n    \"m2\"\n  ],\n  \"pending_review_domain\": null\n}");
  // A new pending review leaves the passed domains in place.
  set_pending_review(dir(), "m3");
  EXPECT_EQ(get_passed_domains(dir()), (std::set<std::string>{"m1", "m2"}));
  // A damaged status file reads as one with nothing passed; no exception is raised.
  write_file(dir() / ".kelvory" / "milestone-status.json", "{bad");
  EXPECT_TRUE(get_passed_domains(dir()).empty());
}

TEST_F(ProjectMetaTest, ReadersOfTargetsAndSeedData) {
  EXPECT_EQ(get_runtime_targets(dir()), ojson::array());
  EXPECT_FALSE(load_project_meta(dir()));
  write_meta({{"runtime_targets", {{{"kind", "android"}}}}, {"seed_data", {{"enabled", true}}}});
  EXPECT_EQ(get_runtime_targets(dir()).size(), 1u);
  EXPECT_EQ((*get_seed_data_config(dir()))["enabled"], true);
  // A value that is no list is answered as an empty list. The write replaces the whole file, so
  // the seed data from before is gone too.
  write_meta({{"runtime_targets", "android"}});
  EXPECT_EQ(get_runtime_targets(dir()), ojson::array());
  EXPECT_FALSE(get_seed_data_config(dir()));
  write_file(dir() / ".kelvory" / "project-meta.json", "not json");
  EXPECT_FALSE(load_project_meta(dir()));
}

TEST(ValidateProjectMeta, Table) {
  ojson milestone{{"id", 1}, {"name", "a"}, {"description", "d"}, {"deadline_feature_index", 3},
                  {"required_features", ojson::array()}, {"smoke_tests", ojson::array()}};
  // The same milestone appears twice to reach the suggested minimum of two; the repeated id draws
  // no error.
  ojson base{{"architecture", "monorepo"}, {"tech_stack", ojson::object()},
             {"structure", ojson::object()}, {"verification", ojson::object()},
             {"milestones", {milestone, milestone}}};
  // Builds a variant of the valid metadata: a null removes the field and other values replace it.
  auto with = [&](ojson changes) {
    ojson m = base;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) m.erase(it.key());
      else m[it.key()] = it.value();
    }
    return m;
  };
  struct Case {
    const char* name;
    std::optional<ojson> meta;
    std::vector<std::string> errors, warnings;
  };
  // Messages are compared by exact text and order. Milestones are numbered from 1 in the messages,
  // while runtime targets use their index from 0: in the last case "x" is [1] and the entry
  // without a kind is [2]. An unknown kind such as ps5 is only a warning. Platform errors name the
  // type in Python's words, int for 3 and NoneType for null. A single milestone is not checked
  // field by field, so its text id passes with only the warning.
  std::vector<Case> cases = {
      {"no file", std::nullopt, {"project-meta.json 不存在"}, {}},
      {"valid", base, {}, {}},
      {"missing fields and bad architecture",
       with({{"structure", nullptr}, {"verification", nullptr}, {"architecture", "mvc"}}),
       {"缺少必需字段: structure", "缺少必需字段: verification", "无效的架构类型: mvc"}, {}},
      {"one milestone draws only the warning, even when incomplete",
       with({{"milestones", {{{"id", "x"}}}}}), {}, {"建议至少定义 2 个里程碑（可启动、可演示）"}},
      {"milestones not a list", with({{"milestones", "m"}}), {"milestones 必须是数组"}, {}},
      {"milestone checks are numbered from 1",
       with({{"milestones", {milestone, {{"id", "2"}, {"name", "b"}, {"description", "d"},
                                         {"deadline_feature_index", 1.5},
                                         {"required_features", "x"}, {"smoke_tests", {}}}}}}),
       {"里程碑 2: id 必须是整数", "里程碑 2: deadline_feature_index 必须是整数",
        "里程碑 2: required_features 必须是数组", "里程碑 2: smoke_tests 必须是数组"},
       {}},
      {"platforms", with({{"platforms", {"web", 3, nullptr}}}),
       {"platforms 元素必须是字符串，当前: int", "platforms 元素必须是字符串，当前: NoneType"}, {}},
      {"runtime targets", with({{"runtime_targets", {{{"kind", "docker"}}, "x", {{"name", "n"}}, {{"kind", "ps5"}}}}}),
       {"runtime_targets[1] 必须是对象", "runtime_targets[2] 缺少 kind 字段"},
       {"runtime_targets[3].kind='ps5' 不在已知列表中"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = validate_project_meta_object(c.meta);
    EXPECT_EQ(v.errors, c.errors);
    EXPECT_EQ(v.warnings, c.warnings);
    // Only errors make the metadata invalid; warnings alone leave it valid.
    EXPECT_EQ(v.valid, c.errors.empty());
  }
  // All missing fields are reported at once, in a fixed order; id is present and so not listed.
  EXPECT_THAT(validate_milestone_structure(ojson{{"id", 1}}),
              ElementsAre("缺少必需字段: name", "缺少必需字段: description",
                          "缺少必需字段: deadline_feature_index", "缺少必需字段: required_features",
                          "缺少必需字段: smoke_tests"));
}

// What the architect is told when the stage gate would find no verification command: a
// command counts wherever the gate looks for it (top level first, then frontend, backend),
// a blank one does not, and keys of the agent's own are named back to it.
TEST(MissingVerificationCommands, Table) {
  struct Case {
    const char* name;
    std::optional<ojson> meta;
    std::optional<std::string> problem;
  };
  // The common start of the message. The cases add either that the object is empty or the keys it
  // holds.
  const std::string none = "verification 中没有平台会运行的命令（build_command、lint_command、test_command 都没有）";
  // An empty optional in the last column means that a command was found. The keys are listed in
  // the order they were written, and those inside a role follow it with a dot: frontend, then
  // frontend.workdir. A text of blanks and an empty array count as no command, while the number 3
  // does count.
  std::vector<Case> cases = {
      {"no file", std::nullopt, "project-meta.json 不是有效的 JSON 对象"},
      {"not an object", ojson::array(), "project-meta.json 不是有效的 JSON 对象"},
      {"no verification", ojson{{"architecture", "monorepo"}}, "缺少 verification 对象"},
      {"verification not an object", ojson{{"verification", {"npm test"}}}, "缺少 verification 对象"},
      {"empty verification", ojson{{"verification", ojson::object()}}, none + "，verification 是空的"},
      {"keys of its own", ojson{{"verification", {{"install", "npm i"}, {"build", "npm run build"}, {"test", "npm test"}}}},
       none + "，现有的键：install、build、test"},
      {"blank and empty commands, a role without one",
       ojson{{"verification", {{"build_command", "  "}, {"test_command", ojson::array()}, {"frontend", {{"workdir", "web"}}}}}},
       none + "，现有的键：build_command、test_command、frontend、frontend.workdir"},
      {"a top-level array", ojson{{"verification", {{"test_command", {"python3", "-m", "pytest"}}}}}, std::nullopt},
      {"a lint command alone", ojson{{"verification", {{"lint_command", "npm run lint"}}}}, std::nullopt},
      {"a role's command", ojson{{"verification", {{"backend", {{"workdir", "api"}, {"build_command", "make"}}}}}},
       std::nullopt},
      {"a value of another kind counts (the check refuses it when it runs)",
       ojson{{"verification", {{"build_command", 3}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_verification_commands(c.meta), c.problem);
  }
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

// The one writer of project-meta.json: keys of other writers survive, a damaged file is never
// replaced by what a writer made of it, and writers in parallel lose no change.
TEST_F(ProjectMetaTest, ModifyKeepsOtherKeysRefusesDamageAndSerialisesWriters) {
  // The callback's result decides whether the file is written. The comma expression makes the
  // change first and then returns false, so the caller gets the changed object while the disk
  // stays as it was. A missing file is no damage: the change starts from nothing.
  EXPECT_EQ(modify_project_meta(dir(), [](ojson& m) { return (m["a"] = 1), false; }), (ojson{{"a", 1}}));
  EXPECT_FALSE(load_project_meta(dir()).has_value()) << "not written when the change says so";
  write_meta({{"milestones", ojson::array()}, {"runtime_targets", ojson::array()}});
  modify_project_meta(dir(), [](ojson& m) { return (m["runtime_targets"] = ojson::array({{{"kind", "ios"}}})), true; });
  // The milestones were not mentioned by the change and must still be there.
  EXPECT_EQ(load_project_meta(dir()), (ojson{{"milestones", ojson::array()}, {"runtime_targets", ojson::array({{{"kind", "ios"}}})}}));

  const auto path = project_meta_path(dir());
  write_file(path, "{\"milestones\": [");
  bool called = false;
  // The callback must not run at all on a damaged file, which is why it sets a flag.
  EXPECT_THROW(modify_project_meta(dir(), [&](ojson&) { return called = true; }), ProjectMetaDamagedError);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(path), "{\"milestones\": [");
  // Saving replaces the content as a whole, so unlike a change it goes ahead on a damaged file.
  save_project_meta(dir(), {{"architecture", "backend-only"}});
  EXPECT_EQ(load_project_meta(dir()), (ojson{{"architecture", "backend-only"}}));
  write_file(path, "[1]");
  // An array is valid JSON but no metadata object, so it counts as damaged too. With this option
  // the old file is kept under another name and the change starts from an empty object.
  EXPECT_EQ(modify_project_meta(dir(), [](ojson& m) { return (m["v"] = 1), true; }, {.set_damaged_aside = true}), (ojson{{"v", 1}}));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().rfind("project-meta.json.broken-", 0) == 0) aside.push_back(read_file(e.path()));
  EXPECT_EQ(aside.size(), 2u) << "the save and the change each kept what they replaced";

  // The value v is 1 from the change above, and four threads each add 1 twenty-five times, so 101
  // must come out. Reading, changing and writing have to be one step: if two threads read the same
  // value, one increment would be lost.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this] {
      for (int i = 0; i < 25; ++i) modify_project_meta(dir(), [](ojson& m) { return (m["v"] = m["v"].get<int>() + 1), true; });
    });
  // All threads must be joined before the file is read, and before the vector is destroyed, since
  // destroying a running thread ends the program.
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_project_meta(dir()).value()["v"], 101);
}

// A project whose data folder, tool folder or one of the project's own files there is, at any
// depth, a link to a folder outside: the project's metadata, milestone marks, configuration,
// ports and Claude MCP settings refuse it, answer nothing of what lies there and change nothing.
TEST(ProjectFilesLinks, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  namespace fs = std::filesystem;
  using Call = std::function<std::string(const fs::path&)>;
  // Each call turns its answer into text, as a JSON dump, a size or a flag, and those without an
  // answer return an empty string. Readers and writers of the same file are separate cases,
  // because refusing the link on one path says nothing about the other.
  const struct {
    const char* place;
    Call call;
  } cases[] = {
      {".kelvory/project-meta.json", [](const fs::path& p) { return load_project_meta(p).value_or(nullptr).dump(); }},
      {".kelvory/project-meta.json", [](const fs::path& p) { return save_project_meta(p, ojson::object()), std::string(); }},
      {".kelvory/project-meta.json",
       [](const fs::path& p) { return modify_project_meta(p, [](ojson& m) { return m["k"] = 1, true; }).dump(); }},
      {".kelvory/milestone-status.json",
       [](const fs::path& p) { return std::to_string(load_milestone_status(p).passed_domains.size()); }},
      {".kelvory/milestone-status.json", [](const fs::path& p) { return mark_milestone_passed(p, "auth"), std::string(); }},
      {".kelvory/project-config.json", [](const fs::path& p) { return std::to_string(ProjectConfig(p).max_sessions()); }},
      {".kelvory/allocated-ports.json",
       [](const fs::path& p) { return std::to_string(load_project_allocated_ports(p).has_value()); }},
      {".kelvory/allocated-ports.json",
       [](const fs::path& p) { return std::to_string(save_project_allocated_ports(p, {{"frontend", 3000}}).size()); }},
      {".claude/settings.json", [](const fs::path& p) { return create_mcp_config(p, nullptr); }},
      {".claude/settings.json", [](const fs::path& p) { return get_mcp_status(p).dump(); }},
      {".claude/README.md", [](const fs::path& p) { return create_mcp_readme(p); }},
  };
  for (const auto& c : cases) qvtest::expect_outside_links_untouched(c.place, {.call = c.call});
}

}  // namespace
}  // namespace quorvanel
