// desktop/src/update_extract/artifact_stream.cpp
#include "desktop/src/update_extract/artifact_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace quorvanel::desktop {

struct ArtifactStream::Hash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string hex;  // set once finished
  Hash() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx); }
};

std::string sha256_hex(const unsigned char digest[32]) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 32; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xF];
  }
  return out;
}

ArtifactStream::ArtifactStream(platform::UniqueFd fd)
    : fd_(std::move(fd)), hash_(std::make_unique<Hash>()) {}
ArtifactStream::ArtifactStream(ArtifactStream&&) noexcept = default;
ArtifactStream& ArtifactStream::operator=(ArtifactStream&&) noexcept = default;
ArtifactStream::~ArtifactStream() = default;

Result<ArtifactStream> ArtifactStream::open(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(platform::sys_error_text(errno));
  return ArtifactStream(std::move(fd));
}

Result<size_t> ArtifactStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(platform::sys_error_text(errno));
    }
    if (got > 0 && hash_->hex.empty()) {
      EVP_DigestUpdate(hash_->ctx, buf, static_cast<size_t>(got));
      bytes_ += static_cast<std::uint64_t>(got);
    }
    return static_cast<size_t>(got);
  }
}

Result<void> ArtifactStream::drain() {
  char buf[8192];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return err(n.error());
    if (*n == 0) return success();
  }
}

std::string ArtifactStream::hex_digest() {
  if (hash_->hex.empty()) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(hash_->ctx, digest, &len);
    hash_->hex = sha256_hex(digest);
  }
  return hash_->hex;
}

}  // namespace quorvanel::desktop
