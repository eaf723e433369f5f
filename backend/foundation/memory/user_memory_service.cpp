/*
 * Reads the two memory switches from a project's settings file and builds the text block that
 * points an agent at the memory file. A missing settings file and a broken one are told apart: the
 * first gives nullopt, the second an exception whose text starts with the path. The two parts
 * share no state, so a caller has to read the switches itself to decide whether the block belongs
 * in a file.
 */
#include "backend/foundation/memory/user_memory_service.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {
namespace {

// A key that is absent counts as off, so a settings object may hold one switch or neither.
bool user_memory_switch(const nlohmann::json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && json_truthy(*it);
}

}  // namespace

std::filesystem::path memory_settings_path(const std::filesystem::path& project_dir) {
  return project_data_dir(project_dir) / "memory" / "settings.json";
}

std::optional<MemoryEntrySwitches> read_memory_entry_switches(const std::filesystem::path& project_dir) {
  const auto path = memory_settings_path(project_dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  int error = 0;
  auto text = read_text_file(path, &error);
  // EIO stands in when the read left no error number, since strerror(0) would report success.
  if (!text) throw std::runtime_error(path.string() + ": " + std::strerror(error ? error : EIO));
  auto settings = parse_json(*text);
  if (!settings) throw std::runtime_error(path.string() + ": 不是有效的 JSON");
  if (!settings->is_object()) throw std::runtime_error(path.string() + ": 不是 JSON 对象");
  return MemoryEntrySwitches{.claude_entry_installed = user_memory_switch(*settings, "claude_entry_installed"),
                             .user_memory_enabled = user_memory_switch(*settings, "user_memory_enabled")};
}

// The empty strings become blank lines once the caller joins the list, which holds no line breaks
// itself.
std::vector<std::string> memory_entry_block_lines() {
  return {
      std::string(kMemoryEntryStart),
      "## User Maintained Memory",
      "",
      "If this file exists, read it before planning or implementation:",
      "",
      "- `" + std::string(kUserMemoryEntryFile) + "`",
      "",
      "If the file does not exist, user maintained memory is disabled.",
      std::string(kMemoryEntryEnd),
  };
}

}  // namespace quorvanel
