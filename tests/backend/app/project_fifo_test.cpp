// A project whose task lists, metadata files and agent log are fifos (an agent's command can make one), or
// links inside the project to one: the application as it ships starts, and every route that
// reads the project answers without waiting on the fifo; the fifo is left as it was (nothing
// written in its place).
#include <sys/stat.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The files of the data folder that start-up and the project's routes read.
const char* const kFifoPlaces[] = {
    "feature-list.json",          "issue-task-list.json", "bug-task-list.json", "project-meta.json",
    "import-runtime-analysis.json", "runtime/import-run-plan.json", "agent.log",
};

// The GET routes that name a project, filled in for "p1".
std::vector<std::string> project_get_routes(const http::App& app) {
  std::vector<std::string> out;
  for (const auto& route : app.route_table()) {
    if (route.kind != http::RouteDef::Kind::http || !route.path.starts_with("/api/")) continue;
    if (route.path.find("{project_id}") == std::string::npos && route.path != "/api/projects") continue;
    for (const std::string& method : route.methods)
      if (method == "GET")
        out.push_back(qvtest::fill_route_pattern(route.path, [](std::string_view param) -> std::string {
          if (param.ends_with(":path")) return "a.md";
          return param == "project_id" ? "p1" : "x1";
        }));
  }
  return out;
}

class ProjectFifo : public ::testing::Test {
 protected:
  ProjectFifo() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {}

  void make_project(bool through_link) const {
    fs::create_directories(project_ / ".kelvory/runtime");
    fs::create_directories(project_ / "pipes/runtime");
    for (const char* place : kFifoPlaces) {
      const fs::path at = project_ / ".kelvory" / place;
      const fs::path fifo = through_link ? project_ / "pipes" / place : at;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << fifo;
      if (through_link) fs::create_symlink(fifo, at);
    }
    project_data::save_projects(ojson{{"p1", {{"name", "p1"}, {"path", project_.string()}}}});
  }

  void expect_fifos_stand(bool through_link) const {
    for (const char* place : kFifoPlaces) {
      const fs::path fifo = through_link ? project_ / "pipes" / place : project_ / ".kelvory" / place;
      EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo) << fifo;
    }
  }

  qvtest::TempDir root_;
  const fs::path project_ = root_.path() / "proj";
  qvtest::EnvGuard mode_guard_;
};

TEST_F(ProjectFifo, TheBackendStartsAndEveryProjectRouteAnswers) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "links to fifos" : "fifos");
    std::error_code ec;
    fs::remove_all(project_, ec);
    make_project(through_link);
    // Start-up reads every registered project's task list: it must not wait on the fifo.
    auto starting = std::async(std::launch::async, [] { return std::make_unique<qvtest::ShippedServer>(); });
    if (starting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::cerr << "the backend did not start: it waits on a project's fifo\n";
      std::_Exit(1);  // the start-up thread is stuck for good
    }
    std::unique_ptr<qvtest::ShippedServer> server = starting.get();
    EXPECT_EQ(qvtest::http_get(server->port(), "/healthz").status, 200);
    const std::vector<std::string> targets = project_get_routes(server->app());
    ASSERT_GT(targets.size(), 20u);
    std::vector<std::string> unanswered;
    for (const std::string& target : targets) {
      qvtest::HttpResponse r;
      try {
        // A generous bound: a read that waited on the fifo never answers at all.
        qvtest::HttpConnection conn(server->port(), std::chrono::seconds(10));
        r = conn.request("GET", target, {{"Connection", "close"}});
      } catch (const std::exception&) {
      }
      if (r.status == 0) unanswered.push_back(target);
      else EXPECT_LT(r.status, 500) << target << ": " << r.body.substr(0, 300);
    }
    std::string listed;
    for (const std::string& t : unanswered) listed += "  " + t + "\n";
    EXPECT_TRUE(unanswered.empty()) << "no answer:\n" << listed;
    // The refusal of a fifo is its own, never that of a link out of the project.
    const qvtest::HttpResponse features = qvtest::http_get(server->port(), "/api/projects/p1/features");
    EXPECT_EQ(features.body.find("指向项目之外"), std::string::npos) << features.body;
    server->stop();
    expect_fifos_stand(through_link);
  }
}

}  // namespace
}  // namespace quorvanel
