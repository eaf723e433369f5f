// desktop/src/update_apply/update_apply.h: verifying and installing a staged runtime update,
// undoing one, and the update steps of the host's start-up.
//
// Threads: the start-up task and the restart watcher (worker threads); the steps block on files, so
// never on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/toolkit/result.h"
#include "desktop/src/update_apply/update_records.h"
#include "desktop/src/update_extract/artifact_stream.h"

namespace quorvanel::desktop {

// What an installation trusts and accepts; fixed when the program is built.
struct UpdateSettings {
  // The Ed25519 public key that signs manifest.json: 64 hexadecimal digits or base64 of the
  // 32 raw bytes.
  std::string public_key;
  // The manifest `platform` this build accepts ("linux_x86_64"; "macos_arm64" on macOS).
  std::string platform;
};

// The build's settings (CMake cache variables QV_UPDATE_PUBLIC_KEY and QV_UPDATE_PLATFORM).
UpdateSettings default_update_settings();

// Not empty, no "..", only A-Z, a-z, 0-9, ".", "_" and "-".
bool valid_version(std::string_view version);

// "signature verification failed: " + cause on failure.
Result<void> verify_manifest_signature(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key);

// Checks the manifest's digest text and the size of staging/artifact.tar.gz, and opens it; the
// content's SHA-256 is computed while the same descriptor is extracted (check_artifact_digest).
Result<ArtifactStream> verify_artifact(const std::filesystem::path& staging,
                                       const RuntimeManifest& manifest);
// Reads the rest of the artifact into the digest and compares it with the manifest's.
Result<void> check_artifact_digest(ArtifactStream& artifact, const RuntimeManifest& manifest);

// Verifies and installs the version update-state.json marks ready (holding update.lock).
Result<void> apply_pending_update(const std::filesystem::path& app_data,
                                  const UpdateSettings& settings);

// An installation step's failure; `verification` marks a digest mismatch found while the archive
// was read (the staged files are at fault, not the installation).
struct ExtractFailure {
  std::string text;
  bool verification = false;
};

std::optional<ExtractFailure> extract_and_activate(const std::filesystem::path& app_data,
                                                   const std::filesystem::path& state_path,
                                                   const std::filesystem::path& staging,
                                                   const std::string& version,
                                                   ArtifactStream& artifact,
                                                   const RuntimeManifest& manifest,
                                                   const UpdateLock& lock);

// Makes the previous runtime active again and marks the update failed (takes update.lock).
Result<void> rollback_to_previous(const std::filesystem::path& app_data);
// Points active-runtime.json back at the previous runtime when it names the target of `record`.
void revert_active_marker(const std::filesystem::path& app_data, const UpdateState& record,
                          const UpdateLock& lock);
// Removes the target, staging and temporary folders that `record` names, when safe.
void cleanup_failed_apply(const std::filesystem::path& app_data, const UpdateState& record);

// Before the backend starts: recovers interrupted record writes and marks an interrupted
// installation failed, undoing its traces.
Result<void> pre_startup_check(const std::filesystem::path& app_data);
// After the backend came up on the installed runtime of version `running_version`.
Result<void> mark_update_applied(const std::filesystem::path& app_data,
                                 const std::string& running_version);

}  // namespace quorvanel::desktop
