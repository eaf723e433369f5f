// desktop/src/update_apply/update_apply.cpp
#include "desktop/src/update_apply/update_apply.h"

#include <errno.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "backend/utils/base64.h"
#include "backend/utils/utf8.h"
#include "desktop/src/runtime_resolve/runtime_resolve.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"
#include "desktop/src/update_extract/update_extract.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

namespace {

// Installs a staged runtime update below the application data folder and can undo it later.
// apply_pending_update checks the staged files, and extract_and_activate unpacks them, renames the
// folder and rewrites the active marker, leaving the state at Verifying. From there
// mark_update_applied settles the update, or rollback_to_previous points the marker back.
// pre_startup_check repairs an apply that was cut short, relying on the state file being written
// before extraction and again before the rename. Writes of the marker and state files happen while
// the update lock is held.
constexpr const char* kAcceptedUpdateType = "runtime";
constexpr const char* kArtifact = "artifact.tar.gz";

// Uses lstat so that a dangling symbolic link still counts as present. Any lstat failure reads as
// absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Errors are dropped, so a cleanup can't replace the failure that led to it.
void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Changes only A to Z, whatever the locale, so a manifest digest in upper-case hex can be
// compared.
std::string to_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 raw key bytes from 64 hexadecimal digits or base64.
Result<std::string> decode_public_key(std::string_view text) {
  // The two forms can't be confused: 32 bytes in padded base64 take 44 characters, not 64. Each
  // digit pair makes one byte, so "1f" becomes 1 * 16 + 15 = 31.
  if (text.size() == 64 &&
      std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; })) {
    std::string raw;
    for (size_t i = 0; i < 64; i += 2)
      raw += static_cast<char>(hex_digit_value(text[i]) * 16 + hex_digit_value(text[i + 1]));
    return raw;
  }
  std::optional<std::string> decoded = base64_decode(text);
  if (!decoded) return err("key is neither hex nor base64");
  std::string raw = std::move(*decoded);
  if (raw.size() != 32) {
    std::string msg = "an Ed25519 public key has 32 bytes, got ";
    msg += std::to_string(raw.size());
    return err(std::move(msg));
  }
  return Result<std::string>(std::move(raw));
}

// A marker that is unreadable, not UTF-8 or unparsable gives nullopt just like an absent one, so
// callers can't tell these cases apart.
std::optional<ActiveRuntime> read_active(const fs::path& app_data) {
  auto text = platform::read_file(app_data / kActiveRuntimeFile);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto rec = read_active_runtime(*text);
  if (!rec) return std::nullopt;
  return *rec;
}

// Paths compared component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return path_within(a, b) && path_within(b, a);
}

// Removes a folder that `relative` names below `app_data` (a cleanup step of a failed apply).
void remove_named_folder(const fs::path& app_data, const std::optional<std::string>& relative,
                         const char* skip_prefix, const char* remove_prefix) {
  if (!relative) return;
  // A leading slash is refused here with its own message; other values go through
  // check_relative_path, whose result is the path that gets removed.
  Result<fs::path> checked = !relative->empty() && relative->front() == '/'
                                 ? Result<fs::path>(err("absolute path not allowed: " + *relative))
                                 : check_relative_path(*relative, app_data);
  if (!checked) {
    hostlog::warn("{}{}", skip_prefix, checked.error());
    return;
  }
  // Only folders below the application data folder are ever removed.
  if (same_path(*checked, app_data)) return;
  if (!exists_no_follow(*checked)) return;
  hostlog::warn("{}{}", remove_prefix, checked->string());
  remove_tree_quietly(*checked);
}

}  // namespace

// The version becomes part of folder names such as "runtimes/v" + version, so it may hold no
// separator and no "..": "1.2.0-rc_1" passes, "1/2" and "1..2" don't.
bool valid_version(std::string_view v) {
  if (v.empty() || v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Checks the signature over the manifest's exact bytes, so callers must pass the file as read, not
// a parsed and rewritten form. The key may be given as hex or base64.
Result<void> verify_manifest_signature(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key) {
  const std::string prefix = "signature verification failed: ";
  if (signature.size() != 64)
    return err(prefix + "invalid signature format: an Ed25519 signature has 64 bytes, got " +
               std::to_string(signature.size()));
  auto raw = decode_public_key(public_key);
  if (!raw) {
    std::string msg = prefix;
    msg.append("invalid public key: ").append(raw.error());
    return err(std::move(msg));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw->data()), raw->size()),
      EVP_PKEY_free);
  if (!key) return err(prefix + "invalid public key: not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes internally; for the same reason the
  // message goes in with one EVP_DigestVerify call instead of piecewise updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return err(prefix + "invalid public key: not an Ed25519 key");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(manifest.data()),
                            manifest.size());
  // Only 1 means a match; 0 for a bad signature and negative values for other errors are both
  // refused.
  if (ok != 1) return err(prefix + "update signature verification failed");
  return success();
}

// Does the cheap checks before unpacking: digest format and file size. The content isn't hashed
// yet; the open stream is returned so that extraction and check_artifact_digest work on the same
// descriptor.
Result<ArtifactStream> verify_artifact(const fs::path& staging, const RuntimeManifest& m) {
  const bool hex_ok = m.sha256.size() == 64 && std::all_of(m.sha256.begin(), m.sha256.end(),
                                                           [](char c) { return hex_digit_value(c) >= 0; });
  if (!hex_ok) return err("invalid sha256 format: " + m.sha256);
  auto stream = ArtifactStream::open(staging / kArtifact);
  if (!stream) return err("open artifact.tar.gz: " + stream.error());
  struct stat st {};
  // Asks the descriptor rather than the path, so the size belongs to the file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(stream->fd(), &st) != 0)
    return err("stat artifact.tar.gz: " + sys_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != m.size)
    return err("artifact size mismatch: expected=" + std::to_string(m.size) +
               ", actual=" + std::to_string(st.st_size));
  return stream;
}

Result<void> check_artifact_digest(ArtifactStream& artifact, const RuntimeManifest& m) {
  // Extraction may stop before the end of the file, so the rest is read first; the digest has to
  // cover the whole artifact.
  if (auto r = artifact.drain(); !r) return err("hash artifact.tar.gz: " + r.error());
  const std::string actual = artifact.hex_digest();
  if (actual != to_lower(m.sha256))
    return err("artifact sha256 mismatch: expected=" + m.sha256 + ", actual=" + actual);
  // verify_artifact compared the size at opening time; this compares the number of bytes actually
  // read.
  if (artifact.bytes_read() != m.size)
    return err("artifact size mismatch: expected=" + std::to_string(m.size) +
               ", actual=" + std::to_string(artifact.bytes_read()));
  return success();
}

// Returns nullopt on success. The flag in a failure is true only when the digest check failed,
// which sends apply_pending_update down its verification path; for other failures the caller
// reverts the marker and removes the leftovers. The version must have passed valid_version, since
// it is put into paths unchecked.
std::optional<ExtractFailure> extract_and_activate(const fs::path& app_data,
                                                   const fs::path& state_path,
                                                   const fs::path& staging,
                                                   const std::string& version,
                                                   ArtifactStream& artifact,
                                                   const RuntimeManifest& manifest,
                                                   const UpdateLock& lock) {
  // For version 1.4.0 these are "runtimes/.v1.4.0.tmp" and "runtimes/v1.4.0". Being siblings, they
  // let a plain rename put the finished folder in place.
  const std::string tmp_rel = "runtimes/.v" + version + ".tmp";
  const std::string final_rel = "runtimes/v" + version;
  const fs::path tmp = app_data / tmp_rel;
  const fs::path final_dir = app_data / final_rel;
  auto fail = [](std::string text) { return std::optional<ExtractFailure>({std::move(text), false}); };

  // 1. A folder of this version already exists: never overwrite the active runtime.
  if (exists_no_follow(final_dir)) {
    auto active = read_active(app_data);
    if (active && same_path(app_data / active->path, final_dir))
      return fail(final_rel + " is the current active runtime, cannot overwrite");
    hostlog::warn("removing stale {}", final_rel);
    std::error_code ec;
    // The later rename can't replace a folder that still has content, so the stale one must be
    // gone by then.
    fs::remove_all(final_dir, ec);
    if (ec) return fail("remove stale final_dir: " + sys_error_text(ec));
  }
  // 2.
  UpdateState extracting;
  // Written before the first file is unpacked, so that after a crash pre_startup_check knows which
  // target and staging folders to remove.
  extracting.status = UpdateStatus::ApplyingMove;
  extracting.pending_version = version;
  extracting.phase = "extracting";
  extracting.staging_path = "staging/" + version;
  extracting.target_path = tmp_rel;
  if (auto w = write_update_state(state_path, extracting, lock); !w) return fail(w.error());
  // 3-4.
  if (auto ec = platform::create_dirs(app_data / "runtimes"))
    return fail("create runtimes dir: " + sys_error_text(ec));
  // Files left from an earlier attempt would otherwise mix with the newly extracted ones.
  if (exists_no_follow(tmp)) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (ec) return fail("remove stale temp dir: " + sys_error_text(ec));
  }
  // 5. Extract from the descriptor that is being hashed; the digest decides before anything is
  // activated, and a digest mismatch wins over an extraction error it caused.
  auto extracted = safe_extract(artifact, tmp);
  // Runs even when extraction failed, because a damaged artifact can be the reason for that
  // failure.
  auto digest = check_artifact_digest(artifact, manifest);
  if (!digest) {
    remove_tree_quietly(tmp);
    return std::optional<ExtractFailure>({digest.error(), true});
  }
  if (!extracted) {
    remove_tree_quietly(tmp);
    return fail("safe_extract failed: " + extracted.error());
  }
  // 6.
  if (auto v = validate_extracted_runtime(tmp, version); !v) {
    remove_tree_quietly(tmp);
    return fail("validate_extracted_runtime failed: " + v.error());
  }
  // 7.
  UpdateState activating = extracting;
  activating.phase = "activating";
  // The recorded target changes to the final name before the rename, so a crash right after it
  // still gets that folder removed. If the crash comes earlier, cleanup_failed_apply finds the
  // temporary folder through the pending version.
  activating.target_path = final_rel;
  if (auto w = write_update_state(state_path, activating, lock); !w) return fail(w.error());
  // 8.
  if (::rename(tmp.c_str(), final_dir.c_str()) != 0)
    return fail("rename temp to final: " + sys_error_text(errno));
  // 9-10.
  auto old = read_active(app_data);
  // The marker is written only after the rename, so it doesn't name a folder that isn't in place
  // yet.
  ActiveRuntime record;
  record.version = version;
  record.path = final_rel;
  record.activated_at = rfc3339_utc_now();
  // The outgoing runtime becomes the one to roll back to. Without a readable old marker both
  // fields stay unset, and a rollback then deletes the marker.
  if (old) {
    record.previous_version = old->version;
    record.previous_path = old->path;
  }
  if (auto w = write_active_runtime(app_data / kActiveRuntimeFile, record, lock); !w)
    return fail(w.error());
  // 11.
  UpdateState verifying;
  // Starts from an empty record, which drops phase and paths. A crash before this write leaves
  // ApplyingMove behind, and the next startup check then reverts the marker set just above.
  verifying.status = UpdateStatus::Verifying;
  verifying.pending_version = version;
  if (auto w = write_update_state(state_path, verifying, lock); !w) return fail(w.error());
  // 12-13.
  remove_tree_quietly(staging);
  hostlog::info("update v{} extracted and activated, awaiting healthz verification", version);
  return std::nullopt;
}

// Holds the update lock until it returns. Success means activated and awaiting verification, not
// yet applied.
Result<void> apply_pending_update(const fs::path& app_data, const UpdateSettings& settings) {
  auto lock = acquire_update_lock(app_data);
  if (!lock) return err(lock.error());
  const fs::path state_path = app_data / kUpdateStateFile;
  auto state = read_update_state(state_path);
  if (!state) return err(state.error());
  // Leaves the state file untouched, so a call at the wrong moment can't disturb an update in
  // another stage.
  if (state->status != UpdateStatus::Ready)
    return err(std::string("update not in ready state (current: ") + status_name(state->status) +
               ")");

  // Returns an error in both outcomes: the given result once the state is written, or the write
  // error if that fails. Callers can therefore return its value directly.
  auto write_new = [&](UpdateStatus status, const std::optional<std::string>& version,
                       const std::string& result) -> Result<void> {
    UpdateState fresh;
    fresh.status = status;
    fresh.pending_version = version;
    if (auto w = write_update_state(state_path, fresh, *lock); !w) return err(w.error());
    return err(result);
  };

  if (!state->pending_version)
    return write_new(UpdateStatus::VerifyFailed, std::nullopt, "missing pending_version in update state");
  const std::string v = *state->pending_version;
  std::string bad;
  // These tests only pick the more precise message, since valid_version refuses all three cases;
  // hence the empty and ".." tests come first.
  if (v.empty()) bad = "pending_version is empty";
  else if (v.find("..") != std::string::npos) bad = "pending_version contains '..': " + v;
  else if (!valid_version(v)) bad = "pending_version contains invalid characters: " + v;
  fs::path staging;
  if (bad.empty()) {
    auto checked = check_relative_path("staging/" + v, app_data);
    if (!checked) bad = "invalid pending_version path: " + checked.error();
    else staging = *checked;
  }
  if (!bad.empty()) return write_new(UpdateStatus::VerifyFailed, v, bad);

  // 6. The staged files.
  RuntimeManifest manifest;
  std::optional<ArtifactStream> artifact;
  std::string failure;
  auto manifest_bytes = platform::read_file(staging / "manifest.json");
  auto signature = platform::read_file(staging / "manifest.sig");
  // The order matters: the manifest is parsed only after its signature has verified, and its
  // fields decide about the artifact only after that. The first failure ends the chain.
  if (!manifest_bytes) {
    failure = "read manifest.json: " + manifest_bytes.error();
  } else if (!signature) {
    failure = "read manifest.sig: " + signature.error();
  } else if (auto sig = verify_manifest_signature(*manifest_bytes, *signature,
                                                  settings.public_key);
             !sig) {
    failure = sig.error();
  } else if (auto parsed = parse_runtime_manifest(*manifest_bytes); !parsed) {
    failure = "parse manifest.json: " + parsed.error();
  } else {
    manifest = *parsed;
    // A correctly signed manifest may still belong to another release, so its version must equal
    // the pending one before anything is installed under that name.
    if (manifest.version != v) {
      failure = "manifest version mismatch: expected=" + v + ", got=" + manifest.version;
    } else if (manifest.update_type != kAcceptedUpdateType) {
      failure = "unexpected update_type: " + manifest.update_type;
    } else if (manifest.platform != settings.platform) {
      failure = "platform mismatch: expected=" + settings.platform + ", got=" + manifest.platform;
    } else if (auto opened = verify_artifact(staging, manifest); !opened) {
      failure = opened.error();
    } else {
      artifact.emplace(std::move(*opened));
    }
  }
  auto verification_failed = [&](const std::string& f) -> Result<void> {
    hostlog::error("验证失败: {}", f);
    // Files that failed verification are discarded, so a later attempt needs them staged anew.
    remove_tree_quietly(staging);
    return write_new(UpdateStatus::VerifyFailed, v, f);
  };
  if (!failure.empty()) return verification_failed(failure);

  // 7-8.
  hostlog::info("签名验证通过 (v{}), 开始 safe_extract", v);
  auto failed = extract_and_activate(app_data, state_path, staging, v, *artifact, manifest, *lock);
  if (!failed) return success();
  if (failed->verification) return verification_failed(failed->text);

  // 9. Undo what the installation left.
  hostlog::error("extract/activate 失败: {}", failed->text);
  // Recognises the refusal by its exact text, so this string and the one built in
  // extract_and_activate must change together. In that case target_path stays unset below;
  // otherwise the undo would revert the marker and delete the runtime in use.
  const bool refused_active = failed->text == "runtimes/v" + v + " is the current active runtime, cannot overwrite";
  UpdateState record;
  record.status = UpdateStatus::ApplyingMove;
  record.pending_version = v;
  record.staging_path = "staging/" + v;
  if (!refused_active) {
    record.target_path = "runtimes/v" + v;
    revert_active_marker(app_data, record, *lock);
  }
  // Follows the marker's reversal, so that the marker isn't left naming a folder that has just
  // been removed.
  cleanup_failed_apply(app_data, record);
  UpdateState failed_state;
  failed_state.status = UpdateStatus::Failed;
  failed_state.pending_version = v;
  (void)write_update_state(state_path, failed_state, *lock);
  return err(failed->text);
}

// The new marker carries no previous entry. After going from 1.4.0 back to 1.3.0, a second
// rollback finds nothing older and deletes the marker.
Result<void> rollback_to_previous(const fs::path& app_data) {
  auto lock = acquire_update_lock(app_data);
  if (!lock) return err(lock.error());
  const fs::path active_path = app_data / kActiveRuntimeFile;
  auto text = platform::read_file(active_path);
  if (!text) return err("read active-runtime.json for rollback: " + text.error());
  if (!is_valid_utf8(*text))
    return err("read active-runtime.json for rollback: stream did not contain valid UTF-8");
  auto active = read_active_runtime(*text);
  if (!active) return err("parse active-runtime.json: " + active.error());
  if (!active->previous_version || !active->previous_path) {
    hostlog::warn("no previous runtime, deleting active-runtime.json to fall back");
    ::unlink(active_path.c_str());
  } else {
    ActiveRuntime back;
    back.version = *active->previous_version;
    back.path = *active->previous_path;
    back.activated_at = rfc3339_utc_now();
    if (auto w = write_active_runtime(active_path, back, *lock); !w) return err(w.error());
  }
  const fs::path state_path = app_data / kUpdateStateFile;
  // Only the status changes; version and other fields are kept. An unreadable state is skipped,
  // since the marker has already been dealt with.
  if (auto state = read_update_state(state_path)) {
    state->status = UpdateStatus::Failed;
    if (auto w = write_update_state(state_path, *state, *lock); !w) return err(w.error());
  }
  return success();
}

// Acts only when the marker names the folder of the failed update. With 1.4.0 pending, a marker at
// "runtimes/v1.4.0" is reverted, while one at "runtimes/v1.3.0" stays, as the crash came before
// activation. Its callers hold the lock and pass it on for the write.
void revert_active_marker(const fs::path& app_data, const UpdateState& record,
                          const UpdateLock& lock) {
  auto active = read_active(app_data);
  if (!active) return;
  const bool matches =
      (record.pending_version && active->path == "runtimes/v" + *record.pending_version) ||
      (record.target_path && active->path == *record.target_path);
  if (!matches) return;
  hostlog::warn("active marker points to pending target ({}), reverting", active->path);
  const fs::path active_path = app_data / kActiveRuntimeFile;
  if (!active->previous_version || !active->previous_path) {
    hostlog::warn("no previous runtime, deleting active-runtime.json");
    ::unlink(active_path.c_str());
    return;
  }
  ActiveRuntime back;
  back.version = *active->previous_version;
  back.path = *active->previous_path;
  back.activated_at = rfc3339_utc_now();
  (void)write_active_runtime(active_path, back, lock);
}

// Each folder is handled on its own, so an unsafe target path doesn't stop the staging folder from
// being removed. It doesn't look at the active marker; callers run revert_active_marker first.
void cleanup_failed_apply(const fs::path& app_data, const UpdateState& record) {
  remove_named_folder(app_data, record.target_path, "skipping target cleanup (unsafe path): ",
                      "removing incomplete target: ");
  remove_named_folder(app_data, record.staging_path, "skipping staging cleanup (unsafe path): ",
                      "cleaning staging: ");
  // The version may come straight from the state file, so it is checked again before it goes into
  // a path to be deleted.
  if (record.pending_version && valid_version(*record.pending_version)) {
    const fs::path tmp = app_data / ("runtimes/.v" + *record.pending_version + ".tmp");
    if (exists_no_follow(tmp)) {
      hostlog::warn("removing temp extraction dir: {}", tmp.string());
      remove_tree_quietly(tmp);
    }
  }
}

// Both files are first recovered from their temporary copies, because the decisions below depend
// on their content.
Result<void> pre_startup_check(const fs::path& app_data) {
  auto lock = acquire_update_lock(app_data);
  if (!lock) return err(lock.error());
  recover_from_tmp(app_data / kActiveRuntimeFile);
  const fs::path state_path = app_data / kUpdateStateFile;
  recover_from_tmp(state_path);
  auto state = read_update_state(state_path);
  // An unreadable state means there is nothing to repair and doesn't block the start.
  if (!state) return success();
  if (state->status == UpdateStatus::ApplyingMove) {
    hostlog::warn("detected interrupted apply (phase={}), cleaning up",
                  state->phase ? "Some(\"" + *state->phase + "\")" : std::string("None"));
    revert_active_marker(app_data, *state, *lock);
    cleanup_failed_apply(app_data, *state);
    UpdateState failed = *state;
    // The copy keeps phase and paths, so the failed record still tells where the apply stopped.
    failed.status = UpdateStatus::Failed;
    if (auto w = write_update_state(state_path, failed, *lock); !w) return err(w.error());
  } else if (state->status == UpdateStatus::Verifying) {
    hostlog::info("update pending verification, proceeding to healthz check");
  }
  return success();
}

Result<void> mark_update_applied(const fs::path& app_data, const std::string& running) {
  const fs::path state_path = app_data / kUpdateStateFile;
  auto state = read_update_state(state_path);
  // A first look without the lock, so the usual start with no update pending doesn't wait for it.
  if (!state || state->status != UpdateStatus::Verifying) return success();
  const std::string pending = state->pending_version.value_or("");
  if (pending != running) {
    hostlog::warn("verifying version mismatch: pending={}, running={}", pending, running);
    return success();
  }
  // The backend runs by now and writes the same file under update.lock.
  auto lock = acquire_update_lock_waiting(app_data, kUpdateLockWriteWait);
  if (!lock) return err(lock.error());
  // Another process may have changed the file while this one waited, so the state is read again
  // and the same conditions are tested under the lock.
  state = read_update_state(state_path);
  if (!state || state->status != UpdateStatus::Verifying ||
      state->pending_version.value_or("") != running)
    return success();
  state->status = UpdateStatus::Applied;
  if (auto w = write_update_state(state_path, *state, *lock); !w) return err(w.error());
  hostlog::info("update v{} verified and marked applied", running);

  // Old runtimes: every "v*" folder and ".v*.tmp" leftover but the current and previous ones.
  auto active = read_active(app_data);
  // Without a readable marker the folders to keep are unknown, so none is removed.
  if (!active) return success();
  // Folder entries are compared by bare name: "runtimes/v1.4.0" gives "v1.4.0".
  const std::string current = fs::path(active->path).filename().string();
  const std::string previous =
      active->previous_path ? fs::path(*active->previous_path).filename().string() : std::string();
  std::error_code ec;
  fs::directory_iterator it(app_data / "runtimes", ec);
  if (ec) return success();
  for (const auto& entry : it) {
    std::error_code e;
    const std::string name = entry.path().filename().string();
    if (name.empty() || !fs::is_directory(entry.path(), e)) continue;
    // The length test keeps size() - 4 from wrapping around for a short name such as ".v".
    const bool candidate =
        name[0] == 'v' || (name.rfind(".v", 0) == 0 && name.size() >= 4 &&
                           name.compare(name.size() - 4, 4, ".tmp") == 0);
    if (!candidate || name == current || (!previous.empty() && name == previous)) continue;
    hostlog::info("cleaning up old runtime: {}", entry.path().string());
    // is_directory follows links, so a link to a folder gets this far; the link itself is removed
    // and its target is left alone.
    if (fs::is_symlink(entry.path(), e)) fs::remove(entry.path(), e);
    else fs::remove_all(entry.path(), e);
    // A folder that can't be removed only causes a warning, since the update is already recorded
    // as applied.
    if (e) hostlog::warn("failed to remove {}: {}", entry.path().string(), sys_error_text(e));
  }
  return success();
}

}  // namespace quorvanel::desktop
