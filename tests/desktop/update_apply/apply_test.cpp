// apply_pending_update: the checks of the staged files, installation and what failures leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "backend/utils/hash.h"
#include "desktop/src/update_apply/update_apply.h"
#include "tests/desktop/support/desktop_test_support.h"
#include "tests/desktop/support/update_fixture.h"

namespace {

using namespace quorvanel::desktop;
namespace fs = std::filesystem;

// Used for the settings and the manifests alike, so the platform check passes unless a case
// changes the manifest.
const char* kPlatform = "linux_x86_64";

// Each test gets its own data folder and key pair. The usual course is to install an active
// runtime if the test needs one, stage an update signed by `signer_`, call apply_pending_update,
// then compare its error, the two record files, the folders and the log.
class ApplyTest : public ::testing::Test {
 protected:
  fs::path data() const { return world_.app_data(); }
  // Carries the public half of the key that stage() signs with, so an unmodified staged update
  // passes the signature check.
  UpdateSettings settings() const { return {signer_.public_key_hex(), kPlatform}; }
  static std::string archive_for(const std::string& version_txt) {
    return qvdesk::runtime_archive(version_txt, qvdesk::fake_backend_path()).gzip();
  }
  // version.txt gets a trailing newline here, and the version check has to accept it: "1.1.0\n"
  // counts as 1.1.0.
  qvdesk::StagedUpdate update(const std::string& v) {
    return qvdesk::make_update(v, archive_for(v + "\n"), kPlatform);
  }
  // Empties the data folder but for its log folder (where the log lines of the case go).
  void reset_data() {
    // Made first because directory_iterator throws on a folder that does not exist.
    fs::create_directories(world_.logs());
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename() != "logs") fs::remove_all(e.path());
    // Cases count log lines and expect exactly one, so lines of an earlier case must not remain.
    fs::remove(world_.logs() / "desktop-host.log");
  }
  void stage(const qvdesk::StagedUpdate& u) { qvdesk::write_staged_update(data(), u, signer_); }
  std::string state_text() const { return qvtest::read_file(data() / "update-state.json"); }
  // The exact bytes of a record with two fields: fixed key order, two-space indent, no newline at
  // the end. The arguments go in unescaped, so they must not need JSON escaping.
  std::string expect_state(const std::string& status, const std::string& version) const {
    return "{\n  \"status\": \"" + status + "\",\n  \"pending_version\": \"" + version + "\"\n}";
  }
  // Makes the runtime folder and the record that points to it. With `prev` the record also names a
  // previous runtime, but no folder is made for that one: install_active("1.1.0", "1.0.0") creates
  // runtimes/v1.1.0 and only mentions runtimes/v1.0.0.
  void install_active(const std::string& version, const std::optional<std::string>& prev = {}) {
    qvdesk::make_runtime(data() / "runtimes" / ("v" + version), version);
    std::string rec = "{\"version\": \"" + version + "\", \"path\": \"runtimes/v" + version +
                      "\", \"activated_at\": \"t\"";
    if (prev) rec += ", \"previous_version\": \"" + *prev + "\", \"previous_path\": \"runtimes/v" + *prev + "\"";
    qvtest::write_file(data() / "active-runtime.json", rec + "}");
  }

  // Declared before `app_`, whose initializer reads it. Members are initialized in declaration
  // order and destroyed in reverse, so the world also outlives the app.
  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
  qvdesk::TestSigner signer_;
};

TEST_F(ApplyTest, SuccessActivatesTheVersionWithThePreviousRuntimeKept) {
  install_active("1.0.0");
  stage(update("1.1.0"));
  auto r = apply_pending_update(data(), settings());
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << world_.log_text();
  // Success ends in "verifying" rather than in a final status, because the new runtime still has
  // to pass its health check.
  EXPECT_EQ(state_text(), expect_state("verifying", "1.1.0"));
  auto active = read_active_runtime(qvtest::read_file(data() / "active-runtime.json"));
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->version, "1.1.0");
  EXPECT_EQ(active->path, "runtimes/v1.1.0");
  // The runtime that was active moves into the previous_* fields, which keeps its version and path
  // on record.
  EXPECT_EQ(active->previous_version, "1.0.0");
  EXPECT_EQ(active->previous_path, "runtimes/v1.0.0");
  // Neither the staged files nor the temporary folder used for extraction may outlive a successful
  // run.
  EXPECT_FALSE(fs::exists(data() / "staging" / "1.1.0"));
  EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v1.1.0.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((data() / "runtimes/v1.1.0/backend-dist/server").c_str(), &st), 0);
  // The mask drops the file type bits. The program has to be executable, while version.txt below
  // ends up with a mode other than the one in its archive entry, so modes are not simply copied
  // from the archive.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((data() / "runtimes/v1.1.0/version.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0755 in the archive
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] 签名验证通过 (v1.1.0), 开始 safe_extract"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] update v1.1.0 extracted and activated, awaiting healthz verification"), 1);
}

TEST_F(ApplyTest, SignatureAndManifestChecks) {
  // One archive serves every case. The cases vary the manifest, the signature or the settings
  // around it.
  const std::string good = archive_for("1.1.0\n");
  const std::string digest = quorvanel::sha256_hex(good);
  struct Case {
    const char* name;
    // Runs on a correct update before it is staged. stage() signs afterwards, so an edited
    // `manifest` field carries a valid signature and gets as far as the check of that field. Only
    // a case that sets `signature` or changes the public key can fail at the signature itself.
    std::function<void(qvdesk::StagedUpdate&, UpdateSettings&)> change;
    std::string error;  // exact; empty: success
    // For errors whose tail is detail text that the test does not pin down.
    bool prefix_only = false;
  };
  // The cases separate format errors from mismatches. A digest without its first character has 63
  // characters and is refused for its form, while the digest of "other" is well formed and fails
  // only against the artifact. Size is compared before the digest is reported: good.size() + 1
  // gives the size error although the digest matches.
  const Case cases[] = {
      {"63-byte signature",
       [&](auto& u, auto&) { u.signature = signer_.sign(u.manifest.dump(2)).substr(0, 63); },
       "signature verification failed: invalid signature format: ", true},
      {"manifest changed after signing",
       [&](auto& u, auto&) {
         // dump(2) ends in a newline and a closing brace, so the byte at size() - 2 is that
         // newline. Turning it into a space keeps the length and the JSON meaning, which leaves
         // the signature over the exact bytes as the only thing that can fail.
         std::string text = u.manifest.dump(2);
         u.signature = signer_.sign(text);
         text[text.size() - 2] = ' ';
         u.manifest_text = text;
       },
       "signature verification failed: update signature verification failed"},
      {"signed by another key",
       [&](auto& u, auto&) {
         // The signature is well formed but comes from a different key pair, so it passes the
         // format check and gives the same error as a changed manifest.
         qvdesk::TestSigner other;
         u.signature = other.sign(u.manifest.dump(2));
       },
       "signature verification failed: update signature verification failed"},
      {"public key that is no key", [&](auto&, auto& s) { s.public_key = "not a key"; },
       "signature verification failed: invalid public key: ", true},
      {"public key in base64 works", [&](auto&, auto& s) { s.public_key = signer_.public_key_base64(); }, ""},
      {"wrong version", [&](auto& u, auto&) { u.manifest["version"] = "1.1.1"; },
       "manifest version mismatch: expected=1.1.0, got=1.1.1"},
      {"wrong update type", [&](auto& u, auto&) { u.manifest["update_type"] = "full"; },
       "unexpected update_type: full"},
      {"wrong platform", [&](auto& u, auto&) { u.manifest["platform"] = "macos_arm64"; },
       "platform mismatch: expected=linux_x86_64, got=macos_arm64"},
      {"size as text", [&](auto& u, auto&) { u.manifest["size"] = std::to_string(good.size()); },
       "parse manifest.json: ", true},
      {"a field missing", [&](auto& u, auto&) { u.manifest.erase("sha256"); },
       "parse manifest.json: ", true},
      {"upper-case digest that matches",
       [&](auto& u, auto&) {
         std::string upper = digest;
         // std::toupper is undefined for negative values other than EOF, hence the cast to
         // unsigned char. The case shows that letter case in the digest does not matter.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         u.manifest["sha256"] = upper;
       },
       ""},
      {"digest of 63 characters", [&](auto& u, auto&) { u.manifest["sha256"] = digest.substr(1); },
       "invalid sha256 format: " + digest.substr(1)},
      {"size one byte off", [&](auto& u, auto&) { u.manifest["size"] = good.size() + 1; },
       "artifact size mismatch: expected=" + std::to_string(good.size() + 1) +
           ", actual=" + std::to_string(good.size())},
      {"digest of other bytes",
       [&](auto& u, auto&) { u.manifest["sha256"] = quorvanel::sha256_hex("other"); },
       "artifact sha256 mismatch: expected=" + quorvanel::sha256_hex("other") + ", actual=" + digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_data();
    // Built anew for each case, because `change` edits both the update and the settings in place.
    auto u = qvdesk::make_update("1.1.0", good, kPlatform);
    auto s = settings();
    c.change(u, s);
    stage(u);
    auto r = apply_pending_update(data(), s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(state_text(), expect_state("verifying", "1.1.0"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (c.prefix_only) {
      // rfind with position 0 matches only at the start, so this is a prefix test. The size check
      // below then asks for some detail after the prefix.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // A refusal before extraction is recorded as "verify_failed", whereas a failure during
    // installation gives "failed". The staged files go in both cases. reset_data() left no active
    // runtime, so the missing record below shows that nothing was activated.
    EXPECT_EQ(state_text(), expect_state("verify_failed", "1.1.0"));
    EXPECT_FALSE(fs::exists(data() / "staging" / "1.1.0"));
    EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v1.1.0.tmp"));
    EXPECT_FALSE(fs::exists(data() / "runtimes" / "v1.1.0"));
    EXPECT_FALSE(fs::exists(data() / "active-runtime.json"));
    EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "[ERROR] 验证失败: " + r.error()), 1);
  }
}

TEST_F(ApplyTest, StatusAndVersionPreconditions) {
  struct Case {
    std::optional<std::string> record;
    std::string error;
    std::optional<std::string> record_after;  // nullopt: unchanged
  };
  // A record that is missing or not "ready" is not touched. A "ready" record with an unusable
  // version becomes "verify_failed" and keeps its version as it was: a missing field stays missing
  // and an empty one stays empty. The version becomes part of folder names such as
  // staging/<version>, which is why ".." and "/" are refused. "1..2" consists of digits and dots
  // only, so it takes the separate ".." check to stop it.
  const Case cases[] = {
      {std::nullopt, "read update-state.json: No such file or directory (os error 2)", std::nullopt},
      {R"({"status": "downloading", "pending_version": "1.1.0"})",
       "update not in ready state (current: Downloading)", std::nullopt},
      {R"({"status": "applied", "pending_version": "1.1.0"})",
       "update not in ready state (current: Applied)", std::nullopt},
      {R"({"status": "ready"})", "missing pending_version in update state",
       std::string("{\n  \"status\": \"verify_failed\"\n}")},
      {R"({"status": "ready", "pending_version": ""})", "pending_version is empty",
       expect_state("verify_failed", "")},
      {R"({"status": "ready", "pending_version": "1..2"})", "pending_version contains '..': 1..2",
       expect_state("verify_failed", "1..2")},
      {R"({"status": "ready", "pending_version": "1 2"})",
       "pending_version contains invalid characters: 1 2", expect_state("verify_failed", "1 2")},
      {R"({"status": "ready", "pending_version": "a/b"})",
       "pending_version contains invalid characters: a/b", expect_state("verify_failed", "a/b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reset_data();
    if (c.record) qvtest::write_file(data() / "update-state.json", *c.record);
    auto r = apply_pending_update(data(), settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (c.record_after) {
      EXPECT_EQ(state_text(), *c.record_after);
    } else if (c.record) {
      // The record must be byte for byte what the test wrote. The case without any record has
      // nothing to compare and takes neither branch.
      EXPECT_EQ(state_text(), *c.record);
    }
  }
}

TEST_F(ApplyTest, HeldLockLeavesEverythingAsItIs) {
  stage(update("1.1.0"));
  int held = ::open((data() / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // flock() locks belong to the open file description, not to the process. A second open of
  // update.lock therefore conflicts with this one, even though both happen in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto r = apply_pending_update(data(), settings());
  ::close(held);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update lock held by another process");
  // A busy lock is no failure of the update: the status stays "ready" and the staged files remain,
  // so a later call can still apply them.
  EXPECT_EQ(state_text(), expect_state("ready", "1.1.0"));
  EXPECT_TRUE(fs::exists(data() / "staging" / "1.1.0" / "artifact.tar.gz"));
}

TEST_F(ApplyTest, BadArchivesFailTheInstallationAndLeaveNoTrace) {
  const fs::path fake = qvdesk::fake_backend_path();
  struct Case {
    const char* name;
    // Appends the bad entry to an otherwise complete archive. The valid files come before it, so
    // the clean-up has to cope with a runtime that may already be partly extracted.
    std::function<void(qvdesk::TarBuilder&)> add;
    std::string error;
  };
  const std::string long_name = "backend-dist/" + std::string(250, 'a');
  // The NUL case passes the length 7 (2 + 1 + 4) because a string built from a bare literal would
  // stop at the NUL. The size case declares 2147483649 bytes, one more than 2 GiB (2147483648),
  // and no data follows, so the declared size alone has to trigger the limit.
  const Case cases[] = {
      {"parent component", [](auto& b) { b.file("../escape.txt", "x"); },
       "safe_extract failed: path traversal in archive: ../escape.txt"},
      {"absolute path", [](auto& b) { b.file("/tmp/abs.txt", "x"); },
       "safe_extract failed: absolute path in archive: /tmp/abs.txt"},
      {"NUL in a PAX path", [](auto& b) { b.pax_path(std::string("ok\0evil", 7)).file("placeholder", "x"); },
       "safe_extract failed: null byte in entry: " + std::string("ok\0evil", 7)},
      {"symbolic link", [](auto& b) { b.special("link", '2', "/etc/passwd"); },
       "safe_extract failed: unsupported entry type Symlink: link"},
      {"hard link", [](auto& b) { b.special("hard", '1', "version.txt"); },
       "safe_extract failed: unsupported entry type Link: hard"},
      {"fifo", [](auto& b) { b.special("pipe", '6'); },
       "safe_extract failed: unsupported entry type Fifo: pipe"},
      {"sparse file", [](auto& b) { b.special("sparse", 'S'); },
       "safe_extract failed: unsupported entry type GNUSparse: sparse"},
      {"character device", [](auto& b) { b.special("tty", '3'); },
       "safe_extract failed: unsupported entry type Char: tty"},
      {"declared sizes over 2 GiB", [](auto& b) { b.declared_file("big", 2147483649ULL); },
       "safe_extract failed: tar bomb: extracted size exceeds 2 GiB"},
      {"broken header checksum", [](auto& b) { b.file("x", "y").corrupt_last_checksum(); },
       "safe_extract failed: tar entry: archive header checksum mismatch"},
      {"no server program", [](auto&) {}, ""},  // filled in below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_data();
    // Gives each case an active runtime, so the check further down can show that its record still
    // points to runtimes/v1.0.0.
    install_active("1.0.0");
    qvdesk::TarBuilder b;
    std::string expected = c.error;
    // The empty error marks the case without a server program. Its archive holds only version.txt,
    // and its expected text contains the data folder, which is known only at run time.
    if (expected.empty()) {
      b.file("version.txt", "1.1.0\n");
      expected = "validate_extracted_runtime failed: server binary not found: " +
                 (data() / "runtimes" / ".v1.1.0.tmp" / "backend-dist" / "server").string();
    } else {
      b = qvdesk::runtime_archive("1.1.0\n", fake);
      c.add(b);
    }
    // The manifest is made for the bad archive and properly signed, so all checks before
    // extraction pass and the error can come only from the installation. That is why the status
    // below is "failed".
    stage(qvdesk::make_update("1.1.0", b.gzip(), kPlatform));
    auto r = apply_pending_update(data(), settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(state_text(), expect_state("failed", "1.1.0"));
    EXPECT_FALSE(fs::exists(data() / "runtimes" / ".v1.1.0.tmp"));
    EXPECT_FALSE(fs::exists(data() / "runtimes" / "v1.1.0"));
    EXPECT_FALSE(fs::exists(data() / "staging" / "1.1.0"));
    // Extraction goes to runtimes/.v1.1.0.tmp, so an entry named ../escape.txt would land here if
    // it were written.
    EXPECT_FALSE(fs::exists(data() / "runtimes" / "escape.txt"));
    EXPECT_NE(qvtest::read_file(data() / "active-runtime.json").find("\"runtimes/v1.0.0\""), std::string::npos);
    EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "[ERROR] extract/activate 失败: "), 1);
  }
}

TEST_F(ApplyTest, VersionTxtMustNameTheVersion) {
  // The manifest still says 1.1.0; only the text inside the archive differs. "1.1.0-other" starts
  // with the right version, so the comparison has to cover the whole text and not just a prefix.
  stage(qvdesk::make_update("1.1.0", archive_for("1.1.0-other"), kPlatform));
  auto r = apply_pending_update(data(), settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "validate_extracted_runtime failed: version.txt mismatch: expected=1.1.0, actual=1.1.0-other");
}

TEST_F(ApplyTest, StagedVersionEqualToTheActiveOneIsRefused) {
  install_active("1.1.0", std::string("1.0.0"));
  const std::string active_before = qvtest::read_file(data() / "active-runtime.json");
  // The marker is in no archive. If it is still there afterwards, the folder of the active runtime
  // was neither replaced nor emptied.
  qvtest::write_file(data() / "runtimes" / "v1.1.0" / "marker", "keep");
  stage(update("1.1.0"));
  auto r = apply_pending_update(data(), settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "runtimes/v1.1.0 is the current active runtime, cannot overwrite");
  // The refusal counts as a failed installation and the staged files are dropped, but the active
  // record stays the same to the byte.
  EXPECT_EQ(state_text(), expect_state("failed", "1.1.0"));
  EXPECT_EQ(qvtest::read_file(data() / "active-runtime.json"), active_before);
  EXPECT_EQ(qvtest::read_file(data() / "runtimes" / "v1.1.0" / "marker"), "keep");
  EXPECT_FALSE(fs::exists(data() / "staging" / "1.1.0"));
}

TEST_F(ApplyTest, LeftoverFolderOfTheVersionIsReplaced) {
  install_active("1.0.0");
  // No active record names this folder, so it may be removed. `stale` must be gone afterwards,
  // which shows that the new runtime replaces the folder instead of being unpacked over it.
  qvtest::write_file(data() / "runtimes" / "v1.1.0" / "stale", "old");
  stage(update("1.1.0"));
  ASSERT_TRUE(apply_pending_update(data(), settings()).ok());
  EXPECT_FALSE(fs::exists(data() / "runtimes" / "v1.1.0" / "stale"));
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "[WARN] removing stale runtimes/v1.1.0"), 1);
}

TEST_F(ApplyTest, LinuxSkipsTheQuarantineStepWithALogLine) {
  stage(update("1.1.0"));
  ASSERT_TRUE(apply_pending_update(data(), settings()).ok());
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "skipping xattr -cr for "), 1);
}

}  // namespace
