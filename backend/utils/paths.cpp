/*
 * Works out folders from the environment, the password database and /proc, afresh on each call.
 * data_dir and expand_user build on home_dir; resolve_resource_dir builds on project_root, which
 * falls back to executable_dir.
 */
#include "backend/utils/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvanel {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::filesystem::path data_dir() { return home_dir() / ".kelvory"; }

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the working folder stands in.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path project_root() {
  for (const char* name : {"KELVORY_RESOURCES_PATH", "KELVORY_ROOT"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return executable_dir();
}

std::filesystem::path resolve_resource_dir(std::initializer_list<std::string_view> parts) {
  std::filesystem::path rel;
  for (auto p : parts) rel /= std::string(p);
  const auto root = project_root();
  const std::filesystem::path candidates[] = {
      root / rel,
      root / "_internal" / rel,
  };
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  // Nothing was found, so the returned path may not exist and the caller has to expect that.
  return candidates[0];
}

std::filesystem::path expand_user(const std::filesystem::path& p) {
  const std::string s = p.string();
  if (s == "~") return home_dir();
  // "~/x" becomes home_dir() / "x", while "~name/x" stays unchanged. The slash is dropped too,
  // because appending the absolute "/x" would discard the home folder.
  if (s.rfind("~/", 0) == 0) return home_dir() / s.substr(2);
  return p;
}

}  // namespace quorvanel
