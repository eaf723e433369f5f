// backend/utils/zip_writer.h: zip archives built in memory (exports sent as downloads).
//
// Threads: any (no shared state).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanel {

// One file of an archive: its name inside the archive ("global/mcp.json", "/" between
// folders) and its bytes.
struct ZipMember {
  std::string name;
  std::string data;
};

class ZipWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a zip archive holding the members in the given order, each deflate-compressed
// with its name marked UTF-8; a later member of the same name replaces an earlier one.
// Throws ZipWriteError when the archive can't be built.
std::string make_zip_archive(const std::vector<ZipMember>& members);

}  // namespace quorvanel
