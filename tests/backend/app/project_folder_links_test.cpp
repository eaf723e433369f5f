// The stores of a project whose data folder (or a tool's folder) is a link out of it: every
// write is refused and nothing lands where the link points.
#include "backend/utils/project_folders.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/chat/chat_preset_service.h"
#include "backend/chat/window_document_service.h"
#include "backend/chat/window_manager.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/deliberation/enhanced_mode_service.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/issues/test_case_store.h"
#include "backend/issues/test_reporter.h"
#include "backend/memory/user_memory_service.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/product/product_ops.h"
#include "backend/projects/plan_service.h"
#include "backend/runtime/kinds/android/signing_credentials.h"
#include "backend/runtime/runtime_prepare.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/skills_deployer.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

struct StoreWrite {
  const char* store;
  const char* folder;  // the project's folder that is a link (a folder of .kelvory included)
  std::function<void(const fs::path& project)> write;
};

const std::vector<StoreWrite>& store_writes() {
  static const std::vector<StoreWrite> rows = {
      {"chat presets", ".kelvory", [](const fs::path& p) { create_preset(p, oj{{"title", "t"}, {"content", "c"}}); }},
      {"window documents", ".kelvory",
       [](const fs::path& p) {
         qvtest::write_file(p / "plan/a.md", "# a");
         register_window_document(p, {.module = "qa", .window_id = "w1", .doc_path = "plan/a.md"});
       }},
      {"chat windows", ".kelvory", [](const fs::path& p) { window_manager().store().create_window(p, "qa"); }},
      {"neutral MCP", ".kelvory", [](const fs::path& p) { write_neutral_mcp(p, oj{{"servers", oj::object()}}); }},
      {"project skills", ".kelvory", [](const fs::path& p) { (void)get_project_skills_dir(p, true); }},
      {"issues", ".kelvory", [](const fs::path& p) { create_issue(p, {.source = "manual", .title = "t"}); }},
      {"task list", ".kelvory",
       [](const fs::path& p) { task_lists::save_list(p, task_lists::TaskList::feature, oj::array({oj{{"id", 1}}})); }},
      {"project settings", ".kelvory", [](const fs::path& p) { ProjectConfig(p).set_max_sessions(2); }},
      {"allocated ports", ".kelvory", [](const fs::path& p) { save_project_allocated_ports(p, {{"backend", 18001}}); }},
      {"product summary", ".kelvory",
       [](const fs::path& p) {
         oj summary = oj::object();
         product_data::save_product_summary(p, summary);
       }},
      {"plans", ".kelvory", [](const fs::path& p) { create_plan(p, {.title = "plan", .steps = oj::array()}); }},
      {"requirements pool", ".kelvory",
       [](const fs::path& p) {
         // The agents' tool answers every failure as its text.
         std::string text = product_ops::create_requirement(p, "r", "d", 1, 1.0, 1.0, 1.0);
         if (text.find("指向项目之外") != std::string::npos) throw ProjectFolderOutsideError(text);
       }},
      {"claude skills", ".claude", [](const fs::path& p) { deploy_skills_to_project(p, "n", "web", nullptr); }},
      {"development data", ".kelvory", [](const fs::path& p) { (void)dev_data::get_dev_dir(p); }},
      {"feature locks", ".kelvory", [](const fs::path& p) { FeatureLock locks(p); }},
      {"test reports", ".kelvory", [](const fs::path& p) { (void)_get_testing_dir(p); }},
      {"signing credentials", ".kelvory", [](const fs::path& p) { ensure_signing_dir(p); }},
      {"runtime preparation status", ".kelvory",
       [](const fs::path& p) { runtime_install::record_prepare_failure(p, "p1", "failed"); }},
      {"runtime preparation status", ".kelvory/runtime",
       [](const fs::path& p) { runtime_install::record_prepare_failure(p, "p1", "failed"); }},
      // A folder of the data folder that is a link out, each writer with its own folder.
      {"chat windows", ".kelvory/qa", [](const fs::path& p) { window_manager().store().create_window(p, "qa"); }},
      {"neutral MCP", ".kelvory/agent", [](const fs::path& p) { write_neutral_mcp(p, oj{{"servers", oj::object()}}); }},
      {"product summary", ".kelvory/product",
       [](const fs::path& p) {
         oj summary = oj::object();
         product_data::save_product_summary(p, summary);
       }},
      {"plans", ".kelvory/plans", [](const fs::path& p) { create_plan(p, {.title = "plan", .steps = oj::array()}); }},
      {"development data", ".kelvory/dev", [](const fs::path& p) { (void)dev_data::get_dev_dir(p); }},
      {"feature locks", ".kelvory/locks", [](const fs::path& p) { FeatureLock locks(p); }},
      {"test reports", ".kelvory/testing", [](const fs::path& p) { (void)_get_testing_dir(p); }},
      {"test cases", ".kelvory/testing",
       [](const fs::path& p) { TestCaseManager(p).create_test_case(oj{{"name", "login"}, {"module", "auth"}}); }},
      {"test cases", ".kelvory",
       [](const fs::path& p) { TestCaseManager(p).create_test_case(oj{{"name", "login"}, {"module", "auth"}}); }},
      {"enhanced mode", ".kelvory/enhanced-mode",
       [](const fs::path& p) { enhanced_mode_service().create_session("p1", p, "q", std::nullopt, std::nullopt); }},
      {"deliberation sessions", ".kelvory/deliberation",
       [](const fs::path& p) { (void)deliberation_service().list_sessions(p, 20); }},
  };
  return rows;
}

TEST(ProjectFolderLinks, EveryStoreRefusesADataFolderThatLeadsOutOfTheProject) {
  for (const auto& row : store_writes()) {
    SCOPED_TRACE(row.store);
    qvtest::TempDir project, outside;
    fs::create_directories((project / row.folder).parent_path());
    fs::create_symlink(outside.path(), project / row.folder);
    EXPECT_THROW(row.write(project.path()), ProjectFolderOutsideError);
    EXPECT_TRUE(fs::is_empty(outside.path())) << "written through the link";
  }
}

TEST(ProjectFolderLinks, ALinkThatStaysInsideTheProjectIsTaken) {
  qvtest::TempDir project;
  fs::create_directories(project / "meta");
  fs::create_symlink("meta", project / ".kelvory");
  create_preset(project.path(), oj{{"title", "t"}, {"content", "c"}});
  EXPECT_TRUE(fs::exists(project / "meta/chat-presets.json"));
}

}  // namespace
}  // namespace quorvanel
