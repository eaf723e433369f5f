/*
 * Lists, resolves, reads and deletes the files below a project's docs folder, looking at the disk
 * again on each call. Reading an attachment goes through get_file_path, which resolves links and
 * ".." before it compares a name with its folder; deletion has its own variant of that check,
 * because it must keep the last component unresolved. The generated listing merges registry rows
 * with the files found on disk, keyed by project-relative path. Errors while scanning a folder
 * shorten a listing instead of throwing.
 */
#include "backend/product/product_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/files/attachment_service.h"
#include "backend/files/document_registry_service.h"
#include "backend/foundation/stores/file_analyzer.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::product_files {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The most files the generated listing takes from docs (a larger tree is cut, with a warning).
constexpr size_t kMaxGeneratedScan = 20000;
// The most bytes of a text attachment put into a prompt (the upload limit of attachments).
constexpr size_t kMaxAttachmentTextBytes = attachment_service::MAX_FILE_SIZE;

const NamedLogger product_files_log{"product_files"};

// The default value, with `regular` false, also stands for a path that could not be examined, so
// callers test that one flag and need no separate error path.
struct ProductFileStat {
  bool regular = false;
  int64_t size = 0;
  SystemTime mtime{};
};

// The stat of the file a path leads to (links followed).
ProductFileStat product_file_stat(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are added before the cast, so files changed within the same second can
  // still be ordered as far as the system clock's unit allows.
  return {S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
          SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
}

// weakly_canonical follows the links of the part that exists and normalises the rest as text, so a
// path that does not exist still gets a result. An empty path means failure, and callers must test
// for it before comparing.
fs::path product_files_resolve(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : resolved;
}

// `name` joined to `base`, resolved (links and ".." followed); none when it holds a NUL byte,
// can't be resolved or does not lie inside the resolved base.
std::optional<fs::path> product_files_inside(const fs::path& base, std::string_view name) {
  // System calls end a path at the first NUL, so without this the name that was checked could
  // differ from the name that is opened.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path root = product_files_resolve(base);
  // An absolute name replaces the base when joined with "/", and "prd/../../x.md" climbs out of
  // docs; both are caught because the comparison below uses the resolved result.
  const fs::path target = product_files_resolve(base / fs::path(std::string(name)));
  if (root.empty() || target.empty() || !path_is_within(root, target)) return std::nullopt;
  return target;
}

// The visibility rule of generated files: below docs/prototypes only ".html" files.
bool product_files_visible(std::string_view path) {
  // Works on a copy: backslashes and leading slashes are evened out so that
  // "/docs/prototypes/a.css" meets the same prefix test as "docs/prototypes/a.css", while the
  // caller's path stays as it was.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t first = p.find_first_not_of('/');
  p.erase(0, first == std::string::npos ? p.size() : first);
  constexpr std::string_view prototypes = "docs/prototypes/";
  if (p.compare(0, prototypes.size(), prototypes) != 0) return true;
  // The suffix is compared in lower case: "docs/prototypes/Index.HTML" is shown and
  // "docs/prototypes/app.js" is not.
  return p.size() >= 5 && to_lower(std::string_view(p).substr(p.size() - 5)) == ".html";
}

std::string product_files_last_component(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Must give the same keys as the entries built from scanned files, since list_generated_files
// replaces one by the other and sorts them together. The time of the last update is preferred,
// with the creation time as fallback.
ojson product_files_registry_entry(const ojson& row) {
  const std::string path = text_field(row, "path");
  std::string when = text_field(row, "updated_at");
  if (when.empty()) when = text_field(row, "created_at");
  const std::string format = text_field(row, "format");
  auto size = row.find("size");
  return ojson{{"name", product_files_last_component(path)},
               {"path", path},
               {"size", size != row.end() && size->is_number() ? size->get<int64_t>() : 0},
               {"type", format.empty() ? "unknown" : format},
               {"generated_at", when}};
}

// `rel` has already been made valid UTF-8 for the JSON answer, so it serves as key and display
// text, not for opening the file.
struct ScannedFile {
  std::string rel;  // project-relative, "docs/..."
  ProductFileStat stat;
};

// Every shown file below docs (not hidden, not in attachments, links only when they stay
// inside docs), newest first.
std::vector<ScannedFile> product_files_scan_docs(const fs::path& docs) {
  std::vector<ScannedFile> found;
  // Link targets are compared in resolved form, so the root must be resolved too; otherwise a docs
  // folder that is itself a link would reject its own files.
  const fs::path root = product_files_resolve(docs);
  std::error_code ec;
  fs::recursive_directory_iterator it(docs, fs::directory_options::skip_permission_denied, ec), end;
  // A missing docs folder sets `ec` in the constructor and gives an empty list; an error on the
  // way ends the loop and keeps what was found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    std::error_code type_ec;
    if (it.depth() == 0 && name == "attachments") {
      // Skipping the entry alone would still let the iterator descend into it. The depth test
      // limits this to docs/attachments, so a folder such as docs/prd/attachments is scanned.
      it.disable_recursion_pending();
      continue;
    }
    if (name.empty() || name[0] == '.') continue;
    // The iterator does not enter linked folders by default, and a link to a folder drops out at
    // the regular-file test below, so this check matters for links to files.
    if (it->is_symlink(type_ec)) {
      const fs::path target = product_files_resolve(p);
      if (target.empty() || !path_is_within(root, target)) continue;
    }
    ProductFileStat stat = product_file_stat(p);
    if (!stat.regular) continue;
    // The relative path is computed as text without touching the disk, so a link is listed under
    // its own name, not that of its target.
    std::string rel = to_valid_utf8("docs/" + p.lexically_relative(docs).generic_string());
    if (!product_files_visible(rel)) continue;
    // The cap applies in traversal order, before the sort, so a cut listing holds the first files
    // met rather than the newest.
    if (found.size() >= kMaxGeneratedScan) {
      product_files_log()->warn("docs 下文件过多，只列出前 {} 个: {}", kMaxGeneratedScan, docs.string());
      break;
    }
    found.push_back({std::move(rel), stat});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.stat.mtime > b.stat.mtime; });
  return found;
}

}  // namespace

ojson list_attachments(const fs::path& project_dir) {
  ojson out = ojson::array();
  const fs::path dir = project_dir / "docs" / "attachments";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  const fs::path root = product_files_resolve(dir);
  std::vector<std::pair<std::string, ProductFileStat>> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      const fs::path target = product_files_resolve(it->path());
      if (target.empty() || !path_is_within(root, target)) continue;
    }
    ProductFileStat stat = product_file_stat(it->path());
    if (stat.regular) files.emplace_back(it->path().filename().string(), stat);
  }
  // Sorted on the raw bytes, before names are repaired: for valid UTF-8, byte order equals
  // code-point order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [raw_name, stat] : files) {
    const std::string name = to_valid_utf8(raw_name);
    out.push_back(ojson{{"name", name},
                        {"path", "docs/attachments/" + name},
                        {"size", stat.size},
                        {"type", attachment_service::mime_type_of(name)},
                        {"uploaded_at", local_isoformat(stat.mtime)}});
  }
  return out;
}

ojson list_generated_files(const fs::path& project_dir, std::string_view project_id) {
  std::vector<ojson> entries;
  // Maps a path to its position in `entries`. Entries are only appended or replaced in place until
  // the final sort, so the positions stay valid throughout the merge.
  std::unordered_map<std::string, size_t> index;
  try {
    const std::string id = DocumentRegistryService::default_project_id(project_dir, project_id);
    const ojson listed = document_registry_service().list_documents({}, id, registry_db::ListFilter{.category = "product"});
    auto docs = listed.find("documents");
    if (docs != listed.end() && docs->is_array()) {
      for (const auto& row : *docs) {
        if (!row.is_object()) continue;
        const std::string path = text_field(row, "path");
        // The first row of a path wins; later rows with the same path are dropped.
        if (path.empty() || !product_files_visible(path) || index.count(path)) continue;
        index.emplace(path, entries.size());
        entries.push_back(product_files_registry_entry(row));
      }
    }
  } catch (const std::exception& e) {
    product_files_log()->debug("读取文档注册表失败: {}", e.what());
  }

  // Outside the try above, so an error from laying out the folders reaches the caller, unlike a
  // registry failure.
  product_data::init_product_dir(project_dir);
  for (auto& file : product_files_scan_docs(project_dir / "docs")) {
    ojson entry{{"name", product_files_last_component(file.rel)},
                {"path", file.rel},
                {"size", file.stat.size},
                {"type", [&] {
                   // "x.MD" gives "md"; "README" has no extension and "a." has just the dot, so
                   // both give "unknown".
                   std::string ext = fs::path(file.rel).extension().string();
                   return ext.size() > 1 ? to_lower(ext.substr(1)) : std::string("unknown");
                 }()},
                {"generated_at", local_isoformat(file.stat.mtime)}};
    // The file on disk takes over the slot of its registry row, so size and time are the current
    // ones. A row without a scanned file stays in the list.
    auto known = index.find(file.rel);
    if (known != index.end()) {
      entries[known->second] = std::move(entry);
    } else {
      index.emplace(file.rel, entries.size());
      entries.push_back(std::move(entry));
    }
  }
  // Times are compared as text, which matches time order for ISO times of one layout. An entry
  // with an empty time sorts last.
  std::stable_sort(entries.begin(), entries.end(), [](const ojson& a, const ojson& b) {
    return text_field(a, "generated_at") > text_field(b, "generated_at");
  });
  ojson out = ojson::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

std::optional<fs::path> get_file_path(const fs::path& project_dir, std::string_view kind, std::string_view name) {
  fs::path base;
  if (kind == "attachment") {
    base = project_dir / "docs" / "attachments";
  } else if (kind == "generated") {
    base = project_dir / "docs";
  } else if (kind == "project") {
    base = project_dir;
  } else if (kind == "deliberation") {
    base = project_dir / "deliberation-docs";
    // Tested here as well because the existence check below uses the name before
    // product_files_inside sees it.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const std::string rel(name);
    // This only picks the place to look. A name found in deliberation-docs continues to the common
    // containment check below, and so does an empty name, which then fails as a folder.
    if (!rel.empty() && !fs::exists(base / rel, ec)) {
      // The deliberation's own copy in the data folder; a link out on the way is refused.
      std::optional<SystemPath> stored;
      try {
        stored = SystemPath::data(project_dir, "deliberation").child(rel);
      } catch (const InvalidInputError&) {
        return std::nullopt;
      }
      if (!system_files::is_regular_file(*stored)) return std::nullopt;
      return stored->resolved();  // served at once
    }
  } else {
    return std::nullopt;
  }
  auto target = product_files_inside(base, name);
  if (!target || !product_file_stat(*target).regular) return std::nullopt;
  return target;
}

bool delete_generated_file(const fs::path& project_dir, std::string_view name) {
  const fs::path docs = project_dir / "docs";
  if (name.find('\0') != std::string_view::npos) return false;
  const fs::path joined = docs / fs::path(std::string(name));
  const fs::path leaf = joined.filename();
  // "prd/" has an empty last component, and "." and ".." stand for folders, so none of them names
  // an entry to delete.
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  // The entry itself: its folder resolved, its own name kept (a link is not followed).
  const fs::path root = product_files_resolve(docs);
  // Resolving the whole path would turn a link into its target, and the target would be removed.
  // With only the parent resolved, "prd/link.md" still means the link.
  const fs::path folder = product_files_resolve(joined.parent_path());
  if (root.empty() || folder.empty() || !path_is_within(root, folder)) return false;
  const fs::path entry = folder / leaf;
  // What it leads to must be a regular file inside docs as well.
  const fs::path target = product_files_resolve(entry);
  // A dangling link fails the stat here, so it is left in place and the answer is false.
  if (target.empty() || !path_is_within(root, target) || !product_file_stat(target).regular) return false;
  std::error_code ec;
  // symlink_status looks at the entry without following it, so what is about to be removed is
  // itself a file or a link.
  const auto status = fs::symlink_status(entry, ec);
  if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) return false;
  return fs::remove(entry, ec) && !ec;
}

std::optional<std::string> read_attachment_content(const fs::path& project_dir, std::string_view name) {
  auto path = get_file_path(project_dir, "attachment", name);
  if (!path) return std::nullopt;
  // The suffix comes from the requested name, not from the resolved path, so a link "notes.txt" is
  // read as text whatever its target is called.
  const std::string ext = attachment_service::file_suffix(fs::path(std::string(name)).filename().string());
  if (ext == ".md" || ext == ".txt") {
    int error = 0;
    // The limit bounds what goes into memory and the prompt; a longer file is cut. The cut can
    // split a character, which the UTF-8 repair below takes care of.
    auto text = read_file_prefix(*path, kMaxAttachmentTextBytes, nullptr, &error);
    if (!text) {
      product_files_log()->warn("读取附件失败: {} (errno {})", path->string(), error);
      return std::nullopt;
    }
    return to_valid_utf8(*text);
  }
  if (ext == ".pdf") {
    try {
      return extract_pdf_text(*path).text;
    } catch (const std::exception& e) {
      product_files_log()->warn("读取 PDF 失败: {}: {}", path->string(), e.what());
      // A placeholder instead of none lets the prompt say that the attachment exists but could not
      // be read.
      return "[无法读取 PDF: " + to_valid_utf8(e.what()) + "]";
    }
  }
  if (ext == ".xls" || ext == ".xlsx") {
    product_files_log()->warn("未安装 Excel 读取库，无法读取: {}", path->string());
    return std::string("[无法读取 Excel: 未安装 Excel 读取库]");
  }
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif") {
    return "[图片文件: " + to_valid_utf8(name) + "]";
  }
  return std::nullopt;
}

}  // namespace quorvanel::product_files
