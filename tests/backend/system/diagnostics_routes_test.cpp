// Diagnostics over HTTP: the process snapshot (task slots, windows through the hook), the
// summary, and the export: entries in their order, every planted secret masked (read back with
// the system's unzip), owner-only files, two exports in one second under two names, the
// folder fallback when Downloads can't hold it, and the operate guard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/system/diagnostics_routes.h"
#include "backend/system/diagnostics_service.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/child_process.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "tests/backend/system/system_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The archive as the system's unzip reads it: entry names in order, and one entry's bytes.
std::vector<std::string> zip_names(const fs::path& zip) {
  CommandResult r = run_command({"unzip", "-Z1", zip.string()}, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> names;
  for (size_t at = 0; at < r.stdout_text.size();) {
    size_t nl = r.stdout_text.find('\n', at);
    if (nl == std::string::npos) nl = r.stdout_text.size();
    if (nl > at) names.push_back(r.stdout_text.substr(at, nl - at));
    at = nl + 1;
  }
  return names;
}
std::string zip_entry(const fs::path& zip, const std::string& name) {
  CommandResult r = run_command({"unzip", "-p", zip.string(), name}, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// The names without the traces the test's own requests leave ("req-..."): the server traces
// every request it serves.
std::vector<std::string> without_request_traces(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!name.starts_with("traces/req-")) out.push_back(name);
  return out;
}
// The id of the newest trace that is not one of the test's requests.
std::string newest_planted_trace(const ojson& summary) {
  for (const ojson& trace : summary["recent_traces"]) {
    const std::string id = trace.value("trace_id", "");
    if (!id.starts_with("req-")) return id;
  }
  return "";
}

class DiagnosticsRoutesTest : public system_test::SystemRoutesTest {
 protected:
  DiagnosticsRoutesTest() {}
  void put_log(const std::string& name, const std::string& text) {
    fs::create_directories(_desktop_log_dir());
    qvtest::write_file(_desktop_log_dir() / name, text);
  }
  ojson export_now() { return post_json("/api/system/diagnostics/export", ojson::object()); }
};

TEST_F(DiagnosticsRoutesTest, ProcessesListTheTaskSlotsAndTheWindowsOfTheHook) {
  make_process_object<SystemHooks>(SystemHooks{});
  EXPECT_EQ(get_json("/api/system/processes")["windows"], ojson::array()) << "no hook: no windows";
  cli_task_manager().register_task("p1", "product", "trace-1", "interactive", "w1", "running");
  make_process_object<SystemHooks>(SystemHooks{.window_snapshots = [] {
    return ojson::array({{{"project_dir", "/x"}, {"window_id", "w1"}}});
  }});
  const ojson processes = get_json("/api/system/processes");
  ASSERT_EQ(processes["tasks"].size(), 1u);
  EXPECT_EQ(processes["tasks"][0]["project_id"], "p1");
  EXPECT_EQ(processes["tasks"][0]["task_type"], "product");
  EXPECT_EQ(processes["tasks"][0]["state"], "running");
  EXPECT_EQ(processes["windows"][0]["window_id"], "w1");
  EXPECT_TRUE(processes["ts"].get<std::string>().ends_with("Z"));

  record_event("step", {{"n", 1}}, {.trace_id = "tr-d"});
  const ojson summary = get_json("/api/system/diagnostics");
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "log_dir", "recent_traces", "processes"}));
  EXPECT_EQ(summary["log_dir"], _desktop_log_dir().string());
  EXPECT_EQ(newest_planted_trace(summary), "tr-d");
  EXPECT_EQ(summary["processes"]["tasks"].size(), 1u);
}

TEST_F(DiagnosticsRoutesTest, TheExportHoldsNoPlantedSecretAndTwoExportsNeverCollide) {
  put_log("app.log", "boot ok\nANTHROPIC_API_KEY=sk-ant-PLANTED0001xyz\nusing sk-PLANTED0002abcdefgh now\n");
  put_log("desktop-host.log", "request Authorization: Bearer PLANTED0003tok\n");
  put_log("frontend.log", R"({"url": "https://bob:PLANTED0004@git.example/r.git", "message": "页面错误"})" "\n");
  record_event("tool", {{"auth_token", "PLANTED0005"}, {"cmd", "curl -H 'x-api-key: PLANTED0006'"},
                        {"bridge", "vdr_PLANTED0007abcdefgh"}, {"password", "PLANTED0008"}},
               {.trace_id = "tr-x"});

  const ojson first = export_now();
  const ojson second = export_now();
  ASSERT_EQ(first["ok"], true);
  const fs::path a = first["path"].get<std::string>();
  const fs::path b = second["path"].get<std::string>();
  EXPECT_NE(a, b) << "a second export in the same second keeps the first";
  EXPECT_EQ(first["directory"], (home_dir() / "Downloads" / "Quorvanel" / "diagnostics").string());
  EXPECT_EQ(a.parent_path().string(), first["directory"]);
  EXPECT_TRUE(a.filename().string().starts_with("quorvanel-diagnostics-")) << a;
  EXPECT_EQ(a.filename().string().size(), std::string("quorvanel-diagnostics-20260102T030405Z.zip").size()) << a;

  for (const fs::path& zip : {a, b}) {
    SCOPED_TRACE(zip.string());
    ASSERT_TRUE(fs::exists(zip));
    EXPECT_EQ(qvtest::file_mode(zip), 0600u);
    EXPECT_EQ(without_request_traces(zip_names(zip)),
              (std::vector<std::string>{"diagnostics/summary.json", "logs/app.log", "logs/desktop-host.log",
                                        "logs/frontend.log", "traces/tr-x.json"}));
    std::string everything;
    for (const std::string& name : zip_names(zip)) everything += zip_entry(zip, name);
    EXPECT_EQ(everything.find("PLANTED"), std::string::npos) << everything;
    EXPECT_NE(everything.find("boot ok"), std::string::npos) << "the rest is kept";
    EXPECT_NE(everything.find("页面错误"), std::string::npos);
    EXPECT_NE(everything.find("https://***@git.example/r.git"), std::string::npos);
    const ojson trace = ojson::parse(zip_entry(zip, "traces/tr-x.json"));
    EXPECT_EQ(trace["trace_id"], "tr-x") << "masked JSON still parses";
    EXPECT_EQ(trace["events"][0]["payload"]["auth_token"], "***");
    EXPECT_EQ(newest_planted_trace(ojson::parse(zip_entry(zip, "diagnostics/summary.json"))), "tr-x");
  }
}

TEST_F(DiagnosticsRoutesTest, WithoutLogsTheArchiveStillHoldsTheEmptyLogEntries) {
  const fs::path zip = export_now()["path"].get<std::string>();
  EXPECT_EQ(without_request_traces(zip_names(zip)),
            (std::vector<std::string>{"diagnostics/summary.json", "logs/app.log", "logs/desktop-host.log",
                                      "logs/frontend.log"}));
  EXPECT_EQ(zip_entry(zip, "logs/frontend.log"), "");
}

TEST_F(DiagnosticsRoutesTest, TheFolderFallsBackWhenDownloadsCantHoldIt) {
  qvtest::write_file(home_dir() / "Downloads", "a file, not a folder");
  EXPECT_EQ(export_now()["directory"], (home_dir() / "Desktop" / "Quorvanel" / "diagnostics").string());
  fs::remove_all(home_dir() / "Desktop");
  qvtest::write_file(home_dir() / "Desktop", "a file as well");
  const ojson in_tmp = export_now();
  EXPECT_EQ(in_tmp["directory"], (fs::temp_directory_path() / "Quorvanel" / "diagnostics").string());
  fs::remove(in_tmp["path"].get<std::string>());
}

TEST_F(DiagnosticsRoutesTest, EntryNamesAreOneFileName) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {{"abc", "abc"}, {"../../etc/passwd", "passwd"}, {"a\\..\\b", "b"}, {"", "unknown"},
               {".", "unknown"}, {"x/..", "unknown"}, {"x/", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(diagnostics_service::entry_file_name(c.name, "unknown"), c.expected) << c.name;
}

TEST_F(DiagnosticsRoutesTest, TheExportNeedsTheOperateScopeFromAfar) {
  EXPECT_EQ(remote("GET", "/api/system/processes", "read").status, 200);
  EXPECT_EQ(remote("POST", "/api/system/diagnostics/export", "read").status, 403);
  EXPECT_FALSE(fs::exists(home_dir() / "Downloads" / "Quorvanel")) << "nothing written for a refused export";
}

}  // namespace
}  // namespace quorvanel
