/*
 * Walks a project's source folders, counts regex matches per rule and file, and turns the counts
 * into issue texts. check_security_patterns first collects the candidate files, then reads,
 * decodes and scans them one at a time through scan_text, and sorts the findings at the end. A
 * rule's index in scan_rules() ties the parts together: the compiled patterns, the counters, the
 * count vectors and the cases of scan_exempt are addressed by it. Rules and patterns are built
 * once per process; counters are made anew in each call, with that call's match limits.
 */
#include "backend/orchestration/verification/security_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The order of `extensions` counts as well as its content: a file's position in it is the third
// sort key of a finding. The names carry no dot and match with letter case.
struct ScanRule {
  const char* pattern;
  bool caseless;
  std::vector<std::string> extensions;
  const char* message;
};

// A new rule goes at the end; put elsewhere, it shifts the case numbers in scan_exempt. A rule
// without a case there is never exempt, and an extension missing from scan_extensions() has no
// effect, as such files are not collected.
const std::vector<ScanRule>& scan_rules() {
  static const std::vector<ScanRule> rules = {
      {R"(f["'].*(?:SELECT\s+.+\s+FROM|INSERT\s+INTO|UPDATE\s+.+\s+SET|DELETE\s+FROM|DROP\s+TABLE).*\{)", true,
       {"py"}, "疑似 SQL 注入风险：使用 f-string 拼接 SQL 语句"},
      {R"((?:secret|password|api_key|token)\s*=\s*["'][A-Za-z0-9_\-]{16,}["'])", true,
       {"py", "ts", "tsx", "js", "jsx"}, "疑似硬编码密钥"},
      {R"((?<!["'])(?<!r["'])\beval\s*\()", false, {"py", "ts", "tsx", "js", "jsx"}, "使用 eval 可能导致代码注入"},
      {R"(dangerouslySetInnerHTML|\.innerHTML\s*=)", false, {"ts", "tsx", "js", "jsx"},
       "使用 innerHTML/dangerouslySetInnerHTML 可能导致 XSS"},
  };
  return rules;
}

const std::vector<std::unique_ptr<Pattern>>& scan_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<Pattern>> out;
    for (const auto& rule : scan_rules())
      out.push_back(std::make_unique<Pattern>((rule.caseless ? "(?i)" : "") + std::string(rule.pattern), 0, 0, true));
    return out;
  }();
  return patterns;
}

bool is_skipped_component(const std::string& c) {
  return c == "node_modules" || c == "__pycache__" || c == ".venv" || c == "venv" || c == "dist" || c == "build";
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Whether the finding of rule `rule` in the file is dropped.
bool scan_exempt(size_t rule, const fs::path& relative, const std::string& text) {
  // Only the file name is lower-cased; the searches in `text` respect letter case. An exemption
  // drops the file's whole count for the rule.
  const std::string name = to_lower(relative.filename().string());
  switch (rule) {
    case 0:
      return contains(text, "?") && (contains(text, "execute(") || contains(text, "executescript("));
    case 1:
      return is_test_file_path(relative);
    case 2:
      if (is_test_file_path(relative)) return true;
      // For a source that itself searches for eval: a fitting name, re.compile and eval must all
      // be there, so `lint_check.py` holding re.compile(r"eval") is exempt, while `utils.py` with
      // the same text keeps its finding.
      return (contains(name, "check") || contains(name, "gate") || contains(name, "scan") ||
              contains(name, "security") || contains(name, "verification")) &&
             contains(text, "re.compile") && contains(text, "eval");
    case 3:
      for (const char* n : {"mermaid", "excel", "xlsx", "docx", "office", "preview"})
        if (contains(name, n)) return true;
      for (const char* t : {"mermaid", "xlsx", "docx-preview", "sheet_to_html"})
        if (contains(text, t)) return true;
      return false;
  }
  return false;
}

// The scan folders, relative to the project folder.
std::vector<std::string> scan_folders(const fs::path& project_dir) {
  // The fallback is all or nothing: one root of the wrong type or outside the project replaces
  // both folders.
  const std::vector<std::string> defaults = {"frontend/src", "backend"};
  auto meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
  if (!meta.ok() || !meta.value.is_object()) return defaults;
  const ordered_json structure = meta.value.value("structure", ordered_json::object());
  if (!structure.is_object()) return defaults;
  // A key that is absent or null takes its own fallback, so `backend_root` "server" alone gives
  // frontend/src and server; nullopt marks a value of another type.
  auto root_of = [&](const char* key, const char* fallback) -> std::optional<std::string> {
    auto it = structure.find(key);
    if (it == structure.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto frontend = root_of("frontend_root", "frontend"), backend = root_of("backend_root", "backend");
  if (!frontend || !backend) return defaults;
  std::vector<std::string> out = {(fs::path(*frontend) / "src").generic_string(), fs::path(*backend).generic_string()};
  for (const auto& folder : out)
    if (!confined_path(project_dir, folder)) return defaults;
  return out;
}

// `folder`, `extension` and `order` feed the sort keys of a finding; `order` is the file's place
// among the accepted files of its folder, as the directory walk met them.
struct ScanFile {
  size_t folder;
  size_t order;
  size_t extension;  // index into the extension list below
  fs::path relative;
  fs::path full;
};

const std::vector<std::string>& scan_extensions() {
  static const std::vector<std::string> exts = {"py", "ts", "tsx", "js", "jsx"};
  return exts;
}

struct FileScan {
  std::vector<size_t> counts;  // per rule
  std::vector<bool> limit_hit;
  size_t long_lines = 0;
};

FileScan scan_text(const std::string& text, const std::vector<size_t>& rules,
                   std::vector<std::unique_ptr<PatternCounter>>& counters, size_t max_line_bytes) {
  FileScan out;
  out.counts.assign(scan_rules().size(), 0);
  out.limit_hit.assign(scan_rules().size(), false);
  const char* data = text.data();
  const size_t size = text.size();
  // The text "a\nb" gives the lines "a" and "b"; "a\n" gives only "a", as pos is then 2 and equals
  // size. The second clause lets an empty text through once, as one empty line, and the break on a
  // missing newline ends it.
  for (size_t pos = 0; pos < size || (pos == 0 && size == 0);) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : size;
    std::string_view line(data + pos, end - pos);
    pos = end + 1;
    // No break is needed for a long last line: pos is already size + 1, which ends the loop.
    if (line.size() > max_line_bytes) {
      ++out.long_lines;
      continue;
    }
    for (size_t r : rules) {
      // After a hit limit the rule rests for the remaining lines, but its earlier count stays, so
      // one file can give both a finding and an unfinished-scan report.
      if (out.limit_hit[r]) continue;
      auto n = counters[r]->count(line);
      if (!n) out.limit_hit[r] = true;
      else out.counts[r] += *n;
    }
    if (!nl) break;
  }
  return out;
}

std::string mib_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace

bool is_test_file_path(const fs::path& relative) {
  for (const auto& part : relative.parent_path()) {
    const std::string c = to_lower(part.string());
    if (c == "test" || c == "tests" || c == "spec" || c == "__tests__") return true;
  }
  const std::string name = to_lower(relative.filename().string());
  if (name == "test" || name == "tests" || name == "spec" || name == "__tests__") return true;
  return name.rfind("test_", 0) == 0 || ends_with(name, "_test.py") || ends_with(name, ".test.ts") ||
         ends_with(name, ".test.tsx") || ends_with(name, ".spec.ts") || ends_with(name, ".spec.tsx");
}

CheckResult check_security_patterns(const fs::path& project_dir, const SecurityScanLimits& limits) {
  const std::string name = "安全性检查";
  const auto& rules = scan_rules();
  const auto& exts = scan_extensions();
  const std::vector<std::string> folders = scan_folders(project_dir);

  std::vector<ScanFile> files;
  for (size_t f = 0; f < folders.size(); ++f) {
    const fs::path relative_root = fs::path(folders[f]).lexically_normal();
    bool root_skipped = false;
    // The root's own components are judged as well: a metadata root of `build/web` is passed over
    // whole.
    for (const auto& part : relative_root) root_skipped = root_skipped || is_skipped_component(part.string());
    std::error_code ec;
    const fs::path root = project_dir / relative_root;
    if (root_skipped || !fs::is_directory(root, ec)) continue;
    size_t order = 0;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string entry_name = it->path().filename().string();
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        // is_directory() follows links, so a linked folder arrives here too and is not entered,
        // which also rules out cycles.
        if (is_skipped_component(entry_name) || it->is_symlink(type_ec)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(type_ec)) continue;
      size_t dot = entry_name.rfind('.');
      if (dot == std::string::npos) continue;
      auto ext = std::find(exts.begin(), exts.end(), entry_name.substr(dot + 1));
      if (ext == exts.end()) continue;
      files.push_back({f, order++, static_cast<size_t>(ext - exts.begin()),
                       (relative_root / it->path().lexically_relative(root)).lexically_normal(), it->path()});
    }
  }

  std::vector<std::unique_ptr<PatternCounter>> counters;
  for (const auto& pattern : scan_patterns()) counters.push_back(std::make_unique<PatternCounter>(*pattern, limits.match));

  // (folder, rule, extension, order) -> issue; the not-scanned reports come after them.
  std::vector<std::tuple<size_t, size_t, size_t, size_t, std::string>> findings;
  std::vector<std::string> not_scanned;
  size_t scanned = 0;
  for (const auto& file : files) {
    const std::string rel = file.relative.generic_string();
    std::error_code ec;
    auto size = fs::file_size(file.full, ec);
    // Checked before reading to spare the memory; the `truncated` test below catches a file whose
    // size could not be had or that grew in between.
    if (!ec && size > limits.max_file_bytes) {
      not_scanned.push_back(rel + ": 文件超过 " + mib_text(limits.max_file_bytes) + "，未扫描");
      continue;
    }
    bool truncated = false;
    auto raw = read_file_prefix(file.full, limits.max_file_bytes, &truncated);
    if (!raw) continue;  // unreadable: passed over
    if (truncated) {
      not_scanned.push_back(rel + ": 文件超过 " + mib_text(limits.max_file_bytes) + "，未扫描");
      continue;
    }
    ++scanned;
    std::string text = is_valid_utf8(*raw) ? std::move(*raw) : to_valid_utf8(*raw);
    std::vector<size_t> applicable;
    for (size_t r = 0; r < rules.size(); ++r)
      if (std::find(rules[r].extensions.begin(), rules[r].extensions.end(), exts[file.extension]) !=
          rules[r].extensions.end())
        applicable.push_back(r);
    FileScan result = scan_text(text, applicable, counters, limits.max_line_bytes);
    if (result.long_lines)
      not_scanned.push_back(rel + ": " + std::to_string(result.long_lines) + " 行超过 " +
                            mib_text(limits.max_line_bytes) + "，这些行未扫描");
    for (size_t r : applicable) {
      if (result.limit_hit[r])
        not_scanned.push_back(rel + ": " + rules[r].message + " 的匹配超出匹配限制，未能完成扫描");
      // The limit report above comes before the exemption, so an exempt file still says that its
      // scan was unfinished.
      if (result.counts[r] == 0 || scan_exempt(r, file.relative, text)) continue;
      // A file is listed once per rule, under the first of the rule's extensions it has.
      size_t ext_rank = static_cast<size_t>(
          std::find(rules[r].extensions.begin(), rules[r].extensions.end(), exts[file.extension]) -
          rules[r].extensions.begin());
      findings.emplace_back(file.folder, r, ext_rank, file.order,
                            rel + ": " + rules[r].message + " (" + std::to_string(result.counts[r]) + " 处)");
    }
  }
  // Folder and order together are unique per rule, so no two keys are equal and the unstable sort
  // gives one fixed result for one walk order.
  std::sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
  });
  std::vector<std::string> issues;
  for (auto& f : findings) issues.push_back(std::move(std::get<4>(f)));
  for (auto& n : not_scanned) issues.push_back(std::move(n));
  ordered_json details = {{"scanned_files", scanned}, {"scan_folders", folders}};
  // A lone oversized file leaves `scanned` at 0 but has an issue, so that run is not marked as
  // skipped.
  if (issues.empty() && scanned == 0) details["skipped"] = "没有可扫描的源文件";
  return CheckResult::of(name, std::move(issues), std::move(details));
}

}  // namespace quorvanel
