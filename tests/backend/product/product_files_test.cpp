/*
 * Checks the functions that list, find, read and delete a project's product files, with most
 * attention to which names they must refuse. A name is resolved through its links and must then
 * lie in the folder of its kind, so the tests build links, sibling folders with similar names and
 * a file outside the project. The listing of generated files joins two sources, the document
 * registry and the docs folder, and therefore needs a registry scan first. Each test gets a fresh
 * temporary project.
 */
#include "backend/product/product_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/files/document_registry_service.h"
#include "tests/support/test_support.h"

namespace quorvanel::product_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class ProductFiles : public ::testing::Test {
 protected:
  qvtest::TempDir root;
  // project and outside are built from root, so root must stay declared first. They are siblings,
  // which puts the secret file within reach of a "../" name or a link.
  fs::path project = root / "project";
  fs::path outside = root / "outside";

  void SetUp() override {
    fs::create_directories(project);
    write_file(outside / "secret.txt", "secret");
  }
};

TEST_F(ProductFiles, AttachmentsAreListedByNameWithoutCreatingTheFolder) {
  EXPECT_TRUE(list_attachments(project).empty());
  EXPECT_FALSE(fs::exists(project / "docs"));

  write_file(project / "docs/attachments/b.PDF", "%PDF");
  write_file(project / "docs/attachments/a.md", "# a");
  write_file(project / "docs/attachments/.hidden", "x");
  write_file(project / "docs/attachments/sub/inner.txt", "x");
  fs::create_symlink(outside / "secret.txt", project / "docs/attachments/leak.txt");
  const ordered_json listed = list_attachments(project);
  // Five entries exist and three are listed. Hidden files count, but the subfolder is not entered
  // and the link is left out.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], ".hidden");
  EXPECT_EQ(listed[0]["type"], "application/octet-stream");
  EXPECT_EQ(listed[1]["name"], "a.md");
  EXPECT_EQ(listed[1]["path"], "docs/attachments/a.md");
  EXPECT_EQ(listed[1]["size"], 3);
  EXPECT_EQ(listed[1]["type"], "text/markdown");
  // The type comes from the suffix without regard to case, since the file is called b.PDF.
  EXPECT_EQ(listed[2]["type"], "application/pdf");
  // The time is local and carries no Z, which would mark it as UTC.
  EXPECT_EQ(listed[1]["uploaded_at"].get<std::string>().find('Z'), std::string::npos);

  // A name that is not UTF-8 is listed with U+FFFD in place of its bad bytes.
  write_file(project / "docs/attachments/z\xff.txt", "x");
  const ordered_json again = list_attachments(project);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3]["name"], "z\xEF\xBF\xBD.txt");
  // dump() throws on text that is not valid UTF-8, so one bad file name would otherwise break the
  // whole listing.
  EXPECT_NO_THROW(again.dump());
}

// Every kind resolves inside its folder only, links followed and folders compared by
// component (a sibling whose name starts with the folder's name is outside).
TEST_F(ProductFiles, NamesResolveInsideTheirKindsFolderOnly) {
  write_file(project / "docs/prd/spec.md", "spec");
  write_file(project / "docs/attachments/a.txt", "a");
  write_file(project / "docs-old/x.md", "x");
  write_file(project / "docs/attachments-old/y.txt", "y");
  write_file(project / "deliberation-docs/both.md", "top");
  write_file(project / ".kelvory/deliberation/both.md", "meta");
  write_file(project / ".kelvory/deliberation/only-meta.md", "meta");
  write_file(project / "src/main.c", "int main;");
  fs::create_symlink(outside / "secret.txt", project / "docs/link-out.md");
  fs::create_symlink(outside, project / "docs/dir-out");
  fs::create_symlink(project / "docs/prd/spec.md", project / "docs/link-in.md");
  fs::create_symlink(outside / "secret.txt", project / "docs/attachments/link-out.txt");

  struct Case {
    std::string kind, name;
    std::optional<fs::path> expected;
  };
  // Results come back with links resolved. The expected paths start from the canonical project
  // folder too, or they would differ when the temporary folder is reached through a link.
  const fs::path base = fs::canonical(project);
  // A link is judged by its target: link-in.md gives the real spec.md, and link-out.md gives
  // nothing. The explicit length 13 keeps the zero byte and the x after the 11 characters of
  // "prd/spec.md"; read as a C string, that name would stop at an existing file. For deliberation
  // files, deliberation-docs comes before the folder in .kelvory. An unknown kind is refused even
  // though src/main.c exists.
  const std::vector<Case> cases = {
      {"generated", "prd/spec.md", base / "docs/prd/spec.md"},
      {"generated", "prd/../prd/spec.md", base / "docs/prd/spec.md"},
      {"generated", "link-in.md", base / "docs/prd/spec.md"},
      {"generated", "../docs-old/x.md", std::nullopt},
      {"generated", "../../outside/secret.txt", std::nullopt},
      {"generated", (outside / "secret.txt").string(), std::nullopt},
      {"generated", "link-out.md", std::nullopt},
      {"generated", "dir-out/secret.txt", std::nullopt},
      {"generated", "prd", std::nullopt},
      {"generated", "", std::nullopt},
      {"generated", "missing.md", std::nullopt},
      {"generated", std::string("prd/spec.md\0x", 13), std::nullopt},
      {"attachment", "a.txt", base / "docs/attachments/a.txt"},
      {"attachment", "link-out.txt", std::nullopt},
      {"attachment", "../attachments-old/y.txt", std::nullopt},
      {"attachment", "../prd/spec.md", std::nullopt},
      {"deliberation", "both.md", base / "deliberation-docs/both.md"},
      {"deliberation", "only-meta.md", base / ".kelvory/deliberation/only-meta.md"},
      {"deliberation", "../src/main.c", std::nullopt},
      {"project", "src/main.c", base / "src/main.c"},
      {"project", "../outside/secret.txt", std::nullopt},
      {"other", "src/main.c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_file_path(project, c.kind, c.name), c.expected) << c.kind << " " << c.name;
}

TEST_F(ProductFiles, DeletingStaysInsideDocsAndNeverFollowsALink) {
  write_file(project / "docs/prd/spec.md", "spec");
  write_file(project / "docs-old/x.md", "x");
  fs::create_symlink(project / "docs/prd/spec.md", project / "docs/link-in.md");
  fs::create_symlink(outside / "secret.txt", project / "docs/link-out.md");

  // "prd/.." resolves to the docs folder itself, which must not be deleted any more than the
  // folder prd. For link-out.md the target decides, so the link is refused and stays.
  for (std::string_view name : {"../docs-old/x.md", "../../outside/secret.txt", "link-out.md", "prd", "prd/..", ""})
    EXPECT_FALSE(delete_generated_file(project, name)) << name;
  EXPECT_TRUE(fs::exists(project / "docs-old/x.md"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_TRUE(fs::is_symlink(project / "docs/link-out.md"));

  // The target lies in docs, so the name is accepted, yet only the link is removed. Deleting the
  // resolved path instead would destroy spec.md and leave a dangling link.
  EXPECT_TRUE(delete_generated_file(project, "link-in.md"));
  EXPECT_FALSE(fs::is_symlink(project / "docs/link-in.md"));
  EXPECT_EQ(read_file(project / "docs/prd/spec.md"), "spec");
  EXPECT_TRUE(delete_generated_file(project, "prd/spec.md"));
  EXPECT_FALSE(fs::exists(project / "docs/prd/spec.md"));
  // A file that is already gone gives false and no exception.
  EXPECT_FALSE(delete_generated_file(project, "prd/spec.md"));
}

TEST_F(ProductFiles, AttachmentTextForPromptsByType) {
  const fs::path dir = project / "docs/attachments";
  write_file(dir / "notes.md", "# 标题\n正文");
  write_file(dir / "latin1.txt", "caf\xe9 \xff");
  write_file(dir / "photo.JPG", "jpeg bytes");
  write_file(dir / "sheet.xlsx", "PK");
  write_file(dir / "data.csv", "a,b");
  write_file(dir / "pic.webp", "RIFF");
  write_file(dir / "broken.pdf", "not a pdf at all");
  write_file(dir / "two-pages.pdf", qvtest::minimal_pdf({"First page text", "Second page text"}));

  EXPECT_EQ(read_attachment_content(project, "notes.md"), "# 标题\n正文");
  // Each invalid byte turns into one U+FFFD, which keeps the text fit for JSON, as the next check
  // shows.
  EXPECT_EQ(read_attachment_content(project, "latin1.txt"), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_NO_THROW(ordered_json(*read_attachment_content(project, "latin1.txt")).dump());
  // An image gives a placeholder with its name, so the prompt still mentions that the file exists.
  EXPECT_EQ(read_attachment_content(project, "photo.JPG"), "[图片文件: photo.JPG]");
  EXPECT_EQ(read_attachment_content(project, "sheet.xlsx"), "[无法读取 Excel: 未安装 Excel 读取库]");
  // A type without a reader gives no value, the same result as a missing file, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(read_attachment_content(project, "data.csv"), std::nullopt);
  EXPECT_EQ(read_attachment_content(project, "pic.webp"), std::nullopt);
  EXPECT_EQ(read_attachment_content(project, "missing.md"), std::nullopt);
  EXPECT_EQ(read_attachment_content(project, "../../docs-old/x.md"), std::nullopt);

  const auto broken = read_attachment_content(project, "broken.pdf");
  ASSERT_TRUE(broken);
  // Only the opening and the closing bracket are fixed; the reason between them comes from the
  // failed read.
  EXPECT_EQ(broken->rfind("[无法读取 PDF: ", 0), 0u) << *broken;
  EXPECT_EQ(broken->back(), ']');

  const auto text = read_attachment_content(project, "two-pages.pdf");
  ASSERT_TRUE(text);
  const size_t first = text->find("First page text"), second = text->find("Second page text");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
}

TEST_F(ProductFiles, GeneratedFilesMergeTheRegistryWithTheDocsFolder) {
  write_file(project / "docs/prd/spec.md", "# spec");
  write_file(project / "docs/prototypes/index.html", "<html>");
  write_file(project / "docs/prototypes/style.css", "body{}");
  write_file(project / "docs/prototypes/app.js", "x");
  write_file(project / "docs/attachments/upload.pdf", "%PDF");
  write_file(project / "docs/.draft.md", "hidden");
  write_file(project / "docs/diagram", "no suffix");
  write_file(project / ".kelvory/product/generated/prd/old.md", "# old");
  fs::create_symlink(outside / "secret.txt", project / "docs/link-out.md");
  // The old file lies outside docs, so the listing can learn of it only from the registry. That is
  // why the scan has to run before the listing.
  document_registry_service().scan(project);

  const ordered_json listed = list_generated_files(project);
  std::map<std::string, ordered_json> by_path;
  for (const auto& e : listed) by_path[e["path"].get<std::string>()] = e;
  std::vector<std::string> paths;
  for (const auto& [path, e] : by_path) paths.push_back(path);
  // The map sorts by path, so this order says nothing about the listing's own. Left out are the
  // prototype's css and js files, the attachment, the hidden draft and the link out of the
  // project.
  EXPECT_EQ(paths, (std::vector<std::string>{".kelvory/product/generated/prd/old.md", "docs/diagram",
                                             "docs/prd/spec.md", "docs/prototypes/index.html"}));
  // The map would hide a path that is listed twice, so the raw list is counted as well.
  EXPECT_EQ(listed.size(), 4u);

  // Found on disk: the suffix as type and the local modification time.
  EXPECT_EQ(by_path["docs/prd/spec.md"]["type"], "md");
  EXPECT_EQ(by_path["docs/prd/spec.md"]["name"], "spec.md");
  EXPECT_EQ(by_path["docs/prd/spec.md"]["size"], 6);
  EXPECT_EQ(by_path["docs/prd/spec.md"]["generated_at"].get<std::string>().find('Z'), std::string::npos);
  EXPECT_EQ(by_path["docs/diagram"]["type"], "unknown");
  // Only in the registry: its format and time.
  const ordered_json& old = by_path[".kelvory/product/generated/prd/old.md"];
  EXPECT_EQ(old["name"], "old.md");
  // The registry's format is "markdown", while the same kind of file found on disk is typed by its
  // suffix, "md". Its time ends in Z, unlike the local times of files on disk.
  EXPECT_EQ(old["type"], "markdown");
  EXPECT_EQ(old["generated_at"].get<std::string>().back(), 'Z');
  // Newest first by the text of generated_at.
  for (size_t i = 1; i < listed.size(); ++i)
    EXPECT_GE(listed[i - 1]["generated_at"].get<std::string>(), listed[i]["generated_at"].get<std::string>());
  // The listing laid out the product folders.
  EXPECT_TRUE(fs::exists(project / ".kelvory/product/conversations.json"));
}

}  // namespace
}  // namespace quorvanel::product_files
