// desktop/src/runtime_resolve/runtime_resolve.cpp
#include "desktop/src/runtime_resolve/runtime_resolve.h"

#include <sys/stat.h>

#include "backend/utils/utf8.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"
#include "desktop/src/update_apply/update_records.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;

namespace {

// Finds the backend runtimes that can be launched and lists them in order of preference: the
// installed one, the "_up_" folder, the shipped one. A candidate enters the list only when its
// server binary exists, so one that is missing or rejected is passed over and the next is looked
// at. The installed runtime's path comes from a record file and therefore goes through
// check_relative_path before use. The text helpers turn versions and messages into restricted or
// escaped forms.
bool resolve_target_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Path components without empty and "." entries, as text.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  // The root is an entry of its own, so "/a" and "a" differ. For example "/a//./b/" gives "/",
  // "a", "b".
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // A path that cannot be resolved, such as one that does not exist, is compared as it was given.
  return ec ? p : c;
}

}  // namespace

const char* source_name(RuntimeSource source) {
  return source == RuntimeSource::Active ? "Active" : "Bundled";
}

fs::path backend_binary_path(const fs::path& root) { return root / "backend-dist" / "server"; }

std::optional<std::string> read_version_txt(const fs::path& folder) {
  auto r = platform::read_file(folder / "version.txt");
  // Unreadable or malformed text counts as no version, which lets callers fall back with value_or.
  if (!r || !is_valid_utf8(*r)) return std::nullopt;
  auto trimmed = platform::trim_unicode(*r);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares whole components, not characters: "/data2/x" is not within "/data", though the text
// starts the same. A base with more components than the path cannot contain it.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

Result<fs::path> check_relative_path(std::string_view relative, const fs::path& base) {
  std::string rel(relative);
  if (!rel.empty() && rel.front() == '/') return err("absolute path not allowed: " + rel);
  // Refuses ".." anywhere, even in "a/../b", which would end up inside the base.
  for (const auto& part : components(fs::path(rel)))
    if (part == "..") return err("path traversal not allowed: " + rel);
  fs::path joined = rel.empty() ? base : base / rel;
  // Resolving both sides catches a symbolic link below the base that leads out of it, and keeps a
  // link in the base's own path from looking like an escape.
  fs::path cj = canonical_or_same(joined);
  fs::path cb = canonical_or_same(base);
  if (!path_within(cj, cb))
    return err("path escapes base dir: " + cj.string() + " not under " + cb.string());
  return joined;
}

std::string sanitize_version(std::string_view text) {
  if (text.empty()) return "unknown";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One "-" per character: skip the continuation bytes of a well-formed sequence.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // The lead byte gives the length, for example 0xE2 gives 3. A sequence that is cut off or
    // malformed is taken as one byte, so the loop moves on and each bad byte gets its own "-".
    // "1.0+é" becomes "1.0--": one for the plus, one for the two-byte letter.
    if (i + len > text.size() ||
        !is_valid_utf8(text.substr(i, len)))
      len = 1;
    out += '-';
    i += len;
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the backslashes added for quotes and line feeds are not escaped
  // again.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

Result<std::vector<RuntimeCandidate>> resolve_backend_runtime(const toolkit::AppHandle& app) {
  auto data = app.path().app_data_dir();
  if (!data) return err("failed to resolve app data dir: " + data.error());
  auto resources = app.path().resource_dir();
  if (!resources) return err("failed to resolve resource dir: " + resources.error());
  const fs::path& app_data = *data;
  const fs::path& res = *resources;
  const std::string host_version = app.config().version;

  std::vector<RuntimeCandidate> out;

  // The installed runtime named by active-runtime.json, launched where it lies.
  auto text = platform::read_file(app_data / kActiveRuntimeFile);
  // A missing or non-UTF-8 record is skipped without a log line, as is one that does not parse; a
  // bad path or missing binary is logged.
  if (text && is_valid_utf8(*text)) {
    if (auto rec = read_active_runtime(*text)) {
      auto root = check_relative_path(rec->path, app_data);
      if (!root) {
        hostlog::warn("active-runtime.json path rejected: {}", root.error());
      } else if (!resolve_target_exists(backend_binary_path(*root))) {
        hostlog::warn("active-runtime.json points to missing binary: {}",
                      backend_binary_path(*root).string());
      } else {
        // The runtime's own version.txt wins over the version in the record, which serves as the
        // fallback.
        out.push_back({backend_binary_path(*root), *root,
                       read_version_txt(*root).value_or(rec->version), RuntimeSource::Active});
      }
    }
  }

  // A runtime in the folder "_up_" of the resource folder.
  fs::path up = res / "_up_";
  if (resolve_target_exists(up)) {
    if (!resolve_target_exists(backend_binary_path(up))) {
      hostlog::warn("_up_ directory exists but backend binary missing: {}",
                    backend_binary_path(up).string());
    } else {
      // Without a readable version.txt this runtime is given the host's version. It is listed as
      // Bundled, so start-up treats it as a fallback and not as the installed update.
      out.push_back({backend_binary_path(up), up, read_version_txt(up).value_or(host_version),
                     RuntimeSource::Bundled});
    }
  }

  // The runtime shipped in the resource folder; its own version.txt is not consulted.
  if (resolve_target_exists(backend_binary_path(res)))
    out.push_back({backend_binary_path(res), res, host_version, RuntimeSource::Bundled});

  // Keeps the promise that a successful result has at least one entry; the error names the places
  // searched.
  if (out.empty())
    return err("no runtime candidates found. checked: active-runtime.json in " +
               app_data.string() + ", _up_ in " + res.string() + ", bundled in " + res.string());
  return out;
}

}  // namespace quorvanel::desktop
