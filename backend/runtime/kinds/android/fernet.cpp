/*
 * Builds and opens Fernet tokens and derives keys from a secret. encrypt lays out header, IV and
 * ciphertext in one string, appends the HMAC of all that and encodes the result; decrypt walks the
 * same layout backwards and checks the HMAC before it touches the ciphertext. Both get their
 * signing and encryption halves from split_key, and both use aes_cbc for the cipher. In encrypt a
 * bad key is an exception, while in decrypt it is nullopt like every other reason a token cannot
 * be opened.
 */
#include "backend/runtime/kinds/android/fernet.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "backend/utils/base64.h"
#include "backend/utils/random_id.h"

namespace quorvanel::fernet {

namespace {

constexpr unsigned char kFernetVersion = 0x80;
// Version, timestamp and IV make 25 bytes, so the IV starts at offset 9 and the ciphertext at
// offset 25.
constexpr size_t kHeaderBytes = 1 + 8 + 16;
constexpr size_t kMacBytes = 32;

struct KeyParts {
  std::string signing, encryption;
};

// Anything that does not decode to exactly 32 bytes is refused, so each half is 16 bytes. aes_cbc
// depends on this: it passes OpenSSL a bare pointer, and AES-128 reads 16 bytes from it whatever
// the view's size.
std::optional<KeyParts> split_key(std::string_view key) {
  auto raw = urlsafe_b64decode(key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return KeyParts{raw->substr(0, 16), raw->substr(16)};
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding; nullopt when decryption finds bad padding.
std::optional<std::string> aes_cbc(bool encrypting, std::string_view key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1)
    throw std::runtime_error("AES init failed");
  // PKCS#7 adds 1 to 16 bytes, so encryption can outgrow its input by up to one block: 5 bytes
  // become 16, and 16 bytes become 32. Without the spare block OpenSSL would write past the end.
  std::string out(in.size() + 16, '\0');
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) return std::nullopt;
  // Cuts the buffer to what was written. Decrypting 32 bytes that hold 20 bytes of text gives len
  // 16, as OpenSSL holds the last block back, then tail 4, so 20 remain.
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // The standard characters are refused before the mapping; after it they could not be told from
    // a translated "-" or "_", and both alphabets would be accepted.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return base64_decode(standard);
}

std::string generate_key() { return urlsafe_b64encode(random_bytes(32)); }

std::string encrypt(std::string_view key, std::string_view plaintext, std::optional<std::string_view> iv,
                    std::optional<std::uint64_t> timestamp) {
  auto parts = split_key(key);
  if (!parts) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  const std::string iv_bytes = iv ? std::string(*iv) : random_bytes(16);
  // Checked for a caller's IV as well as a drawn one, because aes_cbc does not look at the length
  // and decrypt expects the ciphertext at a fixed offset.
  if (iv_bytes.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  const std::uint64_t ts = timestamp.value_or(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  std::string token(1, static_cast<char>(kFernetVersion));
  // Highest byte first, so a timestamp of 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((ts >> shift) & 0xff);
  token += iv_bytes;
  auto cipher = aes_cbc(true, parts->encryption, iv_bytes, plaintext);
  if (!cipher) throw std::runtime_error("AES encryption failed");
  token += *cipher;
  // The HMAC is computed over the token as it stands, from version byte to last ciphertext block,
  // and appended afterwards. Anything added to the token has to go in before this line to be
  // covered.
  token += hmac_sha256(parts->signing, token);
  return urlsafe_b64encode(token);
}

std::optional<std::string> decrypt(std::string_view key, std::string_view token) {
  auto parts = split_key(key);
  if (!parts) return std::nullopt;
  auto raw = urlsafe_b64decode(token);
  // The size test has to come first: it makes reading byte 0 valid and keeps the unsigned
  // subtractions below from wrapping.
  if (!raw || raw->size() < kHeaderBytes + kMacBytes || static_cast<unsigned char>((*raw)[0]) != kFernetVersion)
    return std::nullopt;
  const size_t body = raw->size() - kMacBytes;
  // Padding means even an empty plaintext takes one block, so the ciphertext is a non-zero
  // multiple of 16. The shortest token that passes has 73 bytes: 73 - 32 = 41, and 41 - 25 = 16.
  if ((body - kHeaderBytes) % 16 != 0 || body == kHeaderBytes) return std::nullopt;
  const std::string mac = hmac_sha256(parts->signing, std::string_view(*raw).substr(0, body));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Comparing before decryption also
  // means that padding is looked at only in tokens signed with this key.
  if (CRYPTO_memcmp(mac.data(), raw->data() + body, kMacBytes) != 0) return std::nullopt;
  return aes_cbc(false, parts->encryption, std::string_view(*raw).substr(9, 16),
                 std::string_view(*raw).substr(kHeaderBytes, body - kHeaderBytes));
}

std::string pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace quorvanel::fernet
