/*
 * Creates and lists Markdown product documents and keeps a pool of requirements in one JSON file,
 * answering with text for display. Front matter ties the two document functions together: what
 * ops_front_matter writes, ops_read_header must be able to read back for the list. A new
 * requirement is a load, change and write of the whole pool under a file lock, and its score is
 * computed once, at creation; listings sort by the stored score. Failures inside the operations
 * become a "❌" answer through ops_failure, except ProjectFolderOutsideError, whose handler must
 * therefore stand before the one for std::exception.
 */
#include "backend/product/product_ops.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/files/document_registry_service.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::product_ops {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The longest wait of create_requirement for the pool's lock.
constexpr std::chrono::milliseconds kPoolLockTimeout{10000};
// How much of a document the list reads for its front matter.
constexpr size_t kFrontMatterReadBytes = 64 * 1024;
// Counted in characters, not bytes, so that a preview of Chinese text is not cut inside a
// character.
constexpr size_t kDescriptionPreviewChars = 80;
// These values are exact in binary floating point, which is why create_requirement may compare
// with plain equality.
constexpr double kImpactValues[] = {0.25, 0.5, 1, 2, 3};

const NamedLogger product_ops_log{"product_ops"};

// A requirement lacks a field the list needs.
class OpsMissingField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong type (metadata that is no object, a field that is no number).
class OpsTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<kind>: <message>" of an unexpected failure.
std::string ops_describe(const std::exception& e) {
  // The order of the tests matters: parse_error derives from json::exception, so the general class
  // must come after it, or broken JSON would be reported as a TypeError. What matches no test
  // keeps the plain "Error".
  const char* kind = "Error";
  if (dynamic_cast<const OpsMissingField*>(&e)) {
    kind = "KeyError";
  } else if (dynamic_cast<const OpsTypeError*>(&e)) {
    kind = "TypeError";
  } else if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    kind = "JSONDecodeError";
  } else if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
    kind = "TypeError";
  } else if (dynamic_cast<const Utf8DecodeError*>(&e)) {
    kind = "UnicodeDecodeError";
  } else if (dynamic_cast<const LockTimeoutError*>(&e)) {
    kind = "TimeoutError";
  } else if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const fs::filesystem_error*>(&e)) {
    kind = "OSError";
  } else if (dynamic_cast<const std::invalid_argument*>(&e)) {
    kind = "ValueError";
  }
  return std::string(kind) + ": " + to_valid_utf8(e.what());
}

// The log gets the bare message, while the answer also names the kind, for example "创建需求失败:
// KeyError: 'effort'" after the mark.
std::string ops_failure(std::string_view what, const std::exception& e) {
  product_ops_log()->error("{}: {}", what, e.what());
  return "❌ " + std::string(what) + ": " + ops_describe(e);
}

std::string ops_number_text(const Number& n) {
  // A whole 3 prints as "3", not "3.0". The finite test guards the cast, since converting infinity
  // or NaN to an integer is undefined.
  if (n.whole && std::isfinite(n.value)) return std::to_string(static_cast<int64_t>(n.value));
  return format_python_float(n.value);
}

// Makes the same choice as ops_number_text, so an effort given as 3 is stored as the integer 3 and
// later listed as "3".
ojson ops_number_json(const Number& n) {
  if (n.whole && std::isfinite(n.value)) return static_cast<int64_t>(n.value);
  return n.value;
}

// A stored value in an answer: numbers as Python prints them, text as it is.
std::string ops_value_text(const ojson& v) {
  // Floats are tested first because is_number is true for them as well.
  if (v.is_number_float()) return format_python_float(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return dump_line(v);
}

std::string ops_join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- Front matter ----

std::string ops_break_dashes(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "---") == 0) {
      out += "--\\u002d";
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ops_quoted(std::string_view text) {
  // Writing the text as a JSON string turns a newline into an escape, which keeps the value on its
  // line. ops_front_value undoes this with a JSON parse.
  const std::string quoted =
      dump_compact(nlohmann::json(to_valid_utf8(text)));
  return ops_break_dashes(quoted);
}

// Quotes are used where the bare text would not survive reading: outer spaces would be trimmed, a
// leading quote would be tried as JSON, and a control character such as a newline would break the
// line. A colon matters for keys alone, because the reader splits at the first one: "title: A: B"
// gives back "A: B".
bool ops_needs_quotes(std::string_view text, bool key) {
  if (key && (text.empty() || text.find(':') != std::string_view::npos)) return true;
  // An empty value stays bare and reads back as empty. This return also protects the front() and
  // back() calls below, which need at least one character.
  if (text.empty()) return false;
  if (text.find("---") != std::string_view::npos || text.front() == '"' || text.front() == ' ' ||
      text.back() == ' ')
    return true;
  // Taken as unsigned char so that the bytes of non-ASCII characters, 0x80 and above, are not
  // negative and mistaken for control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string ops_front_text(std::string_view text, bool key = false) {
  return ops_needs_quotes(text, key) ? ops_quoted(text) : std::string(text);
}

// Spells booleans and null the JSON way, unlike ops_value_text, which answers with "True" and
// "None". Nested objects and arrays become JSON on one line, with runs of dashes broken up inside
// their strings.
std::string ops_front_scalar(const ojson& v) {
  if (v.is_string()) return ops_front_text(v.get_ref<const std::string&>());
  if (v.is_number_float()) return format_python_float(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  return ops_break_dashes(dump_line(v));
}

std::string ops_front_matter(const ojson& meta) {
  std::string out = "---\n";
  // Keys come out in insertion order, since the metadata is an ordered_json. {"title": "A",
  // "tags": ["x", "y"]} gives the lines "title: A", "tags:", "  - x" and "  - y"; an empty array
  // leaves just "tags:".
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    const std::string key = ops_front_text(it.key(), /*key=*/true);
    if (it.value().is_array()) {
      out += key + ":\n";
      for (const auto& item : it.value()) out += "  - " + ops_front_scalar(item) + "\n";
    } else {
      out += key + ": " + ops_front_scalar(it.value()) + "\n";
    }
  }
  out += "---\n";
  return out;
}

// The text after the first ":" of a front matter line, trimmed; a quoted text unquoted.
std::string ops_front_value(std::string_view line) {
  std::string value = trim(line.substr(line.find(':') + 1));
  if (value.size() >= 2 && value.front() == '"') {
    // A value may start with a quote without being JSON, as in "Fast" mode with the quotes around
    // the first word. The parse then fails and the text is kept as it stands.
    auto parsed = parse_json(value);
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
  }
  return value;
}

// An unset field means that the line is absent, whereas a bare "title:" gives a set but empty
// title.
struct DocumentHeader {
  std::optional<std::string> title;
  std::optional<std::string> created_at;
};

// The title and creation time of a document's front matter (the lines between the opening
// "---" and the next line that is "---").
DocumentHeader ops_read_header(const std::string& text) {
  DocumentHeader header;
  if (text.compare(0, 3, "---") != 0) return header;
  size_t pos = text.find('\n');
  if (pos == std::string::npos) return header;
  std::vector<std::string_view> lines;
  bool closed = false;
  const std::string_view all(text);
  // `pos` stands on a newline and the increment steps past it. For "---\ntitle: A\n---\n" it goes
  // from 3 to 4 and reads "title: A" up to the newline at 12, then goes to 13, reads "---" and
  // stops. The "<=" admits an empty last line, for which substr at the very end is still valid.
  while (++pos <= all.size()) {
    size_t end = all.find('\n', pos);
    std::string_view line = all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Removes the carriage return of Windows line ends; otherwise the closing line would not equal
    // "---".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      closed = true;
      break;
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end;
  }
  // Without a closing line nothing is taken over. The list passes just the beginning of a file, so
  // front matter longer than kFrontMatterReadBytes counts as absent and the document appears under
  // its file name.
  if (!closed) return header;
  for (std::string_view line : lines) {
    // Matches at the start of a line, so indented list items do not count. With repeated keys the
    // last line wins.
    if (line.substr(0, 6) == "title:") header.title = ops_front_value(line);
    if (line.substr(0, 11) == "created_at:") header.created_at = ops_front_value(line);
  }
  return header;
}

std::string ops_display_name(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"analysis", "产品分析"}, {"research", "产品调研"}, {"prd", "产品需求文档"},
      {"architecture", "产品架构"}, {"roadmap", "产品路线图"}};
  for (const auto& [t, name] : names)
    if (t == type) return std::string(name);
  // A type outside the table is shown as it is, because the list also accepts folder names that
  // are not in DOCUMENT_TYPES.
  return to_valid_utf8(type);
}

bool ops_is_document_type(std::string_view type) {
  return std::find(std::begin(DOCUMENT_TYPES), std::end(DOCUMENT_TYPES), type) != std::end(DOCUMENT_TYPES);
}

// `path` is for opening the file; `rel` and `name` are repaired to valid UTF-8 and serve for
// display and for comparing names.
struct ListedDocument {
  fs::path path;
  std::string rel;  // project-relative
  std::string name;
  int64_t mtime_ns = 0;
};

// The ".md" regular files directly in `dir`, newest first.
std::vector<ListedDocument> ops_markdown_files(const fs::path& dir, const std::string& rel_dir) {
  std::vector<ListedDocument> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The comparison is case-sensitive, so "A.MD" is not listed.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    struct stat st{};
    // The entry itself: a link is left out (it may lead out of the project).
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({it->path(), to_valid_utf8(rel_dir + "/" + name), to_valid_utf8(name),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const ListedDocument& a, const ListedDocument& b) { return a.mtime_ns > b.mtime_ns; });
  return files;
}

// ---- Requirements pool ----

SystemPath ops_pool_path(const fs::path& project_dir) { return SystemPath::data(project_dir, "requirements-pool.json"); }

// The pool, or none when the file does not exist. Throws when it can't be read or is not an
// object holding a list `requirements`.
std::optional<ojson> ops_load_pool(const SystemPath& file) {
  // None is different from an empty pool: create_requirement starts a new pool from it, and
  // list_requirements answers that the pool is empty.
  if (!system_files::exists(file)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(file, &error);
  // EIO stands in when no error number was reported, since code 0 would read as success.
  if (!text) throw std::system_error(error ? error : EIO, std::generic_category(), "无法读取 " + file.display());
  require_utf8(*text, file.display());
  ojson pool = parse_ordered_json_or_throw(*text);
  if (!pool.is_object()) throw std::invalid_argument("需求池不是 JSON 对象: " + file.display());
  // Adding the missing list lets callers index "requirements" directly. Other keys of the object
  // are kept, and create_requirement writes them back with the rest.
  if (!pool.contains("requirements")) pool["requirements"] = ojson::array();
  if (!pool["requirements"].is_array()) throw std::invalid_argument("需求池的 requirements 不是列表: " + file.display());
  return pool;
}

// Returns a reference into the requirement, valid as long as the pool lives. The exception leaves
// the whole listing, so one printed requirement without the field turns the answer into a failure
// text.
const ojson& ops_field(const ojson& requirement, const char* key) {
  auto it = requirement.find(key);
  if (it == requirement.end()) throw OpsMissingField(std::string("'") + key + "'");
  return *it;
}

// A missing or non-numeric score counts as 0 for sorting, which puts it behind the positive
// scores.
double ops_score_of(const ojson& requirement) {
  auto it = requirement.find("rice_score");
  return it != requirement.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string_view ops_status_marker(std::string_view status) {
  if (status == "pending") return "⏳";
  if (status == "in_progress") return "🔄";
  if (status == "completed") return "✅";
  if (status == "rejected") return "❌";
  return "📌";
}

std::string ops_percent_text(double percent) {
  // Very large values are printed as floats because the cast below must stay within the range of
  // int64_t.
  if (!std::isfinite(percent) || std::fabs(percent) > 1e15) return format_python_float(percent);
  return std::to_string(static_cast<int64_t>(percent == 0 ? 0.0 : percent));
}

locale_t ops_utf8_locale() {
  // Created on first use and kept for the life of the process; initialising a static local is
  // thread-safe. Having its own locale makes the result independent of the process's current one.
  // It is null when the system lacks "C.UTF-8".
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool ops_title_char_kept(char32_t cp) {
  if (cp == U' ' || cp == U'-' || cp == U'_') return true;
  // ASCII is decided by ranges without the locale. This drops "/", "\" and ".", so a title can't
  // add folders or an extension to a file name.
  if (cp < 0x80) return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
  const locale_t loc = ops_utf8_locale();
  // Letters and digits of other scripts, such as Chinese characters, are kept through the locale.
  // If it could not be created, non-ASCII characters are dropped.
  return loc && iswalnum_l(static_cast<wint_t>(cp), loc);
}

}  // namespace

// Filters first, then trims, then turns spaces into dashes, so that outer spaces do not become
// dashes. " Q3 计划: v1.2 " loses the colon and the dot and becomes "Q3-计划-v12". A title with
// nothing to keep gives an empty text.
std::string safe_document_title(std::string_view title) {
  std::u32string kept;
  for (char32_t cp : utf8_decode(title))
    if (ops_title_char_kept(cp)) kept.push_back(cp);
  const size_t first = kept.find_first_not_of(U' ');
  if (first == std::u32string::npos) return {};
  const size_t last = kept.find_last_not_of(U' ');
  std::u32string trimmed = kept.substr(first, last - first + 1);
  std::replace(trimmed.begin(), trimmed.end(), U' ', U'-');
  return utf8_encode(trimmed);
}

double calculate_rice_score(int64_t reach, double impact, double confidence, double effort) {
  const double raw = static_cast<double>(reach) * impact * confidence / effort;
  // An effort of 0 ends here as infinity or NaN, which is returned as it is; create_requirement
  // refuses such an effort beforehand.
  if (!std::isfinite(raw)) return raw;
  // printf rounds the exact binary value, an exact half to even, as Python's round(x, 2).
  const int size = std::snprintf(nullptr, 0, "%.2f", raw);
  // The first call only measures; the extra character is for the terminator that snprintf writes.
  // With reach 100, impact 1, confidence 1 and effort 3 the text is "33.33", so size is 5 and the
  // buffer holds 6.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.2f", raw);
  // strtod reads the decimal separator of the same locale that snprintf wrote with, so the round
  // trip also works where that is a comma.
  return std::strtod(text.c_str(), nullptr);
}

std::string create_product_document(const fs::path& project_dir, std::string_view doc_type, std::string_view title,
                                    std::string_view content, const ojson* metadata) {
  // Comes before any path is built, because the type becomes a folder name below docs.
  if (!ops_is_document_type(doc_type)) {
    std::string valid;
    for (auto t : DOCUMENT_TYPES) valid += (valid.empty() ? "" : ", ") + std::string(t);
    return "❌ 无效的文档类型: " + to_valid_utf8(doc_type) + "。有效类型: " + valid;
  }
  try {
    if (metadata && !metadata->is_null() && !metadata->is_object())
      throw OpsTypeError("元数据必须是 JSON 对象");
    const std::string rel_dir = "docs/" + std::string(doc_type);
    const fs::path dir = safe_make_dirs(project_dir, rel_dir, "document folder");
    // The time stamp keeps documents with the same title apart when they are created in different
    // seconds. A title that filters down to nothing still gives a usable name, starting with "_".
    const std::string name =
        safe_document_title(title) + "_" + format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S") + ".md";
    ojson meta = ojson::object();
    meta["title"] = to_valid_utf8(title);
    meta["type"] = doc_type;
    meta["created_at"] = local_isoformat();
    meta["updated_at"] = local_isoformat();
    meta["version"] = "1.0";
    // Applied after the defaults, so metadata can override title, version or the times. A replaced
    // key keeps its position, and new keys follow at the end.
    if (metadata && metadata->is_object())
      for (auto it = metadata->begin(); it != metadata->end(); ++it) meta[it.key()] = it.value();
    write_file_atomic(dir / name, ops_front_matter(meta) + "\n" + std::string(content));
    const std::string rel = rel_dir + "/" + name;
    // The document is already on disk at this point, so a registry failure is logged and must not
    // turn the answer into a failure.
    try {
      document_registry_service().register_project_file(project_dir, rel);
    } catch (const std::exception& e) {
      product_ops_log()->debug("注册产品文档失败: {}: {}", rel, e.what());
    }
    return "✅ 产品文档已创建: " + rel;
  } catch (const ProjectFolderOutsideError&) {
    throw;  // the refusal reaches the caller as the stores' 409
  } catch (const std::exception& e) {
    return ops_failure("创建产品文档失败", e);
  }
}

std::string list_product_documents(const fs::path& project_dir, std::optional<std::string_view> doc_type,
                                   int64_t limit) {
  try {
    const fs::path docs = project_dir / "docs";
    const SystemPath generated_place = product_data::product_dir(project_dir).child("generated");
    std::error_code ec;
    // Documents may lie in docs or in the generated folder of the product data, so the early
    // answer needs both to be missing.
    if (!fs::exists(docs, ec) && !system_files::exists(generated_place)) return "📁 暂无产品文档";
    std::vector<std::string> types;
    if (doc_type) {
      // The type becomes a folder name, so it has to be a plain name. Another text leaves `types`
      // empty and ends in the answer that there are no documents.
      if (is_plain_file_name(*doc_type)) types.emplace_back(*doc_type);
    } else {
      for (auto t : DOCUMENT_TYPES) types.emplace_back(t);
    }
    // A negative limit becomes 0; cast directly it would turn into a huge number. The limit holds
    // per type, not for the whole list.
    const size_t per_type = static_cast<size_t>(std::max<int64_t>(limit, 0));
    std::vector<std::string> lines{"📚 产品文档列表:", ""};
    size_t written = 0;
    for (const auto& type : types) {
      std::vector<ListedDocument> files = ops_markdown_files(docs / type, "docs/" + type);
      // A file in docs hides one of the same name in the generated folder: insert reports false
      // for a taken name. Generated files follow those from docs, newest first within their own
      // part.
      std::set<std::string> taken;
      for (const auto& f : files) taken.insert(f.name);
      const SystemPath generated = generated_place.child(type);
      for (auto& f : ops_markdown_files(generated.resolved(), generated.relative()))
        if (taken.insert(f.name).second) files.push_back(std::move(f));
      if (files.empty()) continue;
      // The heading counts the files found, even when the limit shows fewer, whereas the total at
      // the end counts the ones written.
      lines.push_back("## " + ops_display_name(type) + " (" + std::to_string(files.size()) + ")");
      lines.emplace_back();
      for (size_t i = 0; i < files.size() && i < per_type; ++i) {
        const auto& f = files[i];
        int error = 0;
        auto text = read_file_prefix(f.path, kFrontMatterReadBytes, nullptr, &error);
        if (!text) {
          product_ops_log()->error("读取产品文档失败: {} (errno {})", f.path.string(), error);
          // An unreadable document is still listed by name and counted, so one bad file does not
          // fail the list.
          lines.push_back("- " + f.name);
        } else {
          const DocumentHeader header = ops_read_header(to_valid_utf8(*text));
          lines.push_back(header.title ? "- **" + *header.title + "**" : "- " + f.name);
          // The first 10 characters of an ISO time are its date.
          if (header.created_at) lines.push_back("  创建时间: " + std::string(utf8_prefix(*header.created_at, 10)));
        }
        lines.push_back("  路径: " + f.rel);
        lines.emplace_back();
        ++written;
      }
    }
    if (written == 0) return "📁 暂无产品文档";
    lines.emplace_back();
    lines.push_back("总计: " + std::to_string(written) + " 个文档");
    return ops_join_lines(lines);
  } catch (const ProjectFolderOutsideError&) {
    throw;  // the refusal reaches the caller as the stores' 409
  } catch (const std::exception& e) {
    return ops_failure("列出产品文档失败", e);
  }
}

std::string create_requirement(const fs::path& project_dir, std::string_view title, std::string_view description,
                               int64_t reach, Number impact, Number confidence, Number effort, const ojson* metadata) {
  const bool impact_ok = std::find(std::begin(kImpactValues), std::end(kImpactValues), impact.value) !=
                         std::end(kImpactValues);
  if (!impact_ok) return "❌ 无效的影响程度: " + ops_number_text(impact) + "。有效值: 0.25, 0.5, 1, 2, 3";
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The effort check below works the same way and also refuses infinity, which would make the
  // score 0.
  if (!(confidence.value >= 0 && confidence.value <= 1))
    return "❌ 无效的信心度: " + ops_number_text(confidence) + "。有效范围: 0-1";
  if (!(effort.value > 0) || !std::isfinite(effort.value))
    return "❌ 无效的工作量: " + ops_number_text(effort) + "。必须大于 0";
  try {
    if (metadata && !metadata->is_null() && !metadata->is_object())
      throw OpsTypeError("元数据必须是 JSON 对象");
    const double score = calculate_rice_score(reach, impact.value, confidence.value, effort.value);
    const SystemPath file = ops_pool_path(project_dir);
    system_files::create_directories(file.parent());
    // Held until the end of the block, so that load, choice of the id and write form one step.
    // Without it, two calls could both see 7 as the highest id and both store an 8.
    auto lock = system_files::lock(file, kPoolLockTimeout);
    ojson pool = ops_load_pool(file).value_or(ojson{{"requirements", ojson::array()}});
    auto& requirements = pool["requirements"];
    int64_t highest = 0;
    // Ids need not be in order or without gaps: 1, 5, 3 gives 6 for the new one. Entries that are
    // no objects and ids that are no numbers are ignored but stay in the pool.
    for (const auto& r : requirements) {
      if (!r.is_object()) continue;
      auto id = r.find("id");
      if (id != r.end() && id->is_number()) highest = std::max(highest, static_cast<int64_t>(id->get<double>()));
    }
    const int64_t id = highest + 1;
    ojson requirement = ojson::object();
    requirement["id"] = id;
    requirement["title"] = to_valid_utf8(title);
    requirement["description"] = to_valid_utf8(description);
    requirement["reach"] = reach;
    requirement["impact"] = ops_number_json(impact);
    requirement["confidence"] = ops_number_json(confidence);
    requirement["effort"] = ops_number_json(effort);
    requirement["rice_score"] = score;
    requirement["status"] = "pending";
    requirement["created_at"] = local_isoformat();
    requirement["updated_at"] = local_isoformat();
    // Metadata may replace each field except the id, which must stay the unique number chosen
    // above. A replaced impact or effort does not change the score, which was computed from the
    // arguments.
    if (metadata && metadata->is_object())
      for (auto it = metadata->begin(); it != metadata->end(); ++it)
        if (it.key() != "id") requirement[it.key()] = it.value();
    requirements.push_back(requirement);
    // `requirements` refers into `pool`, so the append above is already part of what is written
    // here.
    system_files::write_json(file, pool);
    return "✅ 需求已创建: #" + std::to_string(id) + " " + to_valid_utf8(title) + " (RICE: " +
           format_python_float(score) + ")";
  } catch (const ProjectFolderOutsideError&) {
    throw;  // the refusal reaches the caller as the stores' 409
  } catch (const std::exception& e) {
    return ops_failure("创建需求失败", e);
  }
}

std::string list_requirements(const fs::path& project_dir, std::optional<std::string_view> status, int64_t limit) {
  try {
    auto pool = ops_load_pool(ops_pool_path(project_dir));
    if (!pool) return "📋 需求池为空";
    // Holds pointers into `pool`, which must stay alive and unchanged until the lines are built;
    // sorting moves the pointers and not the requirements.
    std::vector<const ojson*> kept;
    for (const auto& r : (*pool)["requirements"]) {
      if (!r.is_object()) continue;
      if (status) {
        auto s = r.find("status");
        // The filter compares the stored text, so a requirement without a status matches no
        // filter, although the unfiltered list shows it as pending.
        if (s == r.end() || !s->is_string() || s->get_ref<const std::string&>() != *status) continue;
      }
      kept.push_back(&r);
    }
    if (kept.empty()) return "📋 没有找到 " + (status ? to_valid_utf8(*status) : std::string("任何")) + " 状态的需求";
    // Equal scores keep their order in the pool, where new requirements are appended, so the older
    // one comes first.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ojson* a, const ojson* b) { return ops_score_of(*a) > ops_score_of(*b); });
    // Cut after sorting, so the limit keeps the highest scores. A negative limit counts as 0 and
    // leaves a list with a total of 0.
    kept.resize(std::min(kept.size(), static_cast<size_t>(std::max<int64_t>(limit, 0))));
    std::vector<std::string> lines{"📋 产品需求列表:", ""};
    for (const ojson* r : kept) {
      std::string state = text_field(*r, "status");
      // Missing and null both mean pending; another unknown status is shown as it is, with the
      // default marker.
      if (!r->contains("status") || (*r)["status"].is_null()) state = "pending";
      const ojson& confidence = ops_field(*r, "confidence");
      if (!confidence.is_number()) throw OpsTypeError("confidence 不是数字");
      // Rounded rather than truncated: 0.29 * 100 is 28.999999999999996 in floating point and
      // would otherwise print as 28%.
      const double percent = std::nearbyint(confidence.get<double>() * 100);
      lines.push_back(std::string(ops_status_marker(state)) + " **#" + ops_value_text(ops_field(*r, "id")) + " " +
                      ops_value_text(ops_field(*r, "title")) + "**");
      lines.push_back("   RICE: " + ops_value_text(ops_field(*r, "rice_score")) + " (R:" +
                      ops_value_text(ops_field(*r, "reach")) + " × I:" + ops_value_text(ops_field(*r, "impact")) +
                      " × C:" + ops_percent_text(percent) + "% / E:" + ops_value_text(ops_field(*r, "effort")) +
                      ")");
      lines.push_back("   状态: " + state);
      const std::string description = text_field(*r, "description");
      std::string preview(utf8_prefix(description, kDescriptionPreviewChars));
      // The dots appear only when something was cut: 80 characters are shown whole, 81 are shown
      // as 80 and "...".
      if (utf8_length(description) > kDescriptionPreviewChars) preview += "...";
      lines.push_back("   描述: " + preview);
      lines.emplace_back();
    }
    lines.push_back("总计: " + std::to_string(kept.size()) + " 个需求");
    return ops_join_lines(lines);
  } catch (const ProjectFolderOutsideError&) {
    throw;  // the refusal reaches the caller as the stores' 409
  } catch (const std::exception& e) {
    return ops_failure("列出需求失败", e);
  }
}

// Calculates nothing new: the order comes from the sort by stored score in list_requirements, so
// changing that sort changes the priorities as well.
std::string prioritize_requirements(const fs::path& project_dir) {
  return list_requirements(project_dir, std::string_view("pending"));
}

}  // namespace quorvanel::product_ops
