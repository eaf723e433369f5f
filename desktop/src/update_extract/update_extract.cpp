// desktop/src/update_extract/update_extract.cpp
#include "desktop/src/update_extract/update_extract.h"
#include "backend/utils/fs_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/utils/utf8.h"
#include "backend/utils/utf8.h"
#include "desktop/src/runtime_resolve/runtime_resolve.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"
#include "desktop/src/update_extract/tar_reader.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

namespace {

// Unpacks a runtime archive entry by entry and then checks the result. safe_extract takes each
// entry from a TarReader, applies the count and size limits, passes the name through
// check_archive_entry and only then touches the disk. validate_extracted_runtime runs on the
// finished folder and makes the server executable.
fs::path canonical_or(const fs::path& p, const fs::path& fallback) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fallback : c;
}

Result<void> write_entry(TarReader& reader, const std::string& name, const fs::path& target) {
  // O_TRUNC lets a later entry of the same name replace the earlier contents; O_NOFOLLOW makes the
  // open fail if the last path component is a symbolic link.
  platform::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return err("create " + name + ": " + sys_error_text(errno));
  char buf[8192];
  for (;;) {
    auto n = reader.read_data(buf, sizeof buf);
    if (!n) return err("write " + name + ": " + n.error());
    if (*n == 0) break;
    if (!quorvanel::write_all(out.get(), std::string_view(buf, *n)))
      return err("write " + name + ": " + sys_error_text(errno));
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(out.get(), 0644) != 0) return err("chmod " + name + ": " + sys_error_text(errno));
  return success();
}

}  // namespace

Result<fs::path> check_archive_entry(std::string_view name, const fs::path& dest) {
  const std::string n(name);
  if (n.empty()) return err("empty entry name");
  if (n.find('\0') != std::string::npos) return err("null byte in entry: " + n);
  if (n.front() == '/' || n.front() == '\\') return err("absolute path in archive: " + n);
  size_t pos = 0;
  // Compares whole components: "a/../b" is refused at its second part, while "a..b" passes.
  while (pos <= n.size()) {
    size_t slash = n.find('/', pos);
    if (slash == std::string::npos) slash = n.size();
    if (n.compare(pos, slash - pos, "..") == 0 && slash - pos == 2)
      return err("path traversal in archive: " + n);
    pos = slash + 1;
  }
  const fs::path joined = dest / n;
  const fs::path base = canonical_or(dest, dest);
  // canonical fails for a path that does not exist yet, the usual case for a new file. base / n
  // then stands in, built on the canonical base so both sides match in form even if dest is
  // reached through a link.
  const fs::path resolved = canonical_or(joined, base / n);
  if (!path_within(resolved, base)) return err("entry escapes dest: " + n);
  // Counts the full path, not just the name: with a base of 100 bytes and the slash, 139 are left
  // for the name.
  const size_t len = resolved.native().size();
  if (len > kMaxEntryPathBytes)
    return err("Windows path too long (" + std::to_string(len) + " > " +
               std::to_string(kMaxEntryPathBytes) + "): " + n);
  return joined;
}

// Stops at the archive's end block, so a caller that wants the digest of the whole file must call
// drain() on the stream first.
Result<void> safe_extract(ArtifactStream& archive, const fs::path& dest) {
  if (auto ec = platform::create_dirs(dest)) return err("create dest dir: " + sys_error_text(ec));
  TarReader reader(archive);
  std::uint64_t handled = 0;
  std::uint64_t declared = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return err("tar entry: " + next.error());
    if (!*next) return success();
    // Tested after the end of the archive, so exactly 100000 entries pass and one more fails.
    // Folders count too.
    if (handled == kMaxArchiveEntries) return err("tar bomb: too many entries");
    ++handled;
    const TarEntry& entry = **next;
    const std::string name = to_valid_utf8(entry.path);
    if (entry.is_directory()) {
      auto target = check_archive_entry(name, dest);
      if (!target) return err(target.error());
      if (auto ec = platform::create_dirs(*target))
        return err("mkdir " + name + ": " + sys_error_text(ec));
    } else if (entry.is_regular()) {
      // `declared` never exceeds the limit here, so the sum cannot overflow.
      declared = entry.size > kMaxExtractedBytes - declared ? kMaxExtractedBytes + 1
                                                            : declared + entry.size;
      // With 2147483000 bytes declared, 648 are left; an entry of 700 sets the total to the limit
      // plus one and fails here, before any of it is written.
      if (declared > kMaxExtractedBytes) return err("tar bomb: extracted size exceeds 2 GiB");
      auto target = check_archive_entry(name, dest);
      if (!target) return err(target.error());
      const fs::path parent = target->parent_path();
      // not_a_directory is let through so that the stat below reports it with its own message.
      if (auto ec = platform::create_dirs(parent); ec && ec != std::errc::not_a_directory)
        return err("mkdir parent for " + name + ": " + sys_error_text(ec));
      struct stat st {};
      if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err("parent is not a directory: " + name);
      // lstat looks at the target itself, not at what a link points to. A missing target or an
      // existing regular file may be written; anything else is refused.
      if (::lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return err("target exists but is not a regular file: " + name);
      if (auto r = write_entry(reader, name, *target); !r) return r;
    } else {
      return err("unsupported entry type " + entry.type_name() + ": " + name);
    }
  }
}

// The stream and its digest are gone on return; to check a hash, open the stream and use the other
// overload. dest is created even if the archive cannot be opened.
Result<void> safe_extract(const fs::path& archive, const fs::path& dest) {
  if (auto ec = platform::create_dirs(dest)) return err("create dest dir: " + sys_error_text(ec));
  auto stream = ArtifactStream::open(archive);
  if (!stream) return err("open artifact: " + stream.error());
  return safe_extract(*stream, dest);
}

Result<void> validate_extracted_runtime(const fs::path& root, std::string_view version) {
  const fs::path server = backend_binary_path(root);
  struct stat st {};
  if (::stat(server.c_str(), &st) != 0) return err("server binary not found: " + server.string());
  auto text = platform::read_file(root / "version.txt");
  if (!text) return err("read version.txt: " + text.error());
  if (!is_valid_utf8(*text))
    return err("read version.txt: stream did not contain valid UTF-8");
  // Surrounding white space does not count, so "2.4.1" followed by a line feed matches "2.4.1".
  std::string_view trimmed = platform::trim_unicode(*text);
  if (trimmed != version)
    return err("version.txt mismatch: expected=" + std::string(version) +
               ", actual=" + std::string(trimmed));
  // Extraction writes every file as 0644, so the server cannot be run before this. It comes after
  // the version check, so a mismatched runtime is left unchanged.
  if (::chmod(server.c_str(), 0755) != 0) return err("chmod server: " + sys_error_text(errno));
  clear_quarantine_attrs(root);
  return success();
}

void clear_quarantine_attrs(const fs::path& folder) { platform::clear_download_quarantine(folder); }

}  // namespace quorvanel::desktop
