#include "backend/orchestration/git/git_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/orchestration/git/detail/project_folder.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/git/git_service.h"
#include "backend/utils/json_io.h"

namespace quorvanel {

namespace git_routes_detail {

std::optional<std::filesystem::path> project_folder(const std::string& project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) return std::nullopt;
  return std::filesystem::path(text_field(*record, "path"));
}

}  // namespace git_routes_detail

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct GitPushBody {
  std::optional<std::string> remote_url;
  std::string branch = "main";
  void read(http::JsonReader& r) {
    r.optional("remote_url", remote_url);
    r.optional("branch", branch);
  }
};

struct GitPullBody {
  std::string remote = "origin";
  std::optional<std::string> branch;
  void read(http::JsonReader& r) {
    r.optional("remote", remote);
    r.optional("branch", branch);
  }
};

struct GitMessageBody {
  std::string message;
  void read(http::JsonReader& r) { r.required("message", message); }
};

struct GitPathBody {
  std::string path;
  void read(http::JsonReader& r) { r.required("path", path); }
};

// The handler with the project's folder, or {"error": "项目不存在"}.
template <class F>
http::Response with_git_project(http::Request& req, F&& work) {
  auto folder = git_routes_detail::project_folder(req.path_param("project_id"));
  if (!folder) return http::Response::json(json{{"error", "项目不存在"}});
  return http::Response::json(work(*folder));
}

}  // namespace

http::Router git_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::vector<http::Guard> dangerous = {auth::RequireVideruTokenOrLocalOnly("dangerous")};

  r.get("/{project_id}/git-status", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_service::get_git_status(f); });
  });
  r.get("/{project_id}/git-pre-push-check", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_service::check_pre_push(f); });
  });
  r.post("/{project_id}/git-push", [](http::Request& req) {
    const auto body = req.json_as<GitPushBody>();
    return with_git_project(req, [&](const fs::path& f) { return git_service::push_to_remote(f, body.remote_url, body.branch); });
  }, operate);
  r.post("/{project_id}/git-pull", [](http::Request& req) {
    const auto body = req.json_as<GitPullBody>();
    return with_git_project(req, [&](const fs::path& f) { return git_service::pull_from_remote(f, body.remote, body.branch); });
  }, operate);
  r.get("/{project_id}/git-diff", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_ops::git_diff_structured(f); });
  });
  r.get("/{project_id}/git-log", [](http::Request& req) {
    http::QueryReader q(req);
    const int count = q.integer("count", 30, 1, 1000);
    q.check();
    return with_git_project(req, [count](const fs::path& f) { return git_ops::git_log_structured(f, count); });
  });
  r.post("/{project_id}/git-commit", [](http::Request& req) {
    const auto body = req.json_as<GitMessageBody>();
    return with_git_project(req, [&](const fs::path& f) { return json{{"result", git_ops::git_commit(f, body.message, false)}}; });
  }, operate);
  r.post("/{project_id}/git-add", [](http::Request& req) {
    const auto body = req.json_as<GitPathBody>();
    return with_git_project(req, [&](const fs::path& f) { return git_ops::git_add_file(f, body.path); });
  }, operate);
  r.post("/{project_id}/git-add-all", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) {
      const std::string result = git_ops::git_add_all(f);
      return result.starts_with("添加文件失败") ? json{{"ok", false}, {"error", result}} : json{{"ok", true}};
    });
  }, operate);
  r.post("/{project_id}/git-unstage", [](http::Request& req) {
    const auto body = req.json_as<GitPathBody>();
    return with_git_project(req, [&](const fs::path& f) { return git_ops::git_unstage_file(f, body.path); });
  }, operate);
  r.post("/{project_id}/git-unstage-all", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_ops::git_unstage_all(f); });
  }, operate);
  r.post("/{project_id}/git-discard", [](http::Request& req) {
    const auto body = req.json_as<GitPathBody>();
    return with_git_project(req, [&](const fs::path& f) { return git_ops::git_discard_file(f, body.path); });
  }, dangerous);
  r.post("/{project_id}/git-discard-all", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_ops::git_discard_all(f); });
  }, dangerous);
  r.post("/{project_id}/git-generate-message", [](http::Request& req) {
    return with_git_project(req, [](const fs::path& f) { return git_service::generate_commit_message(f); });
  }, operate);
  return r;
}

}  // namespace quorvanel
