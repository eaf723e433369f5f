// Undoing installations: recovery of an interrupted apply at start, rollback, the marker revert,
// the clean-up of failed applies and of old runtimes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "desktop/src/update_apply/update_apply.h"
#include "tests/desktop/support/desktop_test_support.h"
#include "tests/desktop/support/update_fixture.h"

namespace {

using namespace quorvanel::desktop;
namespace fs = std::filesystem;

// Puts an app data folder into the state that a crash, a failed start or a finished update leaves
// behind, runs one update_apply function on it, and checks the folders, both JSON records and the
// log lines that result. The helpers write and read update-state.json, the progress record of an
// update, and active-runtime.json, the marker that names the runtime in use. All tests work on
// files below world_, so the records have to be in place before the function under test is called.
// Recovery combines the two: the record names the pending target, and the marker tells whether
// that target had already become active.
class RecoveryTest : public ::testing::Test {
 protected:
  fs::path data() const { return world_.app_data(); }
  // Stores the text byte for byte. The tests pass compact JSON while the code under test writes
  // indented JSON, so a later comparison with the input also shows whether the record was
  // rewritten.
  void write_state(const std::string& json) { qvtest::write_file(data() / "update-state.json", json); }
  std::string state_text() const { return qvtest::read_file(data() / "update-state.json"); }
  void write_active(const std::string& version, const std::string& path,
                    const std::optional<std::pair<std::string, std::string>>& prev = {}) {
    // The values are pasted in without JSON escaping, so versions and paths given here must hold
    // no quotes or backslashes. The activation time "t" is a mark that lets a test see whether the
    // marker was written anew.
    std::string rec = "{\"version\": \"" + version + "\", \"path\": \"" + path + "\", \"activated_at\": \"t\"";
    if (prev) rec += ", \"previous_version\": \"" + prev->first + "\", \"previous_path\": \"" + prev->second + "\"";
    qvtest::write_file(data() / "active-runtime.json", rec + "}");
  }
  // Reads the marker afresh on each call, so it reflects the latest write; nullopt means that the
  // text was not accepted as a marker.
  std::optional<ActiveRuntime> active() const {
    auto r = read_active_runtime(qvtest::read_file(data() / "active-runtime.json"));
    if (!r) return std::nullopt;
    return *r;
  }
  std::string log() const { return world_.log_text(); }

  // Has to stay above app_, whose initializer takes the resources folder from it; members are
  // initialized in the order of their declaration.
  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
};

TEST_F(RecoveryTest, CrashWhileExtracting) {
  write_active("1.0.0", "runtimes/v1.0.0");
  qvtest::write_file(data() / "runtimes" / ".v1.1.0.tmp" / "backend-dist" / "half", "x");
  qvtest::write_file(data() / "staging" / "1.1.0" / "artifact.tar.gz", "x");
  // In this phase target_path is the temporary folder, not the final v1.1.0, and the marker still
  // names the old runtime. Recovery therefore only has to delete the two folders and leave the
  // marker alone.
  write_state(R"({"status": "applying_move", "pending_version": "1.1.0", "phase": "extracting",
    "staging_path": "staging/1.1.0", "target_path": "runtimes/.v1.1.0.tmp"})");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v1.1.0.tmp"));
  EXPECT_FALSE(fs::exists(data() / "staging" / "1.1.0"));
  EXPECT_EQ(active()->path, "runtimes/v1.0.0");
  // The whole text is compared to pin that only the status changes: the pending version, the phase
  // and both paths stay in the failed record, in their old order.
  EXPECT_EQ(state_text(),
            "{\n  \"status\": \"failed\",\n  \"pending_version\": \"1.1.0\",\n  \"phase\": \"extracting\",\n"
            "  \"staging_path\": \"staging/1.1.0\",\n  \"target_path\": \"runtimes/.v1.1.0.tmp\"\n}");
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] detected interrupted apply (phase=Some(\"extracting\")), cleaning up"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] removing incomplete target: "), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] cleaning staging: "), 1);
}

TEST_F(RecoveryTest, CrashWhileActivatingAfterTheMarkerWasWritten) {
  qvdesk::make_runtime(data() / "runtimes" / "v1.0.0", std::string("1.0.0"));
  qvdesk::make_runtime(data() / "runtimes" / "v1.1.0", std::string("1.1.0"));
  // The marker already names the new runtime, so deleting the target alone would leave it pointing
  // at a missing folder. The previous_* fields are what makes the way back to 1.0.0 possible.
  write_active("1.1.0", "runtimes/v1.1.0", std::pair{std::string("1.0.0"), std::string("runtimes/v1.0.0")});
  write_state(R"({"status": "applying_move", "pending_version": "1.1.0", "phase": "activating",
    "staging_path": "staging/1.1.0", "target_path": "runtimes/v1.1.0"})");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  auto a = active();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->version, "1.0.0");
  EXPECT_EQ(a->path, "runtimes/v1.0.0");
  // The reverted marker names no previous runtime, since the one it came from, v1.1.0, is removed
  // in the same recovery.
  EXPECT_FALSE(a->previous_version.has_value());
  EXPECT_FALSE(fs::exists(data() / "runtimes" / "v1.1.0"));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "v1.0.0"));
  // Position 4 is where the first key of the indented record begins: the brace, the line break and
  // two spaces take up positions 0 to 3. This checks the status without pinning the rest of the
  // text.
  EXPECT_EQ(state_text().find("\"status\": \"failed\""), 4u);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] active marker points to pending target (runtimes/v1.1.0), reverting"), 1);
}

TEST_F(RecoveryTest, CrashWhileActivatingWithoutAPreviousRuntime) {
  qvdesk::make_runtime(data() / "runtimes" / "v1.1.0", std::string("1.1.0"));
  write_active("1.1.0", "runtimes/v1.1.0");
  // The record has neither a phase nor a staging path. Recovery has to cope with both missing, and
  // the log shows the absent phase as None instead of Some("...").
  write_state(R"({"status": "applying_move", "pending_version": "1.1.0", "target_path": "runtimes/v1.1.0"})");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  EXPECT_FALSE(fs::exists(data() / "active-runtime.json"));
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] detected interrupted apply (phase=None), cleaning up"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] no previous runtime, deleting active-runtime.json"), 1);
}

TEST_F(RecoveryTest, CrashAfterTheRenameBeforeTheMarker) {
  qvdesk::make_runtime(data() / "runtimes" / "v1.0.0", std::string("1.0.0"));
  // The new runtime is complete and has its final name, but the marker was never switched. A
  // complete folder is not enough to keep it: the target goes, and the marker stays as it is
  // because it names another path.
  qvdesk::make_runtime(data() / "runtimes" / "v1.1.0", std::string("1.1.0"));
  write_active("1.0.0", "runtimes/v1.0.0");
  write_state(R"({"status": "applying_move", "pending_version": "1.1.0", "phase": "activating",
    "staging_path": "staging/1.1.0", "target_path": "runtimes/v1.1.0"})");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  EXPECT_EQ(active()->path, "runtimes/v1.0.0");
  EXPECT_FALSE(fs::exists(data() / "runtimes" / "v1.1.0"));
}

TEST_F(RecoveryTest, CrashDuringARecordWriteIsRecoveredFirst) {
  // The first record write of an apply died after the temporary file was complete.
  qvtest::write_file(data() / "update-state.json.tmp",
                     R"({"status": "applying_move", "pending_version": "2.0.0", "phase": "extracting", "target_path": "runtimes/.v2.0.0.tmp"})");
  // There is no update-state.json here, only its temporary file. Without taking that file over
  // first, the check would find no record, and this half-extracted folder would stay.
  qvtest::write_file(data() / "runtimes" / ".v2.0.0.tmp" / "x", "x");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  EXPECT_EQ(state_text().find("\"status\": \"failed\""), 4u);
  EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v2.0.0.tmp"));
  EXPECT_FALSE(fs::exists(data() / "update-state.json.tmp"));
}

TEST_F(RecoveryTest, PreStartupCheckOtherStatusesAndTheHeldLock) {
  EXPECT_TRUE(pre_startup_check(data()).ok());  // no record
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  ASSERT_TRUE(pre_startup_check(data()).ok());
  // Equal to the compact input, so a verifying record is not even rewritten; its outcome is
  // decided later, by mark_update_applied or rollback_to_previous.
  EXPECT_EQ(state_text(), R"({"status": "verifying", "pending_version": "1.1.0"})");
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] update pending verification, proceeding to healthz check"), 1);

  // flock ties a lock to the open file description, not to the process. A second descriptor in
  // this same process can therefore play the other process.
  int held = ::open((data() / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The result is kept and the descriptor closed before the assertions, so a failing ASSERT, which
  // returns at once, can't leave the lock held.
  auto r = pre_startup_check(data());
  ::close(held);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update lock held by another process");
}

TEST_F(RecoveryTest, RollbackToPrevious) {
  // This test creates no runtime folders: the rollback works from the marker and the record alone.
  write_active("1.1.0", "runtimes/v1.1.0", std::pair{std::string("1.0.0"), std::string("runtimes/v1.0.0")});
  write_state(R"({"status": "verifying", "pending_version": "1.1.0", "current_version": "1.0.0"})");
  ASSERT_TRUE(rollback_to_previous(data()).ok());
  auto a = active();
  EXPECT_EQ(a->version, "1.0.0");
  EXPECT_EQ(a->path, "runtimes/v1.0.0");
  // The marker gets a new activation time instead of keeping the "t" from write_active.
  EXPECT_NE(a->activated_at, "t");
  EXPECT_FALSE(a->previous_path.has_value());
  EXPECT_EQ(state_text(),
            "{\n  \"status\": \"failed\",\n  \"pending_version\": \"1.1.0\",\n  \"current_version\": \"1.0.0\"\n}");

  // No previous runtime: the marker goes, the next start falls back to the resources.
  write_active("1.1.0", "runtimes/v1.1.0");
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  ASSERT_TRUE(rollback_to_previous(data()).ok());
  EXPECT_FALSE(fs::exists(data() / "active-runtime.json"));
  EXPECT_EQ(state_text().find("\"status\": \"failed\""), 4u);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] no previous runtime, deleting active-runtime.json to fall back"), 1);

  // The rollback before this deleted the marker, so there is nothing left to read. Only the start
  // of the message is compared; the rest is the reason for the failed read.
  auto missing = rollback_to_previous(data());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("read active-runtime.json for rollback: ", 0), 0u);
}

TEST_F(RecoveryTest, RevertActiveMarkerOnlyForTheFailedTarget) {
  auto lock = acquire_update_lock(data());
  ASSERT_TRUE(lock.ok());
  // The marker has a previous runtime it could go back to, so an unconditional revert would show
  // up as v0.9.0. It must stay, as it names v1.0.0 while the failed target is v1.1.0.
  write_active("1.0.0", "runtimes/v1.0.0", std::pair{std::string("0.9.0"), std::string("runtimes/v0.9.0")});
  UpdateState r;
  r.status = UpdateStatus::ApplyingMove;
  r.pending_version = "1.1.0";
  r.target_path = "runtimes/v1.1.0";
  revert_active_marker(data(), r, *lock);
  EXPECT_EQ(active()->path, "runtimes/v1.0.0");
  EXPECT_EQ(active()->previous_path, "runtimes/v0.9.0");
}

TEST_F(RecoveryTest, CleanupFailedApplyRemovesOnlySafeFoldersBelowTheDataFolder) {
  qvtest::write_file(world_.root() / "outside" / "keep", "x");
  qvtest::write_file(data() / "keep", "x");
  struct Case {
    std::optional<std::string> target, staging;
    // The expected log line, or nullptr when the paths must be passed over without any message
    // about a cleanup.
    const char* warning;
  };
  const Case cases[] = {
      {std::string("/etc"), std::nullopt, "[WARN] skipping target cleanup (unsafe path): absolute path not allowed: /etc"},
      {std::string("../outside"), std::nullopt, "[WARN] skipping target cleanup (unsafe path): path traversal not allowed: ../outside"},
      {std::nullopt, std::string("/tmp"), "[WARN] skipping staging cleanup (unsafe path): absolute path not allowed: /tmp"},
      {std::string(""), std::string("."), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning ? c.warning : "empty and dot");
    // Each case starts with an empty log, so the count of 1 can't be met by a line from an earlier
    // case.
    fs::remove(world_.logs() / "desktop-host.log");
    UpdateState r;
    r.target_path = c.target;
    r.staging_path = c.staging;
    r.pending_version = "../x";  // breaks the version rule: no temporary folder is looked at
    cleanup_failed_apply(data(), r);
    if (c.warning) {
      EXPECT_EQ(qvdesk::count_lines_with(log(), c.warning), 1) << log();
    } else {
      EXPECT_EQ(log().find("cleanup"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(world_.root() / "outside" / "keep"));
    // An empty path or "." joined to the data folder means the data folder itself; removing it
    // would take this file along.
    EXPECT_TRUE(fs::exists(data() / "keep"));
  }
}

TEST_F(RecoveryTest, MarkUpdateAppliedAndOldRuntimeCleanup) {
  for (const char* d : {"v1.0.0", "v1.1.0", "v0.9.0", ".v1.2.0.tmp", "other", "vfile-is-a-file"})
    fs::create_directories(data() / "runtimes" / d);
  // The loop above made a folder of this name. It is replaced by a file, to show that a leading
  // "v" alone does not get an entry removed.
  fs::remove(data() / "runtimes" / "vfile-is-a-file");
  qvtest::write_file(data() / "runtimes" / "vfile-is-a-file", "x");
  qvtest::write_file(world_.root() / "linked" / "keep", "x");
  fs::create_directory_symlink(world_.root() / "linked", data() / "runtimes" / "vlink");
  // Protects two runtimes from the clean-up, the active v1.1.0 and the previous v1.0.0, which a
  // rollback would still need. v0.9.0 is named by neither field and goes.
  write_active("1.1.0", "runtimes/v1.1.0", std::pair{std::string("1.0.0"), std::string("runtimes/v1.0.0")});

  // Another running version: a warning, the status stays.
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  ASSERT_TRUE(mark_update_applied(data(), "1.0.9").ok());
  EXPECT_EQ(state_text(), R"({"status": "verifying", "pending_version": "1.1.0"})");
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] verifying version mismatch: pending=1.1.0, running=1.0.9"), 1);

  ASSERT_TRUE(mark_update_applied(data(), "1.1.0").ok());
  EXPECT_EQ(state_text(), "{\n  \"status\": \"applied\",\n  \"pending_version\": \"1.1.0\"\n}");
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] update v1.1.0 verified and marked applied"), 1);
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "v1.1.0"));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "v1.0.0"));
  EXPECT_FALSE(fs::exists(data() / "runtimes" / "v0.9.0"));
  EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v1.2.0.tmp"));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "other"));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "vfile-is-a-file"));
  // symlink_status looks at the link itself; a plain exists() would follow it and also report
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "runtimes" / "vlink")));
  EXPECT_TRUE(fs::exists(world_.root() / "linked" / "keep"));  // a link goes, its target stays

  // Not verifying (any more): nothing happens.
  ASSERT_TRUE(mark_update_applied(data(), "1.1.0").ok());
  // The record now says applied, so the second call returns ok without logging again and the count
  // stays at 1.
  EXPECT_EQ(qvdesk::count_lines_with(log(), "verified and marked applied"), 1);
}

TEST_F(RecoveryTest, MarkUpdateAppliedWithoutPendingVersion) {
  // A missing pending version counts as a mismatch, not as a match with whatever runs; the log
  // shows it as empty text and the call still succeeds.
  write_state(R"({"status": "verifying"})");
  ASSERT_TRUE(mark_update_applied(data(), "1.1.0").ok());
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[WARN] verifying version mismatch: pending=, running=1.1.0"), 1);
}

}  // namespace
