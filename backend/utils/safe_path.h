// backend/utils/safe_path.h: client-supplied names and relative paths kept inside their root.
//
// Every function here refuses a value holding a NUL byte (the operating system would cut the
// name there). The checks work on the text first ("\" reads as "/", drive prefixes such as
// "C:" are refused) and then on the resolved path, following symbolic links, so a name that
// looks harmless but leads out through a link is refused too.
//
// Threads: any thread but the event loop: the checks resolve paths on disk and extraction writes
// files (sanitize_filename alone touches nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

// A name or path that is unsafe or malformed; what() is the message for the client
// ("Invalid " + label for the text checks). Routes answer it with HTTP 400.
class UnsafePathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A zip archive that can't be read or breaks a limit (routes answer HTTP 400).
class ZipArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// `relative` joined to the resolved project folder (an absolute path replaces it) and
// resolved; it must be the folder itself or lie below it, else UnsafePathError.
std::filesystem::path safe_resolve(const std::filesystem::path& project_dir, std::string_view relative);

// One plain file name from a client file name: "\" reads as "/", the last component is kept,
// trimmed of blanks; absent, empty, ".", ".." or a name with a NUL byte give `default_name`.
// "../../etc/passwd" -> "passwd", "C:\x\report.pdf" -> "report.pdf". Never fails.
std::string sanitize_filename(std::optional<std::string_view> name, std::string_view default_name = "upload");

// True when `value` can name one file of a folder as it is: not empty, not "." or "..", and no
// "/", "\" or NUL byte in it (nothing trimmed, nothing touched on disk). Ids that become file
// names (chat windows) are checked with it before any path is made.
bool is_plain_file_name(std::string_view value);

// The longest name of a skill or an MCP server, in bytes. A skill's name is its folder's
// name, and the names made from it (temporaries, backups beside it) must stay within the
// file systems' 255 bytes.
inline constexpr size_t kMaxAgentItemNameBytes = 128;

// The one rule for the names of skills and MCP servers (which the agent tools' files and
// folders take as they are): one plain name as safe_path_component wants it, with no blank
// at either end, at most kMaxAgentItemNameBytes bytes of valid UTF-8 and no control
// character (below U+0020, U+007F).
bool is_valid_agent_item_name(std::string_view name);

// `value` trimmed, when it is one plain name: non-empty, no "/" or "\", not "." or "..", no
// drive prefix ("C:"); else UnsafePathError("Invalid " + label).
std::string safe_path_component(std::string_view value, std::string_view label = "path component");

// `value` trimmed and cleaned into a relative path ("a/./b/" -> "a/b"): refused ("Invalid " +
// label) when empty, absolute, with a drive prefix, with a ".." component or with nothing left.
std::string safe_relative_path(std::string_view value, std::string_view label = "relative path");

// The checked relative path joined to the resolved root and resolved (following links); it
// must be the root or lie below it, else UnsafePathError.
std::filesystem::path safe_join_relative(const std::filesystem::path& root, std::string_view relative,
                                         std::string_view label = "relative path");

// The folder `relative` (checked as by safe_relative_path) below the existing folder `root`,
// created one part at a time when missing; each part must resolve, links followed, to a
// folder inside the resolved root before the next is made in it, so nothing is ever created
// outside the root. Returns the resolved folder. Throws UnsafePathError("Invalid " + label)
// for a bad path or a part that leads out (a link out of the root, a file in the way), and
// std::filesystem::filesystem_error when `root` is missing or a folder can't be made.
std::filesystem::path safe_make_dirs(const std::filesystem::path& root, std::string_view relative,
                                     std::string_view label = "folder");

struct ZipLimits {
  size_t max_members = 10000;
  uint64_t max_total_bytes = uint64_t{1} << 30;  // uncompressed, all members together
};

// Extracts a zip archive (a file, or its bytes) below `destination`. Every member name must
// pass safe_relative_path (label "zip member path") and hold no NUL byte; stored modes and
// symbolic links are never applied (a link member becomes a plain file holding its text);
// files get 0644 and folders 0755 (less the umask). The archive is extracted into a
// temporary folder beside the destination and moved into place only when every member
// passed, so a failure leaves the destination as it was. Existing files of the destination
// with a member's name are replaced; a member that would replace a folder by a file (or go
// through a file or a link) fails the whole archive.
// Throws UnsafePathError for a bad member name, ZipArchiveError for an unreadable archive or
// a broken limit, std::filesystem::filesystem_error for a failed write.
void safe_extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      const ZipLimits& limits = {});
void safe_extract_zip_data(std::string_view archive_bytes, const std::filesystem::path& destination,
                           const ZipLimits& limits = {});

}  // namespace quorvanel
