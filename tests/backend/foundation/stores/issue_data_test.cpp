/*
 * Tests the issue store, which keeps a project's issues in .kelvory/issue-reports.json. Most tests
 * change issues through the store's functions and then parse the file directly, so they check the
 * disk as well as the answers. Reads share a parsed snapshot that must be renewed when the file
 * changes, whoever changed it. Other tests cover duplicates in batches, the takeover of an older
 * bug file, broken files, parallel changes by threads and processes, and links that must not be
 * followed.
 */
#include "backend/foundation/stores/issue_data.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>

#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Gives each test a project folder whose .kelvory folder holds no issue file, so a test either
// writes one itself or lets the store make it.
class IssueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir() / ".kelvory"); }
  std::filesystem::path dir() const { return tmp_.path() / "proj"; }
  std::filesystem::path file() const { return dir() / ".kelvory" / "issue-reports.json"; }
  // Parses the file without going through the store, so a stale snapshot cannot hide what is on
  // disk.
  ojson stored() const { return ojson::parse(read_file(file())); }
  // The description is derived from the title, so issues with different titles also differ in
  // description. BatchOfDuplicatesStillRewritesTheFile relies on "a" giving "a desc".
  NewIssue issue(const std::string& title) {
    NewIssue n;
    n.source = "user";
    n.title = title;
    n.description = title + " desc";
    return n;
  }
  qvtest::TempDir tmp_;
};

TEST(IssueId, MillisecondFormatAndSuffixes) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2026} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + milliseconds{42};
  EXPECT_EQ(make_issue_id(t, {}), "issue_20260301_081530_042");
  // The suffix counts up from 1 until the id is free: with the plain id taken it is _1, with that
  // taken too it is _2.
  EXPECT_EQ(make_issue_id(t, {"issue_20260301_081530_042"}), "issue_20260301_081530_042_1");
  EXPECT_EQ(make_issue_id(t, {"issue_20260301_081530_042", "issue_20260301_081530_042_1"}),
            "issue_20260301_081530_042_2");
}

TEST_F(IssueStoreTest, CreateWritesTheRecordInKeyOrder) {
  auto rec = create_issue(dir(), issue("登录失败"));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The order is part of the record's format; ordered_json keeps insertion order, so iterating
  // shows how the record was built.
  EXPECT_THAT(keys, ElementsAre("id", "source", "category", "severity", "title", "description",
                                "screenshots", "status", "fix_suggestion", "fix_mode",
                                "scheduled_at", "ai_analysis", "feature_id", "context",
                                "created_at", "updated_at"));
  EXPECT_THAT(rec["id"].get<std::string>(), MatchesRegex("issue_[0-9]{8}_[0-9]{6}_[0-9]{3}"));
  EXPECT_THAT(rec["created_at"].get<std::string>(),
              MatchesRegex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}\\+00:00"));
  EXPECT_EQ(rec["updated_at"], rec["created_at"]);
  EXPECT_EQ(rec["context"], default_issue_context());
  EXPECT_EQ(rec["category"], "other");
  EXPECT_EQ(rec["fix_mode"], "immediate");
  // The caller gets the record as stored, with the defaults filled in, and not just the fields it
  // passed.
  EXPECT_EQ(stored()["reports"][0], rec);
  EXPECT_THAT(read_file(file()), ::testing::HasSubstr("登录失败"));  // non-ASCII kept
  struct stat st{};
  ::stat(file().c_str(), &st);
  // The mask drops the file type bits. The issue file must be readable and writable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ids taken in the same millisecond differ only by the suffix.
  auto second = create_issue(dir(), issue("b"));
  auto third = create_issue(dir(), issue("c"));
  std::set<std::string> ids{rec["id"], second["id"], third["id"]};
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(IssueStoreTest, LoadRepairsMissingAndRepeatedIds) {
  // The first record with a repeated id keeps it together with its updated_at. The second
  // "issue_1" and the blank id get new ids and a new updated_at, and a top-level key such as
  // "meta" survives the repair.
  write_file(file(), R"({"meta": 1, "reports": [
    {"id": "issue_1", "title": "a", "updated_at": "old"},
    {"id": "issue_1", "title": "b", "updated_at": "old"},
    {"id": "", "title": "c", "updated_at": "old"}]})");
  auto data = load_issues(dir());
  auto& r = data["reports"];
  EXPECT_EQ(data["meta"], 1);
  EXPECT_EQ(r[0]["id"], "issue_1");
  EXPECT_EQ(r[0]["updated_at"], "old");
  EXPECT_NE(r[1]["id"], "issue_1");
  EXPECT_NE(r[1]["updated_at"], "old");
  EXPECT_NE(r[2]["id"], "");
  EXPECT_NE(r[2]["id"], r[1]["id"]);
  EXPECT_EQ(stored(), data);  // rewritten at once
}

TEST_F(IssueStoreTest, ReadsReuseTheParsedStoreUntilTheFileChanges) {
  auto a = create_issue(dir(), issue("a"));
  // Puts the two creation times at least 2 ms apart, so b is certainly the newer one and the order
  // checked below is fixed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto b = create_issue(dir(), issue("b"));
  // The store's own write is what the next read answers, and an unchanged file the same object.
  auto first = issue_store_snapshot(dir());
  // Compares the pointers, not the contents: an unchanged file must not be parsed again.
  EXPECT_EQ(issue_store_snapshot(dir()).get(), first.get());
  ASSERT_EQ(first->newest_first.size(), 2u);
  EXPECT_EQ(*first->newest_first[0], b);
  // newest_first_json holds the text of each record in the same order as newest_first, so index 1
  // is the older issue, a.
  EXPECT_EQ(first->newest_first_json[1], a.dump());
  // With the cache dropped, the next read has to parse the file. A different object with equal
  // data shows that the snapshot kept after the store's own write matched the disk.
  reset_issue_store_cache();
  auto reread = issue_store_snapshot(dir());
  EXPECT_NE(reread.get(), first.get());
  EXPECT_EQ(reread->data, first->data);

  update_issue(dir(), a["id"], ojson{{"status", "fixed"}});
  EXPECT_EQ(get_issue(dir(), a["id"])->at("status"), "fixed");

  // Other writers, within the same second: a replacement of the same size, an edit in place.
  const std::string text = read_file(file());
  std::string renamed = text;
  // The searched text is 12 characters long and so is its replacement. The size therefore stays
  // the same and cannot reveal the change; the rename puts a different file under the old name.
  renamed.replace(renamed.find(R"("title": "a")"), 12, R"("title": "z")");
  ASSERT_EQ(renamed.size(), text.size());
  write_file(file().string() + ".other", renamed);
  std::filesystem::rename(file().string() + ".other", file());
  EXPECT_EQ(get_issue(dir(), a["id"])->at("title"), "z");
  std::string longer = renamed;
  // This text is one character longer and is written to the existing path, without a rename. Issue
  // b is the newest, so it is entry 0 of the list.
  longer.replace(longer.find(R"("title": "b")"), 12, R"("title": "b2")");
  write_file(file(), longer);
  EXPECT_EQ(list_issues(dir())[0]["title"], "b2");
  // A damaged file reads as empty every time, never as the last good one.
  write_file(file(), "{broken");
  EXPECT_TRUE(list_issues(dir()).empty());
}

TEST_F(IssueStoreTest, BatchSuppressesDuplicates) {
  // This issue stays open through the whole table, because the second case must match it. Its
  // title "t" differs from the item's "x", so the match cannot rest on the title.
  auto open = create_issue(dir(), [&] {
    auto n = issue("t");
    n.description = "Build   failed\n on CI";
    n.context = ojson{{"stage", "build"}, {"feature_id", "F1"}};
    return n;
  }());
  // The given fields are merged over the base, so a case can replace the title or category and
  // states only what matters to it.
  auto item = [](ojson fields) {
    ojson base{{"title", "x"}, {"category", "other"}};
    base.update(fields);
    return base;
  };
  struct Case {
    const char* name;
    ojson items;
    size_t created;
    // The expected existing_issue_id of each duplicate. A duplicate of an earlier item in the same
    // batch is reported as "pending"; one that matches a stored issue carries that issue's id.
    std::vector<std::string> duplicate_ids;
  };
  // In the issue code case the descriptions differ, yet the shared code makes the items
  // duplicates. The code may stand at the top level or in the context, and blanks around it do not
  // count. The first item has no context and still matches one whose trigger is "user".
  std::vector<Case> cases = {
      {"same text, stage and scope in one batch",
       ojson::array({item({{"description", "x1"}}), item({{"description", "x1"}})}), 1, {"pending"}},
      {"white space differences against an open issue",
       ojson::array({item({{"description", "Build failed on CI"},
                           {"context", {{"stage", "build"}, {"feature_id", "F1"}}}})}),
       0, {open["id"]}},
      {"stage falls back to trigger, scope to milestone",
       ojson::array({item({{"description", "m"}, {"context", {{"trigger", "user"}, {"milestone", "M1"}}}}),
                     item({{"description", "m"}, {"context", {{"stage", "user"}, {"milestone", "M1"}}}})}),
       1, {"pending"}},
      {"issue codes compare without case",
       ojson::array({item({{"issue_code", "E_TIMEOUT"}, {"description", "one"}}),
                     item({{"description", "two"},
                           {"context", {{"trigger", "user"}, {"issue_code", " e_timeout "}}}})}),
       1, {"pending"}},
      {"same code, other feature",
       ojson::array({item({{"issue_code", "E2"}, {"context", {{"feature_id", "A"}}}}),
                     item({{"issue_code", "E2"}, {"context", {{"feature_id", "B"}}}})}),
       2, {}},
      {"other category",
       ojson::array({item({{"description", "c"}}), item({{"description", "c"}, {"category", "ui"}})}),
       2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = create_issues_batch_with_report(dir(), c.items);
    EXPECT_EQ(report["created"].size(), c.created);
    std::vector<std::string> dups;
    for (const auto& d : report["duplicates"]) dups.push_back(d["existing_issue_id"]);
    EXPECT_EQ(dups, c.duplicate_ids);
    // Only open issues suppress new ones, so cancelling what a case created keeps it from
    // affecting the cases after it.
    for (auto& r : report["created"]) update_issue(dir(), r["id"], {{"status", "cancelled"}});
  }

  // The stored record keeps a top-level code; the report names the open issue.
  auto coded = create_issues_batch(dir(), ojson::array({item({{"issue_code", "LINT"}, {"title", "lint"}})}));
  ASSERT_EQ(coded.size(), 1u);
  EXPECT_EQ(coded[0]["context"]["issue_code"], "LINT");
  EXPECT_EQ(coded[0]["source"], "verification");
  EXPECT_TRUE(coded[0]["scheduled_at"].is_null());
  auto again = create_issues_batch_with_report(dir(), ojson::array({item({{"issue_code", "lint"}})}));
  // The title in the report is that of the stored issue, "lint", and not the "x" of the rejected
  // item.
  EXPECT_EQ(again["duplicates"][0],
            (ojson{{"existing_issue_id", coded[0]["id"]}, {"title", "lint"}, {"status", "pending"}}));
  // Closing the issue lets the same item through.
  update_issue(dir(), coded[0]["id"], {{"status", "fixed"}});
  EXPECT_EQ(create_issues_batch(dir(), ojson::array({item({{"issue_code", "lint"}})})).size(), 1u);
}

TEST_F(IssueStoreTest, BatchOfDuplicatesStillRewritesTheFile) {
  create_issue(dir(), issue("a"));
  // dump() without arguments writes everything on one line, unlike the store's own layout. If the
  // text changes while the parsed content stays equal, the file was rewritten although no issue
  // was added.
  auto compact = stored().dump();
  write_file(file(), compact);
  // Trigger "user" matches the context that create_issue filled in by default; title and
  // description repeat those of issue "a".
  auto created = create_issues_batch(dir(), ojson::array({{{"title", "a"}, {"description", "a desc"}, {"context", {{"trigger", "user"}}}}}));
  EXPECT_TRUE(created.empty());
  EXPECT_NE(read_file(file()), compact);
  EXPECT_EQ(ojson::parse(read_file(file())), ojson::parse(compact));
}

TEST(PreviousStatus, Table) {
  struct Case {
    std::optional<ojson> record;
    std::optional<std::string> expected;
  };
  // A status of work under way (executing, fixing, queued_for_fix) is never the answer, and
  // neither is an empty one: the other field is used instead. In the third case both fields are
  // such statuses, so there is no result.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {ojson{{"previous_status", "executing"}, {"status", "analyzed"}}, "analyzed"},
      {ojson{{"previous_status", "plan_ready"}, {"status", "executing"}}, "plan_ready"},
      {ojson{{"previous_status", "fixing"}, {"status", "queued_for_fix"}}, std::nullopt},
      {ojson{{"status", "pending"}}, "pending"},
      {ojson{{"previous_status", ""}, {"status", "failed"}}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record ? c.record->dump() : "none");
    EXPECT_EQ(previous_status_for_execution(c.record), c.expected);
  }
}

TEST_F(IssueStoreTest, TakesTheBugStoreOver) {
  // No issue file exists yet, so the first read takes these records over and writes them to the
  // new file. The id keeps its digits while "bug_" becomes "issue_", the source "qa" becomes
  // "manual", and the record without an id is taken too. The old file must stay byte for byte the
  // same.
  auto bugs = R"({"reports": [{"id": "bug_20250101_120000", "source": "qa", "title": "崩溃",
                  "status": "fixed", "created_at": "2025-01-01"}, {"title": "no id"}]})";
  write_file(dir() / ".kelvory" / "bug-reports.json", bugs);
  auto issues = list_issues(dir());
  ASSERT_EQ(issues.size(), 2u);
  auto taken = get_issue(dir(), "issue_20250101_120000");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["source"], "manual");
  EXPECT_EQ((*taken)["category"], "other");
  EXPECT_EQ((*taken)["status"], "fixed");
  EXPECT_EQ((*taken)["context"], default_issue_context());
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(read_file(dir() / ".kelvory" / "bug-reports.json"), bugs);
}

TEST_F(IssueStoreTest, ListGetUpdateDelete) {
  write_file(file(), R"({"reports": [
    {"id": "a", "status": "pending", "source": "user", "created_at": "2025-01-01T00:00:00"},
    {"id": "b", "status": "fixed", "source": "user", "created_at": "2025-03-01T00:00:00"},
    {"id": "c", "status": "pending", "source": "runtime", "created_at": "2025-02-01T00:00:00"},
    {"id": "d", "status": "pending", "source": "user"}]})");
  auto ids = [](const ojson& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
  };
  // The list is sorted newest first, and "d", which has no created_at, comes last. The two
  // optional filters are source and status, and a record must meet both.
  EXPECT_THAT(ids(list_issues(dir(), std::nullopt, "pending")), ElementsAre("c", "a", "d"));
  EXPECT_THAT(ids(list_issues(dir(), "user", "pending")), ElementsAre("a", "d"));

  // An unknown id is answered with false or no value, and the file's text must not change, not
  // even its layout.
  auto before = read_file(file());
  EXPECT_FALSE(update_issue(dir(), "zz", {{"status", "x"}}));
  EXPECT_FALSE(delete_issue(dir(), "zz"));
  EXPECT_FALSE(get_issue(dir(), "zz"));
  EXPECT_EQ(read_file(file()), before);

  // An update may add a key the record never had, here plan_id. It also sets updated_at, which
  // record "a" lacked.
  auto updated = update_issue(dir(), "a", {{"status", "executing"}, {"plan_id", "plan-x"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["plan_id"], "plan-x");
  EXPECT_TRUE((*updated).contains("updated_at"));
  EXPECT_EQ((*get_issue(dir(), "a"))["status"], "executing");
  EXPECT_TRUE(delete_issue(dir(), "a"));
  // load_issues gives the records in file order, not in the sorted order of list_issues, so b
  // comes before c here.
  EXPECT_THAT(ids(load_issues(dir())["reports"]), ElementsAre("b", "c", "d"));

  auto fresh = generate_issue_id(dir(), {"", "  "});
  EXPECT_THAT(fresh, MatchesRegex("issue_[0-9_]+"));
}

TEST_F(IssueStoreTest, UnreadableFileIsSetAsideNotOverwritten) {
  write_file(file(), "{\"reports\": [broken");
  EXPECT_TRUE(load_issues(dir())["reports"].empty());
  EXPECT_EQ(read_file(file()), "{\"reports\": [broken");  // a read changes nothing
  // The first write cannot merge into a file that does not parse. The old bytes are moved to a
  // file named with ".broken-", and a new store starts with just the new issue.
  create_issue(dir(), issue("new"));
  EXPECT_EQ(stored()["reports"].size(), 1u);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir() / ".kelvory"))
    if (e.path().filename().string().rfind("issue-reports.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"reports\": [broken");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(IssueStoreTest, ParallelChangesLoseNothing) {
  auto target = create_issue(dir(), issue("shared"));
  std::string id = target["id"];
  constexpr int kThreads = 4, kEach = 8, kChildren = 2;

  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    // The children are forked before any thread is started. A fork copies only the calling thread,
    // so a mutex held by another thread at that moment would stay locked in the child for good.
    pid_t pid = ::fork();
    if (pid == 0) {
      // A child must not return or throw into the test framework, which would run the rest of the
      // tests twice. It reports failure through its exit code and leaves by _exit, which skips
      // exit handlers and does not flush the output buffers copied from the parent.
      int rc = 0;
      try {
        for (int i = 0; i < kEach; ++i) {
          create_issue(dir(), issue("child" + std::to_string(c) + "-" + std::to_string(i)));
          // Each update adds a key of its own to the one shared record. Had two writers read the
          // same old state, the later write would drop the other's key, and the checks at the end
          // would miss it.
          update_issue(dir(), id, {{"child_" + std::to_string(c) + "_" + std::to_string(i), i}});
        }
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        create_issue(dir(), issue("thread" + std::to_string(t) + "-" + std::to_string(i)));
        update_issue(dir(), id, {{"thread_" + std::to_string(t) + "_" + std::to_string(i), i}});
      }
    });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto data = stored();
  // The shared issue plus eight from each of the four threads and two children: 1 + (4 + 2) * 8 =
  // 49.
  EXPECT_EQ(data["reports"].size(), static_cast<size_t>(1 + (kThreads + kChildren) * kEach));
  std::set<std::string> ids;
  for (const auto& r : data["reports"]) ids.insert(r["id"]);
  // A set drops repeats, so equal sizes mean that no two writers, in one process or several, got
  // the same id.
  EXPECT_EQ(ids.size(), data["reports"].size());
  auto shared = *get_issue(dir(), id);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(shared.contains("thread_" + std::to_string(t) + "_" + std::to_string(i)));
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(shared.contains("child_" + std::to_string(c) + "_" + std::to_string(i)));
}

// The data folder or the issue file a link out of the project: no issue is written or answered
// from there; a lock file that is a link (a dangling one too) is the same refusal, never a
// failed lock.
TEST(IssueDataLinks, NothingIsWrittenOrReadThroughALinkOut) {
  // The list case puts a valid store with one issue behind the link, so a read that followed the
  // link would have something to show. The create case returns an empty string, since it has no
  // text to check.
  const struct {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> call;
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"create",
       [](const std::filesystem::path& p) {
         return (void)create_issue(p, NewIssue{.source = "qa", .title = "t"}), std::string();
       }},
      {"list", [](const std::filesystem::path& p) { return load_issues(p).dump(); },
       R"({"reports": [{"id": "I1", "title": "outside secret"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(
        ".kelvory/issue-reports.json", {.call = c.call, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
  // A relative target is resolved from the link's own folder, so "elsewhere.lock" would lie within
  // .kelvory. It is refused all the same: being a link is enough.
  for (const char* target : {"elsewhere.lock", "/nonexistent/dangling.lock"}) {
    qvtest::TempDir project;
    std::filesystem::create_directories(project / ".kelvory");
    write_file(project / ".kelvory" / "issue-reports.json", R"({"reports": []})");
    std::filesystem::create_symlink(target, project / ".kelvory" / "issue-reports.json.lock");
    EXPECT_THROW(create_issue(project.path(), NewIssue{.source = "qa", .title = "t"}), ProjectFolderOutsideError)
        << target;
    // The refusal must come before the issue file is touched.
    EXPECT_EQ(read_file(project / ".kelvory" / "issue-reports.json"), R"({"reports": []})");
  }
}

}  // namespace
}  // namespace quorvanel
