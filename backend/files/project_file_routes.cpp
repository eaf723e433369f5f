/*
 * Lets a client browse and change the files of one registered project. Each handler reads its
 * query or body first and then runs a route body inside file_route_answer, which turns a thrown
 * FileRouteError into an {error} answer. Most route bodies take the project's resolved root, turn
 * the client's path into a SystemPath with file_routes_place and do their work inside
 * file_routes_held, which translates the file layer's refusals. The tree and the download work on
 * plain paths instead. Checks come before each change so that the client gets a precise reason,
 * and failures of the change itself are logged and answered too.
 */
#include "backend/files/project_file_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "backend/files/project_files.h"
#include "backend/files/untrusted_content.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger file_routes_log{"project_file_routes"};

// content is required, so a request that leaves it out is not taken as a wish to empty the file.
struct SaveFileBody {
  std::string path;
  std::string content;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.required("content", content);
  }
};

// Serves both create and create-dir. Without content a new file is empty; for a folder content is
// ignored.
struct CreateFileBody {
  std::string path;
  std::string content;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.optional("content", content);
  }
};

// new_name is a bare name, not a path: rename_route refuses slashes, so an entry stays in its
// folder.
struct RenameFileBody {
  std::string old_path;
  std::string new_name;
  void read(http::JsonReader& r) {
    r.required("old_path", old_path);
    r.required("new_name", new_name);
  }
};

// A refusal or failure: HTTP 200 with {error}.
struct FileRouteError {
  std::string text;
};

http::Response file_error_answer(const std::string& text) {
  oj out = oj::object();
  out["error"] = text;
  return http::Response::ordered_json(out);
}

// The resolved folder of a registered project.
fs::path file_routes_root(const std::string& project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) throw FileRouteError{"项目不存在"};
  std::error_code ec;
  // The root has to be resolved, because later checks compare it with other paths.
  // weakly_canonical accepts a path whose end is missing, so a project folder that was removed is
  // not refused here but by the checks of each route.
  fs::path root = fs::weakly_canonical(fs::path(text_field(*record, "path")), ec);
  if (ec) throw FileRouteError{"项目路径不可访问"};
  return root;
}

struct FileRouteTarget {
  fs::path root;
  project_files::ResolvedPath path;
};

// Used by the download, whose Response::file takes a path rather than a SystemPath. Throws for an
// unregistered project as well as for a path outside it.
FileRouteTarget file_routes_resolve(const std::string& project_id, std::string_view client_path) {
  FileRouteTarget out{.root = file_routes_root(project_id), .path = {}};
  auto resolved = project_files::resolve_inside(out.root, client_path);
  if (!resolved) throw FileRouteError{"非法路径：超出项目范围"};
  out.path = std::move(*resolved);
  return out;
}

// The client's path as a place of the project held by the file layer's walk (a link on the
// way followed only inside the project, every use relative to the folder it holds).
SystemPath file_routes_place(const fs::path& root, std::string_view client_path) {
  // System calls end a path at the first NUL, so the path that was checked and the path that was
  // opened could differ.
  if (client_path.find('\0') != std::string_view::npos) throw FileRouteError{"非法路径：超出项目范围"};
  // Works on the text alone: "src/../a//b.txt" becomes "a/b.txt", and "a/../../x" becomes "../x",
  // which is refused below. Links are left to the file layer.
  fs::path p = fs::path(std::string(client_path)).lexically_normal();
  // An absolute path is accepted when it lies in the project: with root /srv/p, "/srv/p/src/a.py"
  // becomes "src/a.py".
  if (p.is_absolute()) {
    if (!path_is_within(root, p)) throw FileRouteError{"非法路径：超出项目范围"};
    p = p.lexically_relative(root);
  }
  // Normalising keeps a trailing slash, so "src/" is cut to "src" here. The project folder itself
  // (".") becomes the empty string, which the changing routes test for with relative().empty().
  std::string rel = p.string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel == ".") rel.clear();
  // After normalising, ".." can stand only at the front of a relative path, so looking at the
  // start is enough. The slash in the test keeps a name such as "..notes" valid.
  if (rel == ".." || rel.starts_with("../")) throw FileRouteError{"非法路径：超出项目范围"};
  return SystemPath::project_file(root, rel);
}

// A refusal of the layer as the file routes answer it: a link out of the project is a path
// outside it; an entry of another kind (a fifo) its own text.
template <class Fn>
auto file_routes_held(Fn&& fn) -> decltype(fn()) {
  // A FileRouteError thrown by fn matches neither handler and passes on to file_route_answer.
  // Other exceptions pass through as well.
  try {
    return fn();
  } catch (const ProjectEntryKindError& e) {
    throw FileRouteError{e.what()};
  } catch (const ProjectFolderOutsideError&) {
    throw FileRouteError{"非法路径：超出项目范围"};
  }
}

// Everything but link describes what the path leads to; link describes the entry the client named.
// The defaults stand for a missing file.
struct FileKind {
  bool exists = false;
  bool regular = false;
  bool folder = false;
  bool link = false;  // the entry itself is a symbolic link
  uintmax_t size = 0;
};

FileKind file_kind_of(const FileRouteTarget& t) {
  FileKind k;
  struct stat st{};
  // Two looks are needed because stat follows links and lstat doesn't. For a dangling link the
  // first fails and the second succeeds, so exists is false while link is true.
  if (::stat(t.path.target.c_str(), &st) == 0) {
    k.exists = true;
    k.regular = S_ISREG(st.st_mode);
    k.folder = S_ISDIR(st.st_mode);
    k.size = static_cast<uintmax_t>(st.st_size);
  }
  struct stat lst{};
  k.link = ::lstat(t.path.entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return k;
}

oj tree_route(const std::string& project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) throw FileRouteError{"项目不存在"};
  const fs::path folder(text_field(*record, "path"));
  std::error_code ec;
  const bool is_dir = fs::is_directory(folder, ec);
  // A missing folder also sets ec. It is let through so that the next check can answer it with its
  // own text; errors such as a denied permission stop here.
  if (ec && ec != std::errc::no_such_file_or_directory) throw FileRouteError{"项目路径不可访问"};
  if (!is_dir) throw FileRouteError{"项目路径不存在"};
  // canonical needs the whole path to exist, which the check above has just shown; a folder
  // removed in between is reported through ec.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw FileRouteError{"项目路径不可访问"};
  return project_files::build_tree_answer(root);
}

// Three shapes of answer, told apart by their keys: too_large with the size only, binary with size
// and ext, or content with its language and size.
http::Response content_route(const std::string& project_id, const std::string& path) {
  const fs::path root = file_routes_root(project_id);
  const SystemPath file = file_routes_place(root, path);
  return file_routes_held([&] {
    if (!system_files::is_regular_file(file)) throw FileRouteError{"文件不存在"};
    oj out = oj::object();
    // When the size can't be had, 0 passes the check below and the bounded read decides.
    const auto size = system_files::file_size(file).value_or(0);
    if (size > project_files::MAX_FILE_SIZE) {
      out["too_large"] = true;
      out["size"] = size;
      return http::Response::ordered_json(out);
    }
    int err = 0;
    bool truncated = false;
    // The limit is one byte above the size check, so a file of exactly MAX_FILE_SIZE is read
    // whole. A truncated read then means that the file grew since the check or that its size was
    // unknown.
    auto bytes = system_files::read_prefix(file, project_files::MAX_FILE_SIZE + 1, &truncated, &err);
    if (!bytes) {
      // The file can vanish between the check and the read, which is answered like a file that
      // never existed. Other read errors are thrown as std::system_error, which file_route_answer
      // does not turn into an {error} answer.
      if (err == ENOENT) throw FileRouteError{"文件不存在"};
      throw std::system_error(err, std::generic_category(), "读取文件失败");
    }
    const std::string name = file.name();
    // A JSON string must be valid UTF-8, and the JSON library throws on other bytes when it writes
    // them, so such content is described and not sent.
    if (truncated || !is_valid_utf8(*bytes)) {
      out["binary"] = true;
      out["size"] = bytes->size();
      // The dot is kept: "Logo.PNG" gives ".png", and a name without a suffix gives an empty
      // string.
      out["ext"] = to_lower(fs::path(name).extension().string());
      return http::Response::ordered_json(out);
    }
    out["content"] = *bytes;
    out["language"] = project_files::get_language(name);
    out["size"] = bytes->size();
    return http::Response::ordered_json(out);
  });
}

// Only the parent folder has to exist. The file itself is not tested, so a missing one is not
// refused here.
oj save_route(const std::string& project_id, const SaveFileBody& body) {
  const fs::path root = file_routes_root(project_id);
  const SystemPath file = file_routes_place(root, body.path);
  return file_routes_held([&] {
    // An empty relative path is the project folder itself. It is tested first, because its parent
    // would lie outside the project.
    if (file.relative().empty() || !system_files::is_directory(file.parent())) throw FileRouteError{"父目录不存在"};
    try {
      // A link that stays inside the project keeps leading to the file saved.
      system_files::write(file, body.content,
                          AtomicWriteOptions{.keep_existing_mode = true, .create_parents = false, .follow_links = true});
    } catch (const ProjectFolderOutsideError&) {
      // Rethrown ahead of the general handler, so that file_routes_held answers it as a path
      // outside the project and not as a failed save.
      throw;
    } catch (const std::exception& e) {
      file_routes_log()->error("保存文件失败 {}: {}", file.display(), e.what());
      throw FileRouteError{std::string("保存失败: ") + e.what()};
    }
    oj out = oj::object();
    out["ok"] = true;
    // Bytes, not characters: a text of two Chinese characters counts 6 in UTF-8.
    out["size"] = body.content.size();
    return out;
  });
}

// folder chooses between the two routes, both the call that makes the entry and the wording of the
// answers.
oj create_route(const std::string& project_id, const CreateFileBody& body, bool folder) {
  const fs::path root = file_routes_root(project_id);
  const SystemPath place = file_routes_place(root, body.path);
  return file_routes_held([&] {
    // An entry of any type blocks the name, not just one of the kind asked for. An empty path is
    // the project folder, which is there already.
    if (place.relative().empty() || system_files::entry_type(place) != fs::file_type::not_found)
      throw FileRouteError{folder ? "目录已存在" : "文件已存在"};
    const SystemPath parent = place.parent();
    // For folders as for files, the parent must exist: "a/b/c" without "a/b" is refused here and
    // nothing is made.
    if (!system_files::is_directory(parent)) throw FileRouteError{"父目录不存在: " + parent.name()};
    try {
      // Made in the parent folder held: a new name only (a name taken meanwhile fails).
      if (folder) system_files::create_directories(place);
      else system_files::write_new(parent, [&](size_t) { return place.name(); }, body.content, 0644, 1);
    } catch (const ProjectFolderOutsideError&) {
      // As in save_route, this has to reach file_routes_held unchanged.
      throw;
    } catch (const std::exception& e) {
      file_routes_log()->error("创建{}失败 {}: {}", folder ? "目录" : "文件", place.display(), e.what());
      throw FileRouteError{std::string("创建失败: ") + e.what()};
    }
    if (!folder) file_routes_log()->info("创建文件: project={}, path={}", project_id, place.relative());
    oj out = oj::object();
    out["ok"] = true;
    // The normalised path, not the client's text: "src//new.py" comes back as "src/new.py".
    out["path"] = place.relative();
    return out;
  });
}

oj delete_route(const std::string& project_id, const std::string& path, bool folder) {
  const fs::path root = file_routes_root(project_id);
  const SystemPath place = file_routes_place(root, path);
  return file_routes_held([&] {
    if (!system_files::exists(place)) throw FileRouteError{folder ? "目录不存在" : "文件不存在"};
    // Keeps the two addresses apart: delete refuses a folder and delete-dir refuses a file.
    if (folder ? !system_files::is_directory(place) : !system_files::is_regular_file(place))
      throw FileRouteError{folder ? "不是目录" : "不是文件"};
    // With delete-dir the project folder itself passes both tests above, so it has to be stopped
    // here, before remove.
    if (place.relative().empty()) throw FileRouteError{"非法路径：超出项目范围"};
    // The entry the client named goes, a link itself and never what it leads to.
    try {
      system_files::remove(place);
    } catch (const std::system_error& e) {
      // The message of the error code alone is the plain system reason, without the context that
      // what() may add.
      const std::string why = e.code().message();
      file_routes_log()->error("删除{}失败 {}: {}", folder ? "目录" : "文件", place.display(), why);
      throw FileRouteError{(folder ? "删除失败（目录非空）: " : "删除失败: ") + why};
    }
    file_routes_log()->info("删除{}: project={}, path={}", folder ? "目录" : "文件", project_id, path);
    oj out = oj::object();
    out["ok"] = true;
    return out;
  });
}

// Changes the last component only. Every check comes before the one call that alters the disk.
oj rename_route(const std::string& project_id, const RenameFileBody& body) {
  const fs::path root = file_routes_root(project_id);
  const SystemPath place = file_routes_place(root, body.old_path);
  return file_routes_held([&] {
    if (system_files::entry_type(place) == fs::file_type::not_found || !system_files::exists(place))
      throw FileRouteError{"文件/目录不存在"};
    // Trimmed before it is checked, so a name of spaces becomes empty and is refused, and the
    // trimmed form is the one used.
    const std::string name = trim(body.new_name);
    // "." and ".." name folders, a slash would lead into another folder and a NUL would cut the
    // name short. A backslash is refused too, although POSIX allows it in a name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
      throw FileRouteError{"非法名称"};
    // The project folder has no parent inside the project, so parent() below must not be reached
    // for it.
    if (place.relative().empty()) throw FileRouteError{"非法路径"};
    const SystemPath renamed = place.parent().child(name);
    // A plain POSIX rename replaces an existing file silently, hence the test. Giving an entry its
    // present name is refused as well, since the entry itself then holds the name.
    if (system_files::entry_type(renamed) != fs::file_type::not_found) throw FileRouteError{"名称已存在: " + name};
    try {
      system_files::rename(place, renamed);
    } catch (const std::system_error& e) {
      const std::string why = e.code().message();
      file_routes_log()->error("重命名失败 {} -> {}: {}", place.display(), renamed.display(), why);
      throw FileRouteError{"重命名失败: " + why};
    }
    oj out = oj::object();
    out["ok"] = true;
    out["old_path"] = place.relative();
    // "src/a.py" renamed to "b.py" gives "src/b.py", so the client can replace its old key
    // directly.
    out["new_path"] = renamed.relative();
    return out;
  });
}

// By default the bytes go out as an attachment of generic type. Inline they keep their own type,
// and only then does mark_untrusted_content apply.
http::Response download_route(const std::string& project_id, const std::string& path, bool as_inline) {
  const FileRouteTarget t = file_routes_resolve(project_id, path);
  // A folder, a fifo and a missing path all get the same answer.
  if (!file_kind_of(t).regular) throw FileRouteError{"文件不存在"};
  if (!as_inline) {
    http::Response res = http::Response::file(t.path.target, "application/octet-stream");
    // The name is that of the resolved target, so a download through a link "latest.txt" to
    // "v2.txt" is saved as "v2.txt".
    res.headers.set("Content-Disposition", http::attachment_disposition(t.path.target.filename().string()));
    return res;
  }
  const std::string type = http::mime_type_for(t.path.target);
  http::Response res = http::Response::file(t.path.target, type);
  res.headers.set("Content-Disposition", "inline");
  mark_untrusted_content(res, type);
  return res;
}

// Runs a route body; its refusals become {error} answers.
template <class Fn>
http::Response file_route_answer(Fn&& fn) {
  try {
    // content_route and download_route build a Response themselves, the others return JSON that is
    // wrapped here. The choice is made at compile time, because the wrapping would not fit a
    // Response.
    if constexpr (std::is_same_v<decltype(fn()), http::Response>) {
      return fn();
    } else {
      return http::Response::ordered_json(fn());
    }
  } catch (const FileRouteError& e) {
    // Only FileRouteError is handled; any other exception goes on to the caller of the handler.
    return file_error_answer(e.text);
  }
}

}  // namespace

http::Router project_file_routes() {
  http::Router r("/api/projects");
  // Given to each route that changes something. A new changing route must pass it too, as the
  // router doesn't add it.
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/files/tree", [](http::Request& req) {
    return file_route_answer([&] { return tree_route(req.path_param("project_id")); });
  });

  r.get("/{project_id}/files/content", [](http::Request& req) {
    // The query is read and checked outside file_route_answer, so an error thrown for a bad
    // parameter is not turned into an {error} answer. The other query routes keep this order.
    http::QueryReader q(req);
    const std::string path = q.required_text("path");
    q.check();
    return file_route_answer([&] { return content_route(req.path_param("project_id"), path); });
  });

  r.post("/{project_id}/files/save", [](http::Request& req) {
    // Parsed outside file_route_answer for the same reason. The inner lambda may hold body by
    // reference, since it runs before the handler returns.
    const auto body = req.json_as<SaveFileBody>();
    return file_route_answer([&] { return save_route(req.path_param("project_id"), body); });
  }, operate).body_limit(PROJECT_FILE_BODY_LIMIT);

  r.post("/{project_id}/files/create", [](http::Request& req) {
    const auto body = req.json_as<CreateFileBody>();
    return file_route_answer([&] { return create_route(req.path_param("project_id"), body, false); });
  }, operate).body_limit(PROJECT_FILE_BODY_LIMIT);

  // Shares the body type with create but sets no body_limit of its own, as a folder needs no
  // content.
  r.post("/{project_id}/files/create-dir", [](http::Request& req) {
    const auto body = req.json_as<CreateFileBody>();
    return file_route_answer([&] { return create_route(req.path_param("project_id"), body, true); });
  }, operate);

  r.del("/{project_id}/files/delete", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string path = q.required_text("path");
    q.check();
    return file_route_answer([&] { return delete_route(req.path_param("project_id"), path, false); });
  }, operate);

  r.del("/{project_id}/files/delete-dir", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string path = q.required_text("path");
    q.check();
    return file_route_answer([&] { return delete_route(req.path_param("project_id"), path, true); });
  }, operate);

  r.post("/{project_id}/files/rename", [](http::Request& req) {
    const auto body = req.json_as<RenameFileBody>();
    return file_route_answer([&] { return rename_route(req.path_param("project_id"), body); });
  }, operate);

  r.get("/{project_id}/files/download", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string path = q.required_text("path");
    // Without the parameter the file is downloaded. check() follows both reads, so it covers this
    // one as well.
    const bool as_inline = q.boolean("inline", false);
    q.check();
    return file_route_answer([&] { return download_route(req.path_param("project_id"), path, as_inline); });
  });

  return r;
}

}  // namespace quorvanel
