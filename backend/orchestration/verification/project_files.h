// backend/orchestration/verification/project_files.h: how the verification checks read a
// project's files: JSON records with the failure told apart (absent, unreadable, not JSON),
// text files as UTF-8, and the folder confinement of paths the project names.
//
// Threads: any thread but the event loop (file reads).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

// `.kelvory/<name>` of the project, checked now (a link out of the project on the way, or the
// file itself one, is ProjectFolderOutsideError): for the use at hand, never extended.
std::filesystem::path kelvory_file(const std::filesystem::path& project_dir, const std::string& name);

struct JsonFileRead {
  enum class Kind { kAbsent, kOk, kParseError, kReadError };
  Kind kind = Kind::kAbsent;
  nlohmann::ordered_json value;
  // The parser's message or the read error's text.
  std::string error;
  bool ok() const { return kind == Kind::kOk; }
};
// Reads and parses a JSON file (UTF-8, nesting within the stored-file limit).
JsonFileRead read_json_file(const std::filesystem::path& file);

// The text of a file; nullopt when it is absent or unreadable (`error` then gets the reason).
std::optional<std::string> read_project_text(const std::filesystem::path& file, std::string* error = nullptr);

// `relative` under `project_dir` when it stays inside it (".." and links resolved as far as
// they exist), else nullopt: a folder the project names never takes a check outside it.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& project_dir,
                                                   const std::string& relative);

// docker-compose.yml of the project as an object (an empty file: an empty one); nullopt when
// there is none. Throws on a file that does not read, is not UTF-8 or is not a mapping.
std::optional<nlohmann::ordered_json> load_compose(const std::filesystem::path& project_dir);
// The `services` mapping of a compose document (none: an empty one); throws when it is no
// mapping.
nlohmann::ordered_json compose_services(const nlohmann::ordered_json& compose);

}  // namespace quorvanel
