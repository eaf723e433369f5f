// Fernet tokens against the published vector and the token layout, and the signing credential
// store: the round trip, the key tied to the machine key and the path text, the file's shape
// and permissions, and damaged or foreign files read as no saved password.
#include "backend/runtime/kinds/android/signing_credentials.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/runtime/kinds/android/fernet.h"
#include "backend/utils/base64.h"
#include "backend/utils/child_process.h"
#include "backend/utils/hash.h"
#include "backend/utils/machine_id.h"
#include "backend/utils/paths.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// The published test vector of the token format.
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

TEST(Fernet, MatchesThePublishedVectorAndItsLayout) {
  EXPECT_EQ(fernet::encrypt(kVectorKey, "hello", iv_0_to_15(), kVectorTime), kVectorToken);
  EXPECT_EQ(fernet::decrypt(kVectorKey, kVectorToken).value_or("<none>"), "hello");

  // The layout, byte by byte: version, big-endian time, the IV, whole AES blocks, the tag.
  const std::string raw = *fernet::urlsafe_b64decode(kVectorToken);
  ASSERT_EQ(raw.size(), 1u + 8 + 16 + 16 + 32);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  EXPECT_EQ(raw.substr(1, 8), std::string("\0\0\0\0\x1d\xc0\x9e\xb0", 8));
  EXPECT_EQ(raw.substr(9, 16), iv_0_to_15());

  // A fresh token of the same text differs (new IV and time) and still opens.
  const std::string fresh = fernet::encrypt(kVectorKey, "hello");
  EXPECT_NE(fresh, kVectorToken);
  EXPECT_EQ(fernet::decrypt(kVectorKey, fresh).value_or(""), "hello");
}

// The openssl tool's output for `args`, `input` on its standard input.
std::string openssl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv, {.timeout = std::chrono::seconds(30), .input = input});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// A token put together from its parts: the version byte, the time, the IV, the ciphertext of
// `openssl enc` and the tag of `openssl dgst`, encoded by hand.
TEST(Fernet, OpensATokenAssembledFromItsParts) {
  std::string signing_key, encryption_key;
  for (int i = 0; i < 16; ++i) {
    signing_key += static_cast<char>(0xA0 + i);
    encryption_key += static_cast<char>(0x10 + i);
  }
  const std::string key = fernet::urlsafe_b64encode(signing_key + encryption_key);
  const std::string iv("\x0f\x0e\x0d\x0c\x0b\x0a\x09\x08\x07\x06\x05\x04\x03\x02\x01\x00", 16);
  const std::string plaintext = R"({"ks_password": "\u5bc6\u7801", "key_password": "k"})";
  std::string token("\x80\x00\x00\x00\x00\x65\x00\x00\x01", 9);  // version, 0x65000001
  token += iv;
  token += openssl({"enc", "-aes-128-cbc", "-K", hex_encode(encryption_key), "-iv", hex_encode(iv)}, plaintext);
  token += openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hex_encode(signing_key), "-binary"}, token);
  const std::string text = fernet::urlsafe_b64encode(token);
  EXPECT_EQ(fernet::decrypt(key, text).value_or("<none>"), plaintext);
  EXPECT_EQ(fernet::encrypt(key, plaintext, iv, 0x65000001), text);
}

TEST(Fernet, RefusesTokensThatDoNotOpen) {
  std::string raw = *fernet::urlsafe_b64decode(kVectorToken);
  auto changed = [&](size_t at) {
    std::string copy = raw;
    copy[at] = static_cast<char>(copy[at] ^ 1);
    return fernet::urlsafe_b64encode(copy);
  };
  const struct {
    const char* what;
    std::string key, token;
  } cases[] = {
      {"another key", fernet::generate_key(), kVectorToken},
      {"version byte", kVectorKey, changed(0)},
      {"timestamp", kVectorKey, changed(3)},
      {"ciphertext", kVectorKey, changed(30)},
      {"tag", kVectorKey, changed(raw.size() - 1)},
      {"cut short", kVectorKey, fernet::urlsafe_b64encode(raw.substr(0, 40))},
      {"not base64", kVectorKey, "gAAAA$$$"},
      {"standard alphabet", kVectorKey, std::string(kVectorToken).replace(60, 1, "+")},
      {"bad key", "short", kVectorToken},
  };
  for (const auto& c : cases) EXPECT_FALSE(fernet::decrypt(c.key, c.token)) << c.what;
}

TEST(Fernet, Pbkdf2GivesTheStandardDigest) {
  // RFC 7914's PBKDF2-HMAC-SHA256 vector: "passwd", "salt", 1 round, 64 bytes.
  EXPECT_EQ(hex_encode(fernet::pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  CredentialStoreTest() { fs::create_directories(project()); }
  std::string project() const { return (dir_.path() / "app").string(); }
  fs::path file() const { return (fs::path(project()) / ".kelvory" / "signing") / "credentials.enc"; }
  qvtest::TempDir dir_;
};

TEST_F(CredentialStoreTest, SavesAndLoadsOnTheSameMachineAndPath) {
  SigningCredentialStore store(project());
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.has_saved_password());
  store.save("s3cret-密码");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ks_password, "s3cret-密码");
  EXPECT_EQ(loaded->key_password, "s3cret-密码") << "no key password: the keystore password";
  store.save("ks", "key");
  EXPECT_EQ(store.load()->key_password, "key");
  EXPECT_EQ(SigningCredentialStore(project()).load()->ks_password, "ks") << "a new store of the same text";

  // Owner-only files in an owner-only folder; one JSON line in the fixed key order.
  EXPECT_EQ(qvtest::file_mode(file()), 0600u);
  EXPECT_EQ(qvtest::file_mode((fs::path(project()) / ".kelvory" / "signing")), 0700u);
  const std::string text = qvtest::read_file(file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("{\"version\": 1, \"salt\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\", \"token\": \""), std::string::npos);
  EXPECT_EQ(text.find("ks_password"), std::string::npos) << "nothing readable inside";
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(base64_decode(doc["salt"].get<std::string>())->size(), 16u);

  // A new salt and token at every save.
  store.save("ks", "key");
  EXPECT_NE(qvtest::read_file(file()), text);
  EXPECT_TRUE(store.remove());
  EXPECT_FALSE(store.remove());
  EXPECT_FALSE(store.has_saved_password());
}

TEST_F(CredentialStoreTest, AnotherMachineKeyOrPathTextOpensNothing) {
  SigningCredentialStore(project()).save("pw");
  EXPECT_FALSE(SigningCredentialStore(project() + "/").load()) << "the text is the key, not the folder";
  EXPECT_TRUE(SigningCredentialStore(normalize_project_path_text(project() + "/")).load());

  get_machine_id();
  qvtest::write_file(data_dir() / "machine_key", std::string(32, 'a'));
  reset_machine_id_cache_for_tests();
  EXPECT_FALSE(SigningCredentialStore(project()).load());
  EXPECT_FALSE(SigningCredentialStore(project()).has_saved_password());
}

TEST_F(CredentialStoreTest, DamagedFilesReadAsNone) {
  const std::string salt = base64_encode(std::string(16, 'x'));
  const std::string cases[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"version": 1, "token": "AAAA"})",
      R"({"version": 1, "salt": ")" + salt + "\"}",
      R"({"version": 1, "salt": "***", "token": "AAAA"})",
      R"({"version": 1, "salt": ")" + salt + R"(", "token": "AAAA"})",
      R"({"version": 1, "salt": 5, "token": "AAAA"})",
  };
  ensure_signing_dir(project());
  for (const auto& text : cases) {
    qvtest::write_file(file(), text);
    EXPECT_FALSE(SigningCredentialStore(project()).load()) << text;
  }
}

TEST(SigningPaths, NormalisedPathTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"a/b/", "a/b"}, {"/", "/"}, {"/a/../b", "/a/../b"}, {"./", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_project_path_text(in), out) << in;
}


// The signing folder, the credentials file or the data folder a link out: saving, loading and
// removing are refused and the outside files stay as they were.
TEST(SigningCredentialsLinks, ALinkOutOfTheProjectAtAnyDepthIsRefused) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> call;
  } cases[] = {
      {"save", [](const fs::path& p) { return SigningCredentialStore(p.string()).save("pw"), std::string(); }},
      {"load", [](const fs::path& p) { return (void)SigningCredentialStore(p.string()).load(), std::string(); }},
      {"remove", [](const fs::path& p) { return (void)SigningCredentialStore(p.string()).remove(), std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(".kelvory/signing/credentials.enc",
                                           {.call = c.call, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel
