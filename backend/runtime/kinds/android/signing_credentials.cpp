/*
 * Keeps a project's keystore passwords in an encrypted file inside its private signing folder.
 * Saving makes the folder, draws a salt, derives a key from machine id, project path and salt, and
 * writes salt and token together; loading reads the salt back to derive the same key. Since the
 * path text goes into the key, save and load have to be given the same spelling of it. Load
 * failures are logged and end as nullopt, with damaged files and undecryptable tokens logged
 * differently.
 */
#include "backend/runtime/kinds/android/signing_credentials.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/runtime/kinds/android/fernet.h"
#include "backend/utils/base64.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/machine_id.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/random_id.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

const NamedLogger signing_store_log{"signing_credentials"};

// The path is used character by character, so "/p/app" and "/p/app/" give different keys. The 32
// derived bytes are encoded because fernet::encrypt and fernet::decrypt take their key as URL-safe
// base64.
std::string credential_key(const std::string& project_path, const std::string& salt) {
  const std::string secret = get_machine_id() + ":" + project_path;
  return fernet::urlsafe_b64encode(fernet::pbkdf2_sha256(secret, salt, SIGNING_PBKDF2_ROUNDS, 32));
}

}  // namespace

SystemPath signing_folder(const fs::path& project) { return SystemPath::data(project, "signing"); }

void ensure_signing_dir(const fs::path& project) {
  const SystemPath folder = signing_folder(project);
  // mkdir below makes a single level, so the parent has to exist first.
  system_files::create_directories(folder.parent());
  const fs::path dir = folder.resolved();  // inside the project: made private from the start
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
  std::error_code ec;
  // EEXIST is also what mkdir reports when a plain file has the name, so the kind of entry is
  // checked separately.
  if (!fs::is_directory(dir, ec)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
  // mkdir leaves the mode of an existing folder alone; this brings one made earlier with wider
  // permissions to 0700.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// Works on the text alone, without asking the file system, so links are not resolved and the path
// need not exist. Empty text stays empty, "//" becomes "/" and "./" becomes ".".
std::string normalize_project_path_text(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path.front() == '/';
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      // The separator goes in front of a part, which leaves no trailing one. The first part gets
      // it only for an absolute path: "x//./y/" gives "x/y".
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

SigningCredentialStore::SigningCredentialStore(std::string project_path) : project_path_(std::move(project_path)) {}

SystemPath SigningCredentialStore::credentials_file() const {
  return signing_folder(project_path_).child("credentials.enc");
}

void SigningCredentialStore::save(const std::string& ks_password, const std::optional<std::string>& key_password) const {
  ensure_signing_dir(project_path_);
  const std::string key_pw = key_password && !key_password->empty() ? *key_password : ks_password;
  const std::string plaintext = "{\"ks_password\": " + nlohmann::json(ks_password).dump(-1, ' ', true) +
                                ", \"key_password\": " + nlohmann::json(key_pw).dump(-1, ' ', true) + "}";
  const std::string salt = random_bytes(16);
  const std::string token = fernet::encrypt(credential_key(project_path_, salt), plaintext);
  // Base64 text holds no character that JSON must escape, so both values can go in as they are.
  // The doubled braces are fmt's way of writing one.
  const std::string text =
      fmt::format(R"({{"version": 1, "salt": "{}", "token": "{}"}})", base64_encode(salt), base64_encode(token));
  system_files::write(credentials_file(), text, {.mode = 0600, .create_parents = false});
}

std::optional<SigningCredentials> SigningCredentialStore::load() const {
  const SystemPath path = credentials_file();
  if (!system_files::exists(path)) return std::nullopt;
  auto damaged = [&](const std::string& why) {
    signing_store_log()->warn("签名凭证文件损坏: {}", why);
    return std::nullopt;
  };
  auto text = system_files::read(path);
  if (!text) return damaged("unreadable");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return damaged("not a JSON object");
  if (!doc.contains("salt") || !doc["salt"].is_string() || !doc.contains("token") || !doc["token"].is_string())
    return damaged("salt or token missing");
  auto salt = base64_decode(doc["salt"].get<std::string>());
  auto token = base64_decode(doc["token"].get<std::string>());
  if (!salt || !token) return damaged("bad base64");
  // Another machine or another path text shows up only here: the derived key differs, the HMAC
  // does not match and decrypt returns nullopt. The full key derivation runs on each load that
  // gets this far, has_saved_password() included.
  std::optional<std::string> plaintext = fernet::decrypt(credential_key(project_path_, *salt), *token);
  nlohmann::json values = plaintext ? nlohmann::json::parse(*plaintext, nullptr, false) : nlohmann::json();
  if (!plaintext || values.is_discarded() || !values.is_object()) {
    signing_store_log()->info("签名凭证无法解密（可能更换了机器）: {}", plaintext ? "plaintext is not JSON" : "invalid token");
    return std::nullopt;
  }
  // A missing or non-string entry reads as an empty string, so a successful load does not promise
  // non-empty passwords.
  auto text_of = [&](const char* key) {
    auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return SigningCredentials{text_of("ks_password"), text_of("key_password")};
}

bool SigningCredentialStore::remove() const {
  try {
    return system_files::remove(credentials_file());
  } catch (const ProjectFolderOutsideError&) {
    // This handler stands before the general one so that a path leading out of the project reaches
    // the caller and is not reduced to a logged false.
    throw;
  } catch (const std::exception& e) {
    signing_store_log()->warn("删除签名凭证失败: {}", e.what());
    return false;
  }
}

}  // namespace quorvanel
