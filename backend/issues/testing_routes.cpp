/*
 * Serves the testing API of one project: test cases and plans, stored runs, reports, coverage,
 * auto-fix and the rerun of failed tests. Most handlers read the request, find the project folder,
 * call the store or a helper and wrap the result as ordered JSON; failures leave as exceptions. A
 * rerun takes a longer path: prepare_rerun turns a stored run into a RerunPlan, rerun_failed
 * starts it as a background task, and run_rerun_child runs the tool and stores a new record while
 * the request waits on a shared RerunOutcome. The status and stop handlers reach that task through
 * the same slot name.
 */
#include "backend/issues/testing_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/http/query_reader.h"
#include "backend/issues/coverage_analyzer.h"
#include "backend/issues/project_scanner.h"
#include "backend/issues/test_case_store.h"
#include "backend/issues/test_child_run.h"
#include "backend/issues/test_fixer.h"
#include "backend/issues/test_reporter.h"
#include "backend/issues/testing_helpers.h"
#include "backend/issues/testing_route_support.h"
#include "backend/utils/child_process.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const NamedLogger testing_routes_log{"testing_routes"};

// Starting, status and stop must use the same slot name, or a running rerun could be neither
// reported nor cancelled.
constexpr const char* kRerunSlot = "testing";
// A report larger than this is not read back.
constexpr size_t kMaxReportReadBytes = 16 * 1024 * 1024;

std::vector<http::Guard> operate() { return {auth::RequireVideruTokenOrLocalOnly("operate")}; }

ojson success_object() { return ojson{{"success", true}}; }

http::Response answer(const ojson& body) { return http::Response::ordered_json(body); }

// ---- request bodies ----

struct TestCaseCreate {
  std::string name, description, module, priority = "medium", preconditions, expected_result;
  // Kept as JSON so that check_text_list can judge the types itself and the lists pass on in the
  // order they were sent.
  ojson steps = ojson::array(), tags = ojson::array();
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.required("description", description);
    r.required("module", module);
    r.optional("priority", priority);
    r.optional("preconditions", preconditions);
    r.required("steps", steps);
    r.required("expected_result", expected_result);
    r.optional("tags", tags);
    check_text_list(r, "steps", steps);
    check_text_list(r, "tags", tags);
  }
  // An absent key is left to required and optional, so only a value the client sent is judged
  // here. An empty array passes, because all_of holds for no elements; ["open", 3] is refused for
  // its number.
  static void check_text_list(http::JsonReader& r, const char* key, const ojson& value) {
    if (!r.has(key)) return;
    if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const ojson& v) { return v.is_string(); }))
      r.invalid(key, "list_type", "Input should be a valid list of strings");
  }
  ojson to_json() const {
    return ojson{{"name", name}, {"description", description}, {"module", module}, {"priority", priority},
                 {"preconditions", preconditions}, {"steps", steps}, {"expected_result", expected_result}, {"tags", tags}};
  }
};

// A partial change: each field is optional, and to_json writes only those that were given. A body
// with just a status yields an object with that single key, so the store can tell an untouched
// field from one set to an empty text.
struct TestCaseUpdate {
  std::optional<std::string> name, description, module, priority, preconditions, expected_result, status;
  std::optional<ojson> steps, tags;
  void read(http::JsonReader& r) {
    r.optional("name", name);
    r.optional("description", description);
    r.optional("module", module);
    r.optional("priority", priority);
    r.optional("preconditions", preconditions);
    r.optional("steps", steps);
    r.optional("expected_result", expected_result);
    r.optional("tags", tags);
    r.optional("status", status);
    if (steps) TestCaseCreate::check_text_list(r, "steps", *steps);
    if (tags) TestCaseCreate::check_text_list(r, "tags", *tags);
  }
  ojson to_json() const {
    ojson out = ojson::object();
    // Generic because the fields hold either text or a JSON list; an empty optional adds no key.
    auto put = [&out](const char* key, const auto& value) {
      if (value) out[key] = *value;
    };
    put("name", name);
    put("description", description);
    put("module", module);
    put("priority", priority);
    put("preconditions", preconditions);
    put("steps", steps);
    put("expected_result", expected_result);
    put("tags", tags);
    put("status", status);
    return out;
  }
};

// The format is not judged while reading; write_report refuses one it does not know.
struct TestReportRequest {
  std::string test_run_id, format = "markdown";
  void read(http::JsonReader& r) {
    r.required("test_run_id", test_run_id);
    r.optional("format", format);
  }
};

struct TestFixRequest {
  std::string test_run_id;
  // Absent and empty mean the same to auto_fix: take all failed tests of the run.
  std::optional<std::vector<std::string>> test_names;
  void read(http::JsonReader& r) {
    r.required("test_run_id", test_run_id);
    r.optional("test_names", test_names);
  }
};

struct TestPlanBody {
  std::string name, target = "all";
  std::optional<std::string> description;
  std::vector<std::string> test_case_ids;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("description", description);
    r.required("test_case_ids", test_case_ids);
    r.optional("target", target);
  }
  ojson to_json() const {
    ojson out = ojson::object();
    out["name"] = name;
    // A missing description becomes null, so the object handed to the store has the same four keys
    // for any accepted body.
    out["description"] = json_or_null<ojson>(description);
    out["test_case_ids"] = test_case_ids;
    out["target"] = target;
    return out;
  }
};

// ---- stored runs ----

ojson find_stored_run(const fs::path& project_dir, const std::string& run_id) {
  // Searches the stored runs in order and returns a copy of the first whose id matches, so the
  // result outlives the loaded store. Entries that are no object or have no id are passed over.
  ojson store;
  try {
    store = _load_test_runs(project_dir);
  } catch (const TestRunStoreError& e) {
    // An unreadable run store answers 500, kept apart from the not-found error for an id that is
    // simply unknown.
    throw http::HttpError(500, e.what());
  }
  for (const auto& run : store["runs"])
    if (run.is_object() && run.contains("id") && json_text(run["id"]) == run_id) return run;
  throw NotFoundError("测试记录不存在");
}

// The pointers lead into `run`, so the caller must keep that object alive and unchanged while
// using them. A record without a "tests" array gives an empty list.
std::vector<const ojson*> failed_tests_of(const ojson& run) {
  std::vector<const ojson*> failed;
  if (auto it = run.find("tests"); it != run.end() && it->is_array())
    for (const auto& test : *it)
      if (test.is_object() && text_field(test, "status") == "failed") failed.push_back(&test);
  return failed;
}

// ---- reports ----

SystemPath reports_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "testing/reports"); }

// A report's file name as the reporter writes them: [A-Za-z0-9._-], not starting with ".",
// without "..".
bool valid_report_name(const std::string& name) {
  // "run_1.md" passes, while ".md" fails on its first character and "a..md" on the double dot.
  if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos) return false;
  // Taking unsigned char matters: std::isalnum is undefined for the negative values a plain char
  // can have for bytes above 127.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

std::string local_iso_of(fs::file_time_type time) {
  // The file clock may have another epoch and precision than the system clock, so the time is
  // converted first and then cast to the duration local_isoformat is given.
  return local_isoformat(std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(time)));
}

ojson list_reports(const fs::path& project_dir) {
  ojson reports = ojson::array();
  const SystemPath dir = reports_dir(project_dir);
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    uintmax_t size;
  };
  std::vector<Entry> entries;
  for (const auto& entry : system_files::list(dir)) {
    if (entry.type != fs::file_type::regular || fs::path(entry.name).extension() != ".md") continue;
    // A file can vanish between the listing and these two reads; an entry lacking either value is
    // left out instead of failing the whole list.
    auto mtime = system_files::last_write_time(entry.path);
    auto size = system_files::file_size(entry.path);
    if (mtime && size) entries.push_back({entry.name, *mtime, *size});
  }
  // Newest first, by modification time.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (const Entry& e : entries)
    reports.push_back({{"name", e.path.stem().string()}, {"filename", e.path.filename().string()}, {"size", e.size},
                       {"created_at", local_iso_of(e.mtime)}});
  return ojson{{"reports", reports}};
}

ojson read_report(const fs::path& project_dir, const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || !valid_report_name(name))
    throw InvalidInputError("无效文件名");
  // The path is built only after the name has passed the check above, so it stays a direct child
  // of the reports folder.
  const SystemPath file = reports_dir(project_dir).child(name);
  if (!system_files::is_regular_file(file)) throw NotFoundError("报告不存在");
  bool truncated = false;
  // Reading stops at the limit, and the flag tells a cut text from a complete one. A cut report is
  // answered as an error, not as partial content.
  auto text = system_files::read_prefix(file, kMaxReportReadBytes, &truncated);
  // The file may have gone since the check above, so a failed read gives the same answer as a
  // missing file.
  if (!text) throw NotFoundError("报告不存在");
  if (truncated) throw http::HttpError(500, "报告过大");
  // The JSON library throws when it serializes invalid UTF-8, so the text is repaired before it
  // goes into the answer.
  return ojson{{"content", to_valid_utf8(*text)}, {"filename", name}};
}

ojson write_report(const fs::path& project_dir, const TestReportRequest& body) {
  // The run is looked up before the format is compared, so a request wrong in both gets the error
  // for the unknown run.
  ojson run = find_stored_run(project_dir, body.test_run_id);
  std::string content, extension;
  if (body.format == "markdown") {
    content = generate_markdown_report(run);
    extension = "md";
  } else if (body.format == "html") {
    content = generate_html_report(run);
    extension = "html";
  } else if (body.format == "json") {
    // Indents by two and keeps non-ASCII text as it is. The replace handler substitutes invalid
    // UTF-8 bytes, which test output may hold and on which a default dump would throw.
    content = run.dump(2, ' ', false, ojson::error_handler_t::replace);
    extension = "json";
  } else {
    throw InvalidInputError("不支持的报告格式");
  }
  fs::path path = save_report(project_dir, body.test_run_id, content, extension);
  return ojson{{"success", true}, {"report_path", path.string()}, {"format", body.format}};
}

// ---- rerun ----

// A name pytest takes as a node id (or a test file, for a collection error), never as an
// option.
bool rerunnable_node_id(const std::string& name) {
  // "tests/test_a.py::test_x" and "tests/test_a.py" pass; "-k" fails on the dash and
  // "tests.test_a" has neither "::" nor the ending. A bare ".py" is refused by the length check.
  if (name.empty() || name[0] == '-') return false;
  return name.find("::") != std::string::npos || (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0);
}

// A text matched literally by a JavaScript regular expression.
std::string js_regex_escape(const std::string& text) {
  // Puts a backslash before each special character: "adds (1+2)" becomes "adds \(1\+2\)". The
  // listed characters are all ASCII, so the bytes of a multibyte UTF-8 character pass through
  // unsplit.
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.*+?()[]{}|/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A test file as jest's positional argument, which it matches as a regular expression against
// the absolute path: the file itself and nothing else ("spec/items/[id].spec.js",
// "app/(group)/page.test.js" named literally).
std::string jest_file_pattern(const std::string& file) {
  // The leading slash keeps "a.test.js" from also matching "data.test.js": its pattern is
  // "\/a\.test\.js$". The "$" is added after escaping so that it stays an anchor.
  return js_regex_escape(file.starts_with('/') ? file : "/" + file) + "$";
}

// A collection error recorded under the module's dotted path ("tests/test_x.py::tests.test_x",
// as the JUnit report was once read): its file, which pytest collects again.
std::string pytest_rerun_name(const std::string& name) {
  // For "tests/test_x.py::tests.test_x" the part before "::" loses ".py" and has its slashes
  // turned into dots, giving "tests.test_x". That equals the part after "::", so the result is
  // "tests/test_x.py". An ordinary "tests/test_x.py::test_a" differs there and comes back
  // unchanged.
  const size_t sep = name.find("::");
  // A second "::" means a class and a method, which cannot be the dotted path of a module.
  if (sep == std::string::npos || name.find("::", sep + 2) != std::string::npos) return name;
  std::string module = name.substr(0, sep);
  if (module.size() <= 3 || module.compare(module.size() - 3, 3, ".py") != 0) return name;
  module.resize(module.size() - 3);
  std::replace(module.begin(), module.end(), '/', '.');
  return name.compare(sep + 2, std::string::npos, module) == 0 ? name.substr(0, sep) : name;
}

// A -t pattern longer than this would pass what one argument may hold (128 KiB): the whole
// suite runs instead.
constexpr size_t kMaxNamePatternBytes = 120 * 1024;

constexpr const char* kRerunWholeSuite = "失败的测试过多，已重新运行全部测试";
constexpr const char* kRerunEveryProject = "同名测试未标明所属项目，已在每个项目中重新运行该文件";

// All a rerun needs once the request has been read. It holds values only, no references, because
// it is copied into the background task and from there to the worker thread.
struct RerunPlan {
  std::vector<std::string> argv;
  fs::path project_dir, cwd;
  // `script`: the npm script that runs the tool, whose own options its report setup reads.
  std::string framework, tool, script, target, run_id;
  // What the rerun asks for: the full names its pattern picks (the tool reports the others of
  // their files as skipped, and the new run does not count those) and the files it runs whole.
  RerunPick picked;
  // What the answer says besides the run (the whole suite ran, or a name ran in every project).
  std::string message;
  // pytest: the failed tests to run again, each as stored and as the node id it names.
  struct PytestPick {
    std::string name, file, node;
  };
  std::vector<PytestPick> pytest_picked;
};

// Shared by the waiting request and the background job. The job fills it before it notifies
// `done`, and the request reads it only after waiting on `done`, so no lock is used. The request
// checks `error` first and takes `run` only when there is none.
struct RerunOutcome {
  http::LoopSignal done;
  std::optional<ojson> run;
  std::string message;
  std::optional<std::string> error;
};

// Whether a picked name was reported more than once (vitest runs a file in every project its
// configuration gives, and its report names none).
bool picked_name_repeats(const ojson& record, const RerunPick& picked) {
  // Counts by name and file together, so tests of the same name in two files are no repeat; the
  // same pair met a second time is.
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const auto& t : json_array_at(record, "tests")) {
    const std::string name = text_field(t, "name");
    if (picked.names.contains(name) && ++seen[{name, text_field(t, "file")}] > 1) return true;
  }
  return false;
}

// pytest refuses the whole run when one node id names no test (a test renamed since): the picked
// tests its files still collect run, each under the id pytest lists it by (a failed-tests file
// stored before holds the name pytest's JUnit writer escaped: "test_p[#x1F600]" is
// "test_p[😀]"), a file itself (a collection error) runs while it exists, and the rest are not
// run. When the files cannot be listed every picked id whose file exists runs, as before.
struct PytestRerunIds {
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, std::string>> not_run;
  std::string output;  // what the listing printed
};

// Works in three steps: gather the picked files that still exist, have pytest list the tests in
// them, then settle for each pick whether and under which id it runs. Each pick ends in `nodes`,
// in `not_run`, or as a duplicate of a node already taken.
PytestRerunIds pytest_rerun_ids(const RerunPlan& plan, const CliJob& job) {
  PytestRerunIds out;
  std::vector<std::string> paths;
  // Without "::" the search gives npos and substr returns the whole text, so a plain file name
  // maps to itself.
  auto file_of = [](const std::string& node) { return node.substr(0, node.find("::")); };
  auto exists = [&plan](const std::string& file) {
    std::error_code ec;
    return fs::exists(plan.cwd / file, ec);
  };
  for (const auto& pick : plan.pytest_picked) {
    const std::string file = file_of(pick.node);
    // Each file is listed once, however many of its tests failed, and a file that has gone is kept
    // out of the command.
    if (exists(file) && std::find(paths.begin(), paths.end(), file) == paths.end()) paths.push_back(file);
  }
  std::optional<PytestCollection> listed;
  if (!paths.empty()) {
    // The listing needs a scratch folder. When none can be made, `listed` stays empty and the
    // picks are taken unchecked below.
    const fs::path scratch = make_run_report_dir();
    if (!scratch.empty()) {
      EnvMap env = build_project_port_env(plan.project_dir, current_environment());
      listed = pytest_collect_ids(plan.argv.front(), plan.cwd, Environment(env.begin(), env.end()), paths, scratch,
                                  [&job] { return job.should_stop(); });
      std::error_code ec;
      // The error code overload keeps a failed clean-up from throwing and ending the rerun.
      fs::remove_all(scratch, ec);
    }
  }
  std::map<std::string, std::string> by_escaped;
  std::set<std::string> listed_files;
  if (listed) {
    out.output = listed->output;
    for (const std::string& id : listed->ids) {
      // Maps the escaped spelling back to the real id. If two ids escape to the same text, emplace
      // keeps the first.
      by_escaped.emplace(pytest_junit_escape(id), id);
      listed_files.insert(file_of(id));
    }
  }
  // Two stored names can lead to one node, for instance an escaped and a plain spelling; the set
  // lets it run once.
  std::set<std::string> named;
  for (const auto& pick : plan.pytest_picked) {
    std::optional<std::string> node;
    const std::string file = file_of(pick.node);
    // A file that did not collect is run as asked: pytest shows why.
    const bool unlisted = !listed || (listed->errors && !listed_files.contains(file));
    // The order of these cases matters. A missing file rules the pick out first. Next, a pick
    // stands as it is when the listing cannot judge it, when it is a whole file, or when pytest
    // listed that very id. Only then is the escaped spelling tried, which swaps in the listed id.
    // A pick that matches none, such as a renamed test, leaves `node` empty.
    if (!exists(file)) node.reset();
    else if (unlisted || pick.node.find("::") == std::string::npos || listed->ids.contains(pick.node)) node = pick.node;
    else if (auto it = by_escaped.find(pick.node); it != by_escaped.end()) node = it->second;
    // The record needs a file for the entry, so one stored without it gets the part of its name
    // before "::".
    if (!node) out.not_run.emplace_back(pick.name, pick.file.empty() ? file_of(pick.name) : pick.file);
    else if (named.insert(*node).second) out.nodes.push_back(*node);
  }
  return out;
}

// The record of a rerun none of whose picked tests could run.
ojson not_run_record(const RerunPlan& plan, const PytestRerunIds& ids, FailedTestIds& failed_ids) {
  // Marks each pick as failed, both in the record and in `failed_ids`, so that a later rerun of
  // this new run can pick the same tests again. Two such picks give a total of 2 and 2 failed.
  ojson tests = ojson::array();
  failed_ids = {};
  for (const auto& [name, file] : ids.not_run) {
    tests.push_back({{"name", name}, {"status", "failed"}, {"file", file}, {"error", TEST_RERUN_NOT_RUN}});
    failed_ids.tests.push_back({name, file});
  }
  const auto n = static_cast<int64_t>(ids.not_run.size());
  ojson record = ojson::object();
  record["id"] = make_test_run_id("run_");
  record["timestamp"] = local_isoformat();
  record["framework"] = plan.framework;
  record["target"] = plan.target;
  record["summary"] = {{"total", n}, {"passed", 0}, {"failed", n}, {"skipped", 0}, {"duration", 0.0}};
  record["tests"] = std::move(tests);
  // The listing's own output stands in for a test log, since no test was started.
  record["output"] = ids.output;
  return record;
}

// Runs the command to its end (or the job's stop, or the limit), then stores the new record
// with its failed tests and its report. The lines are only counted and kept, not sent anywhere.
ojson run_rerun_child(const RerunPlan& plan, const CliJob& job, std::string& message) {
  // Blocks until the tool ends, so it must run on a thread of its own and never on the event loop.
  // For pytest the ids are settled first; for other tools the command in the plan is already
  // complete.
  TestFrameworkInfo info;
  info.framework = plan.framework;
  info.command = plan.argv;
  // A copy, because the plan is const and the tests that cannot run are added to it below.
  RerunPick pick = plan.picked;
  if (!plan.pytest_picked.empty()) {
    PytestRerunIds ids = pytest_rerun_ids(plan, job);
    // A stop can cut the listing short. Without this check the tests missing from it could be
    // stored as not run.
    if (job.should_stop()) throw std::runtime_error("测试已停止");
    // pytest without any node id would run the whole suite, so the case of no remaining test is
    // recorded here and no child is started.
    if (ids.nodes.empty()) {
      FailedTestIds failed_ids;
      ojson record = not_run_record(plan, ids, failed_ids);
      record["rerun_of"] = plan.run_id;
      _save_test_run(plan.project_dir, record, &failed_ids);
      auto_generate_report(plan.project_dir, record, "markdown");
      message = plan.message;
      return record;
    }
    // Ends pytest's options, so that what follows is read as test ids only.
    info.command.push_back("--");
    info.command.insert(info.command.end(), ids.nodes.begin(), ids.nodes.end());
    pick.not_run = std::move(ids.not_run);
  }
  info.cwd = plan.cwd;
  info.tool = plan.tool;
  info.script = plan.script;
  TestChildRun run(info, plan.project_dir, job);
  // The pick is handed over before the child starts, so the run knows from its beginning what was
  // asked for.
  run.pick_only(std::move(pick));
  run.start();
  for (;;) {
    // A stop kills the child and throws before anything is stored, so a stopped rerun leaves no
    // record.
    if (job.should_stop()) {
      run.kill();
      throw std::runtime_error("测试已停止");
    }
    if (run.take().finished) break;
    // The pause keeps the loop from spinning; a stop or the end of the child is noticed about 50
    // ms later at most, plus the time one take() needs.
    std::this_thread::sleep_for(50ms);
  }
  TestToolExit exit = run.finish();
  FailedTestIds failed_ids;
  ojson record = build_console_run(run, plan.target, exit, &failed_ids);
  // Links the new record to the run it repeats. It is set before saving, so the stored record and
  // the report are both made from a record that has it.
  record["rerun_of"] = plan.run_id;
  _save_test_run(plan.project_dir, record, &failed_ids);
  auto_generate_report(plan.project_dir, record, "markdown");
  message = plan.message;
  // A message from the plan wins; the check for repeated names only fills an empty one.
  if (message.empty() && picked_name_repeats(record, plan.picked)) message = kRerunEveryProject;
  return record;
}

// The parameters are taken by value because a coroutine keeps running after its caller has
// returned, and references could then dangle.
http::Task<void> rerun_job(CliJob job, RerunPlan plan, std::shared_ptr<RerunOutcome> outcome) {
  try {
    // The lambda holds its own copies of the plan, the job and the outcome pointer for the thread
    // that runs it.
    auto work = [plan, job, outcome] { return run_rerun_child(plan, job, outcome->message); };
    outcome->run = co_await http::run_on_own_thread(work);
  } catch (const std::exception& e) {
    // The exception is kept as text and not passed on: the request is waiting on the outcome and
    // turns it into its own error.
    outcome->error = e.what();
  }
  // Clean-up comes before the notification, so the task is already closed when the client gets its
  // answer and may ask for another rerun.
  cli_task_manager().cleanup_task(job, outcome->error ? std::optional<std::string>("failed") : std::nullopt);
  outcome->done.notify();
}

// The rerun's command, or the answer that ends the request.
struct RerunPrepared {
  // prepare_rerun fills exactly one of the two: a plan to start, or an answer that needs no run.
  std::optional<RerunPlan> plan;
  std::optional<ojson> answer;
};

// The failed tests of a stored run: its failed-tests file, else (a run stored without one) the
// failed entries of its record, complete unless it counts more failures than it lists.
FailedTestIds failed_ids_of(const fs::path& project_dir, const ojson& run, const std::vector<const ojson*>& listed) {
  // The failed-tests file is preferred; the record's own entries are used only when it gives
  // nothing.
  if (auto ids = load_failed_test_ids(project_dir, text_field(run, "id"))) return std::move(*ids);
  FailedTestIds ids;
  for (const ojson* test : listed) ids.tests.push_back({text_field(*test, "name"), text_field(*test, "file")});
  const ojson* summary = run.contains("summary") ? &run["summary"] : nullptr;
  // A record that counts 300 failures but lists 200 of them cannot name them all, so it is marked
  // incomplete and the whole suite will run. A missing or non-integer count gives no reason for
  // doubt.
  if (summary && summary->is_object() && summary->contains("failed") && (*summary)["failed"].is_number_integer() &&
      (*summary)["failed"].get<int64_t>() > static_cast<int64_t>(listed.size()))
    ids.complete = false;
  return ids;
}

// Decides what a rerun will execute without starting it. The selection is narrowed only when all
// failed tests are known; otherwise the command stays as it is and runs everything. It reads files
// and may detect the framework, which is why rerun_failed calls it through run_blocking.
RerunPrepared prepare_rerun(const std::string& project_id, const std::string& run_id) {
  const fs::path project_dir = testing_project_dir(project_id);
  ojson run = find_stored_run(project_dir, run_id);
  std::vector<const ojson*> listed = failed_tests_of(run);
  RerunPrepared prepared;
  // Tested before the failures, so that a run which collected nothing gets its own message and not
  // the general one.
  if (auto it = run.find("no_tests_collected"); it != run.end() && *it == true) {
    prepared.answer = ojson{{"success", false}, {"message", "该次运行未收集到任何测试"}};
    return prepared;
  }
  if (listed.empty()) {
    prepared.answer = ojson{{"success", false}, {"message", "没有失败的测试需要重新运行"}};
    return prepared;
  }
  const FailedTestIds failed = failed_ids_of(project_dir, run, listed);
  RerunPlan plan;
  plan.framework = text_field(run, "framework");
  plan.target = text_field(run, "target", "all");
  plan.run_id = run_id;
  plan.project_dir = project_dir;
  if (!failed.complete) plan.message = kRerunWholeSuite;
  if (plan.framework == "pytest") {
    plan.tool = "pytest";
    // No test ids are added here. run_rerun_child appends them after pytest has listed which still
    // exist.
    plan.argv = {pytest_interpreter(), "-m", "pytest", "-v", "--tb=short"};
    plan.cwd = project_dir;
    // With an incomplete list pytest_picked stays empty, and run_rerun_child takes that as the
    // whole suite.
    if (failed.complete) {
      for (const FailedTestId& test : failed.tests) {
        const std::string node = pytest_rerun_name(test.name);
        if (!rerunnable_node_id(node)) testing_routes_log()->warn("跳过无法作为 pytest 节点的测试名: {}", test.name);
        else plan.pytest_picked.push_back({test.name, test.file, node});
      }
      // If no name was usable the request must end here, since an empty pick would start the whole
      // suite.
      if (plan.pytest_picked.empty()) {
        prepared.answer = ojson{{"success", false}, {"message", "没有失败的测试需要重新运行"}};
        return prepared;
      }
    }
  } else {
    // The command comes from the project as it is now, not from the stored run, so a changed
    // configuration takes effect.
    auto info = _detect_test_framework(project_dir, plan.target);
    if (!info) throw InvalidInputError("无法检测测试框架");
    plan.argv = info->command;
    plan.tool = info->tool;
    plan.script = info->script;
    plan.cwd = info->cwd.value_or(project_dir);
    // vitest and jest run exactly the failed tests: their files, and their full names as the
    // test name pattern, matched whole. Other tools run the whole suite again.
    if ((plan.tool == "vitest" || plan.tool == "jest") && failed.complete) {
      std::vector<std::string> files, names;  // `names`: the full names the pattern matches
      std::map<std::string, std::string> name_files;  // by the name the run gives the entry
      bool whole_file = false;  // a file that did not load: every test of it runs
      // The projects of a set-up of several that ran the failures (each entry named
      // "<project> > <full name>"): the rerun runs in those only. A test stored without its
      // project (a jest project without displayName, a run stored before) runs in all.
      std::set<std::string> projects;
      bool unprojected = false;
      for (const FailedTestId& test : failed.tests) {
        const std::string& file = test.file;
        const std::string& name = test.name;
        // Entries made for the tool's exit name no test.
        if (file.empty() || name.empty() || file == info->command.front() || file[0] == '-') continue;
        // `name` is what the report calls the test; `full` is what the tool's own pattern is
        // matched against.
        std::string full = name;
        if (!test.project.empty() && name.rfind(test.project + " > ", 0) == 0) {
          // The 3 is the length of " > ": with project "web", "web > cart adds" becomes "cart
          // adds".
          full = name.substr(test.project.size() + 3);
          projects.insert(test.project);
        } else {
          unprojected = true;
        }
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
        // An entry named after its own file stands for a file that failed to load; which tests it
        // holds is unknown.
        if (full == file) whole_file = true;
        else if (!name_files.contains(name)) {
          // Names are collected once for the pattern, but name_files is keyed by the reported
          // name. "a > sums" and "b > sums" from two projects give one pattern entry, "sums", and
          // two keys.
          if (std::find(names.begin(), names.end(), full) == names.end()) names.push_back(full);
          name_files[name] = file;
        } else {
          plan.message = kRerunEveryProject;  // stored twice: reported by two projects
        }
      }
      // One test of unknown project is enough to drop the restriction: limiting the run to the
      // projects of the others might leave it out.
      if (unprojected) projects.clear();
      plan.picked.without_projects = unprojected;
      std::string pattern;
      // Joins the escaped names as alternatives: "sums" and "a+b" end up as "^(?:sums|a\+b)$". The
      // group is needed so that both anchors hold for each alternative; without it "^" would bind
      // only to the first and "$" only to the last.
      for (const auto& name : names) pattern += (pattern.empty() ? "" : "|") + js_regex_escape(name);
      pattern = "^(?:" + pattern + ")$";
      // The limit counts bytes after escaping. Beyond it the command is left without files or
      // pattern, so the whole suite runs and the message says so.
      if (!whole_file && !names.empty() && pattern.size() > kMaxNamePatternBytes) {
        plan.message = kRerunWholeSuite;
      } else if (!files.empty()) {
        // What follows is meant for the test tool, not for the npm that starts it. A separator
        // already in the detected command is not added twice.
        if (std::find(plan.argv.begin(), plan.argv.end(), "--") == plan.argv.end()) plan.argv.push_back("--");
        // jest reads the argument as a regular expression, so the path is escaped and anchored;
        // the other tool gets the path as stored.
        for (const std::string& file : files) plan.argv.push_back(plan.tool == "jest" ? jest_file_pattern(file) : file);
        // A name pattern would filter out the tests of a file that had not loaded, whose names
        // nobody knows. So one such file drops the pattern, and all picked files run whole.
        if (!whole_file && !names.empty()) {
          plan.argv.push_back("-t");
          plan.argv.push_back(pattern);
          // Moved, not copied: name_files is not used after this point.
          plan.picked.names = std::move(name_files);
        } else {
          plan.picked.files.insert(files.begin(), files.end());
        }
        // jest's --selectProjects takes every word that follows it: it goes last.
        if (!projects.empty() && plan.tool == "jest") plan.argv.push_back("--selectProjects");
        // The two tools differ: jest takes the names as separate words after one option, while
        // vitest gets one option each, such as "--project=web".
        for (const std::string& project : projects)
          plan.argv.push_back(plan.tool == "jest" ? project : "--project=" + project);
      }
    }
  }
  prepared.plan = std::move(plan);
  return prepared;
}

http::Task<http::Response> rerun_failed(http::Request& req) {
  http::QueryReader q(req);
  // The query and path values are copied into locals here, and the lambda below captures copies,
  // because it runs on another thread.
  const std::string run_id = q.required_text("test_run_id");
  q.check();
  const std::string project_id = req.path_param("project_id");
  auto prepare = [project_id, run_id] { return prepare_rerun(project_id, run_id); };
  RerunPrepared prepared = co_await http::run_blocking(prepare);
  // A prepared answer, such as nothing to rerun, ends the request before the slot is touched.
  if (prepared.answer) co_return answer(*prepared.answer);
  // Shared ownership keeps the outcome valid for the job, whichever of the job and this request
  // finishes first.
  auto outcome = std::make_shared<RerunOutcome>();
  bool started = cli_task_manager().run_background_task(
      project_id, kRerunSlot, [plan = *prepared.plan, outcome](CliJob job) {
        return rerun_job(std::move(job), plan, outcome);
      });
  // A false result means the project's slot is already taken; nothing was started, so there is no
  // outcome to wait for.
  if (!started) throw ConflictError("测试正在运行中，请先停止当前测试");
  // The answer is held back for the whole length of the run, but the wait suspends the coroutine
  // and does not block the event loop.
  co_await outcome->done.wait();
  if (outcome->error) throw http::HttpError(500, "重新运行测试失败: " + *outcome->error);
  ojson body = ojson{{"success", true}, {"test_run", *outcome->run}};
  if (!outcome->message.empty()) body["message"] = outcome->message;
  co_return answer(body);
}

// ---- handlers ----

TestCaseManager open_store(const std::string& project_id) {
  // Resolving the folder first means that an unknown project is refused before any store is
  // opened.
  const fs::path project_dir = testing_project_dir(project_id);
  return testing_store(project_dir, project_id);
}

http::Response list_cases(http::Request& req) {
  http::QueryReader q(req);
  TestCaseFilters filters;
  filters.module = q.text("module");
  filters.priority = q.text("priority");
  filters.status = q.text("status");
  filters.automated = q.boolean("automated");
  // Query errors are raised before the store is opened, so a bad filter costs no file access.
  q.check();
  TestCaseManager store = open_store(req.path_param("project_id"));
  ojson cases = store_call([&] { return store.get_test_cases(filters); });
  // The total counts the cases left after filtering, not all cases in the store.
  return answer(ojson{{"success", true}, {"test_cases", cases}, {"total", cases.size()}});
}

http::Response get_case(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  auto found = store_call([&] { return store.get_test_case(req.path_param("case_id")); });
  // An unknown case comes back as an empty optional, while a damaged store leaves through
  // store_call as a 500.
  if (!found) throw NotFoundError("测试用例不存在");
  return answer(ojson{{"success", true}, {"test_case", *found}});
}

http::Response create_case(http::Request& req) {
  // The body is parsed first, so an invalid one is refused before the project is looked up.
  auto body = req.json_as<TestCaseCreate>();
  TestCaseManager store = open_store(req.path_param("project_id"));
  ojson created = store_call([&] { return store.create_test_case(body.to_json()); });
  return answer(ojson{{"success", true}, {"test_case", created}});
}

http::Response update_case(http::Request& req) {
  auto body = req.json_as<TestCaseUpdate>();
  TestCaseManager store = open_store(req.path_param("project_id"));
  // Only the keys present in the body are passed on; see TestCaseUpdate::to_json.
  auto updated = store_call([&] { return store.update_test_case(req.path_param("case_id"), body.to_json()); });
  if (!updated) throw NotFoundError("测试用例不存在");
  return answer(ojson{{"success", true}, {"test_case", *updated}});
}

http::Response delete_case(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  if (!store_call([&] { return store.delete_test_case(req.path_param("case_id")); }))
    throw NotFoundError("测试用例不存在");
  return answer(success_object());
}

http::Response delete_script(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  if (!store_call([&] { return store.delete_test_script(req.path_param("script_id")); }))
    throw NotFoundError("测试脚本不存在");
  return answer(success_object());
}

http::Response history(http::Request& req) {
  http::QueryReader q(req);
  // A limit of 0 is allowed and gives an empty list, because the loop below stops before its first
  // entry.
  const int limit = q.integer("limit", 10, 0, 1000000);
  q.check();
  const fs::path project_dir = testing_project_dir(req.path_param("project_id"));
  ojson store;
  try {
    store = _load_test_runs(project_dir);
  } catch (const TestRunStoreError& e) {
    throw http::HttpError(500, e.what());
  }
  ojson runs = ojson::array();
  for (const auto& run : store["runs"]) {
    // Takes runs from the front in stored order: with a limit of 2 and five stored runs, the first
    // two are returned.
    if (runs.size() >= static_cast<size_t>(limit)) break;
    runs.push_back(run);
  }
  return answer(ojson{{"success", true}, {"runs", runs}});
}

http::Response status(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  // Asks the task manager, not the run store, so it tells only whether the slot is in use now.
  return answer(ojson{{"success", true}, {"is_running", cli_task_manager().has_running_task(project_id, kRerunSlot)}});
}

http::Task<http::Response> stop(http::Request& req) {
  // Awaited before answering, so the message is not sent while the cancel call is still under way.
  co_await cli_task_manager().cancel_task(req.path_param("project_id"), kRerunSlot);
  co_return answer(ojson{{"success", true}, {"message", "测试已停止"}});
}

http::Response changed_modules(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  fs::path project_dir;
  // Unlike the other handlers, this one turns an unknown project into an ordinary answer with
  // success false. An invalid id still throws.
  try {
    project_dir = testing_project_dir(project_id);
  } catch (const NotFoundError&) {
    return answer(ojson{{"success", false}, {"error", "项目不存在"}});
  }
  TestCaseManager store = testing_store(project_dir, project_id);
  // One store_call wraps all the reads, so a failure in any of them is answered the same way.
  return store_call([&] {
    ojson metadata = store.get_metadata();
    ojson hashes = ojson::object();
    // Metadata without a "modules" object leaves the hashes as an empty object, not null.
    if (auto it = metadata.find("modules"); it != metadata.end() && it->is_object())
      for (auto m = it->begin(); m != it->end(); ++m) hashes[m.key()] = text_field(m.value(), "hash");
    // The key is present in the answer either way, as null when no full generation has been
    // recorded.
    ojson last = metadata.contains("last_full_generation") ? metadata["last_full_generation"] : ojson(nullptr);
    return answer(ojson{{"success", true}, {"changed_modules", store.get_changed_modules()},
                        {"has_existing_cases", store.has_existing_cases()}, {"last_full_generation", last},
                        {"module_hashes", hashes}});
  });
}

http::Response report(http::Request& req) {
  auto body = req.json_as<TestReportRequest>();
  return answer(write_report(testing_project_dir(req.path_param("project_id")), body));
}

http::Response auto_fix(http::Request& req) {
  auto body = req.json_as<TestFixRequest>();
  const std::string project_id = req.path_param("project_id");
  const fs::path project_dir = testing_project_dir(project_id);
  ojson run = find_stored_run(project_dir, body.test_run_id);
  // Keeps the failed tests the client named. With failures "a" and "b" and the names ["a", "x"],
  // only "a" is kept; the unmatched "x" is ignored.
  ojson failed = ojson::array();
  for (const ojson* test : failed_tests_of(run)) {
    const std::string name = text_field(*test, "name");
    if (body.test_names && !body.test_names->empty() &&
        std::find(body.test_names->begin(), body.test_names->end(), name) == body.test_names->end())
      continue;
    // The entry is copied, because the pointer leads into `run`.
    failed.push_back(*test);
  }
  if (failed.empty()) return answer(ojson{{"success", false}, {"message", "没有需要修复的失败测试"}});
  try {
    return answer(auto_fix_failed_tests(project_id, project_dir, failed));
  } catch (const task_lists::TaskListDamagedError& e) {
    // A damaged task list is reported as a server error with its reason.
    throw http::HttpError(500, e.what());
  }
}

http::Task<http::Response> coverage(http::Request& req) {
  http::QueryReader q(req);
  const std::string target = q.text("target").value_or("all");
  q.check();
  const std::string project_id = req.path_param("project_id");
  auto locate = [project_id] { return testing_project_dir(project_id); };
  // Finding the folder is short and goes through run_blocking; the measuring below can take long
  // and gets a thread of its own.
  const fs::path project_dir = co_await http::run_blocking(locate);
  // Captures copies, since the work runs on a different thread from this coroutine.
  auto measure = [project_dir, target] {
    // An empty result is an expected outcome, for instance when no coverage tool is set up, so it
    // is answered with a hint and not as an HTTP error.
    std::optional<ojson> data = run_coverage_analysis(project_dir, target);
    if (!data) return ojson{{"success", false}, {"message", "无法获取覆盖率数据，请确保已安装 pytest-cov 或配置了覆盖率工具"}};
    return ojson{{"success", true}, {"coverage", *data}, {"report", generate_coverage_report(*data)}};
  };
  ojson result = co_await http::run_on_own_thread(measure);
  co_return answer(result);
}

http::Response list_plans(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  return answer(ojson{{"success", true}, {"plans", store_call([&] { return store.get_test_plans(); })}});
}

http::Response get_plan(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  // An unknown plan gives an empty optional, which is told apart from a failing store as in
  // get_case.
  auto plan = store_call([&] { return store.get_plan_with_cases(req.path_param("plan_id")); });
  if (!plan) throw NotFoundError("测试计划不存在");
  return answer(ojson{{"success", true}, {"plan", *plan}});
}

http::Response create_plan(http::Request& req) {
  auto body = req.json_as<TestPlanBody>();
  TestCaseManager store = open_store(req.path_param("project_id"));
  return answer(ojson{{"success", true}, {"plan", store_call([&] { return store.create_test_plan(body.to_json()); })}});
}

http::Response delete_plan(http::Request& req) {
  TestCaseManager store = open_store(req.path_param("project_id"));
  // False means that no plan had this id, so deleting the same plan twice ends in not found the
  // second time.
  if (!store_call([&] { return store.delete_test_plan(req.path_param("plan_id")); })) throw NotFoundError("测试计划不存在");
  return answer(success_object());
}

http::Response reports(http::Request& req) {
  return answer(list_reports(testing_project_dir(req.path_param("project_id"))));
}

http::Response report_content(http::Request& req) {
  const fs::path project_dir = testing_project_dir(req.path_param("project_id"));
  // The file name comes straight from the URL; read_report checks it before building a path.
  return answer(read_report(project_dir, req.path_param("filename")));
}

}  // namespace

// Binds the handlers to their paths below one project. Routes that change stored data or start or
// stop work carry operate(), while plain reads do not; a new route of the first kind needs it as
// well. The names in braces must match those the handlers pass to path_param.
http::Router testing_routes() {
  http::Router r("/api/testing/{project_id}");
  r.get("/test-cases", list_cases);
  r.get("/test-cases/{case_id}", get_case);
  r.post("/test-cases", create_case, operate());
  r.put("/test-cases/{case_id}", update_case, operate());
  r.del("/test-cases/{case_id}", delete_case, operate());
  r.del("/scripts/{script_id}", delete_script, operate());
  r.get("/history", history);
  r.get("/status", status);
  r.get("/changed-modules", changed_modules);
  r.post("/stop", stop, operate());
  r.post("/report", report, operate());
  r.post("/auto-fix", auto_fix, operate());
  r.post("/rerun-failed", rerun_failed, operate());
  // Guarded although it is a GET, because it runs the coverage tool in the project.
  r.get("/coverage", coverage, operate());
  r.get("/plans", list_plans);
  r.get("/plans/{plan_id}", get_plan);
  r.post("/plans", create_plan, operate());
  r.del("/plans/{plan_id}", delete_plan, operate());
  r.get("/reports", reports);
  r.get("/reports/{filename}", report_content);
  return r;
}

}  // namespace quorvanel
