/*
 * Keeps a project's document index in step with its files and answers queries on it; the rows
 * themselves are held behind registry_db. Listing and searching first pass through _scan_if_stale,
 * which rescans when the files below the scan roots look newer than the last scan. The other
 * reads, mention resolution included, take the index as it stands. Registering a file or importing
 * a plan rescans unconditionally and then finds the new row by its path.
 * resolve_mentions_for_prompt turns chosen documents into prompt text under a limit per document
 * and one for the total.
 */
#include "backend/files/document_registry_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger registry_service_log{"document_registry_service"};

// "2026-01-02T03:04:05Z" (what the registry stores) as epoch seconds; 0 when it doesn't parse.
double parse_scanned_at(const oj& value) {
  // An answer of 0 makes _scan_if_stale treat the index as older than any file, so an unreadable
  // time leads to a rescan.
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  std::tm tm{};
  char zone = 0;
  int used = 0;
  // %n adds nothing to sscanf's count, hence 7 for six numbers and the zone letter. `used` must
  // equal the text's length (20 for the form above), which rejects trailing characters;
  // "2026-01-02T03:04:05+08:00" fails because its zone character is '+'.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &zone, &used) != 7 ||
      zone != 'Z' || static_cast<size_t>(used) != text.size())
    return 0;
  // std::tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<double>(::timegm(&tm));
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Python's Path.stem and Path.suffix: the suffix starts at the last dot, unless that dot
// opens the name or ends it.
std::pair<std::string, std::string> split_plan_name(const std::string& name) {
  // Stem and suffix joined always give the name back: "plan.v2.md" splits into "plan.v2" and
  // ".md", ".md" into ".md" and "".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<oj> row_with_path(std::string_view project_id, std::string_view rel_path) {
  oj listed = registry_db::list_documents(project_id);
  // The paths are compared as plain text, so rel_path must be spelled as the registry stores it:
  // "./plan/a.md" does not find "plan/a.md".
  for (const auto& doc : listed["documents"])
    if (doc.value("path", "") == rel_path) return doc;
  return std::nullopt;
}

oj refusal(std::string_view error) {
  oj out = oj::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

// Four bytes for each character and for one extra: 100 characters give 404 bytes. The cap keeps
// the multiplication from wrapping around when a caller passes a huge limit to mean "no limit".
size_t saturating_bytes_for(size_t chars) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max() / 8;
  return chars >= kMax ? kMax : (chars + 1) * 4;
}

}  // namespace

// A given id wins. Otherwise the folder's name is used, with trailing slashes cut first because
// filename() of "/srv/demo/" is empty; cut, it gives "demo". The path "/" itself gives an empty
// id.
std::string DocumentRegistryService::default_project_id(const fs::path& project_dir, std::string_view project_id) {
  if (!project_id.empty()) return std::string(project_id);
  std::string text = project_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).filename().string();
}

oj DocumentRegistryService::scan(const fs::path& project_dir, std::string_view project_id) {
  // A folder that is missing (moved, unmounted) must not read as "every file deleted".
  std::error_code ec;
  // A failing status check counts as a missing folder. _scan_if_stale catches this exception and
  // goes on with the old index; the two register methods let it reach their caller.
  if (project_dir.empty() || !fs::is_directory(project_dir, ec))
    throw NotFoundError("项目目录不存在: " + project_dir.string());
  const std::string id = default_project_id(project_dir, project_id);
  oj result = registry_db::scan_project(id, project_dir);
  registry_service_log()->info("文档扫描完成: project={}, total={}", id, result.value("total", 0));
  return result;
}

// Answers the newest modification time found at or below the scan roots, or 0 when none of them
// exists. It only reads file status, never content.
double DocumentRegistryService::_scan_roots_mtime(const fs::path& project_dir) {
  double newest = 0;
  for (std::string_view root_name : DOCUMENT_SCAN_ROOTS) {
    const fs::path root = project_dir / root_name;
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) continue;  // missing: counts nothing
    // A scan root may itself be a file, which then counts by its own time.
    if (S_ISREG(st.st_mode)) {
      newest = std::max(newest, mtime_of(st));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    newest = std::max(newest, mtime_of(st));
    // Links to folders are not followed (a link loop ends nothing); a folder below counts by
    // its own time too, so a file removed from a subfolder is noticed.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An error ends the walk of this root only; the newest time found so far is kept and the next
    // root is still visited.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat entry{};
      // stat follows links, so a linked file counts by its target's time and a broken link is
      // skipped. Linked folders are left out below because the walk does not enter them.
      if (::stat(it->path().c_str(), &entry) != 0) continue;
      bool is_link = it->is_symlink(ec);
      if (ec) break;
      if (S_ISREG(entry.st_mode) || (S_ISDIR(entry.st_mode) && !is_link)) newest = std::max(newest, mtime_of(entry));
    }
  }
  return newest;
}

void DocumentRegistryService::_scan_if_stale(std::string_view project_id, const fs::path& project_dir) {
  // Without a folder there is nothing to compare with, so the caller gets the index as it stands.
  if (project_dir.empty()) return;
  const std::string id = default_project_id(project_dir, project_id);
  auto meta = registry_db::get_scan_meta(id);
  int64_t stored_version = 0;
  // A version that is missing or not an integer counts as 0.
  if (meta && (*meta)["rule_version"].is_number_integer()) stored_version = (*meta)["rule_version"].get<int64_t>();
  // An index never built, or built under older rules, is rescanned whatever the file times say,
  // since a change of rules leaves no trace in them.
  if (!meta || stored_version < registry_db::RULE_VERSION) {
    try {
      scan(project_dir, id);
    } catch (const std::exception& e) {
      registry_service_log()->warn("文档索引自动刷新失败，继续使用现有索引: {}", e.what());
    }
    // The time comparison is skipped even when the scan failed; otherwise one call could try the
    // same scan twice.
    return;
  }
  const double scanned_at = parse_scanned_at((*meta)["scanned_at"]);
  // scanned_at has whole seconds. With 5 stored, a file written at 5.4 looks newer and causes
  // another scan, so a change in the second of the scan is not missed; one at 5.005 falls within
  // the 0.01 allowance.
  if (_scan_roots_mtime(project_dir) > scanned_at + 0.01) {
    try {
      scan(project_dir, id);
    } catch (const std::exception& e) {
      registry_service_log()->warn("文档目录变更自动刷新失败，继续使用现有索引: {}", e.what());
    }
  }
}

oj DocumentRegistryService::list_documents(const fs::path& project_dir, std::string_view project_id,
                                           const registry_db::ListFilter& filter) {
  const std::string id = default_project_id(project_dir, project_id);
  _scan_if_stale(id, project_dir);
  return registry_db::list_documents(id, filter);
}

oj DocumentRegistryService::search_documents(std::string_view project_id, std::string_view q, int limit,
                                             std::optional<bool> mentionable, const fs::path& project_dir) {
  _scan_if_stale(project_id, project_dir);
  // The query takes project_id as given; unlike list_documents, an empty id is not replaced by the
  // folder's name here.
  return registry_db::search_documents(project_id, q, limit, mentionable);
}

std::optional<oj> DocumentRegistryService::get_document(std::string_view project_id, std::string_view doc_id) {
  return registry_db::get_document(project_id, doc_id);
}

std::optional<oj> DocumentRegistryService::update_document(std::string_view project_id, std::string_view doc_id,
                                                           const nlohmann::json& updates) {
  return registry_db::update_document(project_id, doc_id, updates);
}

oj DocumentRegistryService::get_codegen_inputs(std::string_view project_id) {
  return registry_db::get_codegen_inputs(project_id);
}

oj DocumentRegistryService::delete_document(std::string_view project_id, std::string_view doc_id,
                                            const fs::path& project_dir, bool delete_file) {
  auto doc = registry_db::get_document(project_id, doc_id);
  if (!doc) return refusal("文档不存在");
  // A `deletable` that is missing or not a boolean counts as false.
  if (!(*doc)["deletable"].is_boolean() || !(*doc)["deletable"].get<bool>()) return refusal("该文档不允许删除");
  const std::string rel = (*doc).value("path", "");
  bool file_deleted = false;
  if (delete_file) {
    if (project_dir.empty()) return refusal("缺少项目路径，无法删除文件");
    fs::path target;
    try {
      target = safe_resolve(project_dir, rel);
    } catch (const UnsafePathError&) {
      return refusal("路径不合法");
    }
    struct stat st{};
    // A file that is already gone is no refusal: the row is still removed and file_deleted stays
    // false.
    if (::stat(target.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return refusal("只能删除文件");
      fs::remove(target);  // an error here reaches the caller
      file_deleted = true;
    }
  }
  // The row goes last. If removing the file throws, the document stays in the index and the delete
  // can be tried again.
  oj result = registry_db::delete_document(project_id, doc_id);
  result["file_deleted"] = file_deleted;
  result["path"] = rel;
  return result;
}

std::optional<oj> DocumentRegistryService::register_project_file(const fs::path& project_dir,
                                                                 std::string_view rel_path,
                                                                 std::string_view project_id) {
  fs::path target;
  try {
    target = safe_resolve(project_dir, rel_path);
  } catch (const UnsafePathError&) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  const std::string id = default_project_id(project_dir, project_id);
  scan(project_dir, id);
  // The scan decides what gets a row, so nullopt here can also mean that the file exists but was
  // not taken into the index.
  return row_with_path(id, rel_path);
}

std::optional<oj> DocumentRegistryService::register_external_plan(const fs::path& project_dir,
                                                                  const fs::path& source_path,
                                                                  std::string_view project_id,
                                                                  std::string_view /*plan_id*/) {
  std::error_code ec;
  if (!fs::is_regular_file(source_path, ec)) {
    registry_service_log()->warn("外部 plan 文件不存在: {}", source_path.string());
    return std::nullopt;
  }
  const fs::path plan_dir = safe_make_dirs(project_dir, "plan", "plan folder");
  const std::string name = source_path.filename().string();
  const auto [stem, suffix] = split_plan_name(name);
  // The names offered are "a.md", then "a_1.md", "a_2.md" and so on, so importing a plan of the
  // same name again leads to a numbered copy.
  const fs::path target = copy_to_new_file(
      plan_dir,
      [&](size_t n) { return n == 0 ? name : stem + "_" + std::to_string(n) + suffix; },
      source_path);
  const std::string id = default_project_id(project_dir, project_id);
  scan(project_dir, id);
  registry_service_log()->info("已导入外部 plan: {} → {}", source_path.string(), target.string());

  const std::string target_name = target.filename().string();
  const std::string rel = "plan/" + target_name;
  if (auto row = row_with_path(id, rel)) return row;
  oj minimal = oj::object();
  minimal["path"] = rel;
  minimal["title"] = split_plan_name(target_name).first;
  minimal["category"] = "plan";
  minimal["mentionable"] = true;
  return minimal;
}

std::string DocumentRegistryService::resolve_mentions_for_prompt(const fs::path& project_dir,
                                                                 const nlohmann::json& mentions,
                                                                 std::string_view project_id,
                                                                 size_t max_chars_per_doc,
                                                                 size_t max_total_chars) {
  const std::string id = default_project_id(project_dir, project_id);
  std::map<std::string, oj> by_id;
  {
    oj listed = registry_db::list_documents(id);
    // emplace keeps the first row should an id occur twice.
    for (auto& doc : listed["documents"]) by_id.emplace(doc.value("id", ""), doc);
  }
  auto log = registry_service_log();
  std::vector<std::string> blocks;
  size_t total = 0;
  if (!mentions.is_array()) return "";
  for (const auto& mention : mentions) {
    if (!mention.is_object()) continue;
    std::string doc_id = text_field(mention, "doc_id");
    if (doc_id.empty()) doc_id = text_field(mention, "id");
    auto found = by_id.find(doc_id);
    if (found == by_id.end()) {
      log->warn("resolve_mentions: 未找到 doc_id={}", doc_id);
      continue;
    }
    const oj& doc = found->second;
    if (!doc["mentionable"].is_boolean() || !doc["mentionable"].get<bool>()) {
      log->warn("resolve_mentions: doc_id={} mentionable=false，跳过", doc_id);
      continue;
    }
    // The mention's own label goes before the document's title.
    const std::string label = mention.contains("label") ? json_text(mention["label"]) : text_field(doc, "title");
    const std::string path = text_field(doc, "path");
    // A row without a format is treated as binary, so its content is not read; only its path
    // reaches the prompt.
    const std::string format = text_field(doc, "format", "binary");
    if (format == "binary") {
      blocks.push_back("[引用文件: " + label + "，二进制文件，路径: " + path + "]");
      continue;
    }
    // This check must precede the subtraction below: `total` also counts the truncation notes and
    // can exceed the limit, and the unsigned difference would then wrap to a huge number.
    if (total >= max_total_chars) {
      blocks.push_back("[引用文件: " + label + "，路径: " + path + "。已超出总量限制]");
      continue;
    }
    const size_t remaining = max_total_chars - total;
    std::string text;
    try {
      fs::path target = safe_resolve(project_dir, path);
      // Enough bytes for every character that can survive the cuts below (at most 4 bytes
      // each), and one more to tell that the text goes on.
      int err = 0;
      // With 100 characters allowed per document and 40 remaining in total, at most (40 + 1) * 4 =
      // 164 bytes are read, however large the file is.
      auto prefix = read_file_prefix(target, saturating_bytes_for(std::min(max_chars_per_doc, remaining)), nullptr,
                                     &err);
      if (!prefix) throw std::system_error(err, std::generic_category(), "read " + target.string());
      // The byte limit can split the last character, so the text is made valid before its
      // characters are counted and cut.
      text = to_valid_utf8(*prefix);
    } catch (const std::exception& e) {
      log->warn("resolve_mentions: 读取失败 {}: {}", path, e.what());
      blocks.push_back("[引用文件: " + label + "，路径: " + path + "。读取失败]");
      continue;
    }
    if (utf8_length(text) > max_chars_per_doc) {
      text = std::string(utf8_prefix(text, max_chars_per_doc)) + "\n\n... (截断，完整文件请读取: " + path + ")";
    }
    // Runs after the per-document cut and also measures its note. With limits of 100 and 40, a
    // text of 150 characters is first cut to 100 plus a note, then to 40 plus the note on the
    // total, and the first note is lost.
    if (utf8_length(text) > remaining) {
      text = std::string(utf8_prefix(text, remaining)) + "\n\n... (总量截断，完整文件请读取: " + path + ")";
    }
    total += utf8_length(text);
    // The heading is not counted in `total`, so the whole answer can be longer than
    // max_total_chars.
    blocks.push_back("=== 引用: " + label + " (" + path + ") ===\n" + text);
  }
  std::string out;
  // Blocks keep the order of the mentions, and a document mentioned twice appears twice.
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

DocumentRegistryService& document_registry_service() { return process_object<DocumentRegistryService>(); }

}  // namespace quorvanel
