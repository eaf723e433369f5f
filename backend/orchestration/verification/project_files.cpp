/*
 * Reads project files for the checks and keeps the reasons for failure apart. read_json_file and
 * load_compose both get their text from read_project_text; the first returns failures as a kind,
 * while the second throws them, as does compose_services.
 */
#include "backend/orchestration/verification/project_files.h"

#include <cstring>
#include <system_error>

#include "backend/utils/project_folders.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/utf8.h"
#include "backend/foundation/settings/yaml_json.h"
#include "backend/utils/project_system_files.h"
#include <stdexcept>

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path kelvory_file(const fs::path& project_dir, const std::string& name) {
  return SystemPath::data(project_dir, name).resolved();
}

std::optional<std::string> read_project_text(const fs::path& file, std::string* error) {
  int err = 0;
  auto text = read_text_file(file, &err);
  // The system's reason is used when the read left an error number, a general text otherwise.
  if (!text && error) *error = err ? std::strerror(err) : "无法读取";
  if (text) return text;
  std::error_code ec;
  // A folder in the file's place gets a clearer message, which replaces the one set above.
  if (error && fs::is_directory(file, ec)) *error = "是一个目录: " + file.string();
  return std::nullopt;
}

JsonFileRead read_json_file(const fs::path& file) {
  JsonFileRead out;
  std::error_code ec;
  // `out` starts as kAbsent, so it is returned untouched.
  if (!fs::exists(file, ec)) return out;
  auto text = read_project_text(file, &out.error);
  if (!text) {
    out.kind = JsonFileRead::Kind::kReadError;
    return out;
  }
  try {
    out.value = parse_ordered_json_or_throw(*text);
    out.kind = JsonFileRead::Kind::kOk;
  } catch (const nlohmann::ordered_json::exception& e) {
    out.kind = JsonFileRead::Kind::kParseError;
    out.error = e.what();
  }
  return out;
}

std::optional<fs::path> confined_path(const fs::path& project_dir, const std::string& relative) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  if (ec) return std::nullopt;
  fs::path rel(relative);
  // Joining an absolute path with `/` would discard the root, so it is refused first.
  if (rel.is_absolute()) return std::nullopt;
  // Links and ".." are resolved before the comparison: "a/../../x" leaves the root and gives
  // nullopt.
  fs::path full = fs::weakly_canonical(root / rel, ec);
  if (ec || !path_is_within(root, full)) return std::nullopt;
  return full;
}

// docker-compose.yml as an object (an empty file: an empty one); nullopt when there is none.
// Throws on a file that does not read or is not a mapping.
std::optional<ordered_json> load_compose(const fs::path& project_dir) {
  const fs::path file = project_dir / "docker-compose.yml";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string error;
  auto text = read_project_text(file, &error);
  if (!text) throw std::runtime_error("docker-compose.yml: " + error);
  require_utf8(*text, file);
  ordered_json doc = parse_yaml_ordered(*text);
  // An empty YAML document parses to null, which stands for a compose file without entries.
  if (doc.is_null()) doc = ordered_json::object();
  if (!doc.is_object()) throw std::runtime_error("docker-compose.yml 不是映射");
  return doc;
}

// The `services` mapping of a compose document (none: an empty one).
ordered_json compose_services(const ordered_json& compose) {
  auto it = compose.find("services");
  // A bare `services:` line parses to null and counts as no services.
  if (it == compose.end() || it->is_null()) return ordered_json::object();
  if (!it->is_object()) throw std::runtime_error("docker-compose.yml 的 services 不是映射");
  return *it;
}

}  // namespace quorvanel
