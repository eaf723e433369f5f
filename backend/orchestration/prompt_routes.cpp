/*
 * Serves the reading and saving of the two agent prompts, and the listing and clearing of a
 * project's model errors. Both prompt handlers resolve their request through one helper, which
 * throws before any file is opened when the project, the type or the file is not acceptable.
 * Saving then goes through a link check, an atomic write and a git commit, in that order, and the
 * write stands even when no commit results.
 */
#include "backend/orchestration/prompt_routes.h"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/agents/agent_runner.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger prompt_routes_log{"prompt_routes"};

struct PromptBody {
  std::string content;
  void read(http::JsonReader& r) { r.required("content", content); }
};

struct PromptTarget {
  fs::path project_dir;
  std::string type;
  fs::path file;
};

// The checks both prompt routes make, in their order.
PromptTarget prompt_target(const http::Request& req) {
  const std::string project_dir = project_data::project_path_or_not_found(req.path_param("project_id"));
  const std::string type = req.path_param("prompt_type");
  // The type becomes part of a file name below, so limiting it to two words first keeps a request
  // from naming another path.
  if (type != "initializer" && type != "coder") throw InvalidInputError("type 参数仅支持 initializer 或 coder");
  PromptTarget t{.project_dir = fs::path(project_dir), .type = type,
                 .file = PROMPTS_DIR() / (type + ".md")};
  // With an error code the test does not throw: a file that cannot be examined is answered as not
  // found.
  std::error_code ec;
  if (!fs::is_regular_file(t.file, ec)) throw NotFoundError("Prompt 文件不存在: " + type + ".md");
  return t;
}

// The prompts are the installation's, shared by every project's agents: a folder or file that
// is a link (a build tree pointing into the source tree) is never written through.
void refuse_linked_prompt(const PromptTarget& t) {
  for (const fs::path& p : {t.file.parent_path(), t.file}) {
    std::error_code ec;
    // symlink_status looks at the link itself; status would follow it and report the target's
    // type.
    if (fs::is_symlink(fs::symlink_status(p, ec)))
      throw ConflictError("Prompt 目录或文件是链接，已拒绝写入: " + p.filename().string());
  }
}

}  // namespace

http::Router prompt_routes() {
  http::Router r("/api/projects/{project_id}/prompts");
  // Saving replaces the system prompt of every project's agents: from afar a dangerous token.
  const std::vector<http::Guard> dangerous = {auth::RequireVideruTokenOrLocalOnly("dangerous")};

  r.get("/{prompt_type}", [](http::Request& req) {
    const PromptTarget t = prompt_target(req);
    int err = 0;
    auto text = read_text_file(t.file, &err);
    if (!text) throw std::system_error(err, std::generic_category(), "读取 Prompt 文件失败");
    // JSON text must be UTF-8, so the content is checked before it goes into the answer.
    require_utf8(*text, t.file);
    oj out = oj::object();
    out["project_id"] = req.path_param("project_id");
    out["type"] = t.type;
    out["content"] = std::move(*text);
    return http::Response::ordered_json(out);
  });

  r.post("/{prompt_type}", [](http::Request& req) {
    const auto body = req.json_as<PromptBody>();
    const PromptTarget t = prompt_target(req);
    // Must precede the write, as it is the step that turns a linked folder or file away.
    refuse_linked_prompt(t);
    // The file exists already, so its mode is kept and no folder is created.
    write_file_atomic(t.file, body.content, AtomicWriteOptions{.keep_existing_mode = true, .create_parents = false});
    const std::string message = "Update " + t.type + " prompt";
    const std::string result = git_ops::git_commit_path(t.project_dir, t.file, message);
    // Success is known only by the opening words of the result text. If git_commit_path changes
    // that wording, made commits will be reported here as not created.
    const bool created = result.starts_with("已提交:");
    if (!created) prompt_routes_log()->warn("Prompt updated but git commit was not created: {}", result);
    oj commit = oj::object();
    commit["created"] = created;
    commit["result"] = result;
    commit["message"] = message;
    oj out = oj::object();
    // Reports the saved file; whether a commit was made is told separately under git_commit.
    out["success"] = true;
    out["message"] = "Prompt " + t.type + " updated";
    out["git_commit"] = std::move(commit);
    return http::Response::ordered_json(out);
  }, dangerous);

  return r;
}

http::Router error_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/errors", [](http::Request& req) {
    oj errors = oj::array();
    for (const ModelErrorRecord& record : get_errors(req.path_param("project_id"))) errors.push_back(record.to_json());
    oj out = oj::object();
    out["errors"] = std::move(errors);
    return http::Response::ordered_json(out);
  });

  // Clearing carries the operate guard, while the listing above takes no guard of its own.
  r.del("/{project_id}/errors", [](http::Request& req) {
    clear_errors(req.path_param("project_id"));
    oj out = oj::object();
    out["ok"] = true;
    return http::Response::ordered_json(out);
  }, operate);

  return r;
}

}  // namespace quorvanel
