// Attachments in a real project folder registered in projects.json: client names, the size
// and type rules, free names (also for uploads at once), channel folders that lead out of
// the project, listing, download info and deletes.
#include "backend/files/attachment_service.h"

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::attachment_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::string_literals;

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
  }
  fs::path dir(const char* rel = "docs/attachments") { return project_ / rel; }

  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
};

TEST_F(AttachmentTest, ClientNamesBecomeOneSafeName) {
  const struct {
    std::string given;
    std::string stored;  // "" when refused
    std::string error;
  } cases[] = {
      {"../secret.txt", "secret.txt", ""},
      {"a\\b.txt", "b.txt", ""},
      {"  spaced.md ", "spaced.md", ""},
      {"photo.JPG", "photo.JPG", ""},
      {"evil\0.txt"s, "", "不支持的文件类型 "},  // a NUL byte: the default name "upload", no suffix
      {".env", "", "不支持的文件类型 "},
      {"README", "", "不支持的文件类型 "},
      {"tool.exe", "", "不支持的文件类型 .exe"},
      {"..", "", "不支持的文件类型 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    oj r = upload("p1", "content", c.given);
    if (c.stored.empty()) {
      EXPECT_EQ(r, (oj{{"success", false}, {"error", c.error}}));
      continue;
    }
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["file"]["name"], c.stored);
    EXPECT_EQ(r["file"]["path"], "docs/attachments/" + c.stored);
    EXPECT_EQ(r["file"]["size"], 7);
    EXPECT_EQ(qvtest::read_file(dir() / c.stored), "content");
  }
  EXPECT_FALSE(fs::exists(project_ / "docs/secret.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "secret.txt"));
  EXPECT_EQ(qvtest::entries_in(dir()), 4u);
}

TEST_F(AttachmentTest, SizeLimitAndTheOrderOfTheChecks) {
  EXPECT_EQ(upload("p1", std::string(MAX_FILE_SIZE, 'x'), "big.txt")["success"], true);
  EXPECT_EQ(upload("p1", std::string(MAX_FILE_SIZE + 1, 'x'), "big.txt"),
            (oj{{"success", false}, {"error", "文件大小 10.00MB 超过限制 10MB"}}));
  // Size and suffix are checked before the channel.
  EXPECT_EQ(upload("p1", std::string(MAX_FILE_SIZE + 1, 'x'), "x.txt", "qa")["error"], "文件大小 10.00MB 超过限制 10MB");
  EXPECT_EQ(upload("p1", "x", "x.exe", "qa")["error"], "不支持的文件类型 .exe");
  EXPECT_EQ(upload("p1", "x", "x.txt", "qa")["error"], "上传失败: 不支持的 channel: qa");
  EXPECT_EQ(upload("nope", "x", "x.txt")["error"], "项目不存在");
}

TEST_F(AttachmentTest, TakenNamesGetTheNextNumber) {
  for (const char* expected : {"notes.md", "notes_1.md", "notes_2.md"})
    EXPECT_EQ(upload("p1", "n", "notes.md")["file"]["name"], expected);
  EXPECT_EQ(upload("p1", "r", "Report.PDF", "testing")["file"]["name"], "Report.PDF");
  oj second = upload("p1", "r", "Report.PDF", "testing");
  EXPECT_EQ(second["file"]["name"], "Report_1.pdf");
  EXPECT_EQ(second["file"]["path"], ".kelvory/testing/attachments/Report_1.pdf");
  EXPECT_EQ(second["file"]["type"], "application/pdf");
}

TEST_F(AttachmentTest, UploadsOfOneNameAtOnceKeepEveryFile) {
  constexpr int kUploads = 8;
  std::vector<oj> results(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] { results[i] = upload("p1", std::string(200000, char('a' + i)), "notes.md"); });
  for (auto& t : threads) t.join();
  std::set<std::string> names, contents;
  for (const auto& r : results) {
    ASSERT_EQ(r["success"], true) << r.dump();
    names.insert(r["file"]["name"].get<std::string>());
    contents.insert(qvtest::read_file(dir() / r["file"]["name"].get<std::string>()));
  }
  EXPECT_EQ(names.size(), size_t{kUploads});
  EXPECT_EQ(contents.size(), size_t{kUploads});
  EXPECT_EQ(qvtest::entries_in(dir()), size_t{kUploads});
}

TEST_F(AttachmentTest, ChannelFolderThatIsALinkOutIsRefused) {
  fs::create_directories(root_.path() / "outside");
  qvtest::write_file(root_.path() / "outside/victim.txt", "keep");
  fs::create_directories(project_ / ".kelvory/uat");
  fs::create_directory_symlink(root_.path() / "outside", project_ / ".kelvory/uat/attachments");
  fs::create_directory_symlink(root_.path() / "outside", project_ / "docs");

  // The data folder's channel: the file layer's refusal reaches the route, whose answer is the 409.
  EXPECT_THROW(upload("p1", "x", "a.txt", "uat"), ProjectFolderOutsideError);
  EXPECT_THROW(list_files("p1", "uat"), ProjectFolderOutsideError);
  EXPECT_THROW(get_download_info("p1", "victim.txt", "uat"), ProjectFolderOutsideError);
  EXPECT_THROW(delete_file("p1", "victim.txt", "uat"), ProjectFolderOutsideError);
  // The product channel's folder is the project's own docs folder: refused in the answer.
  oj up = upload("p1", "x", "a.txt", "product");
  EXPECT_EQ(up["success"], false);
  EXPECT_EQ(up["error"].get<std::string>().rfind("上传失败: ", 0), 0u);
  EXPECT_EQ(list_files("p1", "product")["success"], false);
  EXPECT_TRUE(get_download_info("p1", "victim.txt", "product").contains("error"));
  EXPECT_EQ(delete_file("p1", "victim.txt", "product")["success"], false);
  EXPECT_EQ(qvtest::entries_in(root_.path() / "outside"), 1u);
  EXPECT_EQ(qvtest::read_file(root_.path() / "outside/victim.txt"), "keep");
}

// A project whose data folder, a channel's folder or a file in it is, at any depth, a link to a
// folder outside: every operation answers its refusal, nothing of what lies there, and changes
// nothing there.
TEST_F(AttachmentTest, ALinkOutOfTheDataFolderIsRefusedAtAnyDepth) {
  const struct {
    const char* name;
    std::function<oj()> call;
  } calls[] = {
      {"upload", [] { return upload("p1", "x", "a.txt", "assistant"); }},
      {"list", [] { return list_files("p1", "assistant"); }},
      {"download", [] { return get_download_info("p1", "a.txt", "assistant"); }},
      {"delete", [] { return delete_file("p1", "a.txt", "assistant"); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(
        ".kelvory/assistant/attachments/a.txt",
        {.call =
             [&](const fs::path& p) {
               // A file that is a link is passed by (listed as nothing, its name taken by an upload)
               // or refused by name; a folder on the way that is a link refuses everything.
               const bool file_link = fs::is_symlink(p / ".kelvory/assistant/attachments/a.txt");
               const oj r = c.call();
               if (!file_link || c.name == std::string("download") || c.name == std::string("delete"))
                 EXPECT_TRUE(!r.value("success", false) && r.contains("error")) << r.dump();
               return r.dump();
             },
         .must_refuse = false,
         .project = project_});
  }
}

TEST_F(AttachmentTest, ListsPlainFilesByCodePoint) {
  oj empty = list_files("p1", "assistant");
  EXPECT_EQ(empty, (oj{{"success", true}, {"attachments", oj::array()}, {"generated", oj::array()}}));
  EXPECT_TRUE(fs::is_directory(project_ / ".kelvory/assistant/attachments"));

  for (const char* name : {"b.md", "a.txt", "B.md", ".hidden", "中.md"}) qvtest::write_file(dir() / name, "x");
  fs::create_directories(dir() / "sub");
  qvtest::write_file(dir() / "sub/inner.md", "x");
  oj r = list_files("p1");
  std::vector<std::string> names;
  for (const auto& f : r["attachments"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.md", "a.txt", "b.md", "中.md"}));
  EXPECT_EQ(r["attachments"][1]["type"], "text/markdown");
  EXPECT_EQ(r["attachments"][0]["type"], "application/octet-stream");
  EXPECT_EQ(list_files("p1", "qa"), (oj{{"success", false}, {"error", "不支持的 channel: qa"}}));
  EXPECT_EQ(list_files("nope")["error"], "项目不存在");
}

TEST_F(AttachmentTest, DownloadInfoAndDelete) {
  qvtest::write_file(dir() / "sub/a.pdf", "pdf");
  qvtest::write_file(dir() / "报告 1.md", "md");
  qvtest::write_file(root_.path() / "outside.txt", "keep");
  fs::create_directories(dir() / "folder");

  oj info = get_download_info("p1", "sub/a.pdf");
  EXPECT_EQ(info["file_path"], fs::canonical(dir() / "sub/a.pdf").string());
  EXPECT_EQ(info["file_ext"], "pdf");
  EXPECT_EQ(info["encoded_filename"], "sub/a.pdf");
  EXPECT_EQ(get_download_info("p1", "报告 1.md")["encoded_filename"], "%E6%8A%A5%E5%91%8A%201.md");
  EXPECT_EQ(get_download_info("p1", "folder"), (oj{{"error", "文件不存在"}}));
  EXPECT_EQ(get_download_info("p1", "../../outside.txt"), (oj{{"error", "路径不合法"}}));
  EXPECT_EQ(get_download_info("p1", ""), (oj{{"error", "路径不合法"}}));
  EXPECT_EQ(get_download_info("nope", "a.pdf"), (oj{{"error", "项目不存在"}}));

  EXPECT_EQ(delete_file("p1", "../../outside.txt"), (oj{{"success", false}, {"error", "路径不合法"}}));
  EXPECT_EQ(qvtest::read_file(root_.path() / "outside.txt"), "keep");
  EXPECT_EQ(delete_file("p1", "missing.pdf"), (oj{{"success", false}, {"error", "文件不存在或已被删除"}}));
  EXPECT_EQ(delete_file("p1", "sub/a.pdf"), (oj{{"success", true}}));
  EXPECT_FALSE(fs::exists(dir() / "sub/a.pdf"));
  EXPECT_EQ(delete_file("p1", "x.pdf", "qa")["error"], "不支持的 channel: qa");
}

}  // namespace
}  // namespace quorvanel::attachment_service
