#include "backend/utils/project_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"

namespace quorvanel {
namespace fs = std::filesystem;
namespace {

const NamedLogger project_folders_log{"project_folders"};

// `p` with every link followed, a dangling last link too (weakly_canonical alone would stop
// at a link whose target is missing and keep its name as if it were a folder).
fs::path project_folder_resolved(fs::path p, std::error_code& ec) {
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p.parent_path(), ec) / p.filename();
    if (ec) return {};
    std::error_code status_ec;
    if (!fs::is_symlink(fs::symlink_status(p, status_ec))) return fs::weakly_canonical(p, ec);
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return {};
    p = target.is_absolute() ? target : p.parent_path() / target;
    if (p.filename().empty() || p.filename() == "." || p.filename() == "..") p = fs::weakly_canonical(p, ec);
    if (ec) return {};
  }
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return {};
}

[[noreturn]] void project_folder_refused(const fs::path& root, const fs::path& dir, std::string_view folder,
                                         const std::string& target) {
  project_folders_log()->error("refused {}: it leads out of the project {} (to {})", dir.string(), root.string(),
                               target);
  throw ProjectFolderOutsideError("项目目录 " + std::string(folder) + " 指向项目之外 (" + target +
                                  ")，已拒绝读写；请删除该链接或改为项目内的普通目录");
}

// <project_dir>/<relative>, every component from the first down checked: one that does not
// exist ends the walk (what follows is made inside the project), a plain folder or file is
// inside because its parent is, a link must resolve inside the project.
fs::path project_folder_checked(const fs::path& project_dir, std::string_view relative) {
  const fs::path rel(relative);
  if (rel.empty() || rel.has_root_path()) throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
  for (const fs::path& part : rel)
    if (part.empty() || part == "." || part == "..")
      throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
  fs::path dir = project_dir;
  fs::path root;
  bool root_known = false;
  for (const fs::path& part : rel) {
    dir /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (!fs::exists(st)) return project_dir / rel;  // made inside the project when needed
    if (!fs::is_symlink(st)) continue;
    if (!root_known) {
      root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
      root_known = true;
    }
    std::error_code resolve_ec;
    const fs::path resolved = project_folder_resolved(fs::absolute(dir, ec), resolve_ec);
    if (ec || resolve_ec || !path_is_within(root, resolved))
      project_folder_refused(root, dir, relative, resolve_ec ? resolve_ec.message() : resolved.string());
  }
  return project_dir / rel;
}

}  // namespace

namespace detail {

fs::path project_relative_checked(const fs::path& project_dir, std::string_view relative) {
  return project_folder_checked(project_dir, relative);
}

void refuse_project_link(const fs::path& project_dir, const fs::path& entry, std::string_view relative) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  std::error_code link_ec;
  const fs::path target = fs::read_symlink(entry, link_ec);
  project_folder_refused(root, entry, relative, link_ec ? link_ec.message() : target.string());
}

HeldFd::~HeldFd() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFd& HeldFd::operator=(HeldFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace detail

namespace {

// Links followed in one walk at most (as the kernel's own limit).
constexpr int kProjectWalkMaxLinks = 40;
// Tries of one name that a concurrent change keeps turning (made, then gone again; a folder,
// then a link): counted for each name afresh.
constexpr int kProjectWalkMaxRetries = 16;

// The names of `text` split at "/" ("", "." and ".." kept where they mean something: "." and
// empty parts dropped, ".." kept).
void project_walk_push_names(std::string_view text, std::deque<std::string>& todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The path below the project folder that the absolute link target `target` names, as names
// (".." kept, walked from the project folder); nullopt when it names no place in the project.
// The target is compared with the project folder as registered and as resolved; one that
// reaches the project through links outside it is resolved first (the part outside is the
// user's), and what is below the project folder is walked again from its descriptor.
std::optional<std::string> project_walk_absolute(const fs::path& project_dir, const fs::path& target) {
  auto below = [](const fs::path& root, const fs::path& p) -> std::optional<std::string> {
    auto r = root.begin(), t = p.begin();
    for (; r != root.end(); ++r) {
      if (r->empty()) continue;  // a trailing "/" of the root
      while (t != p.end() && (*t == "." || t->empty())) ++t;
      if (t == p.end() || *t != *r) return std::nullopt;
      ++t;
    }
    std::string rest;
    for (; t != p.end(); ++t) {
      if (t->empty()) continue;
      if (!rest.empty()) rest += '/';
      rest += t->string();
    }
    return rest;
  };
  std::error_code ec;
  const fs::path given = fs::absolute(project_dir, ec).lexically_normal();
  if (auto rest = below(given, target)) return rest;
  const fs::path real = fs::canonical(project_dir, ec);
  if (ec) return std::nullopt;
  if (auto rest = below(real, target)) return rest;
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return std::nullopt;
  return below(real, resolved);
}

}  // namespace

namespace detail {

void refuse_project_entry_kind(std::string_view relative, std::string_view what) {
  project_folders_log()->error("refused {}: it is not a {}", relative, what == "目录" ? "folder" : "regular file");
  throw ProjectEntryKindError("项目中的 " + std::string(relative) + " 不是" + std::string(what) +
                              "，已拒绝读写；请删除它或改为" + std::string(what));
}

void refuse_held_link(const fs::path& project_dir, int dirfd, const std::string& name, std::string_view relative) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  char buf[4096];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  project_folder_refused(root, project_dir / relative, relative,
                         n < 0 ? std::string("无法读取的目标") : std::string(buf, static_cast<size_t>(n)));
}

HeldEntry hold_project_entry(const fs::path& project_dir, std::string_view relative, HoldLast last,
                             bool make_folders) {
  HeldEntry out;
  std::vector<HeldFd> stack;
  std::vector<std::string> names;  // the names of the folders on the stack below the project folder
  {
    const char* at = project_dir.empty() ? "." : project_dir.c_str();
    int root = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 && errno == ENOENT && make_folders) {
      // A project folder not made yet is made as the writers always made it.
      std::error_code ec;
      fs::create_directories(project_dir, ec);
      root = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (root < 0) {
      out.error = errno;
      return out;
    }
    stack.emplace_back(root);
  }
  std::deque<std::string> todo;
  project_walk_push_names(relative, todo);
  int links = 0, retries = 0;
  std::string name = ".";  // the place's own name in the folder on top of the stack
  auto refuse = [&](const std::string& target) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
    project_folder_refused(root, project_dir / relative, relative, target);
  };
  // The link `link` of the folder on top: its target's names walked in its place.
  auto follow_link = [&](const std::string& link) -> bool {
    if (++links > kProjectWalkMaxLinks) refuse(std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    char buf[4096];
    const ssize_t n = ::readlinkat(stack.back().get(), link.c_str(), buf, sizeof buf);
    if (n < 0) return false;  // no longer a link: the name is tried again
    const std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) refuse(target);
    if (target.front() == '/') {
      const auto rest = project_walk_absolute(project_dir, target);
      if (!rest) refuse(target);
      stack.resize(1);
      names.clear();
      project_walk_push_names(*rest, todo);
    } else {
      project_walk_push_names(target, todo);
    }
    return true;
  };
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      if (stack.size() == 1) refuse("..");
      stack.pop_back();
      names.pop_back();
      name = ".";
      continue;
    }
    const int at = stack.back().get();
    if (todo.empty() && last != HoldLast::folder) {
      struct stat st{};
      if (last == HoldLast::entry && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        // The link itself is the place; one that leads out is refused all the same.
        std::string real;
        for (const std::string& n : names) real += n + "/";
        (void)hold_project_entry(project_dir, real + part, HoldLast::follow, false);
      }
      if (last == HoldLast::follow) {
        if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (follow_link(part)) {
            retries = 0;  // links have their own bound
          } else {
            if (++retries > kProjectWalkMaxRetries) {
              out.error = ELOOP;
              return out;
            }
            todo.push_front(part);
          }
          continue;
        }
      }
      name = part;
      break;
    }
    const int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      stack.emplace_back(fd);
      names.push_back(part);
      name = ".";
      retries = 0;
      continue;
    }
    const int err = errno;
    if (++retries > kProjectWalkMaxRetries) {
      out.error = err;
      return out;
    }
    struct stat st{};
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (follow_link(part)) retries = 0;  // links have their own bound
        else todo.push_front(part);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (make_folders) {
          // A folder is asked for where a file, fifo or socket stands: refused, never a failure.
          std::string walked;
          for (const std::string& n : names) walked += n + "/";
          refuse_project_entry_kind(walked + part, "目录");
        }
        out.error = ENOTDIR;
        return out;
      }
      todo.push_front(part);  // a folder by now: opened again
      continue;
    }
    if (errno != ENOENT || err != ENOENT) {
      out.error = errno == ENOENT ? err : errno;
      return out;
    }
    if (!make_folders) {
      out.error = ENOENT;
      return out;
    }
    if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
      out.error = errno;
      return out;
    }
    todo.push_front(part);  // made: opened (and checked) as any other
  }
  out.folder = std::move(stack.back());
  out.name = name;
  return out;
}

}  // namespace detail

fs::path project_data_dir(const fs::path& project_dir) { return project_folder_checked(project_dir, kProjectDataFolder); }

fs::path project_data_subdir(const fs::path& project_dir, std::string_view folder) {
  if (folder.empty() || fs::path(folder).has_root_path())
    throw InvalidInputError("不是项目数据目录中的名称: " + std::string(folder));
  return project_folder_checked(project_dir, std::string(kProjectDataFolder) + "/" + std::string(folder));
}

fs::path project_tool_dir(const fs::path& project_dir, std::string_view folder) {
  return project_folder_checked(project_dir, folder);
}

}  // namespace quorvanel
