// backend/utils/sha256.h: SHA-256 digests as lower-case hex text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

// The digest of `data`: 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// The digest of a file's bytes, read in blocks (never whole into memory). Throws
// std::system_error when the file can't be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace quorvanel
