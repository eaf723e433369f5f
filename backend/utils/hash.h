// backend/utils/hash.h: SHA-256 (and SHA-1, for short stable ids) digests and hexadecimal text
// of bytes.
//
// Any thread may call these; a Sha256 object belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvanel {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The SHA-1 digest of `data` as 40 lower-case hexadecimal digits (ids derived from text, not
// for anything that must resist tampering).
std::string sha1_hex(std::string_view data);

// The same for the bytes of the file at `path`, read in blocks; throws std::system_error when
// it cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);

// A SHA-256 digest over data given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. Ends the
  // digest: later updates are ignored and later calls give the same text.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanel
