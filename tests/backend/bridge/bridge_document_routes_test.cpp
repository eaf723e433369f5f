// The bridge's document routes over a real server and a real project folder: scan, list,
// search, preview (formats, a link out of the project, a missing file), metadata patch and the
// delete that needs a dangerous token and removes the file; unknown projects and scopes.
#include "backend/bridge/bridge_document_routes.h"

#include <gtest/gtest.h>

#include "tests/backend/bridge/bridge_fixture.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;

class BridgeDocumentTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    qvtest::write_file(project_ / "docs/prd/spec.md", "# Spec\n规格\n");
    qvtest::write_file(project_ / "docs/general/NOTES.MD", "# upper case suffix\n");
    start();
  }
  std::string id_of(const std::string& rel) {
    const oj list = json_of(bridge("GET", "/projects/p1/documents", "read"));
    for (const auto& d : list["documents"])
      if (d["path"] == rel) return d["id"].get<std::string>();
    ADD_FAILURE() << "no row for " << rel;
    return "";
  }
  oj scan() {
    auto r = bridge("POST", "/projects/p1/documents/scan", "operate");
    EXPECT_EQ(r.status, 200);
    return json_of(r);
  }
};

TEST_F(BridgeDocumentTest, ScanListSearchAndPreview) {
  EXPECT_EQ(scan()["added"], 2);
  auto list = json_of(bridge("GET", "/projects/p1/documents?category=product", "read"));
  EXPECT_EQ(list["total"], 2);

  auto found = json_of(bridge("GET", "/projects/p1/documents/search?q=spec", "read"));
  ASSERT_EQ(found["documents"].size(), 1u);
  EXPECT_EQ(found["documents"][0]["path"], "docs/prd/spec.md");

  auto preview = json_of(bridge("GET", "/projects/p1/documents/" + id_of("docs/prd/spec.md") + "/preview", "read"));
  EXPECT_EQ(preview["content"], "# Spec\n规格\n");
  EXPECT_EQ(preview["format"], "markdown");
  EXPECT_EQ(preview["document"]["path"], "docs/prd/spec.md");
  EXPECT_FALSE(preview.contains("truncated"));

  preview = json_of(bridge("GET", "/projects/p1/documents/" + id_of("docs/general/NOTES.MD") + "/preview", "read"));
  EXPECT_EQ(preview["format"], "text") << "the suffix is compared in its letter case";
}

TEST_F(BridgeDocumentTest, PreviewOfMovedOrEscapingFiles) {
  scan();
  const std::string spec = id_of("docs/prd/spec.md");
  const std::string notes = id_of("docs/general/NOTES.MD");
  // The index is read as it stands: the files change behind it.
  qvtest::write_file(root_.path() / "outside.md", "secret");
  fs::remove(project_ / "docs/prd/spec.md");
  fs::create_symlink(root_.path() / "outside.md", project_ / "docs/prd/spec.md");
  auto r = bridge("GET", "/projects/p1/documents/" + spec + "/preview", "read");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "Path traversal detected");

  fs::remove(project_ / "docs/general/NOTES.MD");
  auto missing = json_of(bridge("GET", "/projects/p1/documents/" + notes + "/preview", "read"));
  EXPECT_EQ(missing["content"], "");
  EXPECT_EQ(missing["format"], "not_found");

  r = bridge("GET", "/projects/p1/documents/doc_00000000/preview", "read");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Document doc_00000000 not found");
}

TEST_F(BridgeDocumentTest, PatchAndDelete) {
  scan();
  const std::string id = id_of("docs/prd/spec.md");
  auto r = remote_json("PATCH", "/projects/p1/documents/" + id, "operate", {{"updates", {{"title", "新标题"}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["title"], "新标题");
  r = remote_json("PATCH", "/projects/p1/documents/" + id, "operate", {{"updates", {{"path", "elsewhere.md"}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null") << "no changeable key";
  EXPECT_EQ(remote_json("PATCH", "/projects/p1/documents/" + id, "operate", oj::object()).status, 422);

  EXPECT_EQ(bridge("DELETE", "/projects/p1/documents/" + id, "operate").status, 403);
  EXPECT_TRUE(fs::exists(project_ / "docs/prd/spec.md"));
  r = bridge("DELETE", "/projects/p1/documents/" + id, "dangerous");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["ok"], true);
  EXPECT_FALSE(fs::exists(project_ / "docs/prd/spec.md"));
  r = bridge("DELETE", "/projects/p1/documents/" + id, "dangerous");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (oj{{"ok", false}, {"error", "文档不存在"}}));
}

TEST_F(BridgeDocumentTest, UnknownProjectAndScopes) {
  const struct {
    std::string method, path, scope;
    int status;
  } cases[] = {
      {"POST", "/projects/nope/documents/scan", "operate", 404},
      {"GET", "/projects/nope/documents", "read", 404},
      {"GET", "/projects/nope/documents/doc_1/preview", "read", 404},
      {"DELETE", "/projects/nope/documents/doc_1", "dangerous", 404},
      {"GET", "/projects/nope/documents/search?q=x", "read", 200},  // the index as it stands, no lookup
      {"GET", "/projects/p1/documents", "", 401},
      {"POST", "/projects/p1/documents/scan", "read", 403},
      {"GET", "/projects/p1/documents/search?limit=0", "read", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.scope);
    auto r = bridge(c.method, c.path, c.scope);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(detail(r), "Project nope not found");
    }
  }
}

}  // namespace
}  // namespace quorvanel::bridge
