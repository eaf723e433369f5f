/*
 * Builds a zip archive in memory with libzip and returns its bytes. The archive writes into a
 * buffer source, which is read back into a string after zip_close. Failures leave as
 * ZipWriteError, through abandon while the archive is open and through zip_writer_fail before and
 * after that.
 */
#include "backend/utils/zip_writer.h"


#include <zip.h>

namespace quorvanel {
namespace {

// The end-of-central-directory record alone: what an archive without members is.
constexpr char kZipWriterEmptyArchive[22] = {'P', 'K', 5, 6};

[[noreturn]] void zip_writer_fail(const std::string& what, zip_error_t* error) {
  std::string text = "zip: " + what;
  if (error) text += ": " + std::string(zip_error_strerror(error));
  throw ZipWriteError(text);
}

}  // namespace

std::string make_zip_archive(const std::vector<ZipMember>& members) {
  if (members.empty()) return std::string(kZipWriterEmptyArchive, sizeof kZipWriterEmptyArchive);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) zip_writer_fail("create buffer", &error);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(buffer);
    zip_writer_fail("open archive", &error);
  }
  zip_source_keep(buffer);  // stays ours after zip_close, which writes into it
  // The text is built first because zip_strerror reads from za, which zip_discard destroys. The
  // free then drops the extra reference taken above.
  auto abandon = [&](const std::string& what) {
    std::string text = what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(buffer);
    zip_error_fini(&error);
    throw ZipWriteError("zip: " + text);
  };
  for (const auto& m : members) {
    // The 0 leaves the bytes owned by the member: libzip reads them as late as zip_close, so
    // members must outlive that call.
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (!src) abandon("add " + m.name);
    const zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // Only a successful zip_file_add takes over src.
      zip_source_free(src);
      abandon("add " + m.name);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      abandon("compress " + m.name);
  }
  if (zip_close(za) != 0) abandon("write archive");

  std::string out;
  if (zip_source_open(buffer) != 0) {
    zip_source_free(buffer);
    zip_writer_fail("read archive", nullptr);
  }
  char chunk[65536];
  while (true) {
    // A 70000-byte archive gives 65536, 4464, then 0 for the end.
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(buffer);
      zip_source_free(buffer);
      zip_writer_fail("read archive", nullptr);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace quorvanel
