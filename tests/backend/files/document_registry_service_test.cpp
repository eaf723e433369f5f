// The document registry facade over a real project folder and the real registry database:
// the stale check (rule version, the 0.01 s threshold, failing rescans), deletes, file
// registration, plan imports and the mention caps.
#include "backend/files/document_registry_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/sqlite.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/paths.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/time_format.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Works on the entry itself and not on what a link points to, because of AT_SYMLINK_NOFOLLOW, so
// ageing a tree with links leaves their targets alone. It returns void because ASSERT_EQ needs
// that; a failure ends this helper, not the calling test.
void set_mtime(const fs::path& p, double seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  // For 1000.5 this gives tv_sec 1000 and tv_nsec 500000000. Rounding is needed since most
  // fractions are inexact in binary. A double near today's epoch seconds has steps of about 0.24
  // microseconds, so the nanoseconds are no finer than that.
  t.tv_nsec = static_cast<long>(std::llround((seconds - static_cast<double>(t.tv_sec)) * 1e9));
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Works on a project folder named p1, the same as the project id, so calls that leave out the id
// still reach the same rows. The folder is not created here: the first file() does that, and a
// test that needs an empty project creates it itself.
class DocumentRegistryServiceTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& content = "x") { qvtest::write_file(project_ / rel, content); }

  // Lists through the service, so the call may itself trigger a rescan. The stale tests rely on
  // that: calling this is the action they check.
  std::map<std::string, oj> listed(const fs::path& dir) {
    std::map<std::string, oj> m;
    const oj list = svc_.list_documents(dir, "p1");
    for (const auto& d : list["documents"]) m[d["path"].get<std::string>()] = d;
    return m;
  }

  // Every entry under the scan roots (and the roots) gets this modification time.
  void age_roots(double seconds) {
    for (const char* root : {"docs", "plan", "deliberation-docs"}) {
      fs::path r = project_ / root;
      // The directory iterator throws on a missing folder, and most tests create only some of the
      // roots.
      if (!fs::exists(fs::symlink_status(r))) continue;
      for (auto it = fs::recursive_directory_iterator(r); it != fs::recursive_directory_iterator(); ++it)
        set_mtime(it->path(), seconds);
      // The iterator does not yield the root itself, so it is stamped separately. Setting times on
      // the entries does not change the times of their folders, so the order does not matter.
      set_mtime(r, seconds);
    }
  }

  // Gives the time of the last scan in whole seconds, as the base for offsets such as at + 0.5 in
  // the stale tests.
  double scanned_at() {
    auto meta = registry_db::get_scan_meta("p1");
    EXPECT_TRUE(meta);
    std::tm tm{};
    ::strptime((*meta)["scanned_at"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The stored text is UTC, and timegm reads it as such; mktime would shift it by the local time
    // zone.
    return static_cast<double>(::timegm(&tm));
  }

  // Writes past the service straight into the database, to fake a scan made under another rule
  // set. The UPDATE has no WHERE and changes the row of every project, which is enough here as the
  // tests scan only p1.
  void set_rule_version(int version) {
    auto conn = sqlite::Connection::open(data_dir() / "db.sqlite");
    conn.exec("UPDATE registry_scan_meta SET rule_version = " + std::to_string(version));
  }

  // Reads the rows from registry_db and not through the service, so the lookup cannot start a
  // rescan. The delete test depends on this: a rescan would drop the row of a file that was just
  // removed.
  std::string id_of(const std::string& rel) {
    const oj list = registry_db::list_documents("p1");
    for (const auto& d : list["documents"])
      if (d["path"] == rel) return d["id"].get<std::string>();
    ADD_FAILURE() << "no row for " << rel;
    return "";
  }

  // root_ must stay declared before project_, whose initializer reads its path.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "p1";
  DocumentRegistryService svc_;
};

TEST_F(DocumentRegistryServiceTest, EmptyFolderReadsTheStoredRowsWithoutScanning) {
  file("docs/prd/spec.md", "# Spec\n");
  EXPECT_EQ(svc_.list_documents("", "p1")["total"], 0);
  EXPECT_EQ(svc_.search_documents("p1", "spec")["total"], 0);
  // No scan record exists, so both zero totals came from stored rows and not from a scan that
  // found nothing.
  EXPECT_FALSE(registry_db::get_scan_meta("p1"));
  // With the folder the never-scanned project is scanned first; the id defaults to its name.
  EXPECT_EQ(svc_.list_documents(project_)["total"], 1);
  EXPECT_EQ(svc_.search_documents("p1", "spec", 20, std::nullopt, project_)["total"], 1);
  // With the trailing slash the path's own filename() is empty, so the last named part has to be
  // taken instead.
  EXPECT_EQ(DocumentRegistryService::default_project_id("/x/y/proj/", ""), "proj");
}

TEST_F(DocumentRegistryServiceTest, RescansWhenAScanRootIsNewerThanTheScanByMoreThanTheThreshold) {
  file("docs/prd/spec.md");
  file("DESIGN.md", "# Design\n");
  const double old = std::floor(epoch_seconds()) - 1000;
  // The scan time is read in whole seconds, so a file written within that same second could count
  // as newer than the scan. Ageing everything by 1000 s rules that out.
  age_roots(old);
  svc_.scan(project_, "p1");
  const double at = scanned_at();

  file("docs/prd/new.md");
  age_roots(old);
  set_mtime(project_ / "docs/prd/new.md", at + 0.01);
  EXPECT_FALSE(listed(project_).count("docs/prd/new.md")) << "exactly 0.01 s newer is not stale";

  // Half a second is clearly over the threshold, so this listing rescans and picks up the new row.
  set_mtime(project_ / "docs/prd/new.md", at + 0.5);
  EXPECT_TRUE(listed(project_).count("docs/prd/new.md"));

  // A change of DESIGN.md alone is not watched.
  const int64_t size = listed(project_)["DESIGN.md"]["size"].get<int64_t>();
  // new.md still carries at + 0.5, which could be newer than a rescan made within the same second.
  // Without this step the next listing might rescan and update the size.
  age_roots(old);
  file("DESIGN.md", "# Design\nmuch longer now\n");
  set_mtime(project_ / "DESIGN.md", at + 100);
  EXPECT_EQ(listed(project_)["DESIGN.md"]["size"], size);

  // A file removed from a subfolder changes only that folder's time; it is noticed too.
  fs::remove(project_ / "docs/prd/spec.md");
  // The removal itself sets the folder's time to now, perhaps too close to the last scan; at + 200
  // makes the difference certain.
  set_mtime(project_ / "docs/prd", at + 200);
  EXPECT_FALSE(listed(project_).count("docs/prd/spec.md"));
}

TEST_F(DocumentRegistryServiceTest, OlderRuleVersionRescansAndAFailingRescanKeepsTheRows) {
  file("docs/prd/spec.md");
  file("plan/a.md");
  const double old = std::floor(epoch_seconds()) - 1000;
  age_roots(old);
  svc_.scan(project_, "p1");
  file("docs/prd/later.md");
  // Hides later.md from the time check, so that only the rule version can bring it into the list.
  age_roots(old);
  EXPECT_EQ(listed(project_).size(), 2u);  // not stale: nothing newer than the scan

  set_rule_version(4);
  EXPECT_EQ(listed(project_).size(), 3u);
  // The rescan must store the current version, or every later listing would scan again.
  EXPECT_EQ((*registry_db::get_scan_meta("p1"))["rule_version"], registry_db::RULE_VERSION);

  // The folder went away (moved, unmounted): the rescan fails and the rows stand.
  set_rule_version(4);
  fs::rename(project_, root_.path() / "moved");
  // A listing swallows the failed rescan and answers from the stored rows, while the direct scan()
  // below lets the error through.
  auto list = svc_.list_documents(project_, "p1");
  EXPECT_EQ(list["total"], 3);
  EXPECT_THROW(svc_.scan(project_, "p1"), NotFoundError);
  // A missing folder must not be taken for an empty project, which would remove all three rows.
  EXPECT_EQ(registry_db::list_documents("p1")["total"], 3);
}

TEST_F(DocumentRegistryServiceTest, LinkLoopUnderDocsDoesNotHang) {
  file("docs/prd/spec.md");
  // Seen from docs/prd, ".." is docs, so following the link would give docs/prd/up/prd/up and so
  // on without end.
  fs::create_directory_symlink("..", project_ / "docs/prd/up");
  fs::create_directory_symlink(".", project_ / "docs/self");
  EXPECT_GT(DocumentRegistryService::_scan_roots_mtime(project_), 0);
  auto rows = listed(project_);
  EXPECT_TRUE(rows.count("docs/prd/spec.md"));
  // One row also shows that spec.md is not registered a second time through either link.
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(DocumentRegistryServiceTest, DeleteRefusalsAndResults) {
  file("docs/prd/keep.md");
  file("docs/prd/gone.md");
  file("docs/prd/dir.md");
  file("docs/prd/out.md");
  file("docs/prd/plain.md");
  file("DESIGN.md");
  qvtest::write_file(root_.path() / "outside.md", "outside");
  // All six documents are ordinary files at this point. The changes below come after the scan, so
  // that the rows and the disk disagree.
  svc_.scan(project_, "p1");
  fs::remove(project_ / "docs/prd/gone.md");
  fs::remove(project_ / "docs/prd/dir.md");
  fs::create_directory(project_ / "docs/prd/dir.md");
  fs::remove(project_ / "docs/prd/out.md");
  fs::create_symlink(root_.path() / "outside.md", project_ / "docs/prd/out.md");

  // The ids are looked up while the table is built, before the loop deletes anything.
  const struct {
    std::string doc;
    fs::path dir;
    std::string error;  // "" for success
    bool file_deleted;
  } cases[] = {
      {"doc_00000000", project_, "文档不存在", false},
      {id_of("DESIGN.md"), project_, "该文档不允许删除", false},
      {id_of("docs/prd/keep.md"), "", "缺少项目路径，无法删除文件", false},
      {id_of("docs/prd/dir.md"), project_, "只能删除文件", false},
      {id_of("docs/prd/out.md"), project_, "路径不合法", false},
      {id_of("docs/prd/gone.md"), project_, "", false},
      {id_of("docs/prd/plain.md"), project_, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.error);
    oj r = svc_.delete_document("p1", c.doc, c.dir, true);
    EXPECT_EQ(r["ok"], c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
      // The made-up id never had a row; each other refusal must leave its row in place.
      if (c.doc != "doc_00000000") {
        EXPECT_TRUE(registry_db::get_document("p1", c.doc));
      }
    } else {
      EXPECT_EQ(r["deleted"], 1);
      // For gone.md the file is already missing. That is no error: the row goes and file_deleted
      // is false.
      EXPECT_EQ(r["file_deleted"], c.file_deleted);
      EXPECT_FALSE(registry_db::get_document("p1", c.doc));
    }
  }
  EXPECT_FALSE(fs::exists(project_ / "docs/prd/plain.md"));
  // The refused delete of out.md must not have followed the link to this file.
  EXPECT_EQ(qvtest::read_file(root_.path() / "outside.md"), "outside");
  EXPECT_TRUE(fs::exists(project_ / "docs/prd/keep.md"));

  // Only the row, the file stays.
  oj r = svc_.delete_document("p1", id_of("docs/prd/keep.md"), "", false);
  // The empty folder is accepted here because no file has to be found; with the last argument true
  // the same call was refused above.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["file_deleted"], false);
  EXPECT_TRUE(fs::exists(project_ / "docs/prd/keep.md"));
}

TEST_F(DocumentRegistryServiceTest, UpdatePassesOnlyTheAllowedKeys) {
  file("docs/prd/spec.md");
  svc_.scan(project_, "p1");
  const std::string id = id_of("docs/prd/spec.md");
  // Neither key is allowed, so nothing is left to change and the result is empty.
  EXPECT_FALSE(svc_.update_document("p1", id, {{"path", "x"}, {"deletable", false}}));
  EXPECT_EQ((*svc_.get_document("p1", id))["path"], "docs/prd/spec.md");
  auto row = svc_.update_document("p1", id, {{"title", "新标题"}, {"include_in_codegen", 0}});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["title"], "新标题");
  // The 0 given as a number comes back as a boolean.
  EXPECT_EQ((*row)["include_in_codegen"], false);
  EXPECT_EQ(svc_.get_codegen_inputs("p1")["total"], 0);
}

TEST_F(DocumentRegistryServiceTest, RegisterProjectFileScansOnlyForAnExistingFileInside) {
  file("plan/snapshot.md", "# Snapshot\n");
  file("src/main.cpp");
  qvtest::write_file(root_.path() / "elsewhere.md", "x");
  EXPECT_FALSE(svc_.register_project_file(project_, "plan/missing.md", "p1"));
  EXPECT_FALSE(svc_.register_project_file(project_, "../elsewhere.md", "p1"));
  EXPECT_FALSE(registry_db::get_scan_meta("p1")) << "nothing scanned for a missing or outside file";
  // The file exists inside the project, yet the result is empty because it gets no row.
  EXPECT_FALSE(svc_.register_project_file(project_, "src/main.cpp", "p1"));  // no rule covers it
  auto row = svc_.register_project_file(project_, "plan/snapshot.md", "p1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["category"], "plan");
  EXPECT_EQ((*row)["title"], "Snapshot");
}

TEST_F(DocumentRegistryServiceTest, ExternalPlansAreCopiedUnderFreeNames) {
  fs::create_directories(project_);
  qvtest::write_file(root_.path() / "src/notes.md", "# Notes\n");
  qvtest::write_file(root_.path() / "src/notes.txt", "plain");
  ::chmod((root_.path() / "src/notes.md").c_str(), 0600);

  auto first = svc_.register_external_plan(project_, root_.path() / "src/notes.md", "p1");
  auto second = svc_.register_external_plan(project_, root_.path() / "src/notes.md", "p1", "plan-x");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["path"], "plan/notes.md");
  EXPECT_EQ((*second)["path"], "plan/notes_1.md");
  EXPECT_EQ((*second)["category"], "plan");
  // The copy takes over the source's 0600 mode instead of a default one.
  EXPECT_EQ(qvtest::file_mode(project_ / "plan/notes_1.md"), 0600u);

  auto txt = svc_.register_external_plan(project_, root_.path() / "src/notes.txt", "p1");
  ASSERT_TRUE(txt);
  // No row is made for a .txt plan. The answer holds just these four fields, so a caller cannot
  // count on an id, and the title is the name without its extension.
  EXPECT_EQ(*txt, (oj{{"path", "plan/notes.txt"}, {"title", "notes"}, {"category", "plan"}, {"mentionable", true}}));
  EXPECT_FALSE(svc_.register_external_plan(project_, root_.path() / "src/none.md", "p1"));

  // Imports of one name at once keep every copy.
  std::vector<std::thread> threads;
  // Picking a free name and creating the file must be one step. Otherwise two threads could both
  // find notes_2.md free and one copy would overwrite the other.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { svc_.register_external_plan(project_, root_.path() / "src/notes.md", "p1"); });
  for (auto& t : threads) t.join();
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(project_ / "plan"))
    if (e.path().extension() == ".md") ++copies;
  // Two copies from above plus six from the threads.
  EXPECT_EQ(copies, 8u);
}

TEST_F(DocumentRegistryServiceTest, PlanFolderThatLeadsOutOfTheProjectIsRefused) {
  fs::create_directories(project_);
  fs::create_directories(root_.path() / "outside");
  fs::create_directory_symlink(root_.path() / "outside", project_ / "plan");
  qvtest::write_file(root_.path() / "src/notes.md", "# Notes\n");
  EXPECT_THROW(svc_.register_external_plan(project_, root_.path() / "src/notes.md", "p1"), UnsafePathError);
  // The refusal must come before the copy, so nothing may have landed in the link's target.
  EXPECT_TRUE(fs::is_empty(root_.path() / "outside"));
}

class MentionTest : public DocumentRegistryServiceTest {
 protected:
  // The document must be scanned already, since id_of fails the test when there is no row.
  oj mention(const std::string& rel) { return {{"doc_id", id_of(rel)}}; }
};

TEST_F(MentionTest, CapsPerDocumentAndInTotal) {
  const std::string a(80, 'a'), b(80, 'b'), c(80, 'c');
  file("docs/general/a.md", a);
  file("docs/general/b.md", b);
  file("docs/general/c.md", c);
  file("docs/general/d.png", "\x89PNG");
  svc_.scan(project_, "p1");
  // Titles of files without a heading are their names.
  oj mentions = {mention("docs/general/a.md"), mention("docs/general/b.md"), mention("docs/general/c.md"),
                 mention("docs/general/d.png")};
  // The per-document cap of 1000 never applies here; the total of 100 does. a.md uses 80, b.md
  // gets the remaining 20 and c.md nothing. The heading lines do not count towards it, and d.png
  // is still named after the total is used up.
  std::string out = svc_.resolve_mentions_for_prompt(project_, mentions, "p1", 1000, 100);
  const std::string expected =
      "=== 引用: a.md (docs/general/a.md) ===\n" + a + "\n\n" +
      "=== 引用: b.md (docs/general/b.md) ===\n" + std::string(20, 'b') +
      "\n\n... (总量截断，完整文件请读取: docs/general/b.md)\n\n" +
      "[引用文件: c.md，路径: docs/general/c.md。已超出总量限制]\n\n" +
      "[引用文件: d.png，二进制文件，路径: docs/general/d.png]";
  EXPECT_EQ(out, expected);
}

TEST_F(MentionTest, CountsCodePointsAndCutsPerDocument) {
  std::string zh;
  for (int i = 0; i < 30; ++i) zh += "文";
  file("docs/general/zh.md", zh);
  svc_.scan(project_, "p1");
  // The text is 30 characters but 90 bytes in UTF-8. A cap of 10 bytes would end inside the fourth
  // character, whereas ten whole ones are expected.
  std::string out = svc_.resolve_mentions_for_prompt(project_, oj{mention("docs/general/zh.md")}, "p1", 10, 1000);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "文";
  EXPECT_EQ(out, "=== 引用: zh.md (docs/general/zh.md) ===\n" + ten +
                     "\n\n... (截断，完整文件请读取: docs/general/zh.md)");
  // Exactly the cap is not cut.
  out = svc_.resolve_mentions_for_prompt(project_, oj{mention("docs/general/zh.md")}, "p1", 30, 30);
  EXPECT_EQ(out, "=== 引用: zh.md (docs/general/zh.md) ===\n" + zh);
}

TEST_F(MentionTest, LabelsSkipsAndFailures) {
  file("docs/general/a.md", "# Alpha\ntext");
  file("docs/prototypes/page.html", "<p>");  // not mentionable
  file("docs/general/gone.md", "x");
  svc_.scan(project_, "p1");
  const std::string alpha = id_of("docs/general/a.md");
  const std::string gone = id_of("docs/general/gone.md");
  // Removed after the ids were read. The row still stands, so the mention resolves and only
  // reading the file fails.
  fs::remove(project_ / "docs/general/gone.md");
  // The first entry uses the key id, which works like doc_id. The empty label in the second counts
  // as given and replaces the title, hence the two spaces in its heading. The unknown document and
  // the page that is not mentionable leave no trace in the output.
  oj mentions = {{{"id", alpha}},
                 {{"doc_id", alpha}, {"label", ""}},
                 {{"doc_id", "doc_ffffffff"}},
                 mention("docs/prototypes/page.html"),
                 {{"doc_id", gone}, {"label", "G"}}};
  std::string out = svc_.resolve_mentions_for_prompt(project_, mentions, "p1");
  EXPECT_EQ(out,
            "=== 引用: Alpha (docs/general/a.md) ===\n# Alpha\ntext\n\n"
            "=== 引用:  (docs/general/a.md) ===\n# Alpha\ntext\n\n"
            "[引用文件: G，路径: docs/general/gone.md。读取失败]");
  EXPECT_EQ(svc_.resolve_mentions_for_prompt(project_, oj::array(), "p1"), "");
}

}  // namespace
}  // namespace quorvanel
