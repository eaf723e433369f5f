// tests/desktop/support/update_fixture.cpp
#include "tests/desktop/support/update_fixture.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backend/utils/hash.h"
#include "tests/support/test_support.h"

namespace qvdesk {

namespace {

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

void put_octal(char* field, size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

}  // namespace

TestSigner::TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
}
TestSigner::~TestSigner() { EVP_PKEY_free(pkey(key_)); }

std::string TestSigner::public_key_hex() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey(key_), raw, &len);
  return quorvanel::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string TestSigner::public_key_base64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey(key_), raw, &len);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, raw, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string TestSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

void TarBuilder::header(const std::string& name, char type, std::uint64_t size, int mode,
                        const std::string& link) {
  if (name.size() > 100 && type != 'L' && type != 'x') {
    std::string data = name + '\0';
    header("././@LongLink", 'L', data.size(), 0644);
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
  }
  char h[512];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  put_octal(h + 100, 8, static_cast<std::uint64_t>(mode));
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  last_header_ = out_.size();
  out_.append(h, sizeof h);
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& data, int mode) {
  header(name, '0', data.size(), mode);
  out_ += data;
  out_.append((512 - data.size() % 512) % 512, '\0');
  return *this;
}

TarBuilder& TarBuilder::dir(const std::string& name) {
  header(name, '5', 0, 0755);
  return *this;
}

TarBuilder& TarBuilder::special(const std::string& name, char type, const std::string& link) {
  header(name, type, 0, 0644, link);
  return *this;
}

TarBuilder& TarBuilder::pax_path(const std::string& path) {
  std::string record = " path=" + path + "\n";
  size_t len = record.size() + 1;
  while (std::to_string(len).size() + record.size() != len) ++len;
  record = std::to_string(len) + record;
  header("PaxHeader", 'x', record.size(), 0644);
  out_ += record;
  out_.append((512 - record.size() % 512) % 512, '\0');
  return *this;
}

TarBuilder& TarBuilder::declared_file(const std::string& name, std::uint64_t size) {
  header(name, '0', size, 0644);
  return *this;
}

TarBuilder& TarBuilder::tree(const fs::path& src, const std::string& prefix) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(src)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    const std::string name = prefix + fs::relative(p, src).string();
    if (fs::is_directory(p)) dir(name + "/");
    else if (fs::is_regular_file(p)) file(name, qvtest::read_file(p));
  }
  return *this;
}

TarBuilder& TarBuilder::corrupt_last_checksum() {
  out_[last_header_ + 148] = out_[last_header_ + 148] == '1' ? '2' : '1';
  return *this;
}

std::string TarBuilder::tar() const { return out_ + std::string(1024, '\0'); }

std::string TarBuilder::gzip() const { return qvdesk::gzip(tar()); }

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TarBuilder runtime_archive(const std::string& version_txt, const fs::path& program) {
  TarBuilder b;
  b.dir("backend-dist/");
  b.file("backend-dist/server", qvtest::read_file(program), 0755);
  b.file("version.txt", version_txt, 0755);
  return b;
}

StagedUpdate make_update(const std::string& version, const std::string& artifact,
                         const std::string& platform) {
  StagedUpdate u;
  u.version = version;
  u.artifact = artifact;
  u.manifest["version"] = version;
  u.manifest["platform"] = platform;
  u.manifest["update_type"] = "runtime";
  u.manifest["sha256"] = quorvanel::sha256_hex(artifact);
  u.manifest["size"] = artifact.size();
  return u;
}

void write_staged_update(const fs::path& app_data, const StagedUpdate& u, const TestSigner& signer) {
  const fs::path dir = app_data / "staging" / u.version;
  fs::create_directories(dir);
  const std::string manifest = u.manifest_text ? *u.manifest_text : u.manifest.dump(2);
  qvtest::write_file(dir / "manifest.json", manifest);
  qvtest::write_file(dir / "manifest.sig", u.signature ? *u.signature : signer.sign(manifest));
  qvtest::write_file(dir / "artifact.tar.gz", u.artifact);
  qvtest::write_file(app_data / "update-state.json",
                     "{\n  \"status\": \"ready\",\n  \"pending_version\": \"" + u.version + "\"\n}");
}

}  // namespace qvdesk
