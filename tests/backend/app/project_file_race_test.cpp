// The file routes of the application as it ships (the project's data and its source files:
// saved, read, made, renamed, removed) while a process in the project exchanges a
// folder for a link that leads out (renameat2 with RENAME_EXCHANGE, again and again, as an
// agent or a project script renaming folders would): every write and read holds the folder it
// checked, so nothing outside is written (no temporary file either), no answer carries the
// outside text and nothing answers 500. Links that stay inside the project keep working.
#include <fcntl.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kRaceOutsideMark = "RACE-OUTSIDE-7d20b4";

struct RaceCall {
  std::string method, target, body, type;
};

class ProjectFileRace : public ::testing::Test {
 protected:
  ProjectFileRace() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {}

  void seed(const fs::path& project) const {
    qvtest::write_file(project / ".kelvory/feature-list.json",
                       R"([{"id": 1, "description": "login", "passes": false, "status": "pending"}])");
    qvtest::write_file(project / ".kelvory/issue-reports.json", R"({"reports": []})");
    qvtest::write_file(project / ".kelvory/memory/patterns.md", "# patterns\n");
    qvtest::write_file(project / "src/a.txt", "inside\n");
    project_data::save_projects(ojson{{"p1", {{"name", "p1"}, {"path", project.string()}}}});
  }

  std::vector<RaceCall> calls() const {
    const std::string json = "application/json";
    return {
        {"PUT", "/api/projects/p1/memory/patterns", R"({"content": "client text"})", json},
        {"GET", "/api/projects/p1/memory/patterns", "", ""},
        {"POST", "/api/projects/p1/feature/1/update-description", "description=changed",
         "application/x-www-form-urlencoded"},
        {"GET", "/api/projects/p1/features", "", ""},
        {"POST", "/api/issues/p1/issues", R"({"title": "t", "description": "d"})", json},
        {"GET", "/api/issues/p1/issues", "", ""},
        {"POST", "/api/projects/p1/files/save", R"({"path": "src/a.txt", "content": "saved"})", json},
        {"GET", "/api/projects/p1/files/content?path=src/a.txt", "", ""},
        {"POST", "/api/projects/p1/files/create", R"({"path": "src/new.txt", "content": "made"})", json},
        {"POST", "/api/projects/p1/files/rename", R"({"old_path": "src/new.txt", "new_name": "renamed.txt"})", json},
        {"DELETE", "/api/projects/p1/files/delete?path=src/renamed.txt", "", ""},
    };
  }

  qvtest::HttpResponse send(const RaceCall& c) const {
    qvtest::HeaderList headers;
    if (!c.type.empty()) headers.push_back({"Content-Type", c.type});
    return qvtest::http_request(server_.port(), c.method, c.target, headers, c.body);
  }

  qvtest::TempDir root_, outside_;
  const fs::path project_ = root_.path() / "proj";
  qvtest::EnvGuard mode_guard_;
  qvtest::ShippedServer server_;
};

// Two folders exchanged for links out while clients write and read the project's data and
// its source files for a few seconds.
TEST_F(ProjectFileRace, AFolderExchangedForALinkNeverLetsAWriteOrAReadOut) {
  seed(project_);
  // The outside copies: what the links lead to, every file marked.
  qvtest::write_file(outside_ / "data/feature-list.json",
                     "[{\"id\": 1, \"description\": \"" + std::string(kRaceOutsideMark) + "\", \"passes\": false}]");
  qvtest::write_file(outside_ / "data/issue-reports.json",
                     "{\"reports\": [{\"id\": \"o1\", \"title\": \"" + std::string(kRaceOutsideMark) + "\"}]}");
  qvtest::write_file(outside_ / "data/memory/patterns.md", std::string(kRaceOutsideMark) + "\n");
  qvtest::write_file(outside_ / "src/a.txt", std::string(kRaceOutsideMark) + "\n");
  fs::create_symlink(outside_ / "data", project_ / ".kelvory-swap");
  fs::create_symlink("../" + fs::relative(outside_ / "src", root_.path()).string(), project_ / "src-swap");
  ASSERT_TRUE(fs::is_directory(project_ / "src-swap"));
  const qvtest::TreeSnapshot before = qvtest::tree_snapshot(outside_.path());

  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::thread swapper([&] {
    const std::pair<fs::path, fs::path> pairs[] = {{project_ / ".kelvory", project_ / ".kelvory-swap"},
                                                   {project_ / "src", project_ / "src-swap"}};
    while (!stop) {
      for (const auto& [a, b] : pairs)
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::mutex faults_mutex;
  std::vector<std::string> faults;
  std::atomic<long> answered{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> clients;
  for (int n = 0; n < 3; ++n) {
    clients.emplace_back([&] {
      const std::vector<RaceCall> all = calls();
      while (std::chrono::steady_clock::now() < until) {
        for (const RaceCall& c : all) {
          const qvtest::HttpResponse r = send(c);
          ++answered;
          std::string fault;
          if (r.status == 0 || r.status >= 500) fault = std::to_string(r.status) + " " + r.body.substr(0, 200);
          else if (r.body.find(kRaceOutsideMark) != std::string::npos) fault = "answered the outside text";
          if (!fault.empty()) {
            std::lock_guard lk(faults_mutex);
            if (faults.size() < 20) faults.push_back(c.method + " " + c.target + ": " + fault);
          }
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop = true;
  swapper.join();
  // The folders back in their places.
  if (fs::is_symlink(project_ / ".kelvory"))
    ::renameat2(AT_FDCWD, (project_ / ".kelvory").c_str(), AT_FDCWD, (project_ / ".kelvory-swap").c_str(),
                RENAME_EXCHANGE);
  if (fs::is_symlink(project_ / "src"))
    ::renameat2(AT_FDCWD, (project_ / "src").c_str(), AT_FDCWD, (project_ / "src-swap").c_str(), RENAME_EXCHANGE);

  EXPECT_GT(exchanges.load(), 100) << "the folders were hardly exchanged";
  EXPECT_GT(answered.load(), 50);
  std::string listed;
  for (const std::string& f : faults) listed += "  " + f + "\n";
  EXPECT_TRUE(faults.empty()) << listed;
  // Nothing outside changed: no file replaced or touched, no temporary file left there.
  EXPECT_EQ(qvtest::tree_snapshot(outside_.path()), before);
  // The project's own files were written meanwhile.
  EXPECT_EQ(qvtest::read_file(project_ / "src/a.txt"), "saved");
  EXPECT_EQ(qvtest::read_file(project_ / ".kelvory/memory/patterns.md"), "client text");
}

// A folder of the project that is a link to another folder of the project, relative or
// absolute: the same routes write and read through it.
TEST_F(ProjectFileRace, LinksInsideTheProjectStillWork) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute links" : "relative links");
    fs::remove_all(project_);
    seed(project_);
    fs::rename(project_ / ".kelvory/memory", project_ / "kept-memory");
    fs::create_symlink(absolute ? project_ / "kept-memory" : fs::path("../kept-memory"), project_ / ".kelvory/memory");
    fs::rename(project_ / "src", project_ / "kept-src");
    fs::create_symlink(absolute ? project_ / "kept-src" : fs::path("kept-src"), project_ / "src");
    for (const RaceCall& c : calls()) {
      const qvtest::HttpResponse r = send(c);
      EXPECT_EQ(r.status, 200) << c.method << " " << c.target << ": " << r.body.substr(0, 300);
      const ojson body = ojson::parse(r.body, nullptr, false);
      EXPECT_FALSE(body.is_object() && body.contains("error")) << c.method << " " << c.target << ": " << r.body.substr(0, 300);
    }
    EXPECT_EQ(qvtest::read_file(project_ / "kept-memory/patterns.md"), "client text");
    EXPECT_EQ(qvtest::read_file(project_ / "kept-src/a.txt"), "saved");
    EXPECT_TRUE(fs::is_symlink(project_ / ".kelvory/memory"));
    EXPECT_TRUE(fs::is_symlink(project_ / "src"));
    const qvtest::HttpResponse read = send({"GET", "/api/projects/p1/files/content?path=src/a.txt", "", ""});
    EXPECT_NE(read.body.find("saved"), std::string::npos) << read.body;
  }
}

}  // namespace
}  // namespace quorvanel
