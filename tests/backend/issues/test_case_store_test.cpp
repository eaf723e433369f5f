// The test case store: ids, defaults and filters of cases, live group counts and order,
// deleting a group with and without moving its cases, plans with their cases, scripts with
// their files, changed modules, and damaged files that are refused and never written over.
#include "backend/issues/test_case_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class TestCaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("tcs_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    project_ = root_ / "proj";
    fs::create_directories(project_);
  }
  void TearDown() override { fs::remove_all(root_); }

  TestCaseManager store() { return TestCaseManager(project_, "p1", {.install_root = root_ / "install"}); }
  ojson file_json(const fs::path& file) { return ojson::parse(read_file(file)); }

  fs::path root_, project_;
};

std::vector<std::string> ids_of(const ojson& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("id", ""));
  return out;
}

TEST_F(TestCaseStoreTest, OpeningCreatesTheFoldersAndReadsEmpty) {
  TestCaseManager s = store();
  EXPECT_TRUE(fs::is_directory(project_ / ".kelvory" / "testing"));
  EXPECT_TRUE(fs::is_directory(root_ / "install" / "tests" / "generated" / "p1"));
  EXPECT_EQ(s.get_test_cases(), ojson::array());
  EXPECT_FALSE(s.has_existing_cases());
  EXPECT_EQ(s.get_test_groups(), ojson::array());
  EXPECT_EQ(s.get_test_plans(), ojson::array());
  // A file without its list key holds no records.
  write_file(s.cases_file().resolved(), R"({"other": 1})");
  EXPECT_EQ(s.get_test_cases(), ojson::array());
  EXPECT_FALSE(TestCaseManager(project_).generated_dir());
  for (const char* bad : {"../x", "a/b", "..", ""})
    EXPECT_THROW(TestCaseManager(project_, std::string(bad)), std::invalid_argument) << bad;
}

TEST_F(TestCaseStoreTest, CreateFillsDefaultsAndTheNextFreeId) {
  TestCaseManager s = store();
  ojson first = s.create_test_case({{"name", "登录"}, {"module", "auth"}, {"tags", {"x"}}, {"extra", 5}});
  EXPECT_EQ(first["id"], "TC001");
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(first["automated"], false);
  EXPECT_EQ(first["tags"], ojson({"x"}));  // a given value stays
  EXPECT_EQ(first["extra"], 5);
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  s.create_test_case({{"name", "b"}});
  s.create_test_case({{"name", "c"}});
  // Non-ASCII kept, 2-space indentation.
  EXPECT_NE(read_file(s.cases_file().resolved()).find("\"name\": \"登录\""), std::string::npos);
  EXPECT_NE(read_file(s.cases_file().resolved()).find("\n  \"test_cases\""), std::string::npos);

  struct Case {
    const char* deleted;
    const char* next;
  } table[] = {{"TC001", "TC004"}, {"TC002", "TC004"}, {"TC003", "TC003"}};
  ojson saved = file_json(s.cases_file().resolved());
  for (const auto& c : table) {
    write_file(s.cases_file().resolved(), saved.dump());
    EXPECT_TRUE(s.delete_test_case(c.deleted));
    EXPECT_EQ(s.create_test_case({{"name", "n"}})["id"], c.next) << c.deleted;
  }
  EXPECT_EQ(next_test_store_id(ojson::array(), "TC"), "TC001");
  ojson many = ojson::array();
  for (int i = 1; i <= 999; ++i) many.push_back({{"id", "x"}});
  EXPECT_EQ(next_test_store_id(many, "TC"), "TC1000");
}

TEST_F(TestCaseStoreTest, CallerIdsAreKeptButNeverDuplicated) {
  TestCaseManager s = store();
  EXPECT_EQ(s.create_test_case({{"id", "MINE"}})["id"], "MINE");
  EXPECT_THROW(s.create_test_case({{"id", "MINE"}}), std::invalid_argument);
  EXPECT_THROW(s.create_test_case({{"id", 7}}), std::invalid_argument);
  EXPECT_THROW(s.create_test_case(ojson::array()), std::invalid_argument);
  // One refused entry of a batch stores none of it.
  EXPECT_THROW(s.batch_create_test_cases({{{"name", "a"}}, {{"id", "MINE"}}}), std::invalid_argument);
  EXPECT_EQ(s.get_test_cases().size(), 1u);
  ojson batch = s.batch_create_test_cases({{{"name", "a"}}, {{"name", "b"}}});
  EXPECT_EQ(ids_of(batch), (std::vector<std::string>{"TC002", "TC003"}));
}

TEST_F(TestCaseStoreTest, FiltersMatchExactlyAndAutomatedNeedsTheKey) {
  TestCaseManager s = store();
  write_file(s.cases_file().resolved(), R"({"test_cases": [
    {"id": "A", "module": "auth", "priority": "high", "status": "draft", "automated": false},
    {"id": "B", "module": "Auth", "priority": "high", "status": "draft", "automated": true},
    {"id": "C", "module": "auth", "priority": "low"},
    {"id": "D", "module": "auth", "priority": "high", "status": "ready", "automated": 0}
  ]})");
  struct Case {
    TestCaseFilters filters;
    std::vector<std::string> ids;
  } table[] = {
      {{}, {"A", "B", "C", "D"}},
      {{.module = "auth"}, {"A", "C", "D"}},
      {{.module = "auth", .priority = "high"}, {"A", "D"}},
      {{.status = "draft"}, {"A", "B"}},
      {{.automated = false}, {"A"}},  // a missing key or a number is not false
      {{.automated = true}, {"B"}},
      {{.module = "none"}, {}},
  };
  for (const auto& c : table) EXPECT_EQ(ids_of(s.get_test_cases(c.filters)), c.ids);
  EXPECT_EQ(s.get_module_case_ids("auth"), (std::set<std::string>{"A", "C", "D"}));
}

TEST_F(TestCaseStoreTest, UpdateMergesKeysButNeverTheId) {
  TestCaseManager s = store();
  s.create_test_case({{"name", "a"}, {"priority", "low"}});
  auto updated = s.update_test_case("TC001", {{"id", "TC999"}, {"priority", "high"}, {"status", "whatever"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["id"], "TC001");
  EXPECT_EQ((*updated)["name"], "a");
  EXPECT_EQ((*updated)["priority"], "high");
  EXPECT_EQ((*updated)["status"], "whatever");
  EXPECT_EQ(*s.get_test_case("TC001"), *updated);
  EXPECT_FALSE(s.get_test_case("TC999"));
  std::string before = read_file(s.cases_file().resolved());
  EXPECT_FALSE(s.update_test_case("nope", {{"x", 1}}));
  EXPECT_FALSE(s.delete_test_case("nope"));
  EXPECT_EQ(read_file(s.cases_file().resolved()), before);
}

TEST_F(TestCaseStoreTest, GroupNameFindsTheFirstGroupInListOrder) {
  TestCaseManager s = store();
  write_file(s.groups_file().resolved(), R"({"test_groups": [
    {"id": "G_late", "name": "登录", "order": 5},
    {"id": "G_early", "name": "登录", "order": 1}
  ]})");
  EXPECT_EQ(s.create_test_case({{"group_name", "登录"}})["group_id"], "G_early");
  EXPECT_EQ(s.create_test_case({{"group_name", "登录"}, {"group_id", "G_late"}})["group_id"], "G_late");
  EXPECT_EQ(s.create_test_case({{"group_name", "登录"}, {"group_id", ""}})["group_id"], "G_early");
  EXPECT_FALSE(s.create_test_case({{"group_name", "无"}}).contains("group_id"));
}

TEST_F(TestCaseStoreTest, GroupsSortByOrderWithLiveCounts) {
  TestCaseManager s = store();
  write_file(s.groups_file().resolved(), R"({"test_groups": [
    {"id": "none", "name": "n"},
    {"id": "one_a", "order": 1, "case_count": 40},
    {"id": "zero", "order": 0},
    {"id": "one_b", "order": 1}
  ]})");
  write_file(s.cases_file().resolved(), R"({"test_cases": [{"id": "1", "group_id": "one_a"}, {"id": "2", "group_id": "one_a"},
    {"id": "3", "group_id": "zero"}, {"id": "4", "group_id": null}]})");
  ojson groups = s.get_test_groups();
  EXPECT_EQ(ids_of(groups), (std::vector<std::string>{"zero", "one_a", "one_b", "none"}));
  EXPECT_EQ(groups[1]["case_count"], 2);
  EXPECT_EQ(groups[3]["case_count"], 0);
  EXPECT_EQ(file_json(s.groups_file().resolved())["test_groups"][1]["case_count"], 40);  // the file keeps its value
  EXPECT_EQ((*s.get_test_group("zero"))["case_count"], 1);
  EXPECT_FALSE(s.get_test_group("missing"));

  ojson created = s.create_test_group({{"name", "新组"}});
  EXPECT_EQ(created["id"], "GRP005");
  EXPECT_EQ(created["order"], 4);
  EXPECT_EQ(created["color"], "#3B82F6");
  EXPECT_EQ(created["case_count"], 0);
  EXPECT_TRUE(s.update_test_group("GRP005", {{"id", "x"}, {"case_count", 9}, {"color", "#000"}}));
  ojson g = file_json(s.groups_file().resolved())["test_groups"][4];
  EXPECT_EQ(g["id"], "GRP005");
  EXPECT_EQ(g["case_count"], 0);
  EXPECT_EQ(g["color"], "#000");
  EXPECT_FALSE(s.update_test_group("missing", {{"a", 1}}));
}

TEST_F(TestCaseStoreTest, DeletingAGroupMovesOrReleasesItsCases) {
  TestCaseManager s = store();
  s.create_test_group({{"name", "A"}});
  s.create_test_group({{"name", "B"}});
  s.create_test_case({{"group_id", "GRP001"}, {"group_name", "A"}});
  s.create_test_case({{"group_id", "GRP001"}, {"group_name", "A"}});
  s.create_test_case({{"group_id", "GRP002"}, {"group_name", "B"}});
  s.create_test_plan({{"test_case_ids", {"TC001"}}});
  std::string plans = read_file(s.plans_file().resolved());

  std::string cases = read_file(s.cases_file().resolved()), groups = read_file(s.groups_file().resolved());
  EXPECT_THROW(s.delete_test_group("GRP001", "GRP001"), std::invalid_argument);
  EXPECT_THROW(s.delete_test_group("GRP001", "GRP404"), std::invalid_argument);
  EXPECT_FALSE(s.delete_test_group("GRP404"));
  EXPECT_EQ(read_file(s.cases_file().resolved()), cases);
  EXPECT_EQ(read_file(s.groups_file().resolved()), groups);

  ASSERT_TRUE(s.delete_test_group("GRP001", "GRP002"));
  for (const char* id : {"TC001", "TC002"}) {
    EXPECT_EQ((*s.get_test_case(id))["group_id"], "GRP002");
    EXPECT_EQ((*s.get_test_case(id))["group_name"], "B");
  }
  EXPECT_EQ((*s.get_test_group("GRP002"))["case_count"], 3);
  ASSERT_TRUE(s.delete_test_group("GRP002"));
  EXPECT_EQ((*s.get_test_case("TC003"))["group_id"], nullptr);
  EXPECT_EQ((*s.get_test_case("TC003"))["group_name"], "");
  EXPECT_EQ(s.get_test_groups(), ojson::array());
  EXPECT_EQ(read_file(s.plans_file().resolved()), plans);
  // A group without cases does not look at the move-to id.
  s.create_test_group({{"name", "empty"}});
  EXPECT_TRUE(s.delete_test_group("GRP001", "GRP404"));
}

TEST_F(TestCaseStoreTest, PlansComeNewestFirstAndSkipDeletedCases) {
  TestCaseManager s = store();
  s.create_test_case({{"name", "a"}});
  s.create_test_case({{"name", "b"}});
  ojson first = s.create_test_plan({{"name", "p"}, {"test_case_ids", {"TC002", "TC001", "TC404"}}});
  EXPECT_EQ(first["id"], "TP001");
  EXPECT_EQ(first["status"], "active");
  s.create_test_plan({{"name", "q"}, {"status", "draft"}});
  EXPECT_EQ(ids_of(s.get_test_plans()), (std::vector<std::string>{"TP002", "TP001"}));
  EXPECT_EQ((*s.get_test_plan("TP002"))["status"], "draft");

  ASSERT_TRUE(s.delete_test_case("TC001"));
  auto plan = s.get_plan_with_cases("TP001");
  ASSERT_TRUE(plan);
  EXPECT_EQ(ids_of((*plan)["test_cases"]), (std::vector<std::string>{"TC002"}));
  EXPECT_EQ((*plan)["test_case_ids"].size(), 3u);  // the plan keeps the id
  EXPECT_FALSE(file_json(s.plans_file().resolved())["test_plans"][1].contains("test_cases"));
  EXPECT_FALSE(s.get_plan_with_cases("TP404"));

  EXPECT_TRUE(s.delete_test_plan("TP001"));
  EXPECT_FALSE(s.delete_test_plan("TP001"));
  EXPECT_EQ(ids_of(s.get_test_plans()), (std::vector<std::string>{"TP002"}));
}

TEST_F(TestCaseStoreTest, ClearModuleCasesWritesOnlyWhenOneGoes) {
  TestCaseManager s = store();
  s.create_test_case({{"module", "frontend"}});
  s.create_test_case({{"module", "backend_api"}});
  std::string before = read_file(s.cases_file().resolved());
  fs::file_time_type stamp = fs::last_write_time(s.cases_file().resolved());
  s.clear_module_cases("backend_core");
  EXPECT_EQ(read_file(s.cases_file().resolved()), before);
  EXPECT_EQ(fs::last_write_time(s.cases_file().resolved()), stamp);
  s.clear_module_cases("frontend");
  EXPECT_EQ(ids_of(s.get_test_cases()), (std::vector<std::string>{"TC002"}));
}

TEST_F(TestCaseStoreTest, ScriptsWriteTheirFileAndMarkTheirCases) {
  TestCaseManager s = store();
  s.create_test_case({{"name", "a"}});
  s.create_test_case({{"name", "b"}});
  fs::path gen = root_ / "install" / "tests" / "generated" / "p1";

  ojson plain = s.create_test_script({{"code", "def test_a(): pass\n"}, {"test_case_ids", {"TC001", "TC404"}}});
  EXPECT_EQ(plain["id"], "TS001");
  EXPECT_EQ(plain["status"], "active");
  EXPECT_EQ(plain["file_path"], "tests/generated/p1/test_ts001.py");
  EXPECT_EQ(plain["code"], "def test_a(): pass\n");
  EXPECT_EQ(read_file(gen / "test_ts001.py"), "def test_a(): pass\n");
  EXPECT_EQ((*s.get_test_case("TC001"))["automated"], true);
  EXPECT_EQ((*s.get_test_case("TC001"))["script_file"], "tests/generated/p1/test_ts001.py");
  EXPECT_EQ((*s.get_test_case("TC002"))["automated"], false);

  // Folder parts of the wished name are dropped; a link of that name is replaced, not followed.
  write_file(root_ / "outside.py", "keep");
  fs::create_symlink(root_ / "outside.py", gen / "b.py");
  ojson nested = s.create_test_script({{"code", "x"}, {"file_name", "../../sub\\dir/b.py"}, {"test_case_ids", {"TC002"}}});
  EXPECT_EQ(nested["file_path"], "tests/generated/p1/b.py");
  EXPECT_FALSE(fs::is_symlink(gen / "b.py"));
  EXPECT_EQ(read_file(gen / "b.py"), "x");
  EXPECT_EQ(read_file(root_ / "outside.py"), "keep");
  for (const char* bad : {"dir/..", "a/", "."})
    EXPECT_THROW(s.create_test_script({{"code", "x"}, {"file_name", bad}}), std::invalid_argument) << bad;
  EXPECT_THROW(s.create_test_script({{"code", std::string(kTestScriptMaxCodeBytes + 1, 'x')}}), std::invalid_argument);

  // Without code, or without a generated-tests folder, no file is written.
  ojson bare = TestCaseManager(project_).create_test_script({{"code", "y"}, {"test_case_ids", {"TC002"}}});
  EXPECT_FALSE(bare.contains("file_path"));
  EXPECT_EQ((*s.get_test_case("TC002"))["script_file"], nullptr);
  EXPECT_EQ((*s.get_test_case("TC002"))["automated"], true);

  EXPECT_EQ(ids_of(s.get_scripts_by_case_ids({"TC002", "TC999"})), (std::vector<std::string>{"TS002", "TS003"}));
  EXPECT_EQ(ids_of(s.get_scripts_by_case_ids({"nope"})), std::vector<std::string>{});

  EXPECT_TRUE(s.delete_test_script("TS001"));
  EXPECT_FALSE(fs::exists(gen / "test_ts001.py"));
  EXPECT_EQ((*s.get_test_case("TC001"))["automated"], false);
  EXPECT_EQ((*s.get_test_case("TC001"))["script_file"], nullptr);
  EXPECT_FALSE(s.delete_test_script("TS001"));
  EXPECT_EQ(ids_of(s.get_test_scripts()), (std::vector<std::string>{"TS002", "TS003"}));
}

TEST_F(TestCaseStoreTest, ChangedModulesCompareWithTheRecordedHashes) {
  std::map<std::string, std::string> current = {{"backend_api", "aaaa"}, {"frontend", ""}, {"backend_core", "cccc"}};
  TestCaseManager s(project_, "p1",
                    {.module_hash = [&](const fs::path& dir, std::string_view key) {
                      EXPECT_EQ(dir, project_);
                      return current.at(std::string(key));
                    }});
  EXPECT_EQ(s.get_metadata(), ojson::parse(R"({"last_full_generation": null, "modules": {}})"));
  // Nothing recorded: every module with files is listed, in key order.
  EXPECT_EQ(s.get_changed_modules(), (std::vector<std::string>{"backend_api", "backend_core"}));
  s.update_module_hash("backend_api", "aaaa");
  s.update_module_hash("frontend", "ffff");
  EXPECT_EQ(s.get_changed_modules(), (std::vector<std::string>{"backend_core"}));  // an empty hash is never listed
  current["backend_api"] = "bbbb";
  EXPECT_EQ(s.get_changed_modules(), (std::vector<std::string>{"backend_api", "backend_core"}));
  ojson meta = s.get_metadata();
  EXPECT_EQ(meta["modules"]["frontend"]["hash"], "ffff");
  EXPECT_TRUE(meta["modules"]["frontend"]["updated_at"].is_string());

  EXPECT_THROW(TestCaseManager(project_).get_changed_modules(), std::logic_error);
  write_file(s.metadata_file().resolved(), R"({"modules": []})");
  EXPECT_THROW(s.update_module_hash("frontend", "1"), TestCaseStoreError);
  EXPECT_EQ(read_file(s.metadata_file().resolved()), R"({"modules": []})");
}

TEST_F(TestCaseStoreTest, ConcurrentCreatesNeitherLoseNorShareIds) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this] {
      TestCaseManager s = store();
      for (int i = 0; i < 25; ++i) s.create_test_case({{"name", "n"}});
    });
  for (auto& w : writers) w.join();
  std::vector<std::string> ids = ids_of(store().get_test_cases());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 100u);
}

TEST_F(TestCaseStoreTest, DamagedFilesAreRefusedAndNeverWrittenOver) {
  TestCaseManager s = store();
  struct Case {
    const char* text;
  } table[] = {{"{not json"}, {"[1, 2]"}, {R"({"test_cases": {"a": 1}})"}};
  for (const auto& c : table) {
    write_file(s.cases_file().resolved(), c.text);
    EXPECT_THROW(s.get_test_cases(), TestCaseStoreError) << c.text;
    EXPECT_THROW(s.create_test_case({{"name", "x"}}), TestCaseStoreError) << c.text;
    EXPECT_THROW(s.update_test_case("TC001", {{"a", 1}}), TestCaseStoreError) << c.text;
    EXPECT_THROW(s.delete_test_case("TC001"), TestCaseStoreError) << c.text;
    EXPECT_EQ(read_file(s.cases_file().resolved()), c.text);
  }
  fs::remove(s.cases_file().resolved());
  write_file(s.groups_file().resolved(), "{oops");
  s.create_test_case({{"group_id", "G"}});
  EXPECT_THROW(s.delete_test_group("G"), TestCaseStoreError);
  EXPECT_THROW(s.create_test_case({{"group_name", "x"}}), TestCaseStoreError);
  EXPECT_EQ(read_file(s.groups_file().resolved()), "{oops");
  EXPECT_EQ(s.get_test_cases().size(), 1u);
}

}  // namespace
}  // namespace quorvanel
