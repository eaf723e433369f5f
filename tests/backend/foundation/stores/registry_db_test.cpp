/*
 * Builds small project trees in a temporary folder, scans them into the registry under project id
 * p1, and checks the returned counts and the stored rows. The fixture writes files, runs the scan
 * and reads the rows back keyed by path; nothing is registered until a scan has run, so a test
 * that changes the tree must scan again before it looks. The later tests work on scanned rows
 * through search, filters, updates and deletes, and then cover links out of the project, parallel
 * scans and very large removals.
 */
#include "backend/foundation/stores/registry_db.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <thread>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

class RegistryTest : public ::testing::Test {
 protected:
  // The default content has no heading, so a Markdown file written this way is titled by its file
  // name, as adoption.md is below.
  void file(const std::string& rel, const std::string& content = "x") {
    qvtest::write_file(project_ / rel, content);
  }

  // path -> document, for the project's rows.
  std::map<std::string, oj> rows() {
    // Keying by path drops the order of the list and would fold two rows with one path into one,
    // so order and totals are checked on the list itself.
    std::map<std::string, oj> m;
    auto list = registry_db::list_documents("p1");
    for (const auto& d : list["documents"]) m[d["path"].get<std::string>()] = d;
    return m;
  }

  oj scan() { return registry_db::scan_project("p1", project_); }

  // Must stay declared before project_, whose initializer uses it. The project is a subfolder, so
  // a test can delete the whole project while the temporary root remains.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
};

TEST(RegistryPatterns, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/x/y/a.md", true},
      {"docs/**/*.md", "docs/a.mdx", false},
      {"docs/**/*.md", "other/a.md", false},
      {"docs/*prd*", "docs/my-prd.md", true},
      {"docs/*prd*", "docs/x/prd.md", false},
      {"docs/*PRD*", "docs/my-prd.md", false},
      {"docs/attachments/**/*", "docs/attachments/a/b.bin", true},
      {"docs/attachments/**/*", "docs/attachments", false},
      {"docs/**/*.md", "docs/.hidden/n.md", true},
      {"DESIGN.md", "DESIGN.md", true},
      {"DESIGN.md", "design.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(registry_db::pattern_matches(c.pattern, c.path), c.match);
  }
}

// Fourteen files are written and ten registered: CLAUDE.md, the memory note, .DS_Store and
// src/main.cpp stay out.
TEST_F(RegistryTest, ClassifiesTheFixtureTreeAndRescansStably) {
  file("docs/prd/spec.md", "# 产品需求\nbody\n");
  file("CLAUDE.md");
  file(".kelvory/memory/note.md");
  file("plan/rounds/phase-1.md", "no heading\n");
  file("deliberation-docs/adoption.md");
  file("docs/prototypes/sub/page.html", "<html></html>");
  file("docs/prototypes/sub/meta.json", "{}");
  file("docs/.DS_Store");
  file("docs/.hidden/inner.md", "#  Inner Title  \n");
  // Classed as prd in spite of the capitals, although pattern matching itself is case-sensitive.
  // Its format is markdown while its MIME type stays text/plain.
  file("docs/my-PRD-v2.txt");
  file("docs/diagram.mmd");
  file(".kelvory/feature-list.json", "[]");
  file("DESIGN.md", "# Design\n");
  file("src/main.cpp");

  auto r = scan();
  // ordered_json compares objects member by member in order, so this also fixes the order of the
  // keys in the scan result.
  EXPECT_EQ(r, oj::parse(R"({"total": 10, "added": 10, "updated": 0, "removed": 0, "rule_version": 5})"));

  // One expected row per registered file. Titles show three sources: a Markdown heading, the file
  // name where no heading is found, and for JSON the name turned into words, as feature-list.json
  // becomes Feature List.
  struct Want {
    const char* path;
    const char* category;
    const char* subcategory;
    const char* role;
    const char* origin;
    bool codegen, deletable, mentionable;
    const char* format;
    const char* mime;
    const char* title;
  } want[] = {
      {"docs/prd/spec.md", "product", "prd", "generative", "ai_generated", true, true, true,
       "markdown", "text/markdown", "产品需求"},
      {"plan/rounds/phase-1.md", "plan", "general", "reference", "ai_plan", false, true, true,
       "markdown", "text/markdown", "phase-1.md"},
      {"deliberation-docs/adoption.md", "deliberation", "adoption", "reference", "ai_generated",
       false, true, true, "markdown", "text/markdown", "adoption.md"},
      {"docs/prototypes/sub/page.html", "product", "prototype", "preview", "ai_generated", false,
       true, false, "html", "text/html", "page.html"},
      {"docs/prototypes/sub/meta.json", "runtime", "prototype-metadata", "runtime", "system", false,
       false, false, "json", "application/json", "Meta"},
      {"docs/.hidden/inner.md", "product", "general", "generative", "ai_generated", false, true,
       true, "markdown", "text/markdown", "Inner Title"},
      {"docs/my-PRD-v2.txt", "product", "prd", "generative", "ai_generated", true, true, true,
       "markdown", "text/plain", "my-PRD-v2.txt"},
      {"docs/diagram.mmd", "product", "diagram", "reference", "ai_generated", false, true, true,
       "mermaid", "text/plain", "diagram.mmd"},
      {".kelvory/feature-list.json", "dev-core", "features", "generative", "system", true, false,
       false, "json", "application/json", "Feature List"},
      {"DESIGN.md", "dev-core", "design", "generative", "system", true, false, false, "markdown",
       "text/markdown", "Design"},
  };
  auto got = rows();
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    // Stops before the lookup below, since operator[] on the map would insert an empty document
    // for a missing path and hide the real cause.
    ASSERT_TRUE(got.count(w.path));
    const auto& d = got[w.path];
    EXPECT_EQ(d["category"], w.category);
    EXPECT_EQ(d["subcategory"], w.subcategory);
    EXPECT_EQ(d["role"], w.role);
    EXPECT_EQ(d["origin"], w.origin);
    EXPECT_EQ(d["include_in_codegen"], w.codegen);
    EXPECT_EQ(d["deletable"], w.deletable);
    EXPECT_EQ(d["mentionable"], w.mentionable);
    EXPECT_EQ(d["format"], w.format);
    EXPECT_EQ(d["mime_type"], w.mime);
    EXPECT_EQ(d["title"], w.title);
    EXPECT_EQ(d["status"], "draft");
    EXPECT_EQ(d["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(d["content_hash"].get<std::string>().size(), 7u + 32u);
  }
  EXPECT_FALSE(got.count("CLAUDE.md"));
  EXPECT_FALSE(got.count(".kelvory/memory/note.md"));
  EXPECT_FALSE(got.count("docs/.DS_Store"));
  // The exact size also catches files not named above, such as src/main.cpp.
  EXPECT_EQ(got.size(), 10u);

  // A second scan of an untouched tree must count no change and keep each id, because callers use
  // ids to fetch, update and delete rows.
  auto again = scan();
  EXPECT_EQ(again["added"], 0);
  EXPECT_EQ(again["updated"], 0);
  EXPECT_EQ(again["removed"], 0);
  auto after = rows();
  for (const auto& [path, d] : got) EXPECT_EQ(after[path]["id"], d["id"]) << path;
  auto meta = registry_db::get_scan_meta("p1");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["rule_version"], 5);
  EXPECT_FALSE(registry_db::get_scan_meta("other"));
}

TEST_F(RegistryTest, TitleRules) {
  std::string line21;
  for (int i = 0; i < 20; ++i) line21 += "text\n";
  line21 += "# Too Late\n";
  // Only a single # followed by a space makes a title, so b.md passes over its first two lines.
  // Each invalid byte becomes one U+FFFD instead of failing the scan. The JSON name my_API-notes
  // splits at _ and - and each word is recapitalized, giving My Api Notes.
  struct Case {
    const char* path;
    std::string content;
    const char* title;
  } cases[] = {
      {"docs/a.md", "\n  # Spaced Heading  \n", "Spaced Heading"},
      {"docs/b.md", "## Second level\n#NoSpace\n# Real\n", "Real"},
      {"docs/c.md", line21, "c.md"},
      {"docs/d.md", "# Bad \xff\xfe bytes\n", "Bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"docs/prd/my_API-notes.json", "{}", "My Api Notes"},
      {"docs/e.html", "<h1>x</h1>", "e.html"},
      {"docs/prd/f.txt", "# not markdown title? txt is markdown\n", "not markdown title? txt is markdown"},
  };
  for (const auto& c : cases) file(c.path, c.content);
  scan();
  auto got = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(got[c.path]["title"], c.title);
  }
}

TEST_F(RegistryTest, ChangesAndRemovals) {
  file("docs/a.md", "# First\n");
  file("docs/b.md", "# B\n");
  scan();
  auto before = rows();

  file("docs/a.md", "# Changed heading\nmore\n");
  // Moves the time five seconds on, so the file's timestamp differs even if both writes fall
  // within one clock tick.
  fs::last_write_time(project_ / "docs/a.md", fs::last_write_time(project_ / "docs/a.md") + std::chrono::seconds(5));
  fs::remove(project_ / "docs/b.md");
  auto r = scan();
  EXPECT_EQ(r["updated"], 1);
  EXPECT_EQ(r["removed"], 1);
  // The total counts what is left after the removal: a.md was updated and b.md is gone.
  EXPECT_EQ(r["total"], 1);
  auto after = rows();
  EXPECT_EQ(after["docs/a.md"]["title"], "First");  // the stored title stays
  // The row is changed in place: id and title survive while the hash follows the content.
  EXPECT_EQ(after["docs/a.md"]["id"], before["docs/a.md"]["id"]);
  EXPECT_NE(after["docs/a.md"]["content_hash"], before["docs/a.md"]["content_hash"]);

  // A missing project folder is not an error. Its last row is reported as removed, and the scan
  // record remains.
  fs::remove_all(project_);
  r = scan();
  EXPECT_EQ(r["removed"], 1);
  EXPECT_EQ(r["total"], 0);
  EXPECT_TRUE(registry_db::get_scan_meta("p1"));
}

TEST_F(RegistryTest, ParallelScansOfOneProject) {
  for (int i = 0; i < 40; ++i) file("docs/n" + std::to_string(i) + ".md", "# N\n");
  std::vector<std::future<oj>> scans;
  for (int i = 0; i < 4; ++i)
    scans.push_back(std::async(std::launch::async, [this] { return scan(); }));
  // Summed over the four scans, each file must count as added once; two scans claiming the same
  // file would push the sum above 40. get() also rethrows whatever a scan threw.
  int64_t added = 0;
  for (auto& f : scans) added += f.get()["added"].get<int64_t>();
  EXPECT_EQ(added, 40);
  EXPECT_EQ(registry_db::list_documents("p1")["total"], 40);
}

TEST_F(RegistryTest, SearchMatchesTextLiterally) {
  file("docs/100%-done.md", "# Progress\n");
  file("docs/plain.md", "# Plain\n");
  file("docs/under_score.md", "# U\n");
  file("docs/prd/Spec.md", "# 规格 PRD\n");
  scan();
  // % and _ are wildcards in SQL LIKE; taken as such, either would match all four files instead of
  // one.
  struct Case {
    const char* query;
    std::vector<std::string> paths;
  } cases[] = {
      {"%", {"docs/100%-done.md"}},
      {"_", {"docs/under_score.md"}},
      {"prd", {"docs/prd/Spec.md"}},          // ASCII letters in any case
      {"PLAIN", {"docs/plain.md"}},
      {"规格", {"docs/prd/Spec.md"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = registry_db::search_documents("p1", c.query);
    std::vector<std::string> paths;
    for (const auto& d : res["documents"]) paths.push_back(d["path"]);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(res["total"], c.paths.size());
  }
  // All four paths contain docs, so a total of 2 shows that it counts the rows returned under the
  // limit, not all matches.
  EXPECT_EQ(registry_db::search_documents("p1", "docs", 2)["total"], 2);
  EXPECT_EQ(registry_db::search_documents("p1", "docs", 20, false)["total"], 0);
}

TEST_F(RegistryTest, ListUpdateDelete) {
  file("docs/prd/spec.md", "# S\n");
  file("docs/notes.md", "# N\n");
  file(".kelvory/project-config.json", "{}");
  scan();
  auto docs = rows();
  std::string id = docs["docs/notes.md"]["id"];

  EXPECT_EQ(registry_db::get_codegen_inputs("p1")["total"], 1);
  registry_db::ListFilter f;
  f.category = "dev-core";
  EXPECT_EQ(registry_db::list_documents("p1", f)["documents"][0]["subcategory"], "config");
  // Each filter starts afresh, because fields left set would narrow the next query:
  // mentionable=false combined with general would find nothing here.
  f = {};
  f.mentionable = false;
  EXPECT_EQ(registry_db::list_documents("p1", f)["total"], 1);
  f = {};
  f.subcategory = "general";
  EXPECT_EQ(registry_db::list_documents("p1", f)["total"], 1);
  // Ordered by category, then path.
  auto all = registry_db::list_documents("p1")["documents"];
  EXPECT_EQ(all[0]["path"], ".kelvory/project-config.json");
  EXPECT_EQ(all[1]["path"], "docs/notes.md");

  // The path cannot be changed by an update. A request with no field to apply returns nothing and
  // leaves the row as it was.
  EXPECT_FALSE(registry_db::update_document("p1", id, nlohmann::json{{"path", "x.md"}}));
  EXPECT_EQ(registry_db::get_document("p1", id)->at("path"), "docs/notes.md");
  // Flags accept values that are not booleans: "yes" turns include_in_codegen on and 0 turns
  // mentionable off, each the opposite of what the scan stored.
  auto u = registry_db::update_document(
      "p1", id, nlohmann::json{{"include_in_codegen", "yes"}, {"title", "新标题"}, {"status", "final"},
                               {"mentionable", 0}});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["include_in_codegen"], true);
  EXPECT_EQ((*u)["mentionable"], false);
  EXPECT_EQ((*u)["title"], "新标题");
  EXPECT_EQ((*u)["status"], "final");
  EXPECT_FALSE(registry_db::update_document("p1", "doc_nothere", nlohmann::json{{"title", "t"}}));
  // An id is only valid together with its project, so the right id under another project finds
  // nothing.
  EXPECT_FALSE(registry_db::get_document("other-project", id));

  EXPECT_EQ(registry_db::delete_document("p1", id), oj::parse(R"({"ok": true, "deleted": 1})"));
  EXPECT_EQ(registry_db::delete_document("p1", id), oj::parse(R"({"ok": false, "deleted": 0})"));
  // Deleting removes the row only; the file on disk stays.
  EXPECT_TRUE(fs::exists(project_ / "docs/notes.md"));
}

TEST_F(RegistryTest, LinksLeavingTheProjectAreNotFollowed) {
  qvtest::TempDir outside;
  qvtest::write_file(outside / "secret.md", "# Secret\n");
  qvtest::write_file(outside / "dir" / "inner.md", "# Inner\n");
  file("docs/prd/spec.md", "# Spec\n");
  fs::create_symlink(outside / "secret.md", project_ / "docs/out.md");
  fs::create_directory_symlink(outside / "dir", project_ / "docs/outdir");
  fs::create_symlink(outside / "secret.md", project_ / "DESIGN.md");
  // A link whose target lies inside the project is listed under its own path, next to the target's
  // row.
  fs::create_symlink(project_ / "docs/prd/spec.md", project_ / "docs/alias.md");
  // Following this link would lead back into docs without end; no docs/loop path may appear in the
  // result.
  fs::create_directory_symlink(project_ / "docs", project_ / "docs/loop");  // a loop inside
  fs::create_symlink(project_ / "docs/missing.md", project_ / "docs/dangling.md");
  scan();
  auto got = rows();
  std::vector<std::string> paths;
  for (const auto& [p, d] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/alias.md", "docs/prd/spec.md"}));

  // A project folder reached through a link whose docs folder points outside.
  fs::remove_all(project_ / "docs");
  // remove_all deleted the links and not their targets, so the outside files still exist and would
  // be registered if this link were followed.
  fs::create_directory_symlink(outside.path(), project_ / "docs");
  auto r = scan();
  EXPECT_EQ(r["total"], 0);
}

TEST_F(RegistryTest, RemovesVanishedRowsAtScale) {
  // More rows than SQLite's limit on bound values in one statement.
  const int n = 33000;
  fs::create_directories(project_ / "docs/attachments/bulk");
  for (int i = 0; i < n; ++i) {
    std::FILE* f = std::fopen((project_ / ("docs/attachments/bulk/f" + std::to_string(i) + ".bin")).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(scan()["added"], n);
  fs::remove_all(project_ / "docs/attachments/bulk");
  // Makes the second scan add one row while it removes 33000, so both kinds of change are checked
  // in the same pass.
  file("docs/attachments/keep.bin");
  auto r = scan();
  EXPECT_EQ(r["removed"], n);
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["total"], 1);
}

}  // namespace
}  // namespace quorvanel
