/*
 * Holds names and paths given by callers or archives below a chosen root folder, and unpacks zip
 * archives under the same rule. The text checks clean or refuse a name without touching the disk;
 * the joining functions then resolve links and compare the result with the resolved root. Both zip
 * entry points pair a libzip handle with a reader of the raw bytes and hand them to
 * extract_members. It checks names and declared sizes, unpacks into a staging folder beside the
 * destination, and moves the result into place once the last member is written.
 */
#include "backend/utils/safe_path.h"

#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "backend/utils/path_within.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemberLabel = "zip member path";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Backslashes count as separators, so "a\..\b" is split, and its ".." found, just as in "a/../b".
std::string slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

[[noreturn]] void invalid(std::string_view label) {
  throw UnsafePathError("Invalid " + std::string(label));
}

// Links are resolved in the part of the path that exists; the rest is only normalised as text, so
// a target not made yet can be checked too.
fs::path resolve(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// ---- raw central directory: libzip turns a NUL in a name into a blank, so look ourselves ----

using RawReader = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// Zip numbers are little-endian: bytes 34 12 (hex) give 0x1234. The casts keep bytes from 0x80 up
// from being sign-extended. Nothing is bounds-checked here, so the caller must have read enough
// bytes first.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16); }
uint64_t u64(const std::string& b, size_t at) { return u32(b, at) | (static_cast<uint64_t>(u32(b, at + 4)) << 32); }

// Throws unless every member name (and every Unicode path extra field) of the archive is free
// of NUL bytes and the directory lists `expected` members.
void check_raw_names(const RawReader& read, uint64_t size, uint64_t expected) {
  auto bad = [] { throw ZipArchiveError("Invalid zip archive"); };
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within this tail.
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, 22 + 65535));
  std::string tail;
  if (tail_len < 22 || !read(size - tail_len, tail_len, tail)) bad();
  size_t pos = std::string::npos;
  // Searches backwards from the last place where 22 bytes still fit, so the signature nearest the
  // end of the archive wins.
  for (size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") == 0) {
      pos = i;
      break;
    }
  }
  if (pos == std::string::npos) bad();
  const uint64_t eocd = size - tail_len + pos;
  uint64_t entries = u16(tail, pos + 10), cd_size = u32(tail, pos + 12);
  uint64_t cd_end = eocd;
  // A field with all its bits set says that the real value stands in the ZIP64 record. The 20-byte
  // locator just before the end record gives that record's offset, and the directory then ends
  // where the record starts.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || u32(tail, pos + 16) == 0xFFFFFFFF) {
    std::string loc, rec;
    if (eocd < 20 || !read(eocd - 20, 20, loc) || loc.compare(0, 4, "PK\x06\x07") != 0) bad();
    const uint64_t rec_at = u64(loc, 8);
    if (!read(rec_at, 56, rec) || rec.compare(0, 4, "PK\x06\x06") != 0) bad();
    entries = u64(rec, 32);
    cd_size = u64(rec, 40);
    cd_end = rec_at;
  }
  // The count must equal libzip's, so that both readings cover the same members. cd_size > cd_end
  // would make the subtraction below wrap, and the 512 MiB cap bounds the memory taken for the
  // directory.
  if (entries != expected || cd_size > cd_end || cd_size > (uint64_t{512} << 20)) bad();
  std::string cd;
  // The directory is taken as the cd_size bytes that end at cd_end: with 1000 and 200, bytes 800
  // to 999.
  if (!read(cd_end - cd_size, static_cast<size_t>(cd_size), cd)) bad();
  size_t p = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (p + 46 > cd.size() || cd.compare(p, 4, "PK\x01\x02") != 0) bad();
    const size_t nlen = u16(cd, p + 28), xlen = u16(cd, p + 30), clen = u16(cd, p + 32);
    // The three variable lengths are checked together before any of those bytes is looked at; they
    // also give the step to the next header.
    if (p + 46 + nlen + xlen + clen > cd.size()) bad();
    if (std::memchr(cd.data() + p + 46, '\0', nlen)) invalid(kMemberLabel);
    for (size_t x = p + 46 + nlen, xend = x + xlen; x + 4 <= xend;) {
      const size_t id = u16(cd, x), len = u16(cd, x + 2);
      if (x + 4 + len > xend) break;
      // The field's data starts with a version byte and a four-byte checksum, so after the
      // four-byte field header the name begins at x + 9 and is len - 5 long.
      if (id == 0x7075 && len > 5 && std::memchr(cd.data() + x + 9, '\0', len - 5)) invalid(kMemberLabel);
      x += 4 + len;
    }
    p += 46 + nlen + xlen + clen;
  }
}

struct ZipCloser {
  // Discarding closes the archive without writing anything back to it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Unpacks one member to `target`, whose folder must exist. `total` runs on across all members of
// the archive, so the limit holds for the bytes really unpacked, whatever sizes the archive
// declares.
void write_member(zip_t* za, zip_uint64_t index, const fs::path& target, uint64_t& total,
                  const ZipLimits& limits) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) throw ZipArchiveError(std::string("Invalid zip archive: ") + zip_strerror(za));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
  // O_NOFOLLOW refuses a link at the target itself. With O_TRUNC, a name that occurs twice ends
  // with the later member's bytes.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw fs::filesystem_error("cannot create file", target, std::error_code(errno, std::generic_category()));
  // The error is built before this runs, so the close can't change the errno it carries.
  auto fail = [&](auto&& error) {
    ::close(fd);
    throw error;
  };
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) fail(ZipArchiveError(std::string("Invalid zip archive: ") + zip_file_strerror(zf)));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limits.max_total_bytes) fail(ZipArchiveError("Zip archive too large"));
    if (!write_all(fd, std::string_view(buf, static_cast<size_t>(n))))
      fail(fs::filesystem_error("cannot write file", target, std::error_code(errno, std::generic_category())));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0)
    throw fs::filesystem_error("cannot write file", target, std::error_code(errno, std::generic_category()));
}

// Moves the extracted tree `from` into `to` after checking that nothing in the way would be
// replaced by another kind of entry or leads elsewhere through a link.
void merge_into(const fs::path& from, const fs::path& to) {
  std::vector<std::pair<fs::path, bool>> entries;  // relative path, is a folder
  // The list is complete before anything moves, since renaming would change the tree under the
  // iterator. Folders come before their contents, which the move below relies on.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
    entries.emplace_back(fs::relative(it->path(), from), it->is_directory());
  for (const auto& [rel, is_folder] : entries) {
    const fs::path target = to / rel;
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    bool exists = !ec && st.type() != fs::file_type::not_found;
    // A file may take the place of a link, because rename replaces the link itself. A folder over
    // a link or file, and a file over a folder, are refused.
    if (exists && (is_folder != (st.type() == fs::file_type::directory)) &&
        !(!is_folder && st.type() == fs::file_type::symlink))
      invalid(kMemberLabel);
    if (!path_is_within(to, resolve(target.parent_path()))) invalid(kMemberLabel);
  }
  for (const auto& [rel, is_folder] : entries) {
    const fs::path target = to / rel;
    if (is_folder) fs::create_directories(target);
    else fs::rename(from / rel, target);
  }
}

// Shared by both zip entry points. `expected_check_size` is the archive's length in bytes, which
// check_raw_names needs to find the directory from the end.
void extract_members(zip_t* za, uint64_t expected_check_size, const RawReader& raw, const fs::path& destination,
             const ZipLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw ZipArchiveError("Invalid zip archive");
  if (static_cast<uint64_t>(count) > limits.max_members) throw ZipArchiveError("Zip archive has too many members");
  check_raw_names(raw, expected_check_size, static_cast<uint64_t>(count));

  // Every name first, so that a bad one fails the archive before anything is written.
  struct Member {
    zip_uint64_t index;
    std::string rel;
    bool is_folder;
  };
  std::vector<Member> members;
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name) throw ZipArchiveError("Invalid zip archive");
    std::string_view n(name);
    zip_stat_t st;
    // Declared sizes only allow an early refusal before anything is written; write_member counts
    // the real bytes.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      declared += st.size;
    // The trailing slash marks a folder, and safe_relative_path drops it: "docs/" becomes "docs"
    // with is_folder true.
    members.push_back({static_cast<zip_uint64_t>(i), safe_relative_path(n, kMemberLabel),
                       !n.empty() && (n.back() == '/' || n.back() == '\\')});
  }
  if (declared > limits.max_total_bytes) throw ZipArchiveError("Zip archive too large");

  const fs::path dest = resolve(destination);
  fs::create_directories(dest.parent_path());
  std::error_code ec;
  if (fs::exists(dest, ec) && !fs::is_directory(dest, ec))
    throw fs::filesystem_error("destination is not a folder", dest, std::make_error_code(std::errc::not_a_directory));
  // Staging sits in the destination's parent so that the final rename stays within one file
  // system. It is open to the owner alone until unpacking is done.
  const fs::path staging = dest.parent_path() / ("." + dest.filename().string() + ".extract-" + random_hex(6) + ".tmp");
  fs::create_directory(staging);
  fs::permissions(staging, fs::perms::owner_all);
  try {
    uint64_t total = 0;
    for (const auto& m : members) {
      const fs::path target = staging / m.rel;
      if (!path_is_within(staging, resolve(target))) invalid(kMemberLabel);
      if (m.is_folder) {
        fs::create_directories(target);
        continue;
      }
      fs::create_directories(target.parent_path());
      write_member(za, m.index, target, total, limits);
    }
    fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // A missing or empty destination receives the whole tree by one rename. Only a folder with
    // contents needs the entry-by-entry merge, after which the staging folder's remains are
    // deleted.
    if (!fs::exists(dest)) {
      fs::rename(staging, dest);
    } else if (fs::is_empty(dest)) {
      fs::remove(dest);
      fs::rename(staging, dest);
    } else {
      merge_into(staging, dest);
      fs::remove_all(staging);
    }
  } catch (...) {
    // The error-code form keeps a failed clean-up from replacing the exception that is passed on.
    fs::remove_all(staging, ec);
    throw;
  }
}

}  // namespace

fs::path safe_resolve(const fs::path& project_dir, std::string_view relative) {
  if (has_nul(relative) || has_nul(project_dir.native())) throw UnsafePathError("Invalid path");
  const fs::path root = resolve(project_dir);
  // An absolute `relative` replaces the root in this join, so the check below decides about it
  // too. With root /p, "a/../../q" resolves to /q and is refused.
  const fs::path target = resolve(root / fs::path(std::string(relative)));
  if (!path_is_within(root, target)) throw UnsafePathError("Path is outside the project folder");
  return target;
}

std::string sanitize_filename(std::optional<std::string_view> name, std::string_view default_name) {
  if (!name || name->empty() || has_nul(*name)) return std::string(default_name);
  std::string s = slashes(std::string(*name));
  // Keeps what follows the last separator: "dir\a.txt" gives "a.txt", while "dir/" leaves nothing
  // and gets the default.
  std::string last = trim(std::string_view(s).substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1));
  if (last.empty() || last == "." || last == "..") return std::string(default_name);
  return last;
}

bool is_plain_file_name(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the text would end after the
  // backslash.
  return value.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_valid_agent_item_name(std::string_view name) {
  // Outer blanks are refused here, not trimmed, and the limit counts bytes, not characters.
  if (name.empty() || name.size() > kMaxAgentItemNameBytes || trim(name) != name) return false;
  if (!is_valid_utf8(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  const std::string s = slashes(std::string(name));
  return s.find('/') == std::string::npos && s != "." && s != ".." && !has_drive_prefix(s);
}

std::string safe_path_component(std::string_view value, std::string_view label) {
  std::string v = trim(value);
  std::string s = slashes(v);
  if (s.empty() || has_nul(s) || s.find('/') != std::string::npos || s == "." || s == ".." ||
      has_drive_prefix(s))
    invalid(label);
  return v;
}

// Returns the cleaned path with single slashes: "docs\./a//b/" becomes "docs/a/b". Any ".." is
// refused, even in "a/../b", which would stay inside, and so is a value such as "./" that leaves
// nothing.
std::string safe_relative_path(std::string_view value, std::string_view label) {
  std::string s = slashes(trim(value));
  if (s.empty() || has_nul(s) || s[0] == '/' || has_drive_prefix(s)) invalid(label);
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (part == "..") invalid(label);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) invalid(label);
  return out;
}

fs::path safe_join_relative(const fs::path& root, std::string_view relative, std::string_view label) {
  if (has_nul(root.native())) invalid(label);
  const fs::path base = resolve(root);
  // The text check alone would miss a link below the root that leads out of it, so the resolved
  // target is compared as well.
  const fs::path target = resolve(base / safe_relative_path(relative, label));
  if (!path_is_within(base, target)) throw UnsafePathError("Invalid " + std::string(label) + ": outside its root folder");
  return target;
}

// Makes the folders one at a time and checks each before going below it, so a link on the way
// can't cause folders to be made outside. The root must already exist, since canonical throws
// otherwise.
fs::path safe_make_dirs(const fs::path& root, std::string_view relative, std::string_view label) {
  if (has_nul(root.native())) invalid(label);
  const std::string rel = safe_relative_path(relative, label);
  const fs::path base = fs::canonical(root);
  fs::path current = base;
  for (const auto& part : fs::path(rel)) {
    fs::path next = current / part;
    // EEXIST is no failure yet: a folder, a file or a link may be there, and the checks below sort
    // them out. A dangling link fails in canonical.
    if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create folder", next, std::error_code(errno, std::generic_category()));
    std::error_code ec;
    fs::path resolved = fs::canonical(next, ec);
    if (ec || !path_is_within(base, resolved) || !fs::is_directory(resolved, ec))
      throw UnsafePathError("Invalid " + std::string(label) + ": outside its root folder");
    current = resolved;
  }
  return current;
}

void safe_extract_zip(const fs::path& archive, const fs::path& destination, const ZipLimits& limits) {
  if (has_nul(archive.native()) || has_nul(destination.native())) throw UnsafePathError("Invalid path");
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ZipArchiveError("Invalid zip archive: " + std::string(std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> fd_guard(&fd, [](int* f) { ::close(*f); });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw ZipArchiveError("Invalid zip archive");
  RawReader raw = [fd](uint64_t offset, size_t length, std::string& out) {
    out.assign(length, '\0');
    size_t got = 0;
    while (got < length) {
      // pread takes its own offset and leaves alone the file position that this descriptor shares
      // with libzip's duplicate.
      ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  int err = 0;
  // Duplicating the descriptor lets libzip and the raw reader see the same open file, even if
  // another is put at the path meanwhile.
  int zip_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // libzip owns this one once opened
  ZipPtr za(zip_fd < 0 ? nullptr : zip_fdopen(zip_fd, ZIP_RDONLY, &err));
  if (!za) {
    if (zip_fd >= 0) ::close(zip_fd);
    throw ZipArchiveError("Invalid zip archive");
  }
  extract_members(za.get(), static_cast<uint64_t>(st.st_size), raw, destination, limits);
}

void safe_extract_zip_data(std::string_view bytes, const fs::path& destination, const ZipLimits& limits) {
  if (has_nul(destination.native())) throw UnsafePathError("Invalid path");
  RawReader raw = [bytes](uint64_t offset, size_t length, std::string& out) {
    // The length is compared with what remains after `offset`, because offset + length could
    // overflow.
    if (offset > bytes.size() || length > bytes.size() - offset) return false;
    out.assign(bytes.substr(offset, length));
    return true;
  };
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads `bytes` in place, so they must stay
  // valid until the call returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    zip_error_fini(&error);
    throw ZipArchiveError("Invalid zip archive");
  }
  ZipPtr za(zip_open_from_source(src, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!za) {
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // to free.
    zip_source_free(src);
    throw ZipArchiveError("Invalid zip archive");
  }
  extract_members(za.get(), bytes.size(), raw, destination, limits);
}

}  // namespace quorvanel
