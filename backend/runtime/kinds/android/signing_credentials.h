// backend/runtime/kinds/android/signing_credentials.h: a project's signing folder (`.kelvory/signing`:
// `release.keystore`, `alias.txt`, `credentials.enc`) and the store of its remembered
// keystore and key passwords.
//
// `credentials.enc` is one line of JSON, {"version": 1, "salt": ..., "token": ...}: a new
// 16-byte salt per save (standard base64) and a Fernet token (its text, in standard base64)
// of {"ks_password", "key_password"}. The key is PBKDF2-HMAC-SHA256 (200000 rounds) of
// "{machine key}:{project path text}", made for each save and load and never stored: the
// passwords open only on the same machine and under the same path text. Callers hand the store
// normalised path text (normalize_project_path_text), the routes and the build alike.
//
// The signing folder is made 0700 and every file in it is written 0600 (a temporary file of
// that mode renamed over the old one). Passwords never reach a log.
//
// Threads: any thread but the event loop (files, the key derivation takes a moment).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

inline constexpr int SIGNING_PBKDF2_ROUNDS = 200000;

class SystemPath;

// <project>/.kelvory/signing.
SystemPath signing_folder(const std::filesystem::path& project);
// The signing folder, made (with `.kelvory`) when missing; the signing folder is 0700.
void ensure_signing_dir(const std::filesystem::path& project);
// The path text without repeated separators, a trailing separator or "." components
// ("/a//b/./c/" is "/a/b/c"); ".." is kept as it is.
std::string normalize_project_path_text(const std::string& path);

struct SigningCredentials {
  std::string ks_password;
  std::string key_password;
};

class SigningCredentialStore {
 public:
  explicit SigningCredentialStore(std::string project_path);

  // Writes new credentials (the key password is the keystore password when empty or absent).
  // Throws std::system_error / std::runtime_error.
  void save(const std::string& ks_password, const std::optional<std::string>& key_password = std::nullopt) const;
  // The saved passwords, or nullopt when there is no file or it cannot be used (damaged:
  // warning "签名凭证文件损坏"; not decryptable: info "签名凭证无法解密（可能更换了机器）").
  std::optional<SigningCredentials> load() const;
  bool has_saved_password() const { return load().has_value(); }
  // A link out of the project at the file or on the way is ProjectFolderOutsideError.
  // Removes `credentials.enc`; whether a file was removed (a failure logs "删除签名凭证失败").
  bool remove() const;

  // `credentials.enc` in the signing folder.
  SystemPath credentials_file() const;

 private:
  std::string project_path_;
};

}  // namespace quorvanel
