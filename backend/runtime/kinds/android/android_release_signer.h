// backend/runtime/kinds/android/android_release_signer.h: release signing of an APK: zipalign, apksigner
// with the passwords in owner-only temporary files, the signature verified and its
// certificate digest read; the build tools looked up in the SDK's newest build-tools version
// that has them.
//
// Passwords never appear in a log line nor on a command line: apksigner reads them from
// "file:" references, whose paths the logged command shows as "<redacted>". The password files
// and the aligned intermediate are removed whatever happens.
//
// Threads: any thread but the event loop (children, files).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/child_process.h"

namespace quorvanel {

// A secret in a new temporary file (0600, created so from the start) named prefix + random
// characters + suffix in the system's temporary folder; removed when the object goes.
// Throws std::system_error when it cannot be written.
class SecretFile {
 public:
  SecretFile(std::string_view prefix, std::string_view suffix, std::string_view secret);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct SignResult {
  bool success = false;
  std::optional<std::string> signed_apk_path;
  std::string message;
  std::optional<std::string> fingerprint;  // the verifier's "SHA-256 digest" line
  std::vector<std::string> log_lines;
};

// The tool in the newest build-tools version of the SDK that has it (versions compared by
// their dotted numbers; a part that is not all digits counts 0), or nullopt.
std::optional<std::filesystem::path> find_build_tool(const std::filesystem::path& sdk, const std::string& tool);

// app-release-unsigned.apk -> app-release.apk, app-unsigned.apk -> app-release.apk,
// app.apk -> app-signed.apk, other -> other-signed.apk.
std::string signed_apk_name(const std::string& unsigned_name);

class AndroidReleaseSigner {
 public:
  explicit AndroidReleaseSigner(std::filesystem::path sdk, Environment env = current_environment());

  SignResult sign(const std::filesystem::path& unsigned_apk, const std::filesystem::path& keystore,
                  const std::string& key_alias, const std::string& ks_password,
                  const std::optional<std::string>& key_password = std::nullopt,
                  const std::optional<std::filesystem::path>& output_apk = std::nullopt);

  // Tests: the limit of each tool run (120 s).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct ToolRun {
    bool ok = false;
    std::string text;  // the joined output, or "timeout" / the error
  };
  // `shown` is the logged form of `argv` (secrets replaced).
  ToolRun run(const std::vector<std::string>& argv, const std::vector<std::string>& shown, SignResult& result);

  std::filesystem::path sdk_;
  Environment env_;
  std::chrono::milliseconds timeout_{120000};
};

}  // namespace quorvanel
