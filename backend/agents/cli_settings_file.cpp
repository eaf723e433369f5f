#include "backend/agents/cli_settings_file.h"

#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quorvanel {

CliSettingsFile::CliSettingsFile(std::string_view text) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  constexpr std::string_view kSuffix = ".json";
  std::string name = (dir / "quorvanel-cli-settings-XXXXXX").string() + std::string(kSuffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps creates the file exclusively with mode 0600.
  int fd = ::mkostemps(buf.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the CLI settings file");
  path_ = buf.data();
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    std::filesystem::remove(path_, ec);
    throw std::system_error(err, std::generic_category(), "cannot write the CLI settings file");
  }
  ::close(fd);
}

CliSettingsFile::~CliSettingsFile() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
}

}  // namespace quorvanel
