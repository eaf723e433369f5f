/*
 * Answers the preview addresses by finding a regular file, choosing a treatment for it and adding
 * headers that fit where its bytes come from. Project files are found by resolve_project_file,
 * which asks the lookup given to preview_routes first; plans and help documents are searched in an
 * ordered list of folders where the first hit wins. The suffix of the requested name then selects
 * a generated page, an inline answer, a download or a redirect. Generated pages leave through
 * preview_page, which sets their policy, and a project's inline bytes through untrusted_inline.
 * Failures are thrown as exceptions, so a handler returns only a finished answer.
 */
#include "backend/files/preview_routes.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/files/attachment_service.h"
#include "backend/files/preview_pages.h"
#include "backend/files/untrusted_content.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/static_files.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

const NamedLogger preview_log{"preview"};

// The defaults are also the answer for a missing path, a folder or a fifo: regular stays false and
// both numbers stay zero.
struct PreviewStat {
  bool regular = false;
  long long mtime = 0;
  long long size = 0;
};

PreviewStat preview_stat(const fs::path& p) {
  PreviewStat out;
  struct stat st{};
  // stat follows symbolic links, so a link that leads to a regular file counts as one.
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.regular = true;
    out.mtime = static_cast<long long>(st.st_mtim.tv_sec);
    out.size = static_cast<long long>(st.st_size);
  }
  return out;
}

// `folder` plus `name` when it resolves inside the resolved folder and is a regular file.
std::optional<fs::path> preview_inside(const fs::path& folder, std::string_view name) {
  // A refused path and a filesystem error both count as "not here", so a caller with several
  // folders goes on to the next one instead of failing.
  try {
    fs::path p = safe_resolve(folder, name);
    if (preview_stat(p).regular) return p;
  } catch (const UnsafePathError&) {
  } catch (const fs::filesystem_error&) {
  }
  return std::nullopt;
}

// The filename part of a path, percent-decoded once more after routing.
std::string preview_name(const http::Request& req) { return http::url_decode(req.path_param("filename")); }

// Any non-empty value counts, even raw=0; a bare "raw=" does not.
bool preview_raw_asked(const http::Request& req) {
  auto raw = req.query_param("raw");
  return raw && !raw->empty();
}

// None means that the project is not registered. Whether its folder exists on disk is not checked
// here.
std::optional<fs::path> registered_project_dir(const std::string& project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) return std::nullopt;
  return fs::path(text_field(*record, "path"));
}

// The lookup's answer wins. The search below covers the kind "attachment" only, so any other kind
// that the lookup doesn't find ends in NotFoundError. Channels are tried in the order of
// CHANNEL_PATHS and the first hit is returned.
fs::path resolve_project_file(const PreviewFileLookup& lookup, const std::string& project_id,
                              const std::string& kind, const std::string& name) {
  auto project_dir = registered_project_dir(project_id);
  if (!project_dir) throw NotFoundError("项目不存在");
  if (lookup) {
    if (auto found = lookup(*project_dir, kind, name)) return *found;
  }
  if (kind == "attachment") {
    for (const auto& channel : attachment_service::CHANNEL_PATHS) {
      if (!channel.in_data_folder) {
        const std::string rel = std::string(channel.folder) + "/" + name;
        if (auto found = preview_inside(*project_dir, rel)) return *found;
        continue;
      }
      // The data folder's channels through the file layer (a link out is its 409).
      try {
        // A name refused with one of the two errors caught below only skips this channel; any
        // other exception ends the search and reaches the caller.
        const SystemPath file = SystemPath::data(*project_dir, channel.folder).child(safe_relative_path(name, "filename"));
        std::error_code ec;
        // symlink_status does not follow the last component, so a link there is passed over. With
        // the error_code a missing file is reported as a status and does not throw.
        if (!fs::is_symlink(fs::symlink_status(file.resolved(), ec)) && system_files::is_regular_file(file))
          return file.resolved();
      } catch (const UnsafePathError&) {
      } catch (const InvalidInputError&) {
      }
    }
  }
  throw NotFoundError("文件不存在");
}

// The fallback replaces only the generic type: the raw view passes text/plain, so a file of no
// known type is shown as text, while the image view passes image/png.
std::string guessed_type(const fs::path& p, std::string_view fallback) {
  std::string type = http::mime_type_for(p);
  return type == "application/octet-stream" ? std::string(fallback) : type;
}

// A project's own bytes, inline, with the sandbox headers.
http::Response untrusted_inline(const fs::path& p, const std::string& type) {
  http::Response res = http::Response::file(p, type);
  mark_untrusted_content(res, type);
  return res;
}

// Every generated page goes out through here, so a new page kind must too, or it would lack the
// policy. nosniff keeps the browser from guessing another type.
http::Response preview_page(std::string html) {
  http::Response res = http::Response::html(std::move(html));
  res.headers.set("Content-Security-Policy", std::string(PREVIEW_PAGE_CSP));
  res.headers.set("X-Content-Type-Options", "nosniff");
  return res;
}

// Reads at most 5u << 20 = 5242880 bytes. Truncation is tested before UTF-8, since a cut can split
// a multi-byte character and make good text look invalid; a file that is too long thus gets 413,
// not the encoding error.
std::string read_preview_text(const fs::path& p) {
  int err = 0;
  bool truncated = false;
  auto bytes = read_file_prefix(p, PREVIEW_TEXT_MAX_BYTES, &truncated, &err);
  if (!bytes) throw http::HttpError(500, "读取文件失败");
  if (truncated) throw http::HttpError(413, "文件过大，无法预览");
  if (!is_valid_utf8(*bytes)) throw http::HttpError(500, "文件不是 UTF-8 文本");
  return std::move(*bytes);
}

// Everything that isn't Markdown becomes a code page. Plans and documents come here whatever their
// suffix, so an .html file among them is shown as source.
http::Response text_page(const std::string& name, const fs::path& p) {
  const std::string text = read_preview_text(p);
  return preview_page(preview_file_type(name) == "markdown" ? render_markdown_page(name, text)
                                                            : render_code_page(name, text));
}

// Each segment is encoded alone and the slashes stay, because the route's {filename:path} spans
// segments. Empty segments survive: "a//b" gives "a", "" and "b", joined again as "a//b".
std::string encoded_segments(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    out += http::url_encode(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Must match the /preview/raw route below. The id and the kind fill one segment each, so a slash
// inside them has to be encoded, unlike in the name.
std::string raw_address(const std::string& project_id, const std::string& kind, const std::string& name) {
  return "/preview/raw/" + http::url_encode(project_id) + "/" + http::url_encode(kind) + "/" + encoded_segments(name);
}

// The filename* form carries percent-encoded UTF-8, so a name outside ASCII fits into a header.
std::string inline_disposition(const fs::path& p) {
  return "inline; filename*=UTF-8''" + http::url_encode(p.filename().string());
}

// The file is resolved before the type is looked at, so a missing file is a NotFoundError for
// every type. The type comes from the requested name, not from the path found.
http::Response unified_preview(const PreviewFileLookup& lookup, const http::Request& req, bool raw) {
  const std::string project_id = req.path_param("project_id");
  const std::string kind = req.path_param("file_type");
  const std::string name = preview_name(req);
  preview_log()->info("[Preview] 收到请求: project_id={}, file_type={}, filename={}", project_id, kind, name);
  const fs::path p = resolve_project_file(lookup, project_id, kind, name);

  if (raw) {
    const PreviewStat st = preview_stat(p);
    // The quotes belong to the tag: mtime 1700000000 and size 42 give "1700000000-42", quotes
    // included.
    const std::string tag = "\"" + std::to_string(st.mtime) + "-" + std::to_string(st.size) + "\"";
    // The header must equal the tag as a whole; a list of tags doesn't match and gets the full
    // file.
    if (auto given = req.headers.find("If-None-Match"); given && *given == tag) {
      http::Response res = http::Response::empty(304);
      res.headers.set("ETag", tag);
      return res;
    }
    http::Response res = untrusted_inline(p, guessed_type(p, "text/plain"));
    res.headers.set("ETag", tag);
    // no-cache lets the browser keep a copy but makes it ask again before each use, which is when
    // the tag above saves the transfer.
    res.headers.set("Cache-Control", "no-cache");
    return res;
  }

  const std::string type = preview_file_type(name);
  if (type == "pdf") {
    http::Response res = untrusted_inline(p, "application/pdf");
    res.headers.set("Content-Disposition", inline_disposition(p));
    return res;
  }
  // The generic type, nosniff and the attachment disposition together make the browser save the
  // file rather than show it.
  if (type == "binary") {
    http::Response res = http::Response::file(p, "application/octet-stream");
    res.headers.set("Content-Disposition", http::attachment_disposition(p.filename().string()));
    res.headers.set("X-Content-Type-Options", "nosniff");
    return res;
  }
  if (type == "office") {
    const std::string ext = to_lower(fs::path(name).extension().string());
    return preview_page(render_office_page(name, ext, raw_address(project_id, kind, name)));
  }
  if (type == "image") return untrusted_inline(p, guessed_type(p, "image/png"));
  // The raw route then serves the document under its own type with the sandbox headers; 307 keeps
  // the request method.
  if (type == "html") {
    http::Response res = http::Response::empty(307);
    res.headers.set("Location", raw_address(project_id, kind, name));
    return res;
  }
  return text_page(name, p);
}

// The project's plan folder is searched first and hides a plan of the same name in the home
// folder. An unregistered project is no error here: only the home folder is left to search.
http::Response plan_preview(const http::Request& req) {
  const std::string name = preview_name(req);
  std::vector<fs::path> folders;
  if (auto project_dir = registered_project_dir(req.path_param("project_id"))) folders.push_back(*project_dir / "plan");
  folders.push_back(home_dir() / ".claude" / "plans");
  for (const fs::path& folder : folders) {
    auto found = preview_inside(folder, name);
    if (!found) continue;
    if (preview_raw_asked(req)) return untrusted_inline(*found, guessed_type(*found, "text/plain"));
    return text_page(name, *found);
  }
  throw NotFoundError("Plan 文件不存在");
}

http::Response docs_preview(const http::Request& req) {
  const std::string name = preview_name(req);
  const fs::path folders[] = {resolve_resource_dir({"docs"}), resolve_resource_dir({"frontend", "public", "docs"}),
                              resolve_resource_dir({"frontend", "dist", "docs"})};
  for (const fs::path& folder : folders) {
    auto found = preview_inside(folder, name);
    if (!found) continue;
    // These folders belong to the application, not to a project, so the raw form is sent as text
    // without the sandbox headers. It is still read through read_preview_text, so the size and
    // UTF-8 limits hold.
    if (preview_raw_asked(req)) {
      http::Response res = http::Response::text(read_preview_text(*found));
      res.headers.set("X-Content-Type-Options", "nosniff");
      return res;
    }
    return text_page(name, *found);
  }
  throw NotFoundError("文档不存在");
}

}  // namespace

http::Router preview_routes(PreviewFileLookup lookup) {
  http::Router r("");
  // Each handler holds a share, so the lookup outlives this function for as long as a handler
  // exists.
  auto shared = std::make_shared<PreviewFileLookup>(std::move(lookup));

  r.get("/preview/static/{path:path}", [](http::Request& req) {
    auto res = http::static_file(resolve_resource_dir({"preview"}), req.path_param("path"));
    if (!res) throw NotFoundError("Not Found");
    res->headers.set("X-Content-Type-Options", "nosniff");
    return std::move(*res);
  });
  r.get("/preview/raw/{project_id}/{file_type}/{filename:path}", [shared](http::Request& req) {
    const fs::path p =
        resolve_project_file(*shared, req.path_param("project_id"), req.path_param("file_type"), preview_name(req));
    // Unlike ?raw= on the unified route, this sends no ETag and puts no fallback in place of a
    // generic type.
    return untrusted_inline(p, http::mime_type_for(p));
  });
  r.get("/preview/plan/{project_id}/{filename:path}", plan_preview);
  // raw is fixed to false, so a raw query parameter has no effect on this address.
  r.get("/preview/markdown/{project_id}/{file_type}/{filename:path}",
        [shared](http::Request& req) { return unified_preview(*shared, req, false); });
  r.get("/preview/docs/{filename:path}", docs_preview);
  r.get("/preview/{project_id}/{file_type}/{filename:path}",
        [shared](http::Request& req) { return unified_preview(*shared, req, preview_raw_asked(req)); });
  return r;
}

}  // namespace quorvanel
