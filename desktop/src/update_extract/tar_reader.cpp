// desktop/src/update_extract/tar_reader.cpp
#include "desktop/src/update_extract/tar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorvanel::desktop {

namespace {

// Turns a gzip stream into tar entries on demand, holding one block of compressed input at a time.
// next() skips what is left of the current entry, reads 512-byte headers, folds long-name and PAX
// headers into the entry that follows, and returns it; read_data() then delivers that entry's
// bytes. Both share the inflate state and the counts of data and padding still ahead, so data must
// be read before the following next().
constexpr size_t kBlock = 512;
constexpr size_t kInputBuffer = 32768;
constexpr std::uint64_t kMaxMetaSize = 1 << 20;  // long names and PAX headers

// A field that fills its whole width has no NUL, so the scan also stops at n.
std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Reads octal text, or big-endian binary when the top bit of the first byte is set. Octal may have
// leading blanks or NULs and ends at the next one: "0000644" gives 6, 52, then 420. A field with
// no digit is an error, not zero.
Result<std::uint64_t> parse_numeric(const char* p, size_t n, const char* what) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] & 0x80) {  // GNU base-256
    std::uint64_t v = u[0] & 0x7F;
    for (size_t i = 1; i < n; ++i) {
      // Tested before the shift, which would push the top eight bits out of v.
      if (v >> 56) return err(std::string("numeric field too large: ") + what);
      v = (v << 8) | u[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] != ' ' && p[i] != '\0'; ++i) {
    if (p[i] < '0' || p[i] > '7') return err(std::string("invalid octal digit in ") + what);
    if (v >> 60) return err(std::string("numeric field too large: ") + what);
    v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    any = true;
  }
  if (!any) return err(std::string("empty numeric field: ") + what);
  return v;
}

}  // namespace

// Used for error texts; an unlisted flag shows its byte value, so 'V' gives "Other(86)".
std::string TarEntry::type_name() const {
  switch (typeflag) {
    case '0':
    case '\0': return "Regular";
    case '1': return "Link";
    case '2': return "Symlink";
    case '3': return "Char";
    case '4': return "Block";
    case '5': return "Directory";
    case '6': return "Fifo";
    case '7': return "Continuous";
    case 'L': return "GNULongName";
    case 'K': return "GNULongLink";
    case 'S': return "GNUSparse";
    case 'g': return "XGlobalHeader";
    case 'x': return "XHeader";
    default: return "Other(" + std::to_string(static_cast<unsigned char>(typeflag)) + ")";
  }
}

struct TarReader::Impl {
  ArtifactStream& source;
  z_stream z{};
  bool z_ready = false;
  bool z_end = false;
  std::vector<char> in = std::vector<char>(kInputBuffer);
  std::uint64_t remaining = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding = 0;    // padding after the current entry's data
  bool finished = false;

  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only. A failed
  // start is kept in z_ready and reported by the first read.
  explicit Impl(ArtifactStream& s) : source(s) {
    z_ready = inflateInit2(&z, 15 + 16) == Z_OK;
  }
  ~Impl() {
    if (z_ready) inflateEnd(&z);
  }

  // Decompressed bytes: up to n, 0 at the end of the gzip stream.
  Result<size_t> inflate_some(char* out, size_t n) {
    // n must be at least 1. The loop runs until some output appears, so a short result is normal
    // and 0 means the gzip stream has ended.
    if (!z_ready) return err("gzip: cannot initialise decompression");
    if (z_end) return size_t{0};
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out == n) {
      if (z.avail_in == 0) {
        auto got = source.read(in.data(), in.size());
        if (!got) return err(got.error());
        // The file ran out before zlib saw the gzip trailer, so the archive is cut short.
        if (*got == 0) return err("gzip: unexpected end of file");
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(*got);
      }
      int rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        z_end = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible yet; the loop fetches more input and
      // tries again.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return err(std::string("gzip: ") + (z.msg ? z.msg : "corrupt deflate stream"));
    }
    return n - z.avail_out;
  }

  Result<void> read_exact(char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      auto got = inflate_some(out + done, n - done);
      if (!got) return err(got.error());
      if (*got == 0) return err("unexpected end of archive");
      done += *got;
    }
    return success();
  }

  Result<void> skip(std::uint64_t n) {
    char buf[8192];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (auto r = read_exact(buf, step); !r) return r;
      n -= step;
    }
    return success();
  }

  Result<std::string> read_meta(std::uint64_t size) {
    // Checked before the allocation, since the size comes from the archive.
    if (size > kMaxMetaSize) return err("extension header too large");
    std::string data(static_cast<size_t>(size), '\0');
    if (auto r = read_exact(data.data(), data.size()); !r) return err(r.error());
    // Moves on to the next header block. For size 700, 700 % 512 is 188 and 324 bytes are skipped;
    // the outer modulo makes it 0 for size 1024.
    if (auto r = skip((kBlock - size % kBlock) % kBlock); !r) return err(r.error());
    return data;
  }
};

TarReader::TarReader(ArtifactStream& source) : impl_(std::make_unique<Impl>(source)) {}
TarReader::~TarReader() = default;

Result<std::optional<TarEntry>> TarReader::next() {
  Impl& s = *impl_;
  if (s.finished) return std::optional<TarEntry>();
  // The caller may have read all, part or none of the entry's data; remaining holds just the
  // unread part.
  if (auto r = s.skip(s.remaining + s.padding); !r) return err(r.error());
  s.remaining = s.padding = 0;

  // Local to one call, so an extension header affects only the entry that follows it.
  std::optional<std::string> long_name;
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> pax_size;
  for (;;) {
    char h[kBlock];
    if (auto r = s.read_exact(h, kBlock); !r) return err(r.error());
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      // Later calls return nullopt without reading. Compressed bytes not yet fetched stay in the
      // source, outside its digest until drain() is called.
      s.finished = true;
      return std::optional<TarEntry>();
    }
    // Checksum: the byte sum with the checksum field counted as blanks.
    auto stored = parse_numeric(h + 148, 8, "checksum field");
    if (!stored) return err(stored.error());
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      // The eight checksum bytes count as 32 each, because the sum was taken before the field was
      // filled in.
      unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
      unsigned_sum += c;
      signed_sum += static_cast<signed char>(c);
    }
    // Some old tar programs summed signed chars, so either sum is accepted. They differ only when
    // a byte is 0x80 or above: 0xC3 adds 195 to one and -61 to the other.
    if (*stored != unsigned_sum && static_cast<std::int64_t>(*stored) != signed_sum)
      return err("archive header checksum mismatch");
    auto size = parse_numeric(h + 124, 12, "size field");
    if (!size) return err(size.error());
    const char type = h[156];

    if (type == 'L' || type == 'K') {  // GNU long name / long link name of the next entry
      auto data = s.read_meta(*size);
      if (!data) return err(data.error());
      // GNU tar ends the name with a NUL that is not part of it. Just one is removed; others stay
      // for the caller to refuse.
      if (!data->empty() && data->back() == '\0') data->pop_back();
      // Link names are read only to get past them.
      if (type == 'L') long_name = std::move(*data);
      continue;
    }
    if (type == 'x') {  // PAX extended header of the next entry
      auto data = s.read_meta(*size);
      if (!data) return err(data.error());
      size_t pos = 0;
      while (pos < data->size()) {
        // Each record is "<len> key=value" plus a line feed, and len counts the whole record, its
        // own digits included. "12 path=a/b" with its line feed is 12 bytes: sp is 2 and the
        // record text is the 8 bytes from 3. If a key is repeated, the last value wins.
        size_t sp = data->find(' ', pos);
        if (sp == std::string::npos) return err("malformed pax extension");
        std::uint64_t len = 0;
        for (size_t i = pos; i < sp; ++i) {
          if ((*data)[i] < '0' || (*data)[i] > '9') return err("malformed pax extension");
          len = len * 10 + static_cast<std::uint64_t>((*data)[i] - '0');
        }
        if (len == 0 || pos + len > data->size() || (*data)[pos + len - 1] != '\n')
          return err("malformed pax extension");
        std::string record = data->substr(sp + 1, pos + len - 1 - (sp + 1));
        size_t eq = record.find('=');
        if (eq == std::string::npos) return err("malformed pax extension");
        std::string key = record.substr(0, eq);
        std::string value = record.substr(eq + 1);
        if (key == "path") {
          pax_path = value;
        } else if (key == "size") {
          std::uint64_t v = 0;
          if (value.empty()) return err("malformed pax size");
          for (char c : value) {
            if (c < '0' || c > '9') return err("malformed pax size");
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
          }
          pax_size = v;
        }
        pos += len;
      }
      continue;
    }

    TarEntry e;
    e.typeflag = type;
    // A PAX size replaces the header's, and with it decides how much data and padding follow.
    e.size = pax_size ? *pax_size : *size;
    // A PAX path wins over a GNU long name, and both win over the header's 100-byte name field.
    if (pax_path) {
      e.path = *pax_path;
    } else if (long_name) {
      e.path = *long_name;
    } else {
      e.path = field(h, 100);
      // Only the POSIX magic, with its NUL, promises a path prefix at 345; GNU headers use those
      // bytes for other fields.
      const bool posix_ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
      std::string prefix = posix_ustar ? field(h + 345, 155) : std::string();
      if (!prefix.empty()) e.path = prefix + "/" + e.path;
    }
    s.remaining = e.size;
    // A size of 1000 leaves 488 bytes in the last block, so 24 follow as padding.
    s.padding = (kBlock - e.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

Result<size_t> TarReader::read_data(char* buf, size_t n) {
  Impl& s = *impl_;
  if (s.remaining == 0) return size_t{0};
  // Capped at remaining, so a read never runs into the padding or the next header. The result may
  // be shorter than asked for.
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, s.remaining));
  auto got = s.inflate_some(buf, want);
  if (!got) return err(got.error());
  // The stream ended while the entry still had data due.
  if (*got == 0) return err("unexpected end of archive");
  s.remaining -= *got;
  return *got;
}

}  // namespace quorvanel::desktop
