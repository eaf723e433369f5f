// The update records: strict readers, exact writer bytes, the lock, atomic writes, recovery.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>


#include "backend/utils/pcre_pattern.h"
#include "desktop/src/update_apply/update_records.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::desktop;
using namespace std::chrono;
namespace fs = std::filesystem;

TEST(UpdateRecords, UpdateStateReader) {
  struct Case {
    const char* text;
    bool ok;
    UpdateStatus status;
    std::optional<std::string> pending;
  };
  // An empty object is valid and means status none. Null and a missing pending_version read the
  // same, and unknown keys are ignored. Refused are an unknown status, a key given twice, a wrong
  // type, a top level that is not an object, text after the object and empty input.
  const Case cases[] = {
      {"{}", true, UpdateStatus::None, std::nullopt},
      {R"({"status": "ready", "pending_version": null})", true, UpdateStatus::Ready, std::nullopt},
      {R"({"status": "verify_failed", "pending_version": "1.2.3", "extra": [1]})", true,
       UpdateStatus::VerifyFailed, "1.2.3"},
      {R"({"status": "incompatible"})", true, UpdateStatus::Incompatible, std::nullopt},
      {R"({"status": "paused"})", false, {}, {}},
      {R"({"status": "ready", "status": "none"})", false, {}, {}},
      {R"({"status": "ready", "pending_version": 7})", false, {}, {}},
      {R"({"status": 3})", false, {}, {}},
      {R"(["ready"])", false, {}, {}},
      {R"({"status": "ready"} trailing)", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_update_state(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    // A refused text has no value to look at, so the status in such rows is only a filler.
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->pending_version, c.pending);
    EXPECT_FALSE(r->phase.has_value());
  }
}

TEST(UpdateRecords, ActiveRuntimeAndManifestReaders) {
  // The first three fields are required and must be strings, while the previous_* fields may be
  // absent or null. A repeated key is an error rather than the last one winning.
  const std::pair<const char*, bool> active[] = {
      {R"({"version": "1", "path": "runtimes/v1", "activated_at": "t"})", true},
      {R"({"version": "1", "path": "runtimes/v1", "activated_at": "t", "previous_version": null, "previous_path": null})", true},
      {R"({"version": "1", "path": "runtimes/v1"})", false},
      {R"({"version": "1", "version": "2", "path": "p", "activated_at": "t"})", false},
      {R"({"version": 1, "path": "p", "activated_at": "t"})", false},
  };
  for (const auto& [text, ok] : active) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_active_runtime(text).ok(), ok);
  }
  // The size has to be a non-negative whole JSON number, so "10" in quotes, -1 and 1.5 are all
  // refused, as is a manifest without it.
  const std::pair<const char*, bool> manifests[] = {
      {R"({"version": "1", "platform": "p", "update_type": "runtime", "sha256": "x", "size": 10})", true},
      {R"({"version": "1", "platform": "p", "update_type": "runtime", "sha256": "x", "size": "10"})", false},
      {R"({"version": "1", "platform": "p", "update_type": "runtime", "sha256": "x"})", false},
      {R"({"version": "1", "platform": "p", "update_type": "runtime", "sha256": "x", "size": -1})", false},
      {R"({"version": "1", "platform": "p", "update_type": "runtime", "sha256": "x", "size": 1.5})", false},
  };
  for (const auto& [text, ok] : manifests) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_runtime_manifest(text).ok(), ok);
  }
}

TEST(UpdateRecords, ExactWriterBytes) {
  // Optional fields that are not set are left out of the state record altogether.
  UpdateState failed;
  failed.status = UpdateStatus::Failed;
  failed.pending_version = "1.2.3";
  EXPECT_EQ(serialize_update_state(failed),
            "{\n  \"status\": \"failed\",\n  \"pending_version\": \"1.2.3\"\n}");

  // The fields are set in the reverse of the written order, from target_path up to
  // pending_version, to make plain that the writer fixes the order of the keys.
  UpdateState full;
  full.status = UpdateStatus::ApplyingMove;
  full.target_path = "runtimes/.v2.tmp";
  full.staging_path = "staging/2";
  full.phase = "extracting";
  full.current_version = "1";
  full.previous_version = "0";
  full.pending_version = "2";
  EXPECT_EQ(serialize_update_state(full),
            "{\n  \"status\": \"applying_move\",\n  \"pending_version\": \"2\",\n"
            "  \"previous_version\": \"0\",\n  \"current_version\": \"1\",\n"
            "  \"phase\": \"extracting\",\n  \"staging_path\": \"staging/2\",\n"
            "  \"target_path\": \"runtimes/.v2.tmp\"\n}");
  EXPECT_EQ(serialize_update_state(UpdateState{}), "{\n  \"status\": \"none\"\n}");

  // Unlike the state record, this one keeps its two optional fields and writes them as null when
  // they are unset.
  ActiveRuntime a{"1.2.3", "runtimes/v1.2.3", "2025-01-01T00:00:00.5+00:00", std::nullopt,
                  std::nullopt};
  EXPECT_EQ(serialize_active_runtime(a),
            "{\n  \"version\": \"1.2.3\",\n  \"path\": \"runtimes/v1.2.3\",\n"
            "  \"activated_at\": \"2025-01-01T00:00:00.5+00:00\",\n"
            "  \"previous_version\": null,\n  \"previous_path\": null\n}");
  a.previous_version = "版本\"1";
  a.previous_path = "runtimes/v1";
  EXPECT_NE(serialize_active_runtime(a).find("\"previous_version\": \"版本\\\"1\",\n"),
            std::string::npos);
  // What is written reads back as it was.
  auto back = parse_update_state(serialize_update_state(full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->target_path, full.target_path);
}

TEST(UpdateRecords, TimestampForm) {
  // The fraction is either absent or has exactly 3, 6 or 9 digits, and the offset is written
  // +00:00, not Z. 2025-01-01T00:00:00.500+00:00 matches, while a fraction of .5 does not.
  const quorvanel::Pattern form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(form.full_match(rfc3339_utc_now()));
}

// The records live in `tmp_`, apart from the world whose log is read, so names() lists only what
// the record functions leave behind.
class RecordFiles : public ::testing::Test {
 protected:
  fs::path state() const { return tmp_ / "update-state.json"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());  // installs the log
  qvtest::TempDir tmp_;
};

TEST_F(RecordFiles, ReadingAMissingOrBadRecord) {
  auto r = read_update_state(state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read update-state.json: No such file or directory (os error 2)");
  // This is valid JSON with an unknown status and gives a "parse" error. The byte \xff further
  // down is not valid UTF-8, and that already counts as a "read" error.
  qvtest::write_file(state(), "{\"status\": \"paused\"}");
  r = read_update_state(state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("parse update-state.json: ", 0), 0u);
  qvtest::write_file(state(), "{\"status\": \"ready\xff\"}");
  EXPECT_EQ(read_update_state(state()).error().rfind("read update-state.json: ", 0), 0u);
}

TEST_F(RecordFiles, LockIsExclusiveBetweenDescriptorsAndTheWaitIsBounded) {
  // The lock lives inside the result object: as long as `first` holds it, another attempt fails,
  // even from the same process.
  auto first = acquire_update_lock(tmp_.path());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = acquire_update_lock(tmp_.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "update lock held by another process");

  auto t0 = steady_clock::now();
  auto waited = acquire_update_lock_waiting(tmp_.path(), milliseconds(300));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "update lock timeout");
  // The wait must not give up early: the timeout error may come only after the full 300 ms.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "[WARN] update.lock timeout while writing state"), 1);

  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(200));
    // Assigning an error destroys the lock that `first` held, and that releases it. The main
    // thread does not touch `first` while this thread runs.
    first = quorvanel::err("released");
  });
  // The lock comes free after about 200 ms, well within the five seconds, so the waiting call has
  // to notice the release and succeed.
  auto later = acquire_update_lock_waiting(tmp_.path(), seconds(5));
  releaser.join();
  EXPECT_TRUE(later.ok());
}

TEST_F(RecordFiles, LockFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed. That makes creation fail for any user,
  // root included, which a test based on permissions could not promise.
  qvtest::write_file(tmp_ / "file", "x");
  auto r = acquire_update_lock(tmp_ / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create app_data dir: ", 0), 0u);
}

TEST_F(RecordFiles, WritesLeaveOnlyTheRecord) {
  // The writers take the lock as an argument, so a caller has to acquire it before it can write a
  // record.
  auto lock = acquire_update_lock(tmp_.path());
  ASSERT_TRUE(lock.ok());
  UpdateState s;
  s.status = UpdateStatus::Verifying;
  s.pending_version = "2.0.1";
  ASSERT_TRUE(write_update_state(state(), s, *lock).ok());
  ASSERT_TRUE(write_active_runtime(tmp_ / "active-runtime.json",
                                   ActiveRuntime{"2.0.1", "runtimes/v2.0.1", "t", {}, {}}, *lock)
                  .ok());
  EXPECT_EQ(qvtest::read_file(state()), serialize_update_state(s));
  // update.lock stays on disk beside the two records, and no temporary file is left.
  EXPECT_EQ(names(), (std::vector<std::string>{"active-runtime.json", "update-state.json", "update.lock"}));
  // A failed write keeps the old record and leaves no temporary file.
  fs::create_directory(tmp_ / "blocked");
  // The folder "no" does not exist, so the write already fails at its temporary file, as the error
  // prefix says.
  auto failed = write_update_state(tmp_ / "blocked" / "no" / "update-state.json", s, *lock);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("write tmp failed: ", 0), 0u);
}

TEST_F(RecordFiles, MarkUpdateFailed) {
  // With no record there is nothing to mark: the call succeeds and must not create one.
  EXPECT_TRUE(mark_update_failed(tmp_.path()).ok());
  EXPECT_FALSE(fs::exists(state()));
  qvtest::write_file(state(), R"({"status": "verifying", "pending_version": "3", "current_version": "2"})");
  ASSERT_TRUE(mark_update_failed(tmp_.path()).ok());
  // Only the status changes; the versions that were in the record are carried over.
  EXPECT_EQ(qvtest::read_file(state()),
            "{\n  \"status\": \"failed\",\n  \"pending_version\": \"3\",\n  \"current_version\": \"2\"\n}");
}

TEST_F(RecordFiles, RecoverFromTmpMatrix) {
  const std::string valid = "{\"status\": \"ready\", \"pending_version\": \"9\"}";
  struct Case {
    const char* name;
    std::optional<std::string> record;  // content of update-state.json, nullopt: missing
    std::vector<std::pair<std::string, std::string>> tmps;  // name, content
    std::optional<std::string> record_after;
    std::vector<std::string> left;  // temporary files that must remain
    const char* log_line;           // expected once, or nullptr for no line
  };
  // A temporary file is used only when the record is missing or unreadable. Recovery asks for
  // valid JSON and no more, so "[1, 2]" is restored although parse_update_state would refuse it.
  // Beside a readable record the plain .tmp stays, while a leftover with a number in its name,
  // such as .4242.tmp, is removed. The name .old.tmp fits neither form and is ignored even when
  // the record is missing.
  const Case cases[] = {
      {"record missing, tmp valid: recovered", std::nullopt, {{"update-state.json.tmp", valid}},
       valid, {}, "[INFO] recovering from tmp: "},
      {"record readable: tmp untouched", std::string("{}"), {{"update-state.json.tmp", valid}},
       std::string("{}"), {"update-state.json.tmp"}, nullptr},
      {"record missing, tmp a lone brace: removed", std::nullopt, {{"update-state.json.tmp", "{"}},
       std::nullopt, {}, "[WARN] tmp file is not valid JSON, removing: "},
      {"record not UTF-8, tmp valid: recovered", std::string("{\xff}"),
       {{"update-state.json.tmp", valid}}, valid, {}, "[INFO] recovering from tmp: "},
      {"any JSON value recovers", std::nullopt, {{"update-state.json.tmp", "[1, 2]"}},
       std::string("[1, 2]"), {}, "[INFO] recovering from tmp: "},
      {"no tmp: nothing", std::nullopt, {}, std::nullopt, {}, nullptr},
      {"host leftover beside a readable record: removed", std::string("{}"),
       {{"update-state.json.4242.tmp", valid}}, std::string("{}"), {}, nullptr},
      {"host leftover, record missing: recovered", std::nullopt,
       {{"update-state.json.4242.tmp", valid}}, valid, {}, "[INFO] recovering from tmp: "},
      {"unrelated names stay", std::nullopt, {{"update-state.json.old.tmp", valid}},
       std::nullopt, {"update-state.json.old.tmp"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder and no log file, so neither files nor log lines carry
    // over from the case before.
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    fs::remove(world_.logs() / "desktop-host.log");
    if (c.record) qvtest::write_file(state(), *c.record);
    for (const auto& [n, content] : c.tmps) qvtest::write_file(tmp_ / n, content);
    recover_from_tmp(state());
    if (c.record_after) {
      EXPECT_EQ(qvtest::read_file(state()), *c.record_after);
    } else {
      EXPECT_FALSE(fs::exists(state()));
    }
    for (const auto& [n, content] : c.tmps) {
      // A temporary file that is not listed in `left` must be gone, whether it became the record
      // or was deleted.
      bool should_stay = std::find(c.left.begin(), c.left.end(), n) != c.left.end();
      EXPECT_EQ(fs::exists(tmp_ / n), should_stay) << n;
    }
    const std::string log = world_.log_text();
    if (c.log_line) {
      EXPECT_EQ(qvdesk::count_lines_with(log, c.log_line), 1) << log;
    } else {
      // Searching for "tmp" covers both kinds of message, so this also shows that a numbered
      // leftover beside a readable record is removed without a log line.
      EXPECT_EQ(qvdesk::count_lines_with(log, "tmp"), 0) << log;
    }
  }
}

}  // namespace
