// tests/desktop/support/update_fixture.h: signed runtime updates made at test time (a fresh
// Ed25519 key pair, tar archives with any entry the tests need, gzip, staging folders).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvdesk {

namespace fs = std::filesystem;

// A key pair generated for one test; only the public half leaves the object.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  std::string public_key_hex() const;
  std::string public_key_base64() const;
  std::string sign(std::string_view message) const;  // 64 raw bytes

 private:
  void* key_;
};

// Builds a tar archive entry by entry (ustar headers; names over 100 bytes get a GNU long-name
// entry first).
class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& data, int mode = 0644);
  TarBuilder& dir(const std::string& name);
  // Any type flag ('1' hard link, '2' symlink, '3' char device, '6' fifo, 'S' sparse, ...).
  TarBuilder& special(const std::string& name, char type, const std::string& link = "");
  // A PAX extended header whose "path" record applies to the next entry (any bytes).
  TarBuilder& pax_path(const std::string& path);
  // A regular-file header that declares `size` bytes; no data follows.
  TarBuilder& declared_file(const std::string& name, std::uint64_t size);
  // Every folder and regular file below `src`, named `prefix` + its relative path.
  TarBuilder& tree(const fs::path& src, const std::string& prefix);
  // Spoils the checksum of the last header written.
  TarBuilder& corrupt_last_checksum();
  std::string tar() const;  // with the two closing zero blocks
  std::string gzip() const;

 private:
  void header(const std::string& name, char type, std::uint64_t size, int mode,
              const std::string& link = "");
  std::string out_;
  size_t last_header_ = 0;
};

std::string gzip(const std::string& data);

// A runtime archive: backend-dist/server (the given program, mode 0755 in the archive) and
// version.txt holding `version_txt`.
TarBuilder runtime_archive(const std::string& version_txt, const fs::path& program);

struct StagedUpdate {
  std::string version;
  std::string artifact;          // bytes of artifact.tar.gz
  nlohmann::ordered_json manifest;  // what manifest.json holds (written with dump(2))
  std::optional<std::string> manifest_text;  // replaces the dump of `manifest` when set
  std::optional<std::string> signature;      // replaces the real signature when set
};

// A staged update of `version` with a manifest that matches `artifact` for `platform`.
StagedUpdate make_update(const std::string& version, const std::string& artifact,
                         const std::string& platform);

// Writes staging/<version>/{manifest.json, manifest.sig, artifact.tar.gz} (signed by `signer`
// unless the signature is replaced) and update-state.json with status ready.
void write_staged_update(const fs::path& app_data, const StagedUpdate& update,
                         const TestSigner& signer);

}  // namespace qvdesk
