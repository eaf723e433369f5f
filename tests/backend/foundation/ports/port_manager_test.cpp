/*
 * Exercises the port index, the per-project allocation files and the managed block in .env. Each
 * fixture test gets a fresh HOME, whose .kelvory/ports.json holds the index, and a private window
 * of 24 ports starting at base_. A test seeds state by registering records and writing
 * allocated-ports.json, runs one of the project operations, then reads the files back. Expected
 * ports are offsets from base_ because allocation takes the lowest usable port, so adding or
 * removing a seeded record or bound socket shifts the numbers expected later.
 */
#include "backend/foundation/ports/port_manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "tests/backend/foundation/ports/port_fixture.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PortManagerTest : public qvtest::PortFixture {};

// The pairs are listed in the order the result should have, so a comparison covers the sequence of
// services as well as their ports.
PortAllocation alloc_of(std::initializer_list<std::pair<std::string, int>> l) { return {l}; }

TEST_F(PortManagerTest, AllocateTakesLowestFreeUnregisteredPortAndRecordsIt) {
  auto& mgr = get_port_manager();
  // The first two ports are unusable for different reasons: base_ has a record but no socket,
  // base_ + 1 has a socket but no record. Getting base_ + 2 therefore needs both checks.
  mgr.register_allocated_port("other-frontend", base_);
  qvtest::BoundPort busy(base_ + 1);
  ASSERT_TRUE(busy.ok());
  int port = mgr.allocate_port("p1-backend");
  EXPECT_EQ(port, base_ + 2);
  auto rec = index_file()["ports"][std::to_string(port)];
  EXPECT_EQ(rec["project_id"], "p1-backend");
  EXPECT_TRUE(rec["feature_id"].is_null());
  EXPECT_EQ(rec["status"], "allocated");
  // The manual key is left out unless it was asked for; the exhausted range test registers with
  // true and finds it in the file.
  EXPECT_FALSE(rec.contains("manual"));
  // Key order of the stored record.
  std::vector<std::string> keys;
  // index_file parses into ordered_json, which keeps the order of the file. A plain json object
  // would sort its keys and hide a change of order.
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("project_id", "feature_id", "status", "created_at"));
}

TEST_F(PortManagerTest, ExhaustedRangeRaisesAndLeavesIndexUnchanged) {
  // The manager is replaced by one whose range has just two ports, inclusive at both ends, so the
  // two registrations below use it up. The reference has to come from this call, since it belongs
  // to the new manager.
  auto& mgr = use_range(base_, base_ + 1);
  mgr.register_allocated_port("a-frontend", base_);
  mgr.register_allocated_port("a-backend", base_ + 1, nullptr, true);
  auto before = read_file(tmp_ / ".kelvory" / "ports.json");
  try {
    mgr.allocate_port("b-frontend");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "无可用端口 (范围: " + std::to_string(base_) + "-" + std::to_string(base_ + 1) + ")");
  }
  // The whole text is compared, so even a partial record or a changed meta entry left by the
  // failed allocation would show.
  EXPECT_EQ(read_file(tmp_ / ".kelvory" / "ports.json"), before);
  EXPECT_EQ(index_file()["ports"][std::to_string(base_ + 1)]["manual"], true);
}

TEST_F(PortManagerTest, DamagedIndexReadsAsEmpty) {
  write_file(tmp_ / ".kelvory" / "ports.json", "{not json");
  // Text that does not parse gives an index with empty ports and meta instead of an exception, so
  // a broken file does not stop the caller.
  auto idx = get_port_manager()._load();
  EXPECT_TRUE(idx["ports"].empty());
  EXPECT_TRUE(idx["meta"].empty());
}

TEST_F(PortManagerTest, AllocationFileKeepsOnlyCanonicalIntegerEntries) {
  auto dir = project("p");
  // Each entry shows one rule. The number 41000 is kept, db is renamed to database and its string
  // becomes 41001, worker is dropped as an unknown name despite its integer, "x" is no number, and
  // true does not count as an integer.
  write_file(dir / ".kelvory" / "allocated-ports.json",
             R"({"frontend": 41000, "db": "41001", "worker": 41002, "redis": "x", "backend": true})");
  auto alloc = load_project_allocated_ports(dir);
  ASSERT_TRUE(alloc);
  EXPECT_EQ(*alloc, alloc_of({{"frontend", 41000}, {"database", 41001}}));
  // An array at the root and a missing file both give no value, which callers can tell apart from
  // an allocation that is empty.
  write_file(dir / ".kelvory" / "allocated-ports.json", "[1, 2]");
  EXPECT_FALSE(load_project_allocated_ports(dir));
  EXPECT_FALSE(load_project_allocated_ports(project("none")));

  // Saving applies the same names as loading and returns what was written: db becomes database and
  // cache is dropped. Cache is not an alias of redis here, although a cache entry in the tech
  // stack counts as redis in the metadata test.
  auto written = save_project_allocated_ports(dir, {{"db", 1}, {"cache", 2}, {"frontend", 3}});
  EXPECT_EQ(written, alloc_of({{"database", 1}, {"frontend", 3}}));
  // The exact text fixes the two-space indent and the absence of a final newline.
  EXPECT_EQ(read_file(dir / ".kelvory" / "allocated-ports.json"),
            "{\n  \"database\": 1,\n  \"frontend\": 3\n}");
}

TEST_F(PortManagerTest, ReconcileKeepsPortsReregistersAliasAndDropsTheRest) {
  auto& mgr = get_port_manager();
  auto dir = project("shop");
  auto admin = project("shop-admin");
  // redis has a port in the file and a record in the index but is missing from the request below,
  // so it must disappear from both.
  write_allocation(dir, {{"frontend", base_}, {"db", base_ + 1}, {"redis", base_ + 2}});
  mgr.register_allocated_port("p1-frontend", base_);
  // The feature id and the old creation time are set so that the test can see them survive when
  // the record's owner changes from p1-db to p1-database.
  mgr.register_allocated_port("p1-db", base_ + 1, 7, false, "2025-01-01T10:00:00");
  mgr.register_allocated_port("p1-redis", base_ + 2);
  mgr.register_allocated_port("p1-backend", base_ + 5);          // stale record of the project
  // The folder of p1 is shop, a prefix of shop-admin. Matching folder names by prefix alone would
  // release this record too.
  mgr.register_allocated_port("shop-admin-frontend", base_ + 6);  // another project's folder
  write_allocation(admin, {{"frontend", base_ + 6}});

  // The request says db and the file says db, but the result uses the canonical name and keeps
  // base_ + 1 instead of allocating a new port.
  auto result = reconcile_project_ports("p1", dir, {"frontend", "db"});
  EXPECT_EQ(result, alloc_of({{"frontend", base_}, {"database", base_ + 1}}));

  auto ports = index_file()["ports"];
  EXPECT_EQ(ports[std::to_string(base_)]["project_id"], "p1-frontend");
  auto db = ports[std::to_string(base_ + 1)];
  EXPECT_EQ(db["project_id"], "p1-database");
  EXPECT_EQ(db["feature_id"], 7);
  EXPECT_EQ(db["created_at"], "2025-01-01T10:00:00");
  EXPECT_FALSE(ports.contains(std::to_string(base_ + 2)));
  // Nothing but an index record named the backend, and it was not requested, so its port is freed.
  EXPECT_FALSE(ports.contains(std::to_string(base_ + 5)));
  EXPECT_EQ(ports[std::to_string(base_ + 6)]["project_id"], "shop-admin-frontend");

  // Both sides are ordered_json, so the order of the keys counts in this comparison.
  EXPECT_EQ(ojson::parse(read_file(dir / ".kelvory" / "allocated-ports.json")),
            (ojson{{"frontend", base_}, {"database", base_ + 1}}));
  EXPECT_THAT(read_file(dir / ".env"), HasSubstr("FRONTEND_PORT=" + std::to_string(base_)));
}

TEST_F(PortManagerTest, ReconcileAllocatesMissingServicesAndEmptyListReleasesAll) {
  auto dir = project("app");
  // Four names come down to two services: worker is unknown and the second frontend is a
  // duplicate. With nothing registered or allocated yet, they get base_ and base_ + 1 in the order
  // of the request.
  auto result = reconcile_project_ports("p2", dir, {"frontend", "backend", "worker", "frontend"});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], std::make_pair(std::string("frontend"), base_));
  EXPECT_EQ(result[1], std::make_pair(std::string("backend"), base_ + 1));
  EXPECT_EQ(owner(base_ + 1), "p2-backend");

  // An empty list is a real request for no services, not a wish for defaults. It frees every port
  // of the project and empties its allocation file.
  auto none = reconcile_project_ports("p2", dir, {});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(index_file()["ports"].empty());
  EXPECT_EQ(read_file(dir / ".kelvory" / "allocated-ports.json"), "{}");
  // The .env file stays, with both markers and nothing between them, so a later sync finds a block
  // to replace.
  EXPECT_EQ(read_file(dir / ".env"),
            "# >>> kelvory managed ports >>>\n# <<< kelvory managed ports <<<\n");
}

TEST_F(PortManagerTest, ReconcileRefusesAPortRegisteredToAnotherProject) {
  auto& mgr = get_port_manager();
  auto dir = project("app");
  write_allocation(dir, {{"frontend", base_}});
  // The project's own file claims base_, but the index gives it to another owner. The index wins,
  // and the call throws rather than quietly moving the service to another port.
  mgr.register_allocated_port("zz-frontend", base_);
  try {
    reconcile_project_ports("p3", dir, {"frontend"});
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "端口 " + std::to_string(base_) + " 已登记给其他项目: zz-frontend");
  }
  // The missing .env shows that the refusal comes before the environment file is written.
  EXPECT_FALSE(std::filesystem::exists(dir / ".env"));
  EXPECT_EQ(owner(base_), "zz-frontend");
}

TEST_F(PortManagerTest, ReallocateSkipsOldAndForeignPorts) {
  auto& mgr = get_port_manager();
  auto dir = project("web");
  // The window starts with two foreign ports followed by the project's two current ones, so base_
  // + 4 is the first port that is neither.
  mgr.register_allocated_port("other-frontend", base_);
  mgr.register_allocated_port("other-backend", base_ + 1);
  mgr.register_allocated_port("p4-frontend", base_ + 2);
  mgr.register_allocated_port("p4-backend", base_ + 3);
  write_allocation(dir, {{"frontend", base_ + 2}, {"backend", base_ + 3}});

  // No services are passed, so they come from the allocation file. The old ports are avoided
  // although this call frees them; otherwise frontend could land on base_ + 2 again.
  auto result = reallocate_project_ports("p4", dir);
  EXPECT_EQ(result, alloc_of({{"frontend", base_ + 4}, {"backend", base_ + 5}}));
  auto ports = index_file()["ports"];
  EXPECT_FALSE(ports.contains(std::to_string(base_ + 2)));
  EXPECT_FALSE(ports.contains(std::to_string(base_ + 3)));
  EXPECT_EQ(ports[std::to_string(base_ + 4)]["project_id"], "p4-frontend");
  EXPECT_EQ(ports[std::to_string(base_)]["project_id"], "other-frontend");
}

TEST_F(PortManagerTest, ReallocateChecksRequestedPorts) {
  auto& mgr = get_port_manager();
  auto dir = project("req");
  write_allocation(dir, {{"frontend", base_ + 10}, {"backend", base_ + 11}});
  mgr.register_allocated_port("p5-frontend", base_ + 10);
  mgr.register_allocated_port("p5-backend", base_ + 11);
  mgr.register_allocated_port("other-frontend", base_ + 12);
  // One socket stands for a foreign process on a port without a record, the other for the project
  // itself running on its frontend port. Both objects must live to the end of the test, because
  // the last call relies on base_ + 10 being in use.
  qvtest::BoundPort system_port(base_ + 13);
  qvtest::BoundPort own_running(base_ + 10);
  ASSERT_TRUE(system_port.ok() && own_running.ok());
  auto before = read_file(tmp_ / ".kelvory" / "ports.json");

  struct Case {
    std::map<std::string, int> requested;
    std::string error;
  };
  auto p = [&](int off) { return std::to_string(base_ + off); };
  // Each row breaks one rule: below the range, one port for two services, another project's
  // record, the record of p5's own backend asked for by frontend, and a port bound by a socket.
  // The fourth row shows that ownership is checked per service, although its message speaks of
  // other projects. The range is inclusive, so its upper end is base_ + 23.
  std::vector<Case> cases = {
      {{{"frontend", base_ - 1}},
       "服务 frontend 指定的端口 " + std::to_string(base_ - 1) + " 超出允许范围 (" + p(0) + "-" +
           std::to_string(base_ + kWindow - 1) + ")"},
      {{{"frontend", base_ + 14}, {"backend", base_ + 14}}, "端口 " + p(14) + " 被多个服务重复指定"},
      {{{"backend", base_ + 12}}, "端口 " + p(12) + " 已被其他项目分配"},
      {{{"frontend", base_ + 11}}, "端口 " + p(11) + " 已被其他项目分配"},
      {{{"backend", base_ + 13}}, "端口 " + p(13) + " 已被系统进程占用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      // With no explicit services, frontend and backend are resolved from the allocation file; the
      // map only fixes ports for some of them.
      reallocate_project_ports("p5", dir, std::nullopt, c.requested);
      ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused request must leave the index text as it was, which also gives every row the same
    // starting state.
    EXPECT_EQ(read_file(tmp_ / ".kelvory" / "ports.json"), before);
  }

  // The service's own port passes even while it is in use; "db" matches "database" and a
  // request for a service not resolved is ignored.
  auto result = reallocate_project_ports("p5", dir, std::nullopt,
                                         {{"frontend", base_ + 10}, {"db", base_ + 20}});
  // The backend has no request of its own, so it leaves base_ + 11 for the lowest usable port,
  // which is base_ here.
  EXPECT_EQ(result, alloc_of({{"frontend", base_ + 10}, {"backend", base_}}));
  EXPECT_FALSE(index_file()["ports"].contains(p(11)));
}

TEST_F(PortManagerTest, ReallocateWithoutServicesFails) {
  auto dir = project("empty");
  try {
    // The project has neither metadata nor an allocation file, so no service can be resolved. That
    // is an invalid_argument, not an empty result.
    reallocate_project_ports("p6", dir);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "无法确定需要重新分配端口的服务");
  }
}

TEST_F(PortManagerTest, ReleaseRemovesOnlyTheProjectsRecords) {
  auto& mgr = get_port_manager();
  auto dir = project("shop");
  // The owner of base_ + 3 is whoever, which matches neither p7 nor shop. Its record can only be
  // found through this file.
  write_allocation(dir, {{"frontend", base_ + 3}});
  mgr.register_allocated_port("p7", base_);                   // older bare-id record
  mgr.register_allocated_port("p7-api", base_ + 1);           // a Compose service's record
  mgr.register_allocated_port("shop-frontend", base_ + 2);    // folder owner
  mgr.register_allocated_port("whoever", base_ + 3);          // listed in the allocation file
  // The two survivors begin with names that are being released: shop-admin with shop, and p77 with
  // p7. They guard against a bare prefix match.
  mgr.register_allocated_port("shop-admin-backend", base_ + 4);
  mgr.register_allocated_port("p77-frontend", base_ + 5);
  release_project_ports("p7", dir);
  auto ports = index_file()["ports"];
  std::vector<std::string> left;
  for (auto it = ports.begin(); it != ports.end(); ++it) left.push_back(it.key());
  EXPECT_THAT(left, ElementsAre(std::to_string(base_ + 4), std::to_string(base_ + 5)));
  // Release clears records from the index but leaves the project's own allocation file in place.
  EXPECT_TRUE(std::filesystem::exists(dir / ".kelvory" / "allocated-ports.json"));
}

TEST_F(PortManagerTest, OwnerMatchIsExactForFolderNames) {
  struct Case {
    ojson record;
    std::optional<std::string> pid, folder;
    bool match;
  };
  // A project id matches alone or before a hyphen, so p1 takes p1 and p1-web but not p12-web. A
  // folder is stricter: shop takes shop-frontend and shop-db, but not shop-admin-frontend, where
  // admin-frontend remains after the folder name. A null record or an empty owner matches nobody.
  std::vector<Case> cases = {
      {nullptr, "p1", "shop", false},
      {{{"project_id", ""}}, "p1", "shop", false},
      {{{"project_id", "p1"}}, "p1", std::nullopt, true},
      {{{"project_id", "p1-web"}}, "p1", std::nullopt, true},
      {{{"project_id", "p12-web"}}, "p1", std::nullopt, false},
      {{{"project_id", "shop-frontend"}}, std::nullopt, "shop", true},
      {{{"project_id", "shop-db"}}, std::nullopt, "shop", true},
      {{{"project_id", "shop-admin-frontend"}}, std::nullopt, "shop", false},
      {{{"project_id", "shop-admin-frontend"}}, std::nullopt, "shop-admin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(PortManager::_is_owner_match(c.record, c.pid, c.folder), c.match);
  }
}

TEST_F(PortManagerTest, RebuildKeepsBackedRecordsOnly) {
  auto& mgr = get_port_manager();
  auto dir = project("one");
  write_allocation(dir, {{"frontend", base_}, {"backend", base_ + 1}});
  // No registered project backs this record, so the rebuild must drop it.
  mgr.register_allocated_port("gone-frontend", 49999);
  mgr.register_allocated_port("p8-frontend", base_, 3, false, "2025-02-02T00:00:00");
  // p9 has no path and is passed over without a warning. The count of 2 comes from p8 alone: base_
  // keeps its old feature id and creation time, and base_ + 1 gets a record from the allocation
  // file although the index had none.
  write_registry({{"p8", {{"name", "one"}, {"path", dir.string()}}},
                  {"p9", {{"name", "no-path"}}}});
  auto r = rebuild_global_port_index();
  EXPECT_EQ(r.count, 2);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.resolved_conflicts, 0);
  auto ports = index_file()["ports"];
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[std::to_string(base_)]["project_id"], "p8-frontend");
  EXPECT_EQ(ports[std::to_string(base_)]["created_at"], "2025-02-02T00:00:00");
  EXPECT_EQ(ports[std::to_string(base_)]["feature_id"], 3);
  EXPECT_EQ(ports[std::to_string(base_ + 1)]["project_id"], "p8-backend");
}

// A start writes the index only when the rebuild changes it: no file and nothing to record
// stays no file, and an index already as rebuilt keeps its file (same inode, no new write).
TEST_F(PortManagerTest, RebuildWritesTheIndexOnlyWhenItChanges) {
  const auto file = tmp_ / ".kelvory" / "ports.json";
  // Removing the file gives a known start without an index; the call does not fail if the file is
  // already absent.
  std::filesystem::remove(file);
  write_registry({{"p9", {{"name", "no-path"}}}});
  EXPECT_EQ(rebuild_global_port_index().count, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  auto dir = project("one");
  write_allocation(dir, {{"frontend", base_}});
  write_registry({{"p8", {{"name", "one"}, {"path", dir.string()}}}});
  EXPECT_EQ(rebuild_global_port_index().count, 1);
  ASSERT_TRUE(std::filesystem::exists(file));
  // The inode is compared because replacing the file with a new one would normally change it even
  // when the text is the same.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(rebuild_global_port_index().count, 1);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten although unchanged";
  EXPECT_EQ(index_file()["ports"][std::to_string(base_)]["project_id"], "p8-frontend");

  // The counterpart to the unchanged case: one more service in the allocation file must still
  // reach the index.
  write_allocation(dir, {{"frontend", base_}, {"backend", base_ + 1}});
  EXPECT_EQ(rebuild_global_port_index().count, 2);
  EXPECT_EQ(index_file()["ports"][std::to_string(base_ + 1)]["project_id"], "p8-backend");
}

TEST_F(PortManagerTest, RebuildGivesAContestedPortToTheEarlierProject) {
  auto first = project("first");
  auto second = project("second");
  write_allocation(first, {{"frontend", base_}});
  // Both projects claim base_. aa comes first in the registry and keeps it, while bb's backend
  // already holds base_ + 1, so bb's frontend moves to base_ + 2. That makes three records and one
  // resolved conflict.
  write_allocation(second, {{"backend", base_ + 1}, {"frontend", base_}});
  // The user line is there to show that the project that moves gets its block appended after
  // existing text.
  write_file(second / ".env", "USER_LINE=1\n");
  write_registry({{"aa", {{"path", first.string()}}}, {"bb", {{"path", second.string()}}}});
  auto r = rebuild_global_port_index();
  int moved = base_ + 2;
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.resolved_conflicts, 1);
  // The warnings come in pairs per conflict, first the clash and then the move, and both the order
  // and the full text are checked.
  EXPECT_THAT(r.warnings,
              ElementsAre("端口 " + std::to_string(base_) + " 冲突: aa-frontend vs bb-frontend，为 bb-frontend 重新分配",
                          "  → bb-frontend 的 frontend 端口从 " + std::to_string(base_) + " 改为 " +
                              std::to_string(moved)));
  EXPECT_EQ(ojson::parse(read_file(second / ".kelvory" / "allocated-ports.json")),
            (ojson{{"backend", base_ + 1}, {"frontend", moved}}));
  EXPECT_THAT(read_file(second / ".env"),
              ::testing::StartsWith("USER_LINE=1\n\n# >>> kelvory managed ports >>>\n"));
  EXPECT_THAT(read_file(second / ".env"), HasSubstr("FRONTEND_PORT=" + std::to_string(moved)));
  // The project that keeps its port needs no change, so no .env is created for it.
  EXPECT_FALSE(std::filesystem::exists(first / ".env"));
  EXPECT_EQ(owner(base_), "aa-frontend");
  EXPECT_EQ(owner(moved), "bb-frontend");
}

TEST(RequiredServices, FromMetadata) {
  struct Case {
    const char* meta;
    std::vector<std::string> services;
  };
  // An explicit runtime_services list wins: the first object names postgres in its tech stack, yet
  // database is not returned. An empty list falls through to the one inside tech_stack, and then
  // to the single entries. There an empty type does not count, architecture filters out the other
  // side, and redis is found in "REDIS queue" whatever its case. An array root or a plain string
  // as tech_stack yields nothing.
  std::vector<Case> cases = {
      {"[]", {}},
      {R"({"runtime_services": {"frontend": {}, "backend": {}, "redis": {}},
           "tech_stack": {"database": "postgres"}})",
       {"frontend", "backend", "redis"}},
      {R"({"runtime_services": ["db", "database", "queue"]})", {"database"}},
      {R"({"runtime_services": [], "tech_stack": {"runtime_services": ["backend"]}})", {"backend"}},
      {R"({"tech_stack": {"database": {"primary": "mysql"}}})", {"database"}},
      {R"({"tech_stack": {"database": {"type": ""}}})", {}},
      {R"({"architecture": "backend-only", "tech_stack": {"frontend": "React", "backend": "Go"}})",
       {"backend"}},
      {R"({"architecture": "frontend-only", "tech_stack": {"frontend": "Vue", "backend": "Go"}})",
       {"frontend"}},
      {R"({"tech_stack": {"backend": "FastAPI", "extras": ["Celery", "REDIS queue"]}})",
       {"backend", "redis"}},
      {R"({"tech_stack": {"cache": "memcached"}})", {"redis"}},
      {R"({"tech_stack": "react"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(get_required_services_from_meta(ojson::parse(c.meta)), c.services);
  }
}

TEST_F(PortManagerTest, ResolveServicesFallsBackToMetaThenAllocation) {
  auto dir = project("r");
  EXPECT_TRUE(resolve_project_required_services(dir).empty());
  // The sources are added from weakest to strongest, so each result must override the one before:
  // allocation file, then metadata, then the caller's list.
  write_allocation(dir, {{"redis", 1}});
  EXPECT_EQ(resolve_project_required_services(dir), std::vector<std::string>{"redis"});
  write_file(dir / ".kelvory" / "project-meta.json", R"({"runtime_services": ["backend"]})");
  EXPECT_EQ(resolve_project_required_services(dir), std::vector<std::string>{"backend"});
  EXPECT_EQ(resolve_project_required_services(dir, std::vector<std::string>{"db"}),
            std::vector<std::string>{"database"});
  // An unknown name leaves the caller's list without a usable service, and the metadata answers
  // instead of an empty result.
  EXPECT_EQ(resolve_project_required_services(dir, std::vector<std::string>{"nope"}),
            std::vector<std::string>{"backend"});
}

class EnvBlockTest : public qvtest::PortFixture {};

TEST_F(EnvBlockTest, InsertsThenReplacesOnlyTheBlock) {
  auto dir = project("env");
  // The three newlines at the end are reduced so that exactly one blank line separates the user's
  // text from the block.
  write_file(dir / ".env", "USER=keep\n\n\n");
  ::chmod((dir / ".env").c_str(), 0640);
  // Frontend and backend each give two variables, database and redis just the host one, which
  // makes six lines sorted by name rather than in this order.
  write_allocation(dir, {{"frontend", 41000}, {"backend", 41001}, {"db", 41002}, {"redis", 41003}});
  auto path = sync_project_port_env_file(dir);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / ".env");
  EXPECT_EQ(read_file(dir / ".env"),
            "USER=keep\n\n"
            "# >>> kelvory managed ports >>>\n"
            "BACKEND_HOST_PORT=41001\nBACKEND_PORT=41001\nDATABASE_HOST_PORT=41002\n"
            "FRONTEND_HOST_PORT=41000\nFRONTEND_PORT=41000\nREDIS_HOST_PORT=41003\n"
            "# <<< kelvory managed ports <<<\n");

  // Text after the end marker must survive while the block shrinks from six variables to two, so
  // the replacement has to go by the markers and not by a length or the end of the file.
  write_file(dir / ".env", read_file(dir / ".env") + "AFTER=1\n");
  write_allocation(dir, {{"frontend", 42000}});
  sync_project_port_env_file(dir);
  EXPECT_EQ(read_file(dir / ".env"),
            "USER=keep\n\n"
            "# >>> kelvory managed ports >>>\n"
            "FRONTEND_HOST_PORT=42000\nFRONTEND_PORT=42000\n"
            "# <<< kelvory managed ports <<<\n"
            "AFTER=1\n");
  struct stat st{};
  ::stat((dir / ".env").c_str(), &st);
  // The mode set before the first sync must still be there after two rewrites, or a file closed to
  // others could become readable.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(EnvBlockTest, StrayBeginMarkerNeverSwallowsUserLines) {
  struct Case {
    std::string before, after;
  };
  const std::string block =
      "# >>> kelvory managed ports >>>\nFRONTEND_HOST_PORT=42000\nFRONTEND_PORT=42000\n"
      "# <<< kelvory managed ports <<<\n";
  std::vector<Case> cases = {
      // Begin marker without an end: the user's lines stay, a block is appended.
      {"# >>> kelvory managed ports >>>\nSECRET=1\n",
       "# >>> kelvory managed ports >>>\nSECRET=1\n\n" + block},
      // A stray begin before a real block: only the real block is replaced.
      {"# >>> kelvory managed ports >>>\nSECRET=1\n# >>> kelvory managed ports >>>\nOLD=1\n"
       "# <<< kelvory managed ports <<<\nTAIL=1\n",
       "# >>> kelvory managed ports >>>\nSECRET=1\n" + block + "TAIL=1\n"},
      // A marker text inside a user's line is no marker.
      {"NOTE=# >>> kelvory managed ports >>>\nX=1\n# <<< kelvory managed ports <<<\n",
       "NOTE=# >>> kelvory managed ports >>>\nX=1\n# <<< kelvory managed ports <<<\n\n" + block},
      // An end marker before any begin is user text.
      {"# <<< kelvory managed ports <<<\n", "# <<< kelvory managed ports <<<\n\n" + block},
  };
  auto dir = project("stray");
  write_allocation(dir, {{"frontend", 42000}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // All rows share one directory, so the file is overwritten with the row's text before each
    // sync.
    write_file(dir / ".env", c.before);
    sync_project_port_env_file(dir);
    EXPECT_EQ(read_file(dir / ".env"), c.after);
  }
}

TEST_F(EnvBlockTest, NoAllocationAndNoFileWritesNothing) {
  auto dir = project("bare");
  // Without an allocation and without a file there is nothing to update, so no value is returned
  // and no empty block is created.
  EXPECT_FALSE(sync_project_port_env_file(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / ".env"));
  write_allocation(dir, {{"frontend", 42000}});
  EXPECT_TRUE(sync_project_port_env_file(dir, ".env.ports"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".env.ports"));
}

TEST_F(EnvBlockTest, ChildEnvironmentCarriesPortsAndUrls) {
  auto dir = project("child");
  write_allocation(dir, {{"frontend", 42000}, {"backend", 42001}, {"database", 42002},
                         {"redis", 0}});
  // An empty map passed below means the process environment is the base, so this marker must
  // appear. A map with entries replaces that base, and the marker is then absent.
  qvtest::EnvGuard marker("QV_PORT_ENV_MARKER", "yes");
  auto env = build_project_port_env(dir, EnvMap{});
  EXPECT_EQ(env["QV_PORT_ENV_MARKER"], "yes");
  EXPECT_EQ(env["FRONTEND_PORT"], "42000");
  // BASE_URL is built from the frontend port and API_BASE_URL from the backend port.
  EXPECT_EQ(env["BASE_URL"], "http://localhost:42000");
  EXPECT_EQ(env["API_BASE_URL"], "http://localhost:42001");
  EXPECT_EQ(env["DATABASE_PORT"], "42002");
  EXPECT_EQ(env["DATABASE_HOST_PORT"], "42002");
  // A port of 0 counts as not allocated, so redis gets no variable.
  EXPECT_FALSE(env.count("REDIS_PORT"));

  auto given = build_project_port_env(dir, EnvMap{{"ONLY", "1"}});
  EXPECT_FALSE(given.count("QV_PORT_ENV_MARKER"));
  EXPECT_EQ(given["ONLY"], "1");

  auto values = build_project_port_env_values(dir);
  // The plain values leave out DATABASE_PORT, which the child environment does carry. The five
  // entries are two each for frontend and backend plus the database host port.
  EXPECT_FALSE(values.count("DATABASE_PORT"));
  EXPECT_EQ(values["DATABASE_HOST_PORT"], "42002");
  EXPECT_EQ(values.size(), 5u);
}

}  // namespace
}  // namespace quorvanel
