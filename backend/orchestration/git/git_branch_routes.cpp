/*
 * Maps the branch endpoints under `/api/projects/{project_id}/branches` onto git_branch_service. A
 * handler reads its JSON body if it has one, then with_branch_project turns the project id into a
 * repository folder and runs the service call there, sending its result back as JSON. The handlers
 * keep no state between requests. The two GET routes are open to readers without the "operate"
 * guard, which stands before every POST route.
 */
#include "backend/orchestration/git/git_branch_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/orchestration/git/detail/project_folder.h"
#include "backend/orchestration/git/git_branch_service.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct BranchCreateBody {
  std::string name;
  // When the body names no base, the new branch starts from HEAD, the commit currently checked
  // out.
  std::string base = "HEAD";
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("base", base);
  }
};

// Shared by switch and delete; only delete passes `force` on, and without it in the body deletion
// is unforced.
struct BranchNameBody {
  std::string name;
  bool force = false;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("force", force);
  }
};

struct BranchSourceBody {
  std::string source;
  void read(http::JsonReader& r) { r.required("source", source); }
};

// Shared by resolve-conflict and ai-merge; `resolution` reaches the service only from the former,
// with "ours" when the body leaves it out.
struct BranchFileBody {
  std::string file_path;
  std::string resolution = "ours";
  void read(http::JsonReader& r) {
    r.required("file_path", file_path);
    r.optional("resolution", resolution);
  }
};

struct BranchBatchBody {
  std::vector<std::string> names;
  void read(http::JsonReader& r) { r.required("names", names); }
};

// Runs `work` at once, before the handler returns, which is why the handlers may capture their
// local body by reference. `work` must return something that converts to a JSON response.
template <class F>
http::Response with_branch_project(http::Request& req, F&& work) {
  auto folder = git_routes_detail::project_folder(req.path_param("project_id"));
  // An unknown project is answered in the body with `ok` false and an error text, and `work` is
  // not called.
  if (!folder) return http::Response::json(json{{"ok", false}, {"error", "项目不存在"}});
  return http::Response::json(work(*folder));
}

}  // namespace

http::Router git_branch_routes() {
  using namespace git_branch_service;
  http::Router r("/api/projects");
  // One guard list, passed as the last argument of every route that changes the repository; a new
  // changing route needs it too, since nothing here adds it by itself.
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/branches", [](http::Request& req) {
    return with_branch_project(req, [](const fs::path& f) { return get_branches(f); });
  });
  r.post("/{project_id}/branches/create", [](http::Request& req) {
    // The body is read before the project is looked up, here and in the other routes with a body,
    // so an unreadable body is refused first, even for an unknown project.
    const auto body = req.json_as<BranchCreateBody>();
    return with_branch_project(req, [&](const fs::path& f) { return create_feature_branch(f, body.name, body.base); });
  }, operate);
  r.post("/{project_id}/branches/switch", [](http::Request& req) {
    const auto body = req.json_as<BranchNameBody>();
    return with_branch_project(req, [&](const fs::path& f) { return switch_to_branch(f, body.name); });
  }, operate);
  r.post("/{project_id}/branches/delete", [](http::Request& req) {
    const auto body = req.json_as<BranchNameBody>();
    return with_branch_project(req, [&](const fs::path& f) { return delete_branch_safe(f, body.name, body.force); });
  }, operate);
  r.post("/{project_id}/branches/merge", [](http::Request& req) {
    const auto body = req.json_as<BranchSourceBody>();
    return with_branch_project(req, [&](const fs::path& f) { return merge_into_current(f, body.source); });
  }, operate);
  r.get("/{project_id}/branches/conflicts", [](http::Request& req) {
    return with_branch_project(req, [](const fs::path& f) { return get_conflicts(f); });
  });
  r.post("/{project_id}/branches/resolve-conflict", [](http::Request& req) {
    const auto body = req.json_as<BranchFileBody>();
    return with_branch_project(req, [&](const fs::path& f) { return resolve_conflict(f, body.file_path, body.resolution); });
  }, operate);
  // Takes the whole list in one call and has no `force` field, unlike the single delete.
  r.post("/{project_id}/branches/delete-batch", [](http::Request& req) {
    const auto body = req.json_as<BranchBatchBody>();
    return with_branch_project(req, [&](const fs::path& f) { return delete_branches_batch(f, body.names); });
  }, operate);
  // Needs no body: the merge to abort is found from the project's folder alone.
  r.post("/{project_id}/branches/abort-merge", [](http::Request& req) {
    return with_branch_project(req, [](const fs::path& f) { return abort_current_merge(f); });
  }, operate);
  r.post("/{project_id}/branches/ai-merge", [](http::Request& req) {
    const auto body = req.json_as<BranchFileBody>();
    return with_branch_project(req, [&](const fs::path& f) { return ai_merge_conflict(f, body.file_path); });
  }, operate);
  return r;
}

}  // namespace quorvanel
