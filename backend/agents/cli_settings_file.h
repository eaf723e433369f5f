// backend/agents/cli_settings_file.h: the settings document handed to the Claude Code tool,
// as a private file instead of a command-line argument.
//
// The document may carry the provider's key (ANTHROPIC_API_KEY / ANTHROPIC_AUTH_TOKEN), and a
// command line is readable by every user of the machine (/proc/<pid>/cmdline, ps). So the
// runner writes it to a new owner-only (0600) file in the temporary folder and passes the
// file's path as `--settings`; the file is removed when the object goes, after the child
// has ended.
//
// Threads: one thread at a time per object.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvanel {

class CliSettingsFile {
 public:
  // Writes `text` to a new file "quorvanel-cli-settings-XXXXXX.json" (0600, never an existing
  // one). Throws std::system_error when it cannot be written.
  explicit CliSettingsFile(std::string_view text);
  ~CliSettingsFile();
  CliSettingsFile(const CliSettingsFile&) = delete;
  CliSettingsFile& operator=(const CliSettingsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvanel
