/*
 * Tests the trace store at two levels. The TraceStore cases record events through free functions
 * that share one writer, then read the files back under a temporary folder chosen by an
 * environment variable. The TraceWriterTest cases build a writer of their own with small limits,
 * to reach full queues, a hanging file and folder pruning. Appending just queues a line, so a test
 * flushes or stops the writer before it looks at a file directly. Counters of the shared writer
 * carry over from one test to the next, hence they are compared as differences.
 */
#include "backend/foundation/requests/trace_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/utils/pcre_pattern.h"
#include "backend/utils/time_format.h"
#include "backend/utils/trace_context.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The directory iterator throws when dir does not exist, so a result of 0 also shows that the
// folder is there.
size_t files_below(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// Steps of 24 hours match calendar days because the date is formatted in UTC, which has no
// daylight saving shifts. day(0) is today and day(1) yesterday.
std::string day(int days_back) {
  return format_utc(std::chrono::system_clock::now() - std::chrono::hours(24 * days_back), "%Y-%m-%d");
}

class TraceStore : public ::testing::Test {
 protected:
  // Nothing of this test reaches the folder after it is gone.
  ~TraceStore() override { flush_trace_events(); }

  // A trace file written by hand: one event per ts, plus any raw lines.
  fs::path write_trace(const std::string& day_name, const std::string& id, const std::vector<std::string>& stamps,
                       const std::string& raw = "") {
    std::string text;
    // The stamps are not checked here, so a test may pass words such as "old" as ts. An empty list
    // with no raw text gives an empty file.
    for (const auto& ts : stamps) text += Json{{"trace_id", id}, {"ts", ts}, {"event_type", "e"}}.dump() + "\n";
    auto p = root_ / day_name / (id + ".jsonl");
    qvtest::write_file(p, text + raw);
    return p;
  }

  // The order of these members matters: log_dir_ needs the path of tmp_, and root_ must be
  // computed once the variable is set. They are destroyed in reverse order after the destructor
  // body has flushed, so the variable and the folder are still in place during that flush.
  qvtest::TempDir tmp_;
  qvtest::EnvGuard log_dir_{"KELVORY_DESKTOP_LOG_DIR", (tmp_ / "logs").string()};
  // An empty context for the whole test, so that ids and seq values come from what the test itself
  // sets up.
  ScopedTraceContext clean_{TraceContext{}};
  fs::path root_ = trace_root();
};

TEST_F(TraceStore, NoTraceIdMeansNoFile) {
  EXPECT_EQ(root_, tmp_ / "logs" / "traces");
  Json e = record_event("request_started", {});
  EXPECT_EQ(e["trace_id"], "-");
  EXPECT_EQ(e["seq"], 0);
  EXPECT_EQ(files_below(root_), 0u);
}

TEST_F(TraceStore, EventsOfOneFlowGoToTodaysFileWithConsecutiveSeq) {
  TraceContext ctx;
  ctx.trace_id = "req-1a2b3c4d-5e6f70";
  ctx.project_id = "p1234567";
  ctx.source = "http";
  ScopedTraceContext scope(ctx);
  Json a = record_event("request_started", {{"path", "/api/x"}, {"名", "值"}});
  // Options given with the call win over the context: source and window_id change for this event,
  // while project_id still comes from ctx.
  Json b = record_event("request_completed", Json::object(), {.source = "override", .window_id = "win_1"});

  // Json is the ordered variant, which keeps insertion order, so this checks the order of the
  // fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "session_id", "project_id", "window_id", "task_type",
                                            "runner_mode", "source", "pid", "parent_pid", "seq", "ts",
                                            "event_type", "payload"}));
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(b["seq"], 2);
  EXPECT_EQ(a["pid"], ::getpid());
  EXPECT_EQ(a["parent_pid"], ::getppid());
  EXPECT_TRUE(Pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)").full_match(a["ts"].get<std::string>()));
  EXPECT_EQ(b["source"], "override");
  EXPECT_EQ(b["window_id"], "win_1");
  EXPECT_EQ(b["project_id"], "p1234567");
  EXPECT_EQ(b["session_id"], "-");

  auto file = root_ / day(0) / "req-1a2b3c4d-5e6f70.jsonl";
  ASSERT_TRUE(flush_trace_events());
  auto text = qvtest::read_file(file);
  // Compared as text because parsing would hide the format: a space after each comma and colon,
  // and non-ASCII characters written unescaped.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "{\"trace_id\": \"req-1a2b3c4d-5e6f70\", \"session_id\": \"-\", \"project_id\": \"p1234567\", "
            "\"window_id\": \"-\", \"task_type\": \"-\", \"runner_mode\": \"-\", \"source\": \"http\", \"pid\": " +
                std::to_string(::getpid()) + ", \"parent_pid\": " + std::to_string(::getppid()) +
                ", \"seq\": 1, \"ts\": \"" + a["ts"].get<std::string>() +
                "\", \"event_type\": \"request_started\", \"payload\": {\"path\": \"/api/x\", \"名\": \"值\"}}");
  auto read = get_trace("req-1a2b3c4d-5e6f70");
  EXPECT_EQ(read["path"], file.string());
  ASSERT_EQ(read["events"].size(), 2u);
  EXPECT_EQ(read["events"][1]["payload"], Json::object());
}

// The explicit id is enough to get a file, but consecutive numbers need a context that carries the
// trace, so seq stays 0. A null payload is stored as an empty object.
TEST_F(TraceStore, ExplicitTraceIdWithoutContextGetsSeqZero) {
  Json e = record_event("state_transition", nullptr, {.trace_id = "trc-00000000-000000"});
  EXPECT_EQ(e["seq"], 0);
  EXPECT_EQ(e["payload"], Json::object());
  ASSERT_TRUE(flush_trace_events());
  EXPECT_TRUE(fs::exists(root_ / day(0) / "trc-00000000-000000.jsonl"));
}

TEST_F(TraceStore, TraceIdsThatCannotNameAFileAreNeverWritten) {
  // The explicit length 3 keeps the NUL byte inside the id; a plain literal would end at "a". The
  // 65 characters are one more than the longest accepted id, checked with 64 below.
  const std::string bad[] = {"a/b", "..", ".", "a\\b", "x..y", "../../etc/evil", "trc id", "中文",
                             std::string("a\0b", 3), std::string(65, 'a'), " - "};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    Json e = record_event("frontend_error", {{"m", 1}}, {.trace_id = id});
    EXPECT_EQ(e["trace_id"], id) << "the event is still built and returned";
    auto read = get_trace(id);
    EXPECT_EQ(read["path"], "");
    EXPECT_TRUE(read["events"].empty());
  }
  ASSERT_TRUE(flush_trace_events());
  // Counts from the temporary folder, not from root_, to notice a file that climbed out:
  // "../../etc/evil" below a day folder would end up in logs/etc, outside traces.
  EXPECT_EQ(files_below(tmp_.path()), 1u) << "only app.log";
  EXPECT_TRUE(is_usable_trace_id(std::string(64, 'a')));
  EXPECT_TRUE(is_usable_trace_id("req-ab_CD-09"));
}

TEST_F(TraceStore, ReadingSkipsBadLinesAndTakesTheNewestDay) {
  write_trace("2020-01-01", "t1", {"old"});
  // The text "not json" and the blank line are skipped, while the line with the invalid byte is
  // kept after repair. With "a" and "b" that makes three events, and "old" from the earlier day is
  // not merged in.
  write_trace(day(1), "t1", {"a", "b"}, "not json\n\n{\"bad\": \"\xff\"}\n");
  auto read = get_trace("t1");
  EXPECT_EQ(read["path"], (root_ / day(1) / "t1.jsonl").string());
  ASSERT_EQ(read["events"].size(), 3u);
  EXPECT_EQ(read["events"][1]["ts"], "b");
  EXPECT_EQ(read["events"][2]["bad"], "\xEF\xBF\xBD") << "undecodable bytes are replaced";

  auto none = get_trace("never-written");
  EXPECT_EQ(none["trace_id"], "never-written");
  EXPECT_EQ(none["path"], "");
  EXPECT_EQ(none["events"], Json::array());
}

TEST_F(TraceStore, RecentTracesCoverThreeDaysWithTheirLatestEvents) {
  // Files by age, oldest first (the newest file is the empty one).
  std::vector<fs::path> files = {
      write_trace(day(0), "today", {"2026-01-10T00:00:01.000Z", "2026-01-10T00:00:02.000Z", "2026-01-10T00:00:03.000Z"}),
      write_trace(day(1), "yesterday", {"2026-01-10T00:00:05.000Z"}),
      write_trace(day(2), "before", {"2026-01-08T00:00:00.000Z"}),
      write_trace(day(3), "too-old", {"2026-01-11T00:00:00.000Z"}),
      write_trace(day(0), "empty", {}),
  };
  auto t = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  // Gives each file a distinct modification time, one second apart in list order, so the file
  // limit has a definite result.
  for (const auto& f : files) fs::last_write_time(f, t += std::chrono::seconds(1));
  auto list = list_recent_traces(40, 2);
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item["trace_id"]);
  // Sorted by the latest event's ts, newest first, not by file time: 00:00:05, then 00:00:03, then
  // January 8. "too-old" has the newest ts but lies in a folder three days back, and "empty" has
  // no event to show.
  EXPECT_EQ(ids, (std::vector<std::string>{"yesterday", "today", "before"}));
  const auto& today = list[1];
  ASSERT_EQ(today["events"].size(), 2u);
  EXPECT_EQ(today["events"][0]["ts"], "2026-01-10T00:00:02.000Z");
  EXPECT_EQ(today["updated_at"], "2026-01-10T00:00:03.000Z");
  EXPECT_EQ(today["path"], (root_ / day(0) / "today.jsonl").string());
  // The limit counts the newest files, empty ones included.
  auto two = list_recent_traces(2, 200);
  // The two newest files within the three days are "empty" and "before"; the empty one uses up a
  // place and yields no entry.
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["trace_id"], "before");
}

TEST_F(TraceStore, CleanupRemovesDayFoldersOlderThanTheRetention) {
  for (const char* d : {"2025-12-31", "2026-01-02", "2026-01-03", "2026-01-10", "notes", "2026-02-30"})
    fs::create_directories(root_ / d);
  qvtest::write_file(root_ / "2026-01-02" / "x.jsonl", "{}\n");
  qvtest::write_file(root_ / "2026-01-01", "a plain file");
  // Late in the day on purpose: 2026-01-03 began 7 days and 23 hours earlier and is still kept, so
  // age counts in whole dates. 2026-01-02 is 8 days back and goes.
  auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 10) + std::chrono::hours(23);
  auto result = cleanup_old_traces(7, now);
  EXPECT_EQ(result["removed"], Json::array({"2025-12-31", "2026-01-02"}));
  EXPECT_EQ(result["errors"], Json::array());
  // Names that are not calendar dates stay, and so does a plain file, even one named like an
  // expired day.
  for (const char* kept : {"2026-01-03", "2026-01-10", "notes", "2026-02-30", "2026-01-01"})
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
}

TEST_F(TraceStore, AppendFailureNeverReachesTheCaller) {
  qvtest::EnvGuard elsewhere("KELVORY_DESKTOP_LOG_DIR", (tmp_ / "blocked").string());
  fs::create_directories(tmp_ / "blocked");
  qvtest::write_file(tmp_ / "blocked" / "traces", "a file where the trace folder should be");
  // Settles events queued earlier, so that their outcome cannot slip into the difference taken
  // from before.
  ASSERT_TRUE(flush_trace_events());
  auto before = trace_writer_stats();
  Json e;
  EXPECT_NO_THROW(e = record_event("request_started", {}, {.trace_id = "trc-1"}));
  EXPECT_EQ(e["trace_id"], "trc-1");
  // A flush succeeds once the queue has been dealt with, even if a line could not be written; the
  // failed counter tells the two apart.
  EXPECT_TRUE(flush_trace_events());
  EXPECT_EQ(trace_writer_stats().failed, before.failed + 1) << "counted by the writer";
}

TEST_F(TraceStore, StoppingTheWriterLeavesEveryEventInItsFile) {
  TraceContext ctx;
  ctx.trace_id = "trc-shutdown";
  ScopedTraceContext scope(ctx);
  for (int i = 0; i < 500; ++i) record_event("tick", {{"i", i}});
  ASSERT_TRUE(stop_trace_writer());
  std::string text = qvtest::read_file(root_ / day(0) / "trc-shutdown.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  // A later event starts the writer again.
  record_event("after", {});
  // There is no flush before this read, so get_trace itself has to account for an event that was
  // just queued.
  EXPECT_EQ(get_trace("trc-shutdown")["events"].size(), 501u);
}

// A named pipe nobody reads stands for a file system that hangs: the writer thread waits on
// it, appends go on without waiting.
class TraceWriterTest : public ::testing::Test {
 protected:
  // Opens the pipe for reading (the writer's open then completes) and answers what it holds.
  std::string drain() {
    // With O_NONBLOCK this open returns at once even if no writer has the pipe open. The
    // descriptor is kept for later calls, so the pipe does not lose its reader while the writer is
    // still using it.
    if (reader_ < 0) reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string out;
    char buf[4096];
    // Ends on 0 (no writer has the pipe open) as well as on -1 (nothing to read right now), so one
    // call may return just part of what is still to come.
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  ~TraceWriterTest() override {
    drain();  // a writer thread blocked on the pipe goes on, so the writer can stop
    // Has to come before the close below, since writing to a pipe without a reader fails.
    writer_.reset();
    drain();
    ::close(reader_);
  }

  qvtest::TempDir tmp_;
  fs::path fifo_ = [this] {
    auto p = tmp_ / "hung.jsonl";
    ::mkfifo(p.c_str(), 0600);
    return p;
  }();
  int reader_ = -1;
  // Empty until a test calls emplace with the limits it needs.
  std::optional<TraceWriter> writer_;
};

TEST_F(TraceWriterTest, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto& writer = writer_.emplace(TraceWriterOptions{.max_queued_lines = 4, .max_queued_bytes = 64});
  ASSERT_TRUE(writer.append(fifo_, "first\n"));
  // Waits up to about one second for "first" to leave the queue. If it still held one of the four
  // places, l3 would be refused below.
  for (int i = 0; i < 200 && writer.stats().queued > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(writer.stats().queued, 0u) << "the writer thread took the first line";

  // 71 bytes exceed the bound of 64 even with an empty queue, so the line is refused outright.
  EXPECT_FALSE(writer.append(fifo_, std::string(70, 'x') + "\n")) << "over the byte bound";
  // The lines take 3 bytes each, so the count is reached first: l0 to l3 fill the four places with
  // 12 bytes, and l4 and l5 are dropped. Together with the long line that makes 3 dropped, and
  // with "first" 5 appended.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(writer.append(fifo_, "l" + std::to_string(i) + "\n"), i < 4) << i;
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(100)));
  auto stats = writer.stats();
  EXPECT_EQ(stats.appended, 5u);
  EXPECT_EQ(stats.dropped, 3u);
  EXPECT_EQ(stats.written, 0u);

  // Opening the read end releases the writer thread. This read may come before some of the lines,
  // so a second one follows the flush.
  std::string got = drain();
  ASSERT_TRUE(writer.flush(std::chrono::seconds(5)));
  got += drain();
  EXPECT_EQ(got, "first\nl0\nl1\nl2\nl3\n");
  EXPECT_EQ(writer.stats().written, 5u);
  EXPECT_TRUE(writer.stop(std::chrono::seconds(1)));
}

TEST_F(TraceWriterTest, LinesKeepTheirOrderPerFileAndRemovedFilesAreOpenedAfresh) {
  // Three files written in turn with two allowed open: the writer cannot hold them all and must
  // reopen files without losing or reordering lines.
  auto& writer = writer_.emplace(TraceWriterOptions{.max_open_files = 2});
  const fs::path a = tmp_ / "day" / "a.jsonl", b = tmp_ / "day" / "b.jsonl", c = tmp_ / "other" / "c.jsonl";
  std::string want_a, want_b, want_c;
  for (int i = 0; i < 300; ++i) {
    std::string line = std::to_string(i) + "\n";
    const fs::path& f = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
    (i % 3 == 0 ? want_a : i % 3 == 1 ? want_b : want_c) += line;
    ASSERT_TRUE(writer.append(f, line));
  }
  ASSERT_TRUE(writer.flush(std::chrono::seconds(5)));
  EXPECT_EQ(qvtest::read_file(a), want_a);
  EXPECT_EQ(qvtest::read_file(b), want_b);
  EXPECT_EQ(qvtest::read_file(c), want_c);

  // The folder removed while its files may still be open: the next line starts a new file.
  fs::remove_all(tmp_ / "day");
  ASSERT_TRUE(writer.append(a, "again\n"));
  ASSERT_TRUE(writer.flush(std::chrono::seconds(5)));
  EXPECT_EQ(qvtest::read_file(a), "again\n");

  // Folders are created one level above the file's folder at most.
  ASSERT_TRUE(writer.append(tmp_ / "x" / "y" / "z" / "d.jsonl", "lost\n"));
  // Stopping succeeds although the line is lost. append returned true because the line was queued,
  // and the failure shows up just in the counter.
  ASSERT_TRUE(writer.stop(std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_EQ(writer.stats().failed, 1u);
}

// A folder's files are bounded in number and bytes: the oldest go first (files that were there
// before included), a folder's summary never.
TEST_F(TraceWriterTest, AFoldersFilesStayWithinTheirCountAndSizeOldestFirst) {
  struct Case {
    const char* what;
    size_t max_files;
    uint64_t max_bytes;
    int files;            // new files of 20 bytes each, one after the other
    int kept_from;        // the first of them still there
  } cases[] = {
      {"by count", 3, 1u << 20, 6, 3},
      {"by size", 100, 70, 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    const fs::path day = dir / "2026-01-02";
    qvtest::write_file(day / "before.jsonl", std::string(19, 'b') + "\n");
    // Dated an hour back, so that it is clearly older than the files the writer creates.
    fs::last_write_time(day / "before.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto& writer = writer_.emplace(TraceWriterOptions{.max_files_per_folder = c.max_files, .max_bytes_per_folder = c.max_bytes});
    // The false keeps this file out of the limits. Its 16 bytes on top of three files would make
    // 76, over the 70 of the second case, and cost one more file.
    ASSERT_TRUE(writer.append(day / "refused.summary", "counted nowhere\n", false));
    for (int i = 0; i < c.files; ++i) {
      ASSERT_TRUE(writer.append(day / ("t" + std::to_string(i) + ".jsonl"), std::string(19, 'x') + "\n"));
      // Flushing after each file puts it on disk before the next one is queued, which fixes their
      // order by age.
      ASSERT_TRUE(writer.flush(std::chrono::seconds(5)));
    }
    EXPECT_FALSE(fs::exists(day / "before.jsonl")) << "the oldest goes first";
    for (int i = 0; i < c.files; ++i)
      EXPECT_EQ(fs::exists(day / ("t" + std::to_string(i) + ".jsonl")), i >= c.kept_from) << i;
    EXPECT_EQ(qvtest::read_file(day / "refused.summary"), "counted nowhere\n");
    // A file still written to grows past nothing else: appends to the newest keep it.
    ASSERT_TRUE(writer.append(day / ("t" + std::to_string(c.files - 1) + ".jsonl"), "more\n"));
    ASSERT_TRUE(writer.stop(std::chrono::seconds(5)));
    EXPECT_TRUE(fs::exists(day / ("t" + std::to_string(c.files - 1) + ".jsonl")));
    // Ends this writer before dir is removed at the end of the iteration.
    writer_.reset();
  }
}

}  // namespace
}  // namespace quorvanel
