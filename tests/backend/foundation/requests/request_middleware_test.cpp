// The request middleware over a real server: trace exclusions, request and trace ids, trace
// events, failures, disconnects (499), slow requests and per-request trace context.
#include "backend/foundation/requests/request_middleware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "backend/utils/logger_config.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/time_format.h"
#include "backend/utils/trace_context.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qvtest::http_get;

// Keeps every line a logger writes.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Owns its text, because the payload of a spdlog message is only a view that ends with the
  // logging call.
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  // Takes the mutex of base_sink, the one held while sink_it_ runs, and returns a copy. A test can
  // therefore read the lines while the server is still logging.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock of its own but goes through lines(). The mutex is not recursive, so holding it
  // here as well would deadlock.
  std::vector<std::string> at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }

 protected:
  // base_sink calls this with its mutex already held, so it must not lock again. It stores the
  // bare message without the logger's pattern, which lets the tests compare whole strings.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// The pattern has to cover the entire text, so the expressions below need no anchors.
bool matches(const std::string& text, const char* pattern) { return Pattern(pattern).full_match(text); }

// Shows the trace context in force where it is called. Handlers return it so that a test can see
// what they ran under.
Json context_json() {
  const auto& c = trace_context::current();
  return {{"project_id", c.project_id}, {"trace_id", c.trace_id}, {"task_type", c.task_type},
          {"runner_mode", c.runner_mode}, {"source", c.source}, {"seq", c.seq}};
}

http::Response ok_handler(http::Request&) { return http::Response::text("ok"); }

// The constructor only prepares the logger. Routes and server come with start(), so a test can
// pass its own options or, like the one for the performance monitor, assemble a smaller app
// without it.
class RequestMiddlewareTest : public ::testing::Test {
 protected:
  RequestMiddlewareTest() {
    // The logger is looked up by name and outlives the test, so its level is remembered here and
    // the destructor puts back both the level and the list of sinks.
    log_ = get_logger("request_middleware");
    saved_level_ = log_->level();
    // The line about a client that left is written at debug level and would be filtered out
    // otherwise.
    log_->set_level(spdlog::level::debug);
    log_->sinks().push_back(sink_);
  }
  ~RequestMiddlewareTest() override {
    // The server goes first, so no request can add events or log lines while the rest is taken
    // down. After that the flush has a fixed amount of work to finish.
    server_.reset();
    flush_trace_events();  // nothing of this test reaches its folder after it is gone
    auto& sinks = log_->sinks();
    // Without this the logger would keep the sink and go on filling it during later tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log_->set_level(saved_level_);
  }

  // The order of registration is the order of nesting: the observer is added first and is
  // therefore outermost, then the request middleware, then the routes. The server starts once all
  // of that is in place.
  void start(RequestMiddlewareOptions options = {}) {
    // Outside the request middleware, as the cross-origin rule is: sees what the chain answers.
    app_.add_middleware([this](http::Request& req, http::Next next) -> http::Task<http::Response> {
      http::Response res = co_await next(req);
      {
        // Locked only after the co_await has finished. A lock held across a suspension could block
        // other requests that share the loop.
        std::lock_guard lock(mu_);
        // Keyed by path without the query, so a later request to the same path replaces the
        // earlier status.
        finished_[req.path] = res.status;
      }
      cv_.notify_all();
      co_return res;
    });
    install_request_middleware(app_, options);
    auto& r = app_.routes();
    for (const char* path : {"/api/projects", "/api/projects/{id}", "/api/projects/{id}/features",
                             "/api/projects/{id}/status", "/api/products/{id}/chat/status", "/api/bugs/{id}/status",
                             "/readyz", "/healthz"})
      r.get(path, ok_handler);
    // An HttpError is an ordinary answer: the trace ends with request_completed and status 404.
    // The other exception types below end as request_failed with a 500.
    r.get("/api/projects/{id}/missing", [](http::Request&) -> http::Response { throw http::HttpError(404, "项目不存在"); });
    r.get("/api/logs/boom", [](http::Request&) -> http::Response { throw std::runtime_error("kaboom"); });
    r.get("/api/issues/{id}/boom", [](http::Request&) -> http::Task<http::Response> {
      // The co_return after the throw is not reached, but it is what makes this lambda a
      // coroutine. The exception then surfaces when the task is awaited and not when the handler
      // is called.
      throw std::logic_error("async kaboom");
      co_return http::Response::text("never");
    });
    r.get("/api/projects/{id}/context", [](http::Request&) { return http::Response::ordered_json(context_json()); });
    r.get("/api/projects/{id}/context-later", [](http::Request&) -> http::Task<http::Response> {
      co_await http::sleep_for(150ms);  // other requests run on the loop meanwhile
      co_return http::Response::ordered_json(context_json());
    });
    r.get("/plain-context", [](http::Request&) { return http::Response::ordered_json(context_json()); });
    r.get("/slow", [](http::Request& req) -> http::Task<http::Response> {
      co_await http::sleep_for(std::chrono::milliseconds(std::stoi(req.query_param("ms").value_or("0"))));
      co_return http::Response::text("done");
    });
    r.get("/hang", [](http::Request&) -> http::Task<http::Response> {
      // 500 steps of 20ms last at least 10 seconds, longer than the 5 seconds the disconnect test
      // waits, so a 499 there cannot come from a handler that simply finished. The short steps
      // give the coroutine many points at which it can be ended.
      for (int i = 0; i < 500; ++i) co_await http::sleep_for(20ms);
      co_return http::Response::text("too late");
    });
    r.websocket("/ws/projects/{id}", [](http::WebSocket ws) -> http::Task<void> {
      co_await ws.accept();
      ws.send_text(Json(context_json()).dump());
    });
    server_.emplace(app_);
  }

  int port() const { return server_->port(); }

  std::optional<int> wait_finished(const std::string& path, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a request that finished earlier is found
    // at once and no notification is missed. A timeout yields nullopt.
    if (!cv_.wait_for(lock, within, [&] { return finished_.count(path) > 0; })) return std::nullopt;
    return finished_[path];
  }

  // Several tests call this right after the response without a flush, so they rely on get_trace
  // seeing events that were only just recorded.
  static Json events_of(const std::string& trace_id) { return get_trace(trace_id)["events"]; }

  static std::vector<std::string> event_types(const std::string& trace_id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(trace_id)) out.push_back(e["event_type"]);
    return out;
  }

  qvtest::TempDir tmp_;
  // Declared after tmp_ because it uses that path, and before server_ so that the server is
  // destroyed first. The log folder therefore stays set for as long as requests can run.
  qvtest::EnvGuard log_dir_{"KELVORY_DESKTOP_LOG_DIR", (tmp_ / "logs").string()};
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Guards finished_, which the server fills and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> finished_;
  http::App app_;
  std::optional<qvtest::AppServer> server_;
};

// Exclusion depends on the exact shape of the path: /api/projects/p1 is excluded but
// /api/projects/p1/ is not, and a status path is excluded under projects but not under bugs or
// issues. The project id is worked out separately, so a path may have one with or without being
// excluded. "-" stands for no project, and the segment is not interpreted, so
// "create-with-analysis" counts as an id.
TEST(TraceExclusions, PathTable) {
  struct Case {
    const char* path;
    bool excluded;
    const char* project;
  };
  const Case cases[] = {
      {"/api/projects", true, "-"},
      {"/api/projects/", false, "-"},
      {"/api/projects/p1", true, "p1"},
      {"/api/projects/p1/", false, "p1"},
      {"/api/projects/create-with-analysis", true, "create-with-analysis"},
      {"/api/projects/p1/features", false, "p1"},
      {"/api/projects/p1/status", true, "p1"},
      {"/api/projects/p1/status/x", false, "p1"},
      {"/api/projects//status", false, "-"},
      {"/api/products/p1/chat/status", true, "p1"},
      {"/api/testing/p1/dev/snapshot", true, "p1"},
      {"/api/uat/p1/audit/reports", true, "p1"},
      {"/api/assistant/p1/cli-status", true, "p1"},
      {"/api/projects/p1/dev-requirements-result", true, "p1"},
      {"/api/bugs/p1/status", false, "p1"},
      {"/api/issues/p1/status", false, "p1"},
      {"/api/logs", false, "-"},
      {"/api/logs/", true, "-"},
      {"/api/logs/global", true, "-"},
      {"/api/logs/p1/agent", true, "-"},
      {"/api/oauth/connections", true, "-"},
      {"/api/oauth/connections/1", false, "-"},
      {"/api/runtime/status/p1", true, "-"},
      {"/api/runtime/task-status", true, "-"},
      {"/api/runtime/logs/p1", true, "-"},
      {"/api/runtime-check", true, "-"},
      {"/api/system/runtime-check", true, "-"},
      {"/api/skills/create/x", true, "-"},
      {"/api/skills/create", false, "-"},
      {"/api/integrations/videru/v1/operations/op_1", true, "-"},
      {"/api/integrations/videru/v1/projects", false, "-"},
      {"/health", true, "-"},
      {"/healthz", true, "-"},
      {"/readyz", false, "-"},
      {"/ws/projects/p2", false, "p2"},
      {"/ws/product/p2", false, "-"},
      {"/api/projectsx/p1", false, "-"},
      {"/apix/projects/p1", false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_trace_excluded(c.path), c.excluded);
    EXPECT_EQ(project_id_from_path(c.path), c.project);
  }
}

TEST_F(RequestMiddlewareTest, TracedRequestsRecordStartAndEndExcludedOnesNothing) {
  start();
  struct Case {
    const char* target;
    bool traced;
    const char* project;
    const char* query;
    int status;
  };
  // The query is recorded as it was sent, without decoding, except that sensitive values become
  // ***. The names are compared decoded and without regard to case, so api%5Fkey and Password are
  // masked while their spelling is kept. The whole name has to match: keyword contains "key" and
  // stays readable.
  const Case cases[] = {
      {"/api/projects", false, "-", "", 200},
      {"/api/projects/p1", false, "p1", "", 200},
      {"/api/projects/p1/features?x=1&y=%E4%B8%AD", true, "p1", "x=1&y=%E4%B8%AD", 200},
      {"/api/projects/p1/features?token=abc&x=1&api%5Fkey=k1&Password=p&keyword=z", true, "p1",
       "token=***&x=1&api%5Fkey=***&Password=***&keyword=z", 200},
      {"/api/projects/p1/missing", true, "p1", "", 404},
      {"/api/projects/p1/status", false, "p1", "", 200},
      {"/api/products/p1/chat/status", false, "p1", "", 200},
      {"/api/bugs/p1/status", true, "p1", "", 200},
      {"/readyz", true, "-", "", 200},
      {"/healthz", false, "-", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = http_get(port(), c.target);
    ASSERT_EQ(res.status, c.status);
    std::string trace_id = res.header("x-trace-id");
    EXPECT_TRUE(matches(trace_id, "req-[0-9a-f]{8}-[0-9a-f]{6}")) << trace_id;
    // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(matches(res.header("x-request-id"), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(matches(res.header("x-response-time"), "[0-9]+\\.[0-9]{3}")) << res.header("x-response-time");
    Json events = events_of(trace_id);
    // An excluded request still gets its ids and timing in the response headers. Only the events
    // are left out.
    if (!c.traced) {
      EXPECT_TRUE(events.empty()) << events.dump();
      continue;
    }
    ASSERT_EQ(events.size(), 2u) << events.dump();
    // Without a '?' find returns npos, and substr then keeps the whole target.
    std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    EXPECT_EQ(events[0]["event_type"], "request_started");
    // Payloads are compared as whole objects, so an added field fails the test as surely as a
    // missing one.
    EXPECT_EQ(events[0]["payload"], Json({{"method", "GET"}, {"path", path}, {"query", c.query}}));
    EXPECT_EQ(events[1]["event_type"], "request_completed");
    EXPECT_EQ(events[1]["payload"], Json({{"method", "GET"}, {"path", path}, {"status", c.status}}));
    for (const auto& e : events) {
      EXPECT_EQ(e["project_id"], c.project);
      EXPECT_EQ(e["source"], "backend");
      EXPECT_EQ(e["task_type"], "http_request");
      EXPECT_EQ(e["runner_mode"], "request");
    }
    // Numbering starts again at 1 for each trace, here once for the start and once for the end.
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_EQ(events[1]["seq"], 2);
  }
}

// A burst of polling and of one client's traced work: the exempt requests write nothing and
// the traced ones all go to the one file of their trace.
TEST_F(RequestMiddlewareTest, ABurstLeavesOneFilePerTraceAndNoneForExemptRequests) {
  start();
  // The counter may already hold drops from earlier tests in this process, so only the difference
  // is checked at the end.
  const uint64_t dropped_before = trace_writer_stats().dropped;
  constexpr int kConnections = 4, kPerConnection = 2500;  // 10,000 requests
  const char* exempt[] = {"/healthz", "/api/projects", "/api/projects/p1", "/api/projects/p1/status"};
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      qvtest::HttpConnection conn(port());
      int traced = 0;
      for (int i = 0; i < kPerConnection; ++i) {
        // Any 2500 consecutive values of i + c contain 500 multiples of 5, so each client sends
        // 500 traced requests whatever its c, and four clients send 2000. Shifting by c keeps the
        // clients from sending them in step.
        const bool traces = (i + c) % 5 == 0;
        auto res = traces ? conn.get("/api/projects/p1/features", {{"x-trace-id", "burst-work"}})
                          : conn.get(exempt[i % 4]);
        // A fatal gtest check cannot be used in a lambda that returns a value, so failure travels
        // as -1 and is asserted on the main thread.
        if (res.status != 200) return -1;
        traced += traces ? 1 : 0;
      }
      return traced;
    }));
  }
  int traced = 0;
  for (auto& f : clients) {
    int n = f.get();
    ASSERT_GE(n, 0);
    traced += n;
  }
  EXPECT_EQ(traced, 2000);
  // Events are written apart from the requests, so the folder is only worth listing after a flush.
  ASSERT_TRUE(flush_trace_events());
  std::vector<std::string> files;
  for (const auto& day : fs::directory_iterator(trace_root()))
    for (const auto& file : fs::directory_iterator(day.path())) files.push_back(file.path().filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"burst-work.jsonl"}));
  // A start and an end for each traced request: 4000 lines from four connections in one file.
  EXPECT_EQ(events_of("burst-work").size(), 2u * traced);
  EXPECT_EQ(trace_writer_stats().dropped, dropped_before);
}

// A request id is echoed byte for byte, including the space, the slash and the non-ASCII
// character, because unlike a trace id it does not become a file name. An empty value counts as
// absent. The set of two shows that generated ids differ.
TEST_F(RequestMiddlewareTest, RequestIdIsEchoedOrFresh) {
  start();
  EXPECT_EQ(http_get(port(), "/readyz", {{"X-Request-ID", "abc 123/中"}}).header("x-request-id"), "abc 123/中");
  EXPECT_EQ(http_get(port(), "/readyz", {{"x-request-id", "lower-case-name"}}).header("x-request-id"),
            "lower-case-name");
  std::set<std::string> fresh;
  for (const qvtest::HeaderList& headers : {qvtest::HeaderList{}, qvtest::HeaderList{{"X-Request-ID", ""}}}) {
    std::string id = http_get(port(), "/readyz", headers).header("x-request-id");
    // 32 hex digits and four hyphens.
    EXPECT_EQ(id.size(), 36u) << id;
    fresh.insert(id);
  }
  EXPECT_EQ(fresh.size(), 2u);
}

TEST_F(RequestMiddlewareTest, TraceIdHeaderIsTrimmedAndOnlyAcceptedWhenItCanNameAFile) {
  start();
  auto res = http_get(port(), "/api/projects/p1/features", {{"x-trace-id", "  my_trace-01  "}});
  EXPECT_EQ(res.header("x-trace-id"), "my_trace-01");
  EXPECT_EQ(event_types("my_trace-01"), (std::vector<std::string>{"request_started", "request_completed"}));

  // A rejected id does not fail the request. It is traced under a generated id, which the response
  // header reports. "-" is refused because the context uses it for "no trace". The limit is 64
  // characters: 65 are rejected here and 64 are accepted below.
  const std::string rejected[] = {"../../outside", "a b", "-", std::string(65, 'a'), "trace.1", "中文"};
  for (const auto& bad : rejected) {
    SCOPED_TRACE(bad);
    auto r = http_get(port(), "/api/projects/p1/features", {{"x-trace-id", bad}});
    std::string id = r.header("x-trace-id");
    EXPECT_TRUE(matches(id, "req-[0-9a-f]{8}-[0-9a-f]{6}")) << id;
    EXPECT_EQ(events_of(id).size(), 2u);
  }
  EXPECT_EQ(http_get(port(), "/readyz", {{"x-trace-id", std::string(64, 'b')}}).header("x-trace-id"),
            std::string(64, 'b'));
  // Only files named by accepted ids exist, all inside the day folder.
  ASSERT_TRUE(flush_trace_events());
  // Walks the whole tree, so a file at any other depth is found too: the parent of a file's folder
  // must be the trace root itself.
  for (const auto& e : fs::recursive_directory_iterator(trace_root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().parent_path().parent_path(), trace_root());
    EXPECT_TRUE(matches(e.path().stem().string(), "my_trace-01|req-[0-9a-f]{8}-[0-9a-f]{6}|b{64}")) << e.path();
  }
  // Two steps up from a day folder is the parent of the trace root, which the loop above does not
  // visit, so these places are checked separately.
  EXPECT_FALSE(fs::exists(tmp_ / "outside.jsonl"));
  EXPECT_FALSE(fs::exists(tmp_ / "logs" / "outside.jsonl"));
}

// A trace file whose writing hangs (a named pipe nobody reads, as a stuck file system would)
// holds up neither the traced request nor any other: trace files are not written on the loop.
TEST_F(RequestMiddlewareTest, AHangingTraceFileHoldsNoRequest) {
  start();
  // Must name the folder the trace writer will choose, which is by UTC day. Otherwise the pipe
  // would lie unused and the test would prove nothing.
  const std::string day = format_utc(std::chrono::system_clock::now(), "%Y-%m-%d");
  const fs::path fifo = trace_root() / day / "hung_trace.jsonl";
  fs::create_directories(fifo.parent_path());
  // Opening a named pipe for writing blocks until someone opens it for reading. That stalls the
  // writer at exactly this trace.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = -1;
  // Whatever happens below, a reader lets the blocked open go on before the server stops.
  struct Unblock {
    const fs::path& fifo;
    int& reader;
    ~Unblock() {
      // Only needed when the test ended early, before it opened the reader itself. A non-blocking
      // open for reading succeeds at once even if nobody is writing.
      if (reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // Flushed before the reader is closed, because writing to a pipe without a reader raises a
      // broken pipe error.
      flush_trace_events(5s);
      ::close(reader);
    }
  } unblock{fifo, reader};

  qvtest::HttpConnection traced(port(), 3s);
  EXPECT_EQ(traced.get("/api/projects/p1/features", {{"x-trace-id", "hung_trace"}}).status, 200);
  // Sent while the writer is still stuck on the first trace. The second request is traced as well,
  // so queuing its events must not wait either.
  qvtest::HttpConnection other(port(), 3s);
  EXPECT_EQ(other.get("/readyz", {{"x-trace-id", "other_trace"}}).status, 200);
  EXPECT_EQ(other.get("/healthz").status, 200);

  // The reader lets the blocked open finish, and the flush then has to drain everything, including
  // the events of other_trace that queued up behind it.
  reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(flush_trace_events(5s));
  std::string lines;
  char buf[4096];
  // After the flush both lines are already in the pipe. The loop ends when read returns 0 because
  // the writer has closed, or -1 because nothing more is waiting.
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
  EXPECT_NE(lines.find("\"request_started\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"request_completed\""), std::string::npos) << lines;
  EXPECT_EQ(event_types("other_trace"), (std::vector<std::string>{"request_started", "request_completed"}));
}

TEST_F(RequestMiddlewareTest, FailingHandlerAnswers500WithOneErrorLineAndRequestFailed) {
  start();
  // Excluded from tracing, still recorded as failed.
  auto res = http_get(port(), "/api/logs/boom", {{"x-trace-id", "fail_excluded"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.has_header("x-trace-id"));
  EXPECT_FALSE(res.has_header("x-request-id"));
  Json events = events_of("fail_excluded");
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["event_type"], "request_failed");
  EXPECT_EQ(events[0]["payload"], Json({{"method", "GET"}, {"path", "/api/logs/boom"}}));
  auto errors = sink_->at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // One entry holds both the request line and, after a line break, the text of the exception.
  EXPECT_EQ(errors[0], "请求处理异常: GET /api/logs/boom\nkaboom");

  // A traced path (coroutine handler): started, then failed, under its project.
  res = http_get(port(), "/api/issues/p9/boom", {{"x-trace-id", "fail_traced"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.has_header("x-trace-id"));
  EXPECT_EQ(event_types("fail_traced"), (std::vector<std::string>{"request_started", "request_failed"}));
  EXPECT_EQ(events_of("fail_traced")[1]["project_id"], "p9");
  // The sink has been collecting since the test began, so two means one line for each failing
  // request.
  EXPECT_EQ(sink_->at(spdlog::level::err).size(), 2u);
}

TEST_F(RequestMiddlewareTest, ClientThatLeavesEndsQuietlyWith499) {
  start();
  {
    qvtest::HttpConnection conn(port());
    conn.send_raw("GET /hang HTTP/1.1\r\nHost: 127.0.0.1\r\nx-trace-id: gone_1\r\n\r\n");
    // Gives the server time to read the request and enter the handler, so that the close
    // interrupts running work.
    std::this_thread::sleep_for(100ms);
    conn.close();
  }
  // Nobody is left to receive this status. Only the outermost middleware sees it, which is why the
  // test asks finished_ and not a client.
  EXPECT_EQ(wait_finished("/hang", 5s), std::optional<int>(CLIENT_CLOSED_REQUEST_STATUS));
  EXPECT_TRUE(sink_->at(spdlog::level::err).empty());
  EXPECT_TRUE(sink_->at(spdlog::level::warn).empty());
  auto debug = sink_->at(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "客户端取消请求: GET /hang (LogContextMiddleware)"), debug.end());
  // A request cut short is neither completed nor failed, so the trace stops after its start.
  EXPECT_EQ(event_types("gone_1"), (std::vector<std::string>{"request_started"}));
  // The server goes on serving.
  EXPECT_EQ(http_get(port(), "/readyz").status, 200);
}

TEST_F(RequestMiddlewareTest, SlowRequestLogsOneWarningWithItsRequestId) {
  // The threshold is in seconds: the 400ms request lies above 0.3 and the one with ms=0 far below
  // it. The single warning therefore also shows that the fast request was not reported.
  start({.slow_request_threshold = 0.3});
  auto res = http_get(port(), "/slow?ms=400", {{"X-Request-ID", "slow-1"}});
  EXPECT_EQ(res.status, 200);
  // The header is in seconds as well, so 400ms of sleep has to read as 0.400 or more.
  EXPECT_GE(std::stod(res.header("x-response-time")), 0.4);
  http_get(port(), "/slow?ms=0", {{"X-Request-ID", "fast-1"}});
  auto warnings = sink_->at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(matches(warnings[0], "慢请求 \\[req_id=slow-1\\]: GET /slow 耗时 [0-9]+\\.[0-9]{2}s \\(阈值 0\\.3s\\)"))
      << warnings[0];
}

// Built without start(), so nothing assigns a request id and the warning falls back to "unknown".
// A threshold of 0.0 makes the request count as slow however quick it is, and it is printed with
// its decimal as 0.0s.
TEST_F(RequestMiddlewareTest, PerformanceMonitorAloneNamesUnknownRequestAndWholeThreshold) {
  app_.add_middleware(PerformanceMonitorMiddleware(0.0));
  app_.routes().get("/x", ok_handler);
  server_.emplace(app_);
  auto res = http_get(port(), "/x");
  EXPECT_TRUE(matches(res.header("x-response-time"), "[0-9]+\\.[0-9]{3}"));
  EXPECT_FALSE(res.has_header("x-request-id"));
  auto warnings = sink_->at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(matches(warnings[0], "慢请求 \\[req_id=unknown\\]: GET /x 耗时 [0-9]+\\.[0-9]{2}s \\(阈值 0\\.0s\\)")) << warnings[0];
}

TEST_F(RequestMiddlewareTest, TraceContextIsPerRequestAndRestored) {
  start();
  // Two requests suspended on the loop at the same time each keep their own context.
  auto later = [this](const std::string& project, const std::string& trace) {
    return std::async(std::launch::async, [this, project, trace] {
      return http_get(port(), "/api/projects/" + project + "/context-later", {{"x-trace-id", trace}});
    });
  };
  // Both requests are started before either result is awaited, and each handler sleeps 150ms, so
  // their suspensions overlap.
  auto a = later("pa", "trace_a");
  auto b = later("pb", "trace_b");
  Json ja = Json::parse(a.get().body), jb = Json::parse(b.get().body);
  // Both handlers read the context only after resuming on the loop. If it belonged to the thread
  // and not to the request, one would report the other's project.
  EXPECT_EQ(ja["project_id"], "pa");
  EXPECT_EQ(ja["trace_id"], "trace_a");
  EXPECT_EQ(jb["project_id"], "pb");
  EXPECT_EQ(jb["trace_id"], "trace_b");

  // A synchronous handler runs on the pool under the request's context.
  Json sync = Json::parse(http_get(port(), "/api/projects/p7/context", {{"x-trace-id", "sync_1"}}).body);
  // seq is already 1 because request_started was recorded before the handler ran.
  EXPECT_EQ(sync, Json({{"project_id", "p7"}, {"trace_id", "sync_1"}, {"task_type", "http_request"},
                        {"runner_mode", "request"}, {"source", "backend"}, {"seq", 1}}));
  // A path without a project shows "-", so p7 from the request before has not been left behind.
  EXPECT_EQ(Json::parse(http_get(port(), "/plain-context").body)["project_id"], "-");

  // WebSockets pass the middleware untouched.
  qvtest::WsClient ws(port(), "/ws/projects/p3", {{"x-trace-id", "ws_trace"}});
  ASSERT_TRUE(ws.connected());
  Json seen = Json::parse(ws.receive_text().value_or("{}"));
  // The client sent a trace id and project_id_from_path would find p3 in this path, yet the
  // context keeps its defaults, because nothing sets it up for a WebSocket.
  EXPECT_EQ(seen["trace_id"], "-");
  EXPECT_EQ(seen["project_id"], "-");
  EXPECT_TRUE(events_of("ws_trace").empty());
}

}  // namespace
}  // namespace quorvanel
