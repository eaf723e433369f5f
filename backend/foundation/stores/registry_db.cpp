/*
 * Keeps a per-project table of document files in SQLite, filled by walking the project folder with
 * the scan rules and read back as JSON objects. scan_project() first decides which rule takes
 * which path, the earliest entry of SCAN_RULES winning, then brings registry_cache in line with
 * that set by inserting, refreshing and deleting rows. The list, search, get, update and delete
 * functions work on those rows alone and leave the project's files untouched, so they show the
 * last scan plus later edits. Database users get their connection from open_conn(), which creates
 * the tables on first use.
 */
#include "backend/foundation/stores/registry_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/sqlite.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::registry_db {

// clang-format off
const std::array<ScanRule, 36> SCAN_RULES = {{
    {"docs/attachments/**/*", "attachment", "", "reference", "user_upload", false, true, true},
    {"docs/prd/**/*", "product", "prd", "generative", "ai_generated", true, true, true},
    {"docs/architecture/**/*", "product", "architecture", "generative", "ai_generated", true, true, true},
    {"docs/development-plan/**/*", "product", "development-plan", "generative", "ai_generated", true, true, true},
    {"docs/analysis/**/*", "product", "analysis", "generative", "ai_generated", false, true, true},
    {"docs/prototypes/**/*.html", "product", "prototype", "preview", "ai_generated", false, true, false},
    {"docs/prototypes/**/*", "runtime", "prototype-metadata", "runtime", "system", false, false, false},
    {"docs/general/**/*", "product", "general", "generative", "ai_generated", false, true, true},
    {"docs/*prd*", "product", "prd", "generative", "ai_generated", true, true, true},
    {"docs/*PRD*", "product", "prd", "generative", "ai_generated", true, true, true},
    {"docs/product-architecture*", "product", "architecture", "generative", "ai_generated", true, true, true},
    {"docs/technical-architecture*", "product", "architecture", "generative", "ai_generated", true, true, true},
    {"docs/development-plan*", "product", "development-plan", "generative", "ai_generated", true, true, true},
    {"docs/**/*.md", "product", "", "generative", "ai_generated", false, true, true},
    {"docs/**/*.html", "product", "prototype", "preview", "ai_generated", false, true, false},
    {"docs/**/*.mmd", "product", "diagram", "reference", "ai_generated", false, true, true},
    {"docs/**/*.pdf", "product", "", "reference", "ai_generated", false, true, true},
    {"docs/**/*.pptx", "product", "", "reference", "ai_generated", false, true, true},
    {"docs/**/*.png", "product", "", "reference", "ai_generated", false, true, true},
    {"docs/**/*.svg", "product", "", "reference", "ai_generated", false, true, true},
    {".kelvory/product/prototype-reference/**/*", "dev-core", "prototype-reference", "generative", "system", true, false, false},
    {".kelvory/product/generated/**/*.md", "product", "", "reference", "ai_generated", false, true, true},
    {".kelvory/product/generated/**/*", "product", "", "reference", "ai_generated", false, true, true},
    {"DESIGN.md", "dev-core", "design", "generative", "system", true, false, false},
    {".kelvory/project-meta.json", "dev-core", "meta", "generative", "system", true, false, false},
    {".kelvory/feature-list.json", "dev-core", "features", "generative", "system", true, false, false},
    {".kelvory/product/summary.json", "dev-core", "summary", "generative", "system", true, false, false},
    {".kelvory/project-config.json", "dev-core", "config", "runtime", "system", false, false, false},
    {".kelvory/project-progress.json", "dev-core", "progress", "runtime", "system", false, false, false},
    {".kelvory/milestone-status.json", "dev-core", "milestone", "runtime", "system", false, false, false},
    {".kelvory/allocated-ports.json", "dev-core", "ports", "runtime", "system", false, false, false},
    {".kelvory/requirements-pool.json", "dev-core", "requirements", "generative", "system", true, false, false},
    {".kelvory/issue-task-list.json", "dev-core", "issues", "runtime", "system", false, false, false},
    {".kelvory/bug-task-list.json", "dev-core", "bugs", "runtime", "system", false, false, false},
    {"plan/**/*.md", "plan", "", "reference", "ai_plan", false, true, true},
    {"deliberation-docs/**/*.md", "deliberation", "adoption", "reference", "ai_generated", false, true, true},
}};
// clang-format on

namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Scans and table creation, within the process.
std::recursive_mutex g_lock;

// `id` is unique across all projects, while a path is unique only within its project.
// UNIQUE(project_id, path) is also what the upsert in scan_project() names as its conflict target,
// so the two must change together.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS registry_cache (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  subcategory TEXT,
  format TEXT,
  mime_type TEXT,
  origin TEXT,
  role TEXT,
  include_in_codegen INTEGER NOT NULL DEFAULT 0,
  mentionable INTEGER NOT NULL DEFAULT 1,
  deletable INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  mtime REAL NOT NULL DEFAULT 0,
  content_hash TEXT,
  status TEXT DEFAULT 'draft',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(project_id, path)
);
CREATE TABLE IF NOT EXISTS registry_scan_meta (
  project_id TEXT PRIMARY KEY,
  rule_version INTEGER NOT NULL DEFAULT 0,
  scanned_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_registry_project ON registry_cache(project_id);
CREATE INDEX IF NOT EXISTS idx_registry_category ON registry_cache(category);
CREATE INDEX IF NOT EXISTS idx_registry_mentionable ON registry_cache(mentionable);
)SQL";

// row_to_doc() reads these columns by position: a column added or moved here needs the same change
// of index there.
constexpr const char* kColumns =
    "id, project_id, path, title, category, subcategory, format, mime_type, origin, role, "
    "include_in_codegen, mentionable, deletable, size, mtime, content_hash, status, created_at, "
    "updated_at";

// Creates the tables when registry_cache is missing. That one table stands for the whole of
// kTables, so a table, column or index added to kTables later does not reach a database that
// already has registry_cache.
sqlite::Connection open_conn() {
  auto conn = sqlite::Connection::open(data_dir() / "db.sqlite");
  // The usual case needs no lock, so reads never wait for a running scan.
  if (conn.table_exists("registry_cache")) return conn;
  // The check is repeated under the lock because another thread may have created the tables while
  // this one waited. Another process can still get there first, which the IF NOT EXISTS clauses
  // allow for.
  std::lock_guard lk(g_lock);
  if (!conn.table_exists("registry_cache")) {
    sqlite::Transaction tx(conn);
    conn.exec(kTables);
    tx.commit();
  }
  return conn;
}

// Keeps an SQL NULL apart from an empty text: the first becomes JSON null, the second "".
oj text_or_null(const sqlite::Statement& st, int i) {
  return st.is_null(i) ? oj() : oj(st.get_text(i));
}

// Expects a statement that stands on a row and selects exactly kColumns. Columns declared NOT NULL
// are read directly, the nullable ones through text_or_null(), and the three flags turn from 0/1
// into JSON booleans.
oj row_to_doc(const sqlite::Statement& st) {
  oj d = oj::object();
  d["id"] = st.get_text(0);
  d["project_id"] = st.get_text(1);
  d["path"] = st.get_text(2);
  d["title"] = st.get_text(3);
  d["category"] = st.get_text(4);
  d["subcategory"] = text_or_null(st, 5);
  d["format"] = text_or_null(st, 6);
  d["mime_type"] = text_or_null(st, 7);
  d["origin"] = text_or_null(st, 8);
  d["role"] = text_or_null(st, 9);
  d["include_in_codegen"] = st.get_int64(10) != 0;
  d["mentionable"] = st.get_int64(11) != 0;
  d["deletable"] = st.get_int64(12) != 0;
  d["size"] = st.get_int64(13);
  d["mtime"] = st.get_double(14);
  d["content_hash"] = text_or_null(st, 15);
  d["status"] = text_or_null(st, 16);
  d["created_at"] = st.get_text(17);
  d["updated_at"] = st.get_text(18);
  return d;
}

// Runs the statement to its end. `total` is the number of rows returned here, so after a search
// with a limit it can be lower than the number of matches.
oj collect(sqlite::Statement& st) {
  oj docs = oj::array();
  while (st.step()) docs.push_back(row_to_doc(st));
  oj out = oj::object();
  // Taken before the move below, after which `docs` can no longer be relied on for its size.
  size_t n = docs.size();
  out["documents"] = std::move(docs);
  out["total"] = n;
  return out;
}

// ---- patterns ----

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// One name against one pattern segment ("*" any run, "?" one character; case-sensitive).
bool match_name(std::string_view pat, std::string_view name) {
  // `star` remembers the last "*" and `mark` where the text it covers ends. On a mismatch the "*"
  // takes one more byte and matching resumes behind it. For "*.md" and "a.b.md", the first "."
  // matches but "b" is not "m", so the "*" grows until it covers "a.b" and ".md" fits. Only the
  // latest "*" needs retrying, which avoids recursion. "?" stands for one byte, not one multi-byte
  // character.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up here, so only trailing "*" may remain in the pattern: "prd*" matches
  // "prd", while "prd?" does not.
  return p == pat.size();
}

bool match_parts(const std::vector<std::string_view>& pat, size_t pi,
                 const std::vector<std::string_view>& path, size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    // Any number of folders, including none; the last part is always a name.
    for (size_t k = si; k < path.size(); ++k)
      if (match_parts(pat, pi + 1, path, k)) return true;
    return false;
  }
  if (si == path.size() || !match_name(pat[pi], path[si])) return false;
  return match_parts(pat, pi + 1, path, si + 1);
}

// The literal folder a wildcard pattern searches under ("docs" for "docs/*prd*").
std::string base_of(std::string_view pattern) {
  std::string base;
  for (auto part : split_views(pattern, '/')) {
    if (has_wildcard(part)) break;
    if (!base.empty()) base += '/';
    base += part;
  }
  return base;
}

// ---- walking the project ----

struct Found {
  // For a file reached through a link this is the path of the link, not of its target, so rows are
  // keyed by where the file appears in the project.
  std::string rel;  // project-relative, "/" separated
  fs::path abs;
};

// Lists files below one root. The root has to be canonical already, as scan_project() passes it,
// because the containment checks compare it with canonical paths.
class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  // Every regular file under the folder `rel` (itself inside the project), following only
  // links that stay inside the project.
  std::vector<Found> files_under(const std::string& rel) {
    std::vector<Found> out;
    std::error_code ec;
    fs::path dir = root_ / rel;
    fs::path canon = fs::canonical(dir, ec);
    // A folder that is missing, is no directory or resolves to a place outside the root yields an
    // empty list, not an error, so rules for folders a project lacks simply match nothing.
    if (ec || !path_is_within(root_, canon) || !fs::is_directory(canon, ec)) return out;
    // Holds the canonical folders already entered. The start folder is included, so a link below
    // it that points back up to it is not walked again.
    std::set<fs::path> visited{canon};
    walk(dir, rel, visited, out);
    return out;
  }

  // A single named file, when it is a regular file inside the project.
  std::optional<Found> file(const std::string& rel) {
    std::error_code ec;
    fs::path p = root_ / rel;
    if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
    fs::path canon = fs::canonical(p, ec);
    if (ec || !path_is_within(root_, canon) || !fs::is_regular_file(canon, ec)) return std::nullopt;
    return Found{rel, p};
  }

 private:
  // Adds the files of `dir` and its subfolders to `out`, in the unspecified order of the directory
  // iterator. A folder that cannot be opened is passed over and the rest of the walk goes on.
  void walk(const fs::path& dir, const std::string& rel, std::set<fs::path>& visited,
            std::vector<Found>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      std::error_code sec;
      // Looks at the entry itself and not at a link's target, so that links can be sent through
      // the containment check first.
      auto lst = entry.symlink_status(sec);
      if (sec) continue;
      if (fs::is_symlink(lst)) {
        fs::path canon = fs::canonical(entry.path(), sec);
        if (sec || !path_is_within(root_, canon)) continue;  // dangling, or pointing outside
        auto st = fs::status(canon, sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
          // The insert fails for a folder seen before, which ends link cycles. A folder reachable
          // by two paths is thus listed once, under the path met first. Files are not tracked this
          // way: two links to one file give two entries.
          if (visited.insert(canon).second) walk(entry.path(), child_rel, visited, out);
        } else if (fs::is_regular_file(st)) {
          out.push_back({child_rel, entry.path()});
        }
      } else if (fs::is_directory(lst)) {
        fs::path canon = fs::canonical(entry.path(), sec);
        // Real folders are recorded too, since a link met earlier or later in the walk may lead to
        // the same place.
        if (sec || !visited.insert(canon).second) continue;
        walk(entry.path(), child_rel, visited, out);
      } else if (fs::is_regular_file(lst)) {
        out.push_back({child_rel, entry.path()});
      }
    }
  }

  fs::path root_;
};

// ---- file facts ----

struct FileStat {
  int64_t size;
  double mtime;
};

// Follows links, so size and time are those of the target. `mtime` is in seconds with the
// nanoseconds as fraction: 5 s and 250000000 ns give 5.25.
std::optional<FileStat> stat_file(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStat{static_cast<int64_t>(st.st_size),
                  static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

// Reads in 64 KiB pieces, so large files are not loaded whole. Keeps the first 32 hex digits of
// the digest, which makes the result a shortened SHA-256 that will not equal the output of other
// tools. An empty file has a normal hash; "" means the file could not be opened or read.
std::string content_hash(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  Sha256 digest;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail bit, yet its bytes still belong to
    // the digest; hence the test on gcount() and not on the stream.
    if (in.gcount() > 0) digest.update(std::string_view(buf, static_cast<size_t>(in.gcount())));
  }
  // The loop also ends on a read error. Without reaching the end of the file the digest would
  // cover only part of it, so none is given.
  if (!in.eof()) return "";
  return "sha256:" + digest.finish_hex().substr(0, 32);
}

// The extension with its dot, in lower case: "Plan.MD" gives ".md" and "a.tar.gz" gives ".gz". A
// leading dot alone (".env") or a trailing one ("notes.") counts as no extension.
std::string suffix_lower(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Splits at the same dot as suffix_lower(), without changing case; where that finds no extension,
// the whole name is the stem.
std::string stem_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// Markdown takes the first "# " heading among the first 20 lines, JSON a title made from the file
// name, everything else the file name itself. `format` is the name given by format_for(), which
// also says "markdown" for .txt and .svg, so those are searched for a heading as well.
std::string title_for(const fs::path& abs, std::string_view format) {
  std::string name = abs.filename().string();
  if (format == "markdown") {
    std::ifstream in(abs, std::ios::binary);
    std::string line;
    for (int i = 0; in && i < 20 && std::getline(in, line); ++i) {
      auto t = trim(line);
      // The heading is file content of unknown encoding, so it is made valid UTF-8 before it goes
      // into the database and into JSON. "## Part" does not count, as its third character would
      // have to be the second one, a space.
      if (t.substr(0, 2) == "# ") return to_valid_utf8(trim(t.substr(2)));
    }
    return name;
  }
  if (format == "json") {
    std::string s = stem_of(abs);
    for (char& c : s)
      if (c == '-' || c == '_') c = ' ';
    // Upper case for the first letter of each word and lower case for the rest: "project-meta"
    // becomes "Project Meta".
    bool start = true;
    for (char& c : s) {
      if (c == ' ') {
        start = true;
        continue;
      }
      c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
      start = false;
    }
    return s;
  }
  return name;
}


// Binds a caller's JSON value by its own type, without converting it to the column's. A null
// becomes SQL NULL, and a list or object is stored as its JSON text.
void bind_value(sqlite::Statement& st, int i, const nlohmann::json& v) {
  if (v.is_null()) st.bind(i, nullptr);
  else if (v.is_string()) st.bind(i, v.get_ref<const std::string&>());
  else if (v.is_boolean()) st.bind(i, v.get<bool>());
  else if (v.is_number_integer()) st.bind(i, v.get<int64_t>());
  else if (v.is_number_unsigned()) st.bind(i, static_cast<int64_t>(v.get<uint64_t>()));
  else if (v.is_number_float()) st.bind(i, v.get<double>());
  else st.bind(i, dump_line(v));
}

}  // namespace

// Goes by the extension alone, without opening the file; an unknown or absent extension counts as
// binary. The format name also steers title_for(), so changing an entry here changes how titles of
// newly added files are found.
FileFormat format_for(const fs::path& file) {
  static const std::unordered_map<std::string, FileFormat> kFormats = {
      {".md", {"markdown", "text/markdown"}},
      {".json", {"json", "application/json"}},
      {".html", {"html", "text/html"}},
      {".mmd", {"mermaid", "text/plain"}},
      {".log", {"log", "text/plain"}},
      {".txt", {"markdown", "text/plain"}},
      {".svg", {"markdown", "image/svg+xml"}},
      {".pdf", {"binary", "application/pdf"}},
      {".png", {"binary", "image/png"}},
      {".jpg", {"binary", "image/jpeg"}},
      {".jpeg", {"binary", "image/jpeg"}},
      {".pptx",
       {"binary", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
  };
  auto it = kFormats.find(suffix_lower(file));
  if (it != kFormats.end()) return it->second;
  return {"binary", "application/octet-stream"};
}

// Tests one pattern only. Which rule finally takes a path also depends on the order of the rules
// and on the skipping of dot files, both of which live in scan_project().
bool pattern_matches(std::string_view pattern, std::string_view rel_path) {
  return match_parts(split_views(pattern, '/'), 0, split_views(rel_path, '/'), 0);
}

std::string _utc_now() { return utc_iso_seconds_z(); }

oj scan_project(std::string_view project_id, const fs::path& project_dir) {
  // Held for the whole scan, so scans within this process run one after another. open_conn() below
  // may take the same lock again in this thread, which is why the mutex has to be recursive.
  std::lock_guard lk(g_lock);
  // One time for the whole scan: a new row has equal `created_at` and `updated_at`, and both equal
  // the `scanned_at` stored for the project.
  const std::string stamp = _utc_now();
  auto conn = open_conn();

  std::error_code ec;
  fs::path root = fs::canonical(project_dir, ec);

  // 1. Which rule takes which path.
  struct Taken {
    Found file;
    const ScanRule* rule;
  };
  std::vector<Taken> taken;
  std::unordered_set<std::string> taken_paths;
  // If the folder cannot be resolved or is no directory, nothing is taken, and step 2 then removes
  // the rows the project had.
  if (!ec && fs::is_directory(root, ec)) {
    Walker walker(root);
    // Walk each searched folder once: a folder inside another searched one is served by
    // the outer walk.
    std::vector<std::string> bases;
    for (const auto& r : SCAN_RULES)
      if (has_wildcard(r.pattern)) bases.push_back(base_of(r.pattern));
    // Finds the shortest searched folder that contains `b`, or `b` itself. With "docs" among the
    // bases, "docs/prd" is served by "docs". The "/" test keeps a folder like "docs-old" from
    // counting as part of "docs".
    auto outer_of = [&](const std::string& b) {
      std::string best = b;
      for (const auto& o : bases) {
        if (o.size() < best.size() && b.compare(0, o.size(), o) == 0 &&
            (b.size() == o.size() || b[o.size()] == '/'))
          best = o;
      }
      return best;
    };
    std::unordered_map<std::string, std::vector<Found>> walks;
    // Records a file for a rule unless its name starts with a dot or its path is already taken.
    // Only the file name is tested, so files in dot folders such as ".kelvory" are accepted.
    auto take = [&](Found f, const ScanRule& rule) {
      std::string name = f.abs.filename().string();
      if (name.empty() || name[0] == '.') return;
      if (!taken_paths.insert(f.rel).second) return;
      taken.push_back({std::move(f), &rule});
    };
    for (const auto& rule : SCAN_RULES) {
      if (!has_wildcard(rule.pattern)) {
        if (auto f = walker.file(std::string(rule.pattern))) take(std::move(*f), rule);
        continue;
      }
      std::string base = base_of(rule.pattern);
      std::string outer = outer_of(base);
      auto w = walks.find(outer);
      // The result is kept under the outer folder's name, so the many rules below "docs" share a
      // single walk.
      if (w == walks.end()) w = walks.emplace(outer, walker.files_under(outer)).first;
      auto pat = split_views(rule.pattern, '/');
      for (const auto& f : w->second) {
        // A cheap test for lying below the rule's own folder, before the path is split. For the
        // base "docs/prd" it passes "docs/prd/a.md" and drops "docs/prd-old.md". A wildcard rule
        // needs a literal first folder: with an empty base no path passes.
        if (f.rel.size() <= base.size() || f.rel.compare(0, base.size(), base) != 0 ||
            f.rel[base.size()] != '/')
          continue;
        if (taken_paths.count(f.rel)) continue;
        // Passes a copy, because later rules go through the same cached list.
        if (match_parts(pat, 0, split_views(f.rel, '/'), 0)) take(f, rule);
      }
    }
  }

  // 2. Bring the rows up to date, in one transaction.
  sqlite::Transaction tx(conn);
  struct Existing {
    std::string id;
    double mtime;
  };
  // The project's rows by path, read before any write. Entries that no rule takes any more are
  // deleted at the end.
  std::unordered_map<std::string, Existing> existing;
  {
    auto st = conn.prepare("SELECT id, path, mtime FROM registry_cache WHERE project_id = ?");
    st.bind(1, project_id);
    while (st.step()) existing[st.get_text(1)] = {st.get_text(0), st.get_double(2)};
  }

  int64_t added = 0, updated = 0, removed = 0;
  // Refreshes only what follows from the file's content. Title, status and the flags stay as they
  // are, so edits made through update_document() survive a rescan.
  auto upd = conn.prepare(
      "UPDATE registry_cache SET size = ?, mtime = ?, content_hash = ?, updated_at = ? WHERE id = ?");
  // The conflict branch covers a row for the same path that was not among those read above. It
  // leaves out id, status and created_at, so such a row keeps its identity and status.
  auto ins = conn.prepare(
      "INSERT INTO registry_cache (id, project_id, path, title, category, subcategory, format, "
      "mime_type, origin, role, include_in_codegen, mentionable, deletable, size, mtime, "
      "content_hash, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?) "
      "ON CONFLICT(project_id, path) DO UPDATE SET title = excluded.title, "
      "category = excluded.category, subcategory = excluded.subcategory, format = excluded.format, "
      "mime_type = excluded.mime_type, origin = excluded.origin, role = excluded.role, "
      "include_in_codegen = excluded.include_in_codegen, mentionable = excluded.mentionable, "
      "deletable = excluded.deletable, size = excluded.size, mtime = excluded.mtime, "
      "content_hash = excluded.content_hash, updated_at = excluded.updated_at");

  for (const auto& t : taken) {
    auto st = stat_file(t.file.abs);
    if (!st) continue;  // gone or unreadable since it was found
    if (auto ex = existing.find(t.file.rel); ex != existing.end()) {
      // Any difference above 10 ms counts, in both directions, so a file put back with an older
      // time is refreshed too. Below that, the file is taken as unchanged and not read, which
      // keeps repeated scans cheap.
      if (std::fabs(st->mtime - ex->second.mtime) > 0.01) {
        upd.reset();
        upd.bind_all(st->size, st->mtime, content_hash(t.file.abs), stamp, ex->second.id).run();
        ++updated;
      }
      continue;
    }
    FileFormat fmt = format_for(t.file.abs);
    std::string title = title_for(t.file.abs, fmt.format);
    std::string hash = content_hash(t.file.abs);
    const ScanRule& r = *t.rule;
    // Rules without a subcategory store "general", the same value as the "docs/general" rule, so
    // filtering by it returns documents of both kinds.
    std::string_view sub = r.subcategory.empty() ? std::string_view("general") : r.subcategory;
    // At most nine tries: the first and eight more, each with a new id. A clash on the path is
    // settled by the upsert, so only a clash of ids is retried; other errors are passed on.
    for (int attempt = 0;; ++attempt) {
      ins.reset();
      ins.bind_all("doc_" + random_hex(4), project_id, t.file.rel, title, r.category, sub,
                   fmt.format, fmt.mime_type, r.origin, r.role, r.include_in_codegen,
                   r.mentionable, r.deletable, st->size, st->mtime, hash, stamp, stamp);
      try {
        ins.run();
        break;
      } catch (const sqlite::Error& e) {
        // A new id that happens to be taken: draw another.
        if (e.code() != SQLITE_CONSTRAINT_PRIMARYKEY || attempt >= 8) throw;
      }
    }
    ++added;
  }

  // Rows of paths no rule took, one bound id at a time (no limit on their number).
  auto del = conn.prepare("DELETE FROM registry_cache WHERE id = ?");
  for (const auto& [path, ex] : existing) {
    // Checks the paths the rules took, not the files that could be read: a file that vanished
    // between the walk and stat_file() keeps its row until the next scan.
    if (taken_paths.count(path)) continue;
    del.reset();
    del.bind(1, ex.id).run();
    removed += conn.changes();
  }

  // One row per project, replaced on each scan, so get_scan_meta() reports the latest one only.
  conn.prepare(
          "INSERT OR REPLACE INTO registry_scan_meta (project_id, rule_version, scanned_at) "
          "VALUES (?, ?, ?)")
      .bind_all(project_id, RULE_VERSION, stamp)
      .run();
  int64_t total = 0;
  {
    auto st = conn.prepare("SELECT COUNT(*) FROM registry_cache WHERE project_id = ?");
    st.bind(1, project_id);
    if (st.step()) total = st.get_int64(0);
  }
  tx.commit();

  oj out = oj::object();
  out["total"] = total;
  out["added"] = added;
  out["updated"] = updated;
  out["removed"] = removed;
  out["rule_version"] = RULE_VERSION;
  return out;
}

// nullopt means that no scan has been recorded for this project, which differs from a scan that
// found nothing.
std::optional<oj> get_scan_meta(std::string_view project_id) {
  auto conn = open_conn();
  auto st = conn.prepare(
      "SELECT project_id, rule_version, scanned_at FROM registry_scan_meta WHERE project_id = ?");
  st.bind(1, project_id);
  if (!st.step()) return std::nullopt;
  oj m = oj::object();
  m["project_id"] = st.get_text(0);
  m["rule_version"] = st.get_int64(1);
  m["scanned_at"] = text_or_null(st, 2);
  return m;
}

// An empty text or an unset optional leaves that filter out; a flag set to false is a real filter
// and selects the rows with 0.
oj list_documents(std::string_view project_id, const ListFilter& filter) {
  auto conn = open_conn();
  std::string sql = fmt::format("SELECT {} FROM registry_cache WHERE project_id = ?", kColumns);
  if (!filter.category.empty()) sql += " AND category = ?";
  if (!filter.subcategory.empty()) sql += " AND subcategory = ?";
  if (filter.include_in_codegen) sql += " AND include_in_codegen = ?";
  if (filter.mentionable) sql += " AND mentionable = ?";
  sql += " ORDER BY category, path";
  auto st = conn.prepare(sql);
  // The values are bound by position, so these conditions must stay in the same order as those
  // that built the text above.
  int i = 0;
  st.bind(++i, project_id);
  if (!filter.category.empty()) st.bind(++i, filter.category);
  if (!filter.subcategory.empty()) st.bind(++i, filter.subcategory);
  if (filter.include_in_codegen) st.bind(++i, *filter.include_in_codegen);
  if (filter.mentionable) st.bind(++i, *filter.mentionable);
  return collect(st);
}

// Finds the query anywhere in the title or path. By SQLite's default, LIKE ignores case for ASCII
// letters only. An empty query becomes "%%" and matches every document of the project. SQLite
// reads a negative limit as no limit, and 0 returns nothing.
oj search_documents(std::string_view project_id, std::string_view query, int limit,
                    std::optional<bool> mentionable) {
  auto conn = open_conn();
  // The query matches as literal text: "%" and "_" in it are escaped.
  std::string like = "%" + sqlite::escape_like(query) + "%";
  std::string sql = fmt::format(
      "SELECT {} FROM registry_cache WHERE project_id = ? AND "
      "(title LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\')",
      kColumns);
  if (mentionable) sql += " AND mentionable = ?";
  sql += " ORDER BY category, path LIMIT ?";
  auto st = conn.prepare(sql);
  int i = 0;
  st.bind(++i, project_id);
  st.bind(++i, like);
  st.bind(++i, like);
  if (mentionable) st.bind(++i, *mentionable);
  st.bind(++i, static_cast<int64_t>(limit));
  return collect(st);
}

// The project is part of the condition, so an id that belongs to another project is not found.
std::optional<oj> get_document(std::string_view project_id, std::string_view doc_id) {
  auto conn = open_conn();
  auto st = conn.prepare(
      fmt::format("SELECT {} FROM registry_cache WHERE project_id = ? AND id = ?", kColumns));
  st.bind_all(project_id, doc_id);
  if (!st.step()) return std::nullopt;
  return row_to_doc(st);
}

// Changes only the five columns named below and ignores other keys. Answers the row as stored
// afterwards, or nullopt when `changes` is no object, names none of these columns, or no row has
// this id in this project.
std::optional<oj> update_document(std::string_view project_id, std::string_view doc_id,
                                  const nlohmann::json& changes) {
  if (!changes.is_object()) return std::nullopt;
  // Column names are fixed text; only the values come from the caller.
  static constexpr const char* kText[] = {"title", "status", "subcategory"};
  static constexpr const char* kFlags[] = {"mentionable", "include_in_codegen"};
  // The placeholders come in the order text columns, flags, then the fixed ones. {"mentionable":
  // false, "title": "A"} gives "title = ?, mentionable = ?", with the title bound as 1, the flag
  // as 2, the time as 3, the project as 4 and the id as 5. The binding loops below must keep this
  // order.
  std::string sets;
  for (const char* k : kText)
    if (changes.contains(k)) sets += std::string(sets.empty() ? "" : ", ") + k + " = ?";
  for (const char* k : kFlags)
    if (changes.contains(k)) sets += std::string(sets.empty() ? "" : ", ") + k + " = ?";
  if (sets.empty()) return std::nullopt;
  {
    auto conn = open_conn();
    auto st = conn.prepare("UPDATE registry_cache SET " + sets +
                           ", updated_at = ? WHERE project_id = ? AND id = ?");
    int i = 0;
    for (const char* k : kText)
      if (changes.contains(k)) bind_value(st, ++i, changes[k]);
    for (const char* k : kFlags)
      if (changes.contains(k)) st.bind(++i, json_truthy(changes[k]));
    st.bind(++i, _utc_now());
    st.bind(++i, project_id);
    st.bind(++i, doc_id);
    st.run();
    // SQLite counts a matched row as changed even if its values stay the same, so 0 means that the
    // document does not exist.
    if (conn.changes() == 0) return std::nullopt;
  }
  return get_document(project_id, doc_id);
}

// Removes the row only; the file stays on disk. If a rule still takes its path, the next scan adds
// it again with a new id and the status "draft". Deleting an unknown id is no error: it answers
// `ok` false and `deleted` 0.
oj delete_document(std::string_view project_id, std::string_view doc_id) {
  auto conn = open_conn();
  conn.prepare("DELETE FROM registry_cache WHERE project_id = ? AND id = ?")
      .bind_all(project_id, doc_id)
      .run();
  int64_t n = conn.changes();
  oj out = oj::object();
  out["ok"] = n > 0;
  out["deleted"] = n;
  return out;
}

// The flag is read from the rows, not from the rules, so a document switched on or off through
// update_document() is treated accordingly.
oj get_codegen_inputs(std::string_view project_id) {
  ListFilter f;
  f.include_in_codegen = true;
  return list_documents(project_id, f);
}

}  // namespace quorvanel::registry_db
