// The document, image cache and image generation routes over a real server, mounted as the
// application mounts them: request validation (422), the 400/404 answers, previews, upload
// limits, the headers of served images and the operate guard of the changing routes. Remote
// clients are played through the header x-files-peer, which a test layer turns into the
// client address before the guards run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/files/document_routes.h"
#include "backend/files/image_cache_routes.h"
#include "backend/files/image_generation_routes.h"
#include "backend/app/router_mounts.h"
#include "backend/files/image_cache_service.h"
#include "backend/files/image_generation_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/random_id.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HeaderList;
using qvtest::HttpResponse;

// Runs one server per test over two known projects: p1 has a folder, while the folder of p2 does
// not exist, so that scans of it fail.
class FilesRoutesTest : public ::testing::Test {
 protected:
  FilesRoutesTest() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}},
                                   {"p2", {{"name", "Gone"}, {"path", (root_.path() / "missing").string()}}}});
    read_token_ = qvtest::issue_bridge_token("htk_files_read", "read");
    // Started last, so the projects and the token are in place before the first request.
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-files-peer"); });
  }
  // Stops the server while the project folder still exists; root_ is removed with the members,
  // after this body.
  ~FilesRoutesTest() override { server_.reset(); }

  // Without extra headers the request comes from the local machine and carries no token. The
  // headers are taken by value because one may be added.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    // A body that starts with a brace is sent as JSON. Multipart bodies start with dashes and
    // bring their own content type.
    if (!body.empty() && body[0] == '{') headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  // A request from another computer with the read token.
  HttpResponse remote(const std::string& method, const std::string& target, const std::string& body = {}) {
    return call(method, target, body, {{"x-files-peer", "10.0.0.5"}, {"Authorization", "Bearer " + read_token_}});
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  static std::string detail(const HttpResponse& r) { return json_of(r)["detail"].get<std::string>(); }

  // Scans on each call, so rows of files removed beforehand would be gone. Tests that need a row
  // without its file read the id first and remove the file afterwards.
  std::string scan_and_id(const std::string& rel) {
    call("POST", "/api/projects/p1/documents/scan");
    const oj list = json_of(call("GET", "/api/projects/p1/documents"));
    for (const auto& d : list["documents"])
      if (d["path"] == rel) return d["id"].get<std::string>();
    ADD_FAILURE() << "no row for " << rel;
    return "";
  }

  // Builds a form with a single part. The boundary line opens it, a blank line ends its headers,
  // and the boundary with two more dashes closes the form. The data must not contain the boundary.
  static std::string multipart(const std::string& boundary, const std::string& field, const std::string& filename,
                               const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  }
  // The boundary in the header must be the one used in the body. The field name can be changed to
  // play a form that lacks the expected part.
  HttpResponse upload(const std::string& filename, const std::string& data, const std::string& field = "file") {
    return call("POST", "/api/image-cache/upload", multipart("XyZ", field, filename, data),
                {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }

  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "p1";
  std::string read_token_;
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(FilesRoutesTest, ScanAnswers) {
  qvtest::write_file(project_ / "docs/prd/spec.md", "# Spec\n");
  auto r = call("POST", "/api/projects/p1/documents/scan");
  EXPECT_EQ(r.status, 200);
  // The whole object is compared, so an added key fails too. The rule version is written out as 5
  // and has to be changed here when the registry's version is raised.
  EXPECT_EQ(json_of(r), (oj{{"total", 1}, {"added", 1}, {"updated", 0}, {"removed", 0}, {"rule_version", 5}}));

  r = call("POST", "/api/projects/nope/documents/scan");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "项目不存在");

  r = call("POST", "/api/projects/p2/documents/scan");  // its folder is missing: the scan fails
  // A known project whose scan fails still answers 200, with ok false and zero counts; only an
  // unknown project is a 404.
  ASSERT_EQ(r.status, 200);
  oj failed = json_of(r);
  EXPECT_EQ(failed["ok"], false);
  // rfind with position 0 tests for a prefix, because the rest of the message depends on the
  // failure.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("文档扫描失败: ", 0), 0u);
  for (const char* k : {"added", "updated", "removed", "total"}) EXPECT_EQ(failed[k], 0) << k;
}

TEST_F(FilesRoutesTest, QueryValidation) {
  // The limits 0 and 51 lie just outside the accepted range of 1 to 50. Each target has a single
  // fault, so the first one reported is the one meant.
  const struct {
    std::string target;
    std::string type;  // of the first fault
    std::string param;
  } cases[] = {
      {"/api/projects/p1/documents/search", "missing", "q"},
      {"/api/projects/p1/documents/search?q=", "string_too_short", "q"},
      {"/api/projects/p1/documents/search?q=a&limit=51", "less_than_equal", "limit"},
      {"/api/projects/p1/documents/search?q=a&limit=0", "greater_than_equal", "limit"},
      {"/api/projects/p1/documents/search?q=a&limit=ten", "int_parsing", "limit"},
      {"/api/projects/p1/documents/search?q=a&mentionable=maybe", "bool_parsing", "mentionable"},
      {"/api/projects/p1/documents?include_in_codegen=2", "bool_parsing", "include_in_codegen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call("GET", c.target);
    ASSERT_EQ(r.status, 422);
    oj fault = json_of(r)["detail"][0];
    EXPECT_EQ(fault["type"], c.type);
    // Two plain strings in braces make a JSON array, not an object, which matches the reported
    // location.
    EXPECT_EQ(fault["loc"], (oj{"query", c.param}));
  }
  // Validation comes before the project lookup.
  EXPECT_EQ(call("GET", "/api/projects/nope/documents/search").status, 422);

  qvtest::write_file(project_ / "docs/prd/Spec.md", "# Spec\n");
  qvtest::write_file(project_ / "docs/general/other.md", "# Other\n");
  // Takes the upper bound 50 and an upper-case YES as valid. The lower-case query finds the
  // document titled Spec.
  auto r = call("GET", "/api/projects/p1/documents/search?q=spec&limit=50&mentionable=YES");
  ASSERT_EQ(r.status, 200);  // the never-scanned project is scanned first
  EXPECT_EQ(json_of(r)["total"], 1);
  // Both docs/prd and docs/general belong to the category product, while the subcategory in the
  // next check separates them.
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/documents?category=product&mentionable=true"))["total"], 2);
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/documents?subcategory=prd"))["total"], 1);
  EXPECT_EQ(call("GET", "/api/projects/nope/documents").status, 404);
}

TEST_F(FilesRoutesTest, PatchesAndSingleDocuments) {
  qvtest::write_file(project_ / "docs/prd/spec.md", "# Spec\n");
  const std::string id = scan_and_id("docs/prd/spec.md");

  // Entries with nothing but an id change nothing, so neither the known nor the unknown one is
  // counted.
  auto r = call("PATCH", "/api/projects/p1/documents/batch", R"({"updates": [{"id": ")" + id + R"("}, {"id": "doc_x"}]})");
  EXPECT_EQ(json_of(r), (oj{{"updated", 0}, {"documents", oj::array()}}));
  r = call("PATCH", "/api/projects/p1/documents/batch",
           R"({"updates": [{"id": ")" + id + R"(", "title": "T", "subcategory": "ignored"}, {"id": "doc_x", "status": "s"}]})");
  oj batch = json_of(r);
  // The unknown doc_x is skipped without failing the batch, so one update counts.
  EXPECT_EQ(batch["updated"], 1);
  EXPECT_EQ(batch["documents"][0]["title"], "T");
  // A batch ignores subcategory and the scanned value stays; the patch of a single document
  // further down does change it.
  EXPECT_EQ(batch["documents"][0]["subcategory"], "prd");
  EXPECT_EQ(call("PATCH", "/api/projects/p1/documents/batch", "{}").status, 422);

  // A body without any known field is a 400, while a known field with a wrong type is a 422. The
  // string "yes" is refused as a JSON boolean, although YES passes in a query.
  const struct {
    std::string body;
    int status;
    std::string detail;
  } patches[] = {
      {"{}", 400, "无更新字段"},
      {R"({"colour": "red"})", 400, "无更新字段"},
      {R"({"title": null})", 422, ""},
      {R"({"include_in_codegen": "yes"})", 422, ""},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.body);
    r = call("PATCH", "/api/projects/p1/documents/" + id, p.body);
    EXPECT_EQ(r.status, p.status);
    // For a 422 the detail is a list of faults, which detail() cannot read as a string, so those
    // rows check the status alone.
    if (!p.detail.empty()) {
      EXPECT_EQ(detail(r), p.detail);
    }
  }
  // The body is valid, so the unknown id is the only thing that can be refused.
  r = call("PATCH", "/api/projects/p1/documents/doc_00000000", R"({"status": "final"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "文档不存在");
  r = call("PATCH", "/api/projects/p1/documents/" + id, R"({"status": "final", "include_in_codegen": false, "subcategory": "x"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["status"], "final");
  EXPECT_EQ(json_of(r)["subcategory"], "x");
  // The patch took the project's only document out of the code generation inputs.
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/documents/codegen-inputs"))["total"], 0);

  // Reads the document again, to show that the patch was stored and not just echoed.
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/documents/" + id))["status"], "final");
  // On GET the word batch is taken as a document id, hence the answer for an unknown document.
  r = call("GET", "/api/projects/p1/documents/batch");  // only PATCH has the fixed segment
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "文档不存在");
}

TEST_F(FilesRoutesTest, PreviewsAndDeletes) {
  qvtest::write_file(project_ / "docs/general/pic.png", "\x89PNG");
  qvtest::write_file(project_ / "docs/general/gone.md", "x");
  // The byte 0xff is never valid in UTF-8. The space after it also ends the hex escape, which
  // would otherwise take in any further hex digits.
  qvtest::write_file(project_ / "docs/general/text.md", "# 标题\n\xff ok");
  // The last character has three bytes, so the file is two bytes over the limit and the cut keeps
  // just the first of them.
  std::string big = std::string(DOCUMENT_PREVIEW_MAX_BYTES - 1, 'a') + "中";  // the cut falls inside 中
  qvtest::write_file(project_ / "docs/general/big.md", big);
  qvtest::write_file(project_ / "DESIGN.md", "# D\n");
  // All ids are read before any file is removed, because each lookup scans again and would drop
  // the rows.
  const std::string png = scan_and_id("docs/general/pic.png");
  const std::string gone = scan_and_id("docs/general/gone.md");
  const std::string text = scan_and_id("docs/general/text.md");
  const std::string large = scan_and_id("docs/general/big.md");
  const std::string design = scan_and_id("DESIGN.md");
  fs::remove(project_ / "docs/general/gone.md");
  fs::remove(project_ / "docs/general/pic.png");  // a binary preview never touches the file

  auto r = call("GET", "/api/projects/p1/documents/" + png + "/preview");
  EXPECT_EQ(json_of(r), (oj{{"content", nullptr}, {"format", "binary"}, {"message", "二进制文件不支持预览"}}));
  r = call("GET", "/api/projects/p1/documents/" + gone + "/preview");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "文件不存在");
  r = call("GET", "/api/projects/p1/documents/" + text + "/preview");
  // The invalid byte comes back as U+FFFD, the three bytes EF BF BD. A file shown in full has no
  // truncated key.
  EXPECT_EQ(json_of(r), (oj{{"content", "# 标题\n\xEF\xBF\xBD ok"}, {"format", "markdown"}}));
  r = call("GET", "/api/projects/p1/documents/" + large + "/preview");
  oj cut = json_of(r);
  EXPECT_EQ(cut["truncated"], true);
  // The half character at the cut is dropped, not replaced, so the content is one byte shorter
  // than the limit.
  EXPECT_EQ(cut["content"], std::string(DOCUMENT_PREVIEW_MAX_BYTES - 1, 'a'));
  EXPECT_EQ(call("GET", "/api/projects/p1/documents/doc_00000000/preview").status, 404);
  EXPECT_EQ(detail(call("GET", "/api/projects/nope/documents/" + text + "/preview")), "项目不存在");

  r = call("DELETE", "/api/projects/p1/documents/" + design);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "该文档不允许删除");
  r = call("DELETE", "/api/projects/p1/documents/" + text);
  EXPECT_EQ(json_of(r), (oj{{"ok", true}, {"deleted", 1}, {"file_deleted", true}, {"path", "docs/general/text.md"}}));
  EXPECT_FALSE(fs::exists(project_ / "docs/general/text.md"));
  // The row went with the file, so a second delete finds no document.
  EXPECT_EQ(detail(call("DELETE", "/api/projects/p1/documents/" + text)), "文档不存在");
}

TEST_F(FilesRoutesTest, ChangingRoutesNeedAnOperateToken) {
  qvtest::write_file(project_ / "docs/prd/spec.md", "# Spec\n");
  const std::string id = scan_and_id("docs/prd/spec.md");
  // Reading from another computer needs no more than the read scope.
  EXPECT_EQ(remote("GET", "/api/projects/p1/documents").status, 200);
  EXPECT_EQ(remote("GET", "/api/image-generation/config").status, 200);
  // The upload is sent without a form, which would be a 422 if the body were looked at. The
  // expected 403 shows that the scope is checked first.
  const struct {
    std::string method, target, body;
  } changes[] = {
      {"POST", "/api/projects/p1/documents/scan", ""},
      {"PATCH", "/api/projects/p1/documents/" + id, R"({"title": "x"})"},
      {"PATCH", "/api/projects/p1/documents/batch", R"({"updates": []})"},
      {"DELETE", "/api/projects/p1/documents/" + id, ""},
      {"PUT", "/api/image-generation/config", R"({"enabled": true})"},
      {"POST", "/api/image-generation/test", ""},
      {"POST", "/api/image-cache/upload", ""},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = remote(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(detail(r), "Token scope 'read' insufficient, requires 'operate'");
  }
  // Without a token the remote client is unknown and gets 401; with one of too low a scope it gets
  // 403.
  EXPECT_EQ(call("GET", "/api/projects/p1/documents", "", {{"x-files-peer", "10.0.0.5"}}).status, 401);
  // The document is still there under its old title, so the refused patch and delete had no
  // effect.
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/documents/" + id))["title"], "Spec");
}

TEST_F(FilesRoutesTest, ImageUploadsAndTheirHeaders) {
  // The extension is in capitals on purpose; it must be accepted and served as image/png.
  auto r = upload("Shot.PNG", "png-bytes");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json_of(r)["cache_id"];
  EXPECT_EQ(json_of(r)["url"], "/api/image-cache/" + id);
  auto img = call("GET", "/api/image-cache/" + id);
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "png-bytes");
  EXPECT_EQ(img.header("Content-Type"), "image/png");
  EXPECT_EQ(img.header("X-Content-Type-Options"), "nosniff");
  // Only the SVG below gets a content policy, since a PNG cannot carry script.
  EXPECT_FALSE(img.has_header("Content-Security-Policy"));

  // An SVG opened directly in a browser is a document that can run script, so this one contains
  // some.
  r = upload("draw.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  auto svg = call("GET", json_of(r)["url"].get<std::string>());
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.header("X-Content-Type-Options"), "nosniff");
  // A sandbox without allow-scripts stops the script when the image is opened as a page. Inline
  // styles stay allowed because drawings often use them.
  EXPECT_EQ(svg.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  // No file name: stored as a PNG.
  r = upload("", "bytes");
  EXPECT_TRUE(json_of(r)["cache_id"].get<std::string>().ends_with(".png"));

  r = upload("x.bmp", "b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "不支持的图片类型: .bmp");
  r = upload("x.png", "b", "other");
  EXPECT_EQ(r.status, 422);
  // The file arrived under another field name, so the expected part is reported as the fault.
  EXPECT_EQ(json_of(r)["detail"][0]["loc"], (oj{"body", "file"}));

  // The parent folder, plain and percent-encoded, an encoded backslash and a name that is not
  // stored all get the same answer, so a reply does not show which check refused it.
  for (const char* bad : {"/api/image-cache/..", "/api/image-cache/%2e%2e", "/api/image-cache/missing.png",
                          "/api/image-cache/a%5Cb.png"}) {
    SCOPED_TRACE(bad);
    r = call("GET", bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail(r), "图片不存在或已过期");
  }
}

TEST_F(FilesRoutesTest, UploadBodiesAreBoundedPerRoute) {
  // The image limit itself fits (the form's overhead is allowed for) ...
  auto r = upload("max.png", std::string(image_cache_service::MAX_FILE_SIZE, 'x'));
  // The request is larger than the image by its boundary and part headers. The route's limit
  // therefore has to lie above MAX_FILE_SIZE, or an image of exactly the allowed size would fail.
  EXPECT_EQ(r.status, 200);
  // ... one byte more is the service's refusal ...
  r = upload("over.png", std::string(image_cache_service::MAX_FILE_SIZE + 1, 'x'));
  // One byte over still fits the route's limit, so the request reaches the service, whose message
  // names the 10MB.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "文件大小超过限制 (10MB)");
  // ... and a body beyond the route's limit is refused from its Content-Length, unread.
  qvtest::HttpConnection conn(server_->port());
  // Only the headers are sent. A server that waited for the body would never answer, so getting a
  // reply shows that the announced length was enough.
  conn.send_raw("POST /api/image-cache/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                std::to_string(image_cache_service::MAX_FILE_SIZE + UPLOAD_FORM_OVERHEAD + 1) + "\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 413);
  // Other routes keep the framework's limit (1 MiB).
  qvtest::HttpConnection other(server_->port());
  // Announces 1048577 bytes, one more than 1 MiB, again without sending any. It uses a new
  // connection, since the first one still owes its body.
  other.send_raw("PUT /api/image-generation/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " + std::to_string((1u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(other.read_response().status, 413);
}

TEST_F(FilesRoutesTest, ImageGenerationSettings) {
  auto r = call("GET", "/api/image-generation/config");
  oj view = json_of(r);
  EXPECT_EQ(view["api_key_set"], false);
  // The view says whether a key is set but has no field for the key itself.
  EXPECT_FALSE(view.contains("api_key"));

  r = call("PUT", "/api/image-generation/config",
           R"({"enabled": true, "api_key": "sk-route-secret-0123456789", "base_url": "https://img.example/v1/"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["ok"], true);
  // The trailing slash is dropped before storing.
  EXPECT_EQ(json_of(r)["config"]["base_url"], "https://img.example/v1");
  // The mask keeps the first eight and the last four characters of the key.
  EXPECT_EQ(json_of(r)["config"]["api_key_masked"], "sk-route...6789");
  // An empty key in an update means no change, so a form that was never shown the key can save
  // other settings without erasing it.
  r = call("PUT", "/api/image-generation/config", R"({"api_key": "", "size": "1024x1024"})");
  EXPECT_EQ(json_of(r)["config"]["api_key_set"], true);
  r = call("GET", "/api/image-generation/config");
  // Searches the raw body, so the key would be found in whichever field it turned up.
  EXPECT_EQ(r.body.find("sk-route-secret"), std::string::npos);
  EXPECT_EQ(json_of(r)["size"], "1024x1024");

  r = call("PUT", "/api/image-generation/config", R"({"base_url": "http://example.com/v1"})");
  // A plain http address for a remote host is refused with a message of its own, as a 400 and not
  // a validation fault.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), std::string(image_generation_service::kInsecureBaseUrl));
  EXPECT_EQ(call("PUT", "/api/image-generation/config", R"({"enabled": "yes"})").status, 422);

  // Once the trailing slash is dropped nothing is left, which counts as no address. The value from
  // the body is used here, not the stored one.
  r = call("POST", "/api/image-generation/test", R"({"base_url": "/"})");
  EXPECT_EQ(json_of(r), (oj{{"ok", false}, {"error", "未设置图片 API 地址"}}));
  r = call("POST", "/api/image-generation/test");
  EXPECT_EQ(json_of(r)["ok"], true);
  // Without a body the stored settings are tested. The address is still the first one, so the
  // refused http address was not saved.
  EXPECT_EQ(json_of(r)["base_url"], "https://img.example/v1");
}

}  // namespace
}  // namespace quorvanel
