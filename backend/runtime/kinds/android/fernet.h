// backend/runtime/kinds/android/fernet.h: Fernet tokens (version byte 0x80, 8-byte big-endian timestamp,
// 16-byte IV, AES-128-CBC ciphertext with PKCS#7 padding, HMAC-SHA256 over all of it; the
// whole in URL-safe base64 with padding) and the PBKDF2 key derivation the signing
// credentials use.
//
// A Fernet key is 32 bytes in URL-safe base64: the first 16 sign, the last 16 encrypt.
//
// Threads: any thread (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::fernet {

// URL-safe base64 ("-" and "_" in place of "+" and "/"), padded.
std::string urlsafe_b64encode(std::string_view bytes);
// nullopt for text outside the URL-safe alphabet.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

// 32 random bytes in URL-safe base64.
std::string generate_key();

// The token text of `plaintext` under `key` (URL-safe base64 of 32 bytes); `iv` (16 bytes) and
// `timestamp` (epoch seconds) drawn fresh when not given. Throws std::invalid_argument for a
// bad key, std::runtime_error when OpenSSL fails.
std::string encrypt(std::string_view key, std::string_view plaintext,
                    std::optional<std::string_view> iv = std::nullopt,
                    std::optional<std::uint64_t> timestamp = std::nullopt);

// The plaintext of a token, or nullopt when the token is malformed, has another version
// byte, fails its HMAC (another key, changed bytes) or its padding. Tokens never expire here.
std::optional<std::string> decrypt(std::string_view key, std::string_view token);

// PBKDF2-HMAC-SHA256 of `secret` with `salt`: `length` bytes.
std::string pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations, size_t length);

}  // namespace quorvanel::fernet
