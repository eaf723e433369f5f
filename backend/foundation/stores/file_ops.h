// backend/foundation/stores/file_ops.h: read, write and list files of a project folder for an agent. A
// path is joined under the project folder and resolved (links followed); a result outside
// the resolved project folder, compared component by component, is refused.
//
// Threads: any thread but the event loop. Errors are thrown to the caller.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

// "不允许访问项目目录之外的文件", a missing file or folder, and the like.
class ProjectFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Texts up to this many characters are returned whole; longer ones give a summary.
inline constexpr size_t kReadFileWholeChars = 30720;

namespace file_ops {

std::string read_file(const std::filesystem::path& project_dir, std::string_view path);
// Creates the parent folders; answers "已写入 <path>".
std::string write_file(const std::filesystem::path& project_dir, std::string_view path, std::string_view content);
// Folders first ("📁 <name>"), then the rest ("📄 <name>"), each by name; "空目录", "目录不存在".
std::string list_files(const std::filesystem::path& project_dir, std::string_view path = ".");

}  // namespace file_ops
}  // namespace quorvanel
