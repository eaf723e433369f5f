#include "backend/issues/project_scanner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include "backend/foundation/stores/project_context.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Named, not anonymous: the folder is built as one unit.
namespace project_scan {

const NamedLogger scanner_log{"project_scanner"};

bool skipped_folder(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "venv" || name == "__pycache__" || name == "node_modules";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Depth first: a folder's files (in name order), then its subfolders.
void walk_folder(const fs::path& dir, std::string_view suffix, std::vector<fs::path>& out, bool& cut) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> files, folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code st_ec;
    fs::file_status status = entry.symlink_status(st_ec);
    if (st_ec) continue;
    const std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      if (!skipped_folder(name)) folders.push_back(entry.path());
    } else if (fs::is_regular_file(status) && ends_with(name, suffix)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (auto& file : files) {
    if (out.size() >= kScanMaxFiles) {
      cut = true;
      return;
    }
    out.push_back(std::move(file));
  }
  for (const auto& folder : folders) {
    if (cut) return;
    walk_folder(folder, suffix, out, cut);
  }
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::string relative_text(const fs::path& file, const fs::path& base) {
  return file.lexically_relative(base).string();
}

// The file as UTF-8 text for a scan; nullopt (and the reason) when it is too large, can't be
// read or does not decode.
std::optional<std::string> read_scan_text(const fs::path& file, std::string& reason) {
  bool truncated = false;
  int error = 0;
  auto text = read_file_prefix(file, kScanMaxFileBytes, &truncated, &error);
  if (!text) {
    reason = std::error_code(error, std::generic_category()).message();
    return std::nullopt;
  }
  if (truncated) {
    reason = "larger than " + std::to_string(kScanMaxFileBytes) + " bytes";
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) {
    reason = "not UTF-8 text";
    return std::nullopt;
  }
  return text;
}

const Pattern& route_pattern() {
  static const Pattern pattern(R"((?i)@\w+\.(get|post|put|delete|patch)\s*\(\s*["'](.+?)["']\s*\))");
  return pattern;
}

const Pattern& websocket_pattern() {
  static const Pattern pattern(R"((?i)@\w+\.websocket\s*\(\s*["'](.+?)["']\s*\))");
  return pattern;
}

std::string function_after(const std::vector<std::string_view>& lines, size_t index) {
  static const Pattern def_pattern(R"(def\s+(\w+))");
  if (index + 1 >= lines.size()) return "";
  auto match = def_pattern.search(lines[index + 1]);
  return match ? (*match)[1] : "";
}

// Every decorator line of the back-end sources that `pattern` matches, as records.
ojson scan_decorators(const fs::path& project_dir, const Pattern& pattern, bool with_method, const char* failure) {
  ojson found = ojson::array();
  const fs::path backend = project_dir / "backend";
  if (!is_folder(backend)) return found;
  for (const fs::path& file : scan_walk_files(backend, ".py")) {
    std::string reason;
    auto text = read_scan_text(file, reason);
    if (!text) {
      scanner_log()->debug(fmt::runtime(failure), file.string(), reason);
      continue;
    }
    const auto lines = split_views(*text, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      auto match = pattern.search(lines[i]);
      if (!match) continue;
      ojson record = ojson::object();
      record["file"] = relative_text(file, project_dir);
      if (with_method) {
        std::string method = (*match)[1];
        std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
        record["method"] = method;
        record["path"] = (*match)[2];
      } else {
        record["path"] = (*match)[1];
      }
      record["func"] = function_after(lines, i);
      found.push_back(std::move(record));
    }
  }
  return found;
}

// Invalid UTF-8 sequences dropped, "\r\n" and "\r" made "\n".
std::string normalized_text(std::string_view bytes) {
  std::string valid;
  valid.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size() || !is_valid_utf8(bytes.substr(i, len))) {
      ++i;  // a byte that starts no valid sequence
      continue;
    }
    valid.append(bytes.substr(i, len));
    i += len;
  }
  std::string out;
  out.reserve(valid.size());
  for (size_t k = 0; k < valid.size(); ++k) {
    if (valid[k] == '\r') {
      out.push_back('\n');
      if (k + 1 < valid.size() && valid[k + 1] == '\n') ++k;
    } else {
      out.push_back(valid[k]);
    }
  }
  return out;
}

struct ModuleFolders {
  bool needs_backend;
  std::vector<std::string> folders;
  std::string suffix;
};

std::optional<ModuleFolders> module_folders(std::string_view key) {
  if (key == "backend_api") return ModuleFolders{true, {"backend/api", "backend/routers"}, ".py"};
  if (key == "frontend") return ModuleFolders{false, {"frontend/src/pages", "frontend/src/components"}, ".tsx"};
  if (key == "backend_core")
    return ModuleFolders{true, {"backend/services", "backend/agents", "backend/tools", "backend/utils"}, ".py"};
  return std::nullopt;
}

std::vector<fs::path> module_file_list(const fs::path& project_dir, std::string_view key, bool api_only) {
  std::vector<fs::path> files;
  auto spec = module_folders(key);
  if (!spec || (spec->needs_backend && !is_folder(project_dir / "backend"))) return files;
  for (const auto& folder : spec->folders) {
    if (api_only && folder == "backend/routers") continue;
    const fs::path dir = project_dir / folder;
    if (!is_folder(dir)) continue;
    auto found = scan_walk_files(dir, spec->suffix);
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace project_scan
using namespace project_scan;

std::vector<fs::path> scan_walk_files(const fs::path& root, std::string_view suffix) {
  std::vector<fs::path> out;
  bool cut = false;
  if (is_folder(root)) walk_folder(root, suffix, out, cut);
  if (cut) scanner_log()->warn("{}: more than {} files, the rest is not scanned", root.string(), kScanMaxFiles);
  return out;
}

ojson scan_api_routes(const fs::path& project_dir) {
  return scan_decorators(project_dir, route_pattern(), true, "Failed to scan API routes in {}: {}");
}

ojson scan_websocket_endpoints(const fs::path& project_dir) {
  return scan_decorators(project_dir, websocket_pattern(), false, "Failed to scan WS endpoints in {}: {}");
}

ojson scan_frontend_files(const fs::path& project_dir, std::string_view sub_folder) {
  static const Pattern export_pattern(R"(export\s+(?:default\s+)?function\s+(\w+))");
  ojson found = ojson::array();
  const fs::path dir = project_dir / "frontend" / "src" / std::string(sub_folder);
  if (!is_folder(dir)) return found;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    if (fs::is_regular_file(it->symlink_status(st_ec)) && it->path().extension() == ".tsx")
      files.push_back(it->path());
    if (files.size() >= kScanMaxFiles) break;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string reason;
    auto text = read_scan_text(file, reason);
    if (!text) {
      scanner_log()->debug("Failed to scan frontend file {}: {}", file.string(), reason);
      continue;
    }
    auto match = export_pattern.search(*text);
    ojson record = ojson::object();
    record["file"] = relative_text(file, project_dir);
    record["component"] = match ? (*match)[1] : file.stem().string();
    found.push_back(std::move(record));
  }
  return found;
}

ojson scan_backend_modules(const fs::path& project_dir) {
  ojson groups = ojson::object();
  const fs::path backend = project_dir / "backend";
  if (!is_folder(backend)) return groups;
  std::vector<fs::path> files = scan_walk_files(backend, ".py");
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const fs::path relative = file.lexically_relative(backend);
    const std::string group = std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : "root";
    if (!groups.contains(group)) groups[group] = ojson::array();
    groups[group].push_back(file.filename().string());
  }
  return groups;
}

ojson scan_project_for_testing(const fs::path& project_dir) {
  ojson result = ojson::object();
  result["file_tree"] = generate_project_tree(project_dir, 2);
  result["api_routes"] = scan_api_routes(project_dir);
  result["websocket_endpoints"] = scan_websocket_endpoints(project_dir);
  result["frontend_pages"] = scan_frontend_files(project_dir, "pages");
  result["frontend_components"] = scan_frontend_files(project_dir, "components");
  result["backend_modules"] = scan_backend_modules(project_dir);
  return result;
}

std::string compute_file_hash(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return "";
  bool truncated = false;
  int error = 0;
  auto bytes = read_file_prefix(file, kScanMaxFileBytes, &truncated, &error);
  std::string text;
  if (!bytes) {
    scanner_log()->debug("Failed to compute file hash for {}: {}", file.string(),
                         std::error_code(error, std::generic_category()).message());
  } else {
    text = normalized_text(*bytes);
    // A larger file: its head and its size, so that growing or shrinking it still shows.
    if (truncated) {
      text += '\n';
      text += '\0';
      text += "size:" + std::to_string(fs::file_size(file, ec));
    }
  }
  return sha256_hex(text).substr(0, 16);
}

std::string compute_module_hash(const fs::path& project_dir, std::string_view module_key) {
  const auto files = module_file_list(project_dir, module_key, false);
  if (files.empty()) return "";
  std::string joined;
  joined.reserve(files.size() * 16);
  for (const fs::path& file : files) joined += compute_file_hash(file);
  return sha256_hex(joined).substr(0, 16);
}

ojson get_module_files(std::string_view module_key, const fs::path& project_dir) {
  ojson files = ojson::object();
  for (const fs::path& file : module_file_list(project_dir, module_key, true))
    files[relative_text(file, project_dir)] = file.string();
  return files;
}

}  // namespace quorvanel
