// The signing routes over HTTP with the real keytool and a keystore it generated: upload,
// status and delete, a later upload that only changes alias and passwords, the refusals
// (paths outside registered projects, a file path, an upload over the limit, keystores and
// passwords keytool rejects) that leave the signing folder as it was, and the guards.
#include "backend/runtime_routes/signing_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/runtime/kinds/android/signing_credentials.h"
#include "backend/utils/child_process.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// One part of the upload form. With `filename` it goes out as a file part, without it as a plain
// text field. An empty optional leaves the attribute out, while an empty string would still write
// filename="".
struct FormPart {
  std::string name, value;
  std::optional<std::string> filename;
};

// Builds the body by hand around the boundary SgB, which upload() names in its Content-Type
// header, so the two must change together. Names and values go in unescaped: a quote in a name or
// a line "--SgB" in a value would break the framing.
std::string signing_multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--SgB\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The first CRLF ends whichever header came last and the second is the empty line before the
    // content. The CRLF after the value belongs to the next boundary, so binary keystore bytes
    // arrive unchanged.
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--SgB--\r\n";
}

// A PKCS12 keystore made by keytool (once for the suite).
const std::string& keystore_bytes() {
  // The lambda runs on the first call only. The tests compare the stored file with this value byte
  // for byte, and a second generated key would differ. If it throws, the static stays
  // uninitialised and the next call tries again.
  static const std::string bytes = [] {
    qvtest::TempDir dir;
    const fs::path ks = dir / "release.p12";
    // The password "store-secret" and the alias "release" are what the tests send through form(),
    // so a change here must be made there too.
    CommandResult r = run_command({"keytool", "-genkeypair", "-keystore", ks.string(), "-storetype", "PKCS12", "-storepass",
                                   "store-secret", "-keypass", "store-secret", "-alias", "release", "-dname", "CN=Test",
                                   "-keyalg", "EC", "-groupname", "secp256r1", "-validity", "2"},
                                  {.timeout = std::chrono::seconds(60)});
    // An exception rather than an ASSERT, which can't be used in a function that returns a value.
    if (r.exit_code != 0) throw std::runtime_error("keytool -genkeypair failed: " + r.stdout_text + r.stderr_text);
    // Read into memory while `dir` is still in scope, so the returned bytes don't depend on the
    // temporary folder.
    return qvtest::read_file(ks);
  }();
  return bytes;
}

// Each test gets its own project folder and server. `project_` is declared before `server_`, so
// the folder exists when the server starts and the server is destroyed first.
class SigningRoutesTest : public ::testing::Test {
 protected:
  SigningRoutesTest() {
    // Saved before the server starts. This registration is what lets requests for the folder
    // through; an unregistered path is answered with 403.
    project_data::save_projects(oj{{"p1", {{"name", "p1"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
  }
  std::string path() const { return project_.path().string(); }
  fs::path dir() const { return (project_.path() / ".kelvory" / "signing"); }
  // `headers` is taken by value, so a list that a test uses for several requests doesn't collect
  // Content-Type entries.
  qvtest::HttpResponse upload(std::vector<FormPart> parts, qvtest::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=SgB");
    return qvtest::http_request(server_->port(), "POST", "/api/signing/keystore/upload", headers, signing_multipart(parts));
  }
  // An empty `project` stands for the registered one, so this helper can't send an empty path.
  // Without `file` the part is left out altogether, which asks the route to check against the
  // keystore it already holds.
  std::vector<FormPart> form(const std::string& password, const std::optional<std::string>& file, const std::string& alias = "release",
                             const std::string& project = "") const {
    std::vector<FormPart> parts = {{"project_path", project.empty() ? path() : project}, {"keystore_alias", alias}, {"ks_password", password}};
    if (file) parts.push_back({"file", *file, "release.p12"});
    return parts;
  }
  // Gives the parsed body on 200 and {"http": code} otherwise, so that one comparison covers both
  // outcomes: a refused folder reads as {"http": 403}.
  oj status(const std::string& project = "") {
    auto r = qvtest::http_get(server_->port(), "/api/signing/status?project_path=" + http::url_encode(project.empty() ? path() : project));
    return r.status == 200 ? oj::parse(r.body) : oj{{"http", r.status}};
  }
  static std::string detail(const qvtest::HttpResponse& r) { return oj::parse(r.body)["detail"].get<std::string>(); }

  qvtest::TempDir project_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(SigningRoutesTest, UploadStatusAndDelete) {
  // ordered_json compares members in their order, so these comparisons also fix the order of the
  // keys in the answer.
  EXPECT_EQ(status(), (oj{{"has_keystore", false}, {"keystore_path", nullptr}, {"alias", nullptr}, {"has_saved_password", false}}));
  auto r = upload(form("store-secret", keystore_bytes()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body), (oj{{"success", true},
                                   {"keystore_path", (dir() / "release.keystore").string()},
                                   {"alias", "release"},
                                   {"password_saved", true}}));
  EXPECT_EQ(qvtest::read_file(dir() / "release.keystore"), keystore_bytes());
  EXPECT_FALSE(fs::exists(dir() / "release.keystore.tmp"));
  // The keystore, the alias and the credentials are readable and writable by their owner alone,
  // inside a folder only the owner can enter.
  for (const char* file : {"release.keystore", "alias.txt", "credentials.enc"}) EXPECT_EQ(qvtest::file_mode(dir() / file), 0600u) << file;
  EXPECT_EQ(qvtest::file_mode(dir()), 0700u);
  EXPECT_EQ(status(path() + "//"), (oj{{"has_keystore", true},
                                       {"keystore_path", (dir() / "release.keystore").string()},
                                       {"alias", "release"},
                                       {"has_saved_password", true}}))
      << "the normalised path text opens the saved passwords";
  // A new store object made from the path alone, so it has to read what the route left on disk.
  // The form sent only ks_password, so the key password checked below was taken from it.
  auto saved = SigningCredentialStore(path()).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->key_password, "store-secret");

  // Without a file: alias and passwords, checked against the stored keystore; not remembered.
  auto parts = form("store-secret", std::nullopt);
  // The first upload didn't send this field and its password was saved, so remembering is the
  // default. "false" must also remove the credentials saved earlier.
  parts.push_back({"remember_password", "false"});
  r = upload(parts);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["password_saved"], false);
  EXPECT_FALSE(fs::exists(dir() / "credentials.enc"));
  EXPECT_EQ(status()["has_saved_password"], false);

  // The alias file alone (no keystore) reports no alias.
  auto del = qvtest::http_request(server_->port(), "DELETE", "/api/signing/keystore?project_path=" + http::url_encode(path()));
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(oj::parse(del.body), (oj{{"success", true}, {"message", "Keystore 和密码已删除"}}));
  EXPECT_FALSE(fs::exists(dir() / "release.keystore"));
  qvtest::write_file(dir() / "alias.txt", "release");
  EXPECT_EQ(status()["alias"], nullptr);
}

TEST_F(SigningRoutesTest, RefusedInputsLeaveTheSigningFolderAsItWas) {
  qvtest::TempDir outside;
  qvtest::write_file(project_ / "file.txt", "x");
  // The cases share one project and run in order. The first one needs a project with no keystore
  // yet, and each later one relies on the refusals before it having written nothing.
  const struct {
    const char* what;
    std::vector<FormPart> parts;
    int status;
    std::string detail;
  } cases[] = {
      {"first upload without a file", form("store-secret", std::nullopt), 400, "尚未配置证书，请先上传 keystore 文件"},
      {"outside every project", form("store-secret", keystore_bytes(), "release", outside.path().string()), 403,
       "项目路径必须位于已登记的项目内"},
      {"a file, not a folder", form("store-secret", keystore_bytes(), "release", (project_ / "file.txt").string()), 400,
       "项目路径不存在"},
      {"wrong password", form("wrong-secret", keystore_bytes()), 400, "Keystore 密码不正确，请重新输入"},
      {"unknown alias", form("store-secret", keystore_bytes(), "nobody"), 400, "Key alias 'nobody' 不存在于 keystore 中"},
      {"not a keystore", form("store-secret", std::string("this is not a keystore")), 400, "Keystore 验证失败: "},
  };
  for (const auto& c : cases) {
    auto r = upload(c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // `detail` is a prefix, since rfind(x, 0) is 0 only when the text starts with x. The "not a
    // keystore" message goes on with more text after its colon.
    EXPECT_EQ(detail(r).rfind(c.detail, 0), 0u) << c.what << ": " << r.body;
    EXPECT_FALSE(fs::exists(dir() / "release.keystore")) << c.what;
    EXPECT_FALSE(fs::exists(dir() / "release.keystore.tmp")) << c.what;
    EXPECT_FALSE(fs::exists(dir() / "alias.txt")) << c.what;
  }
  EXPECT_FALSE(fs::exists(outside / ".kelvory"));
  EXPECT_EQ(status(outside.path().string()), (oj{{"http", 403}}));
  EXPECT_EQ(status((project_ / "file.txt").string()), (oj{{"http", 400}}));

  // A configured keystore survives a rejected replacement.
  ASSERT_EQ(upload(form("store-secret", keystore_bytes())).status, 200);
  EXPECT_EQ(upload(form("wrong-secret", std::string("garbage"))).status, 400);
  EXPECT_EQ(qvtest::read_file(dir() / "release.keystore"), keystore_bytes());
  EXPECT_FALSE(fs::exists(dir() / "release.keystore.tmp"));
  // With no file the password is checked against the stored keystore. The refusal must come before
  // the saved credentials are touched.
  EXPECT_EQ(upload(form("wrong-secret", std::nullopt)).status, 400);
  EXPECT_TRUE(SigningCredentialStore(path()).load()) << "the saved passwords stay";

  // Over the limit: refused before the body is read.
  qvtest::HttpConnection conn(server_->port());
  // Sends headers alone, announcing 1 MiB (1u << 20 bytes) more than the keystore limit. No body
  // follows, so the 413 must be decided from Content-Length.
  conn.send_raw("POST /api/signing/keystore/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: multipart/form-data; boundary=SgB\r\nContent-Length: " +
                std::to_string(MAX_KEYSTORE_UPLOAD_BYTES + (1u << 20)) + "\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 413);
}

// A cloned project may carry the signing folder's files as links out of it: each route is refused
// with the 409 and neither reads, answers, replaces nor removes what they point at.
TEST_F(SigningRoutesTest, SigningFilesLinkedOutOfTheProjectAreRefused) {
  qvtest::TempDir outside;
  const std::string mark = "OUTSIDE-KEY-TEXT";
  for (const char* name : {"alias.txt", "release.keystore"}) {
    SCOPED_TRACE(name);
    // Clears the link of the round before. If alias.txt were still a link in the second round, the
    // setup upload would be refused with 409.
    fs::remove_all(dir());
    fs::create_directories(dir());
    ASSERT_EQ(upload(form("store-secret", keystore_bytes())).status, 200);
    qvtest::write_file(outside / name, mark);
    // The real file has to go first, because create_symlink fails when the name is taken.
    fs::remove(dir() / name);
    fs::create_symlink(outside / name, dir() / name);

    const auto st = qvtest::http_get(server_->port(), "/api/signing/status?project_path=" + http::url_encode(path()));
    const auto up = upload(form("store-secret", keystore_bytes()));
    const auto del = qvtest::http_request(server_->port(), "DELETE", "/api/signing/keystore?project_path=" + http::url_encode(path()));
    // All three requests have run by now, so the checks after this loop see the state that upload
    // and delete together left behind.
    for (const auto* r : {&st, &up, &del}) {
      EXPECT_EQ(r->status, 409) << r->body;
      EXPECT_EQ(r->body.find(mark), std::string::npos) << r->body;
    }
    EXPECT_EQ(qvtest::read_file(outside / name), mark);
    EXPECT_TRUE(fs::is_symlink(dir() / name));
    EXPECT_FALSE(fs::exists(dir() / "release.keystore.tmp"));
  }
}

TEST_F(SigningRoutesTest, RemoteCallersNeedReadAndOperateTokens) {
  const std::string status_target = "/api/signing/status?project_path=" + http::url_encode(path());
  EXPECT_EQ(qvtest::http_get(server_->port(), status_target, {{"x-test-peer", "192.0.2.9"}}).status, 401);
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const qvtest::HeaderList read = {{"x-test-peer", "192.0.2.9"}, {"Authorization", "Bearer " + reader}};
  EXPECT_EQ(qvtest::http_get(server_->port(), status_target, read).status, 200);
  // The same form is accepted with an operate token below, so the 403 comes from the scope and not
  // from the content. A caller without a token gets 401 instead.
  EXPECT_EQ(upload(form("store-secret", keystore_bytes()), read).status, 403);
  EXPECT_EQ(qvtest::http_request(server_->port(), "DELETE", "/api/signing/keystore?project_path=" + http::url_encode(path()), read).status,
            403);
  const std::string operate = qvtest::issue_bridge_token("op", "operate");
  EXPECT_EQ(upload(form("store-secret", keystore_bytes()), {{"x-test-peer", "192.0.2.9"}, {"Authorization", "Bearer " + operate}}).status,
            200);
}

}  // namespace
}  // namespace quorvanel
