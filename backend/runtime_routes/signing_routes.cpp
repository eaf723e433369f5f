/*
 * Puts a release keystore and its alias into a project's signing folder, reports what is set up
 * there and removes it again. Each route runs its work on the blocking pool and turns the returned
 * JSON into the answer; refusals leave as http::HttpError. The submitted path goes through
 * checked_project_path before a signing file is touched. An uploaded file is written beside the
 * live keystore, checked with keytool and then renamed into place; alias.txt and the saved
 * passwords change only after that.
 */
#include "backend/runtime_routes/signing_routes.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/requests/auth.h"
#include "backend/http/multipart.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/kinds/android/android_release_signer.h"
#include "backend/runtime/kinds/android/signing_credentials.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

using oj = nlohmann::ordered_json;

const NamedLogger signing_routes_log{"signing_routes"};

// Room for the text fields and the multipart framing on top of the file: the upload route takes
// bodies up to 20971520 + 65536 = 21037056 bytes.
constexpr size_t kSigningFormOverhead = 64u << 10;

// The normalised path text of an existing folder inside a registered project.
std::string checked_project_path(const std::string& submitted) {
  const std::string text = normalize_project_path_text(submitted);
  std::error_code ec;
  if (text.empty() || !fs::is_directory(text, ec)) throw http::HttpError(400, "项目路径不存在");
  // Links are followed only for the membership test, so a link inside a project that leads outside
  // it is refused with 403; the caller gets the normalised text, not the resolved path.
  const fs::path resolved = fs::canonical(text, ec);
  if (ec || !registered_project_holding(resolved)) throw http::HttpError(403, "项目路径必须位于已登记的项目内");
  return text;
}

oj missing_field(const char* name) {
  return {{"type", "missing"}, {"loc", {"body", name}}, {"msg", "Field required"}, {"input", nullptr}};
}

// A form boolean as the front end sends it; nullopt for anything else.
std::optional<bool> form_bool(const std::string& value) {
  // Case and surrounding blanks don't matter: " Yes " gives true. Blank text gives nullopt, which
  // read_upload reports as a fault instead of taking the default.
  const std::string v = to_lower(trim(value));
  if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  return std::nullopt;
}

// `file` points into the http::Form that read_upload was given, so that form has to outlive this
// object.
struct UploadForm {
  std::string project_path, keystore_alias, ks_password;
  std::optional<std::string> key_password;
  bool remember_password = true;
  const http::UploadedFile* file = nullptr;
};

// Gathers the faults of the fields before throwing, so one 422 lists them together: a form without
// keystore_alias and ks_password and with remember_password=maybe gets three entries. A required
// field that is present but empty passes.
UploadForm read_upload(const http::Form& form) {
  UploadForm u;
  oj faults = oj::array();
  auto required = [&](const char* name, std::string& into) {
    auto v = form.field(name);
    if (!v) faults.push_back(missing_field(name));
    else into = *v;
  };
  required("project_path", u.project_path);
  required("keystore_alias", u.keystore_alias);
  required("ks_password", u.ks_password);
  u.key_password = form.field("key_password");
  if (auto remember = form.field("remember_password")) {
    auto parsed = form_bool(*remember);
    if (!parsed) {
      faults.push_back({{"type", "bool_parsing"},
                        {"loc", {"body", "remember_password"}},
                        {"msg", "Input should be a valid boolean, unable to interpret input"},
                        {"input", *remember}});
    } else {
      u.remember_password = *parsed;
    }
  }
  if (!faults.empty()) throw http::HttpError::with_ordered_json(422, faults);
  u.file = form.file("file");
  // A browser sends a file part with an empty name when nothing was chosen; taken as a file, its
  // empty content would be checked in place of the stored keystore.
  if (u.file && u.file->filename.empty()) u.file = nullptr;
  return u;
}

// Serves two cases: with a file it installs a new keystore; without one it checks the submitted
// alias and password against the stored keystore and updates only alias.txt and the saved
// passwords.
oj upload_keystore(const http::Request& req) {
  const http::Form form = http::parse_form(req);
  const UploadForm u = read_upload(form);
  const std::string project = checked_project_path(u.project_path);
  const SystemPath folder = signing_folder(project);
  const SystemPath keystore = folder.child("release.keystore");
  if (!u.file && !system_files::exists(keystore)) throw http::HttpError(400, "尚未配置证书，请先上传 keystore 文件");
  // body_limit counts the whole body, so a file of 20971521 bytes can get through it; this test
  // holds the file itself to the limit.
  if (u.file && u.file->data.size() > MAX_KEYSTORE_UPLOAD_BYTES) throw http::HttpError(413, "keystore 文件过大");
  // Has to come before the writes below, which pass create_parents = false.
  ensure_signing_dir(project);
  const SystemPath temporary = folder.child("release.keystore.tmp");
  auto drop_temporary = [&] {
    try {
      system_files::remove(temporary);
    } catch (const std::exception& e) {
      signing_routes_log()->warn("keystore temporary not removed: {}", e.what());
    }
  };
  if (u.file) {
    try {
      system_files::write(temporary, u.file->data, {.mode = 0600, .create_parents = false});
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      drop_temporary();
      throw http::HttpError(500, std::string("保存 keystore 文件失败: ") + e.what());
    }
  }
  try {
    _verify_keystore((u.file ? temporary : keystore).resolved(), u.keystore_alias, u.ks_password);
  } catch (...) {
    if (u.file) drop_temporary();
    throw;
  }
  if (u.file) {
    try {
      // The temporary lies in the same folder, so the rename swaps the file in one step and the
      // old keystore stays until then.
      system_files::rename(temporary, keystore);
    } catch (...) {
      drop_temporary();
      throw;
    }
  }
  system_files::write(folder.child("alias.txt"), u.keystore_alias, {.mode = 0600, .create_parents = false});
  SigningCredentialStore store(project);
  if (u.remember_password) {
    try {
      store.save(u.ks_password, u.key_password);
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      throw http::HttpError(500, std::string("保存密码失败: ") + e.what());
    }
  } else {
    store.remove();
  }
  signing_routes_log()->info("keystore configured for {}", project);
  return {{"success", true},
          {"keystore_path", keystore.display()},
          {"alias", u.keystore_alias},
          {"password_saved", u.remember_password}};
}

oj signing_status(const std::string& submitted) {
  const std::string project = checked_project_path(submitted);
  const SystemPath folder = signing_folder(project);
  const SystemPath keystore = folder.child("release.keystore");
  const bool has_keystore = system_files::exists(keystore);
  oj alias = nullptr;
  // alias.txt is reported only together with a keystore; without one the alias is null.
  if (has_keystore) {
    if (std::optional<std::string> text = system_files::read(folder.child("alias.txt"))) alias = trim(*text);
  }
  return {{"has_keystore", has_keystore},
          {"keystore_path", has_keystore ? oj(keystore.display()) : oj(nullptr)},
          {"alias", alias},
          {"has_saved_password", SigningCredentialStore(project).has_saved_password()}};
}

oj delete_keystore(const std::string& submitted) {
  const std::string project = checked_project_path(submitted);
  const SystemPath folder = signing_folder(project);
  // The keystore goes first: if a later removal throws, signing_status already reports
  // has_keystore false and a null alias.
  system_files::remove(folder.child("release.keystore"));
  system_files::remove(folder.child("alias.txt"));
  SigningCredentialStore(project).remove();
  return {{"success", true}, {"message", "Keystore 和密码已删除"}};
}

http::Task<http::Response> upload_route(http::Request& req) {
  auto job = [&req] { return upload_keystore(req); };
  oj answer = co_await http::run_blocking(job);
  co_return http::Response::ordered_json(answer);
}

// A route of one query parameter, project_path, answered by `work` on the pool.
http::Task<http::Response> project_path_route(http::Request& req, oj (*work)(const std::string&)) {
  http::QueryReader q(req);
  const std::string path = q.required_text("project_path");
  q.check();
  auto job = [path, work] { return work(path); };
  oj answer = co_await http::run_blocking(job);
  co_return http::Response::ordered_json(answer);
}

http::Task<http::Response> status_route(http::Request& req) { return project_path_route(req, signing_status); }
http::Task<http::Response> delete_route(http::Request& req) { return project_path_route(req, delete_keystore); }

}  // namespace

// The password goes to keytool through a file named by -storepass:file and not as an argument,
// since arguments show in the process list. The inner block ends the SecretFile's life before the
// result is judged.
void _verify_keystore(const fs::path& keystore, const std::string& alias, const std::string& ks_password,
                      std::chrono::seconds timeout) {
  CommandResult r;
  {
    SecretFile password("keystore-pass-", ".txt", ks_password);
    try {
      r = run_command({"keytool", "-list", "-keystore", keystore.string(), "-storepass:file", password.path().string(),
                       "-alias", alias},
                      {.timeout = timeout, .kill_grace = std::chrono::milliseconds(2000), .text = true,
                       .max_capture_bytes = 64u << 10});
    } catch (const SpawnError&) {
      throw http::HttpError(500, "未找到 keytool，请确认已安装 JDK");
    }
  }
  // Tested before the exit code, because a process stopped for running late has given no verdict.
  if (r.timed_out) throw http::HttpError(500, "密码验证超时");
  if (r.exit_code == 0) return;
  // keytool writes its errors to standard output.
  const std::string output = trim(r.stderr_text.empty() ? r.stdout_text : r.stderr_text);
  const std::string lower = to_lower(output);
  // The reason is read from keytool's words, password first: "keystore password was incorrect"
  // ends here, while "Alias demo does not exist" goes on to the next test.
  if (lower.find("password") != std::string::npos || lower.find("incorrect") != std::string::npos)
    throw http::HttpError(400, "Keystore 密码不正确，请重新输入");
  if (lower.find("alias") != std::string::npos || lower.find("does not exist") != std::string::npos)
    throw http::HttpError(400, "Key alias '" + alias + "' 不存在于 keystore 中");
  throw http::HttpError(400, "Keystore 验证失败: " + output);
}

namespace signing_routes {

http::Router router() {
  http::Router r("/api/signing");
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.post("/keystore/upload", upload_route, operate).body_limit(MAX_KEYSTORE_UPLOAD_BYTES + kSigningFormOverhead);
  r.get("/status", status_route, read);
  r.del("/keystore", delete_route, operate);
  return r;
}

}  // namespace signing_routes

}  // namespace quorvanel
