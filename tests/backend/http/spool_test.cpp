// Spooled request bodies over real sockets and files: what reaches the handler of a
// `.spool_body()` route and its form, the limits and malformed bodies, the ways a body ends
// early (client gone, read time-out, stop, failed write), and the multipart parser of a body
// file at block sizes that split every part of it.
#include "backend/http/spool.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/http/multipart.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The body builders and parser calls share this value, and the near misses in the two byte
// generators below spell out its first characters. Change them together, or those bytes stop
// testing a false start of the delimiter.
constexpr const char* kSpoolBoundary = "XyZ-boundary-0123";

// Every byte value, then lines that look like the start of the delimiter without being it.
std::string spool_binary_bytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  // The second near miss lacks only the last character of the boundary, and as a part's value it
  // is followed at once by the real delimiter. A parser that has matched these 20 bytes must give
  // them back as data and start matching again.
  out += "\r\n--XyZ-bound\r\n--XyZ-boundary-012";
  return out;
}

// Bytes no block size lines up with, with the delimiter's first bytes every so often.
std::string spool_large_bytes(size_t n) {
  std::string out;
  out.reserve(n);
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run, so a failure can
  // be repeated.
  uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(x >> 16));
    // The size is tested after each generated byte, so the seven extra bytes go in at 9973, 19946
    // and so on: 200 KiB gets 20 such false starts.
    if (out.size() % 9973 == 0) out += "\r\n--XyZ";
  }
  // An insertion near the end can take the string past n; the cut brings it back to exactly n
  // bytes.
  out.resize(n);
  return out;
}

struct SpoolPart {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

// A part with a filename becomes a file part, one with nullopt a plain field. Names and values are
// pasted in unescaped, so a name may hold no quote and a value may not contain the whole
// delimiter.
std::string spool_multipart(const std::vector<SpoolPart>& parts, const std::string& boundary = kSpoolBoundary) {
  std::string body;
  for (const SpoolPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// With chunk 3, the seven bytes abcdefg go out as pieces of 3, 3 and 1, each behind its size in
// hexadecimal. chunk must be above 0, or the loop never advances.
std::string spool_chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string_view piece = body.substr(at, chunk);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    out += size_line + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A missing folder gives an empty list instead of an exception, so an empty result means no files
// or no folder. Where the difference matters, use fs::exists.
std::vector<fs::path> spool_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// What the spooling route's handler saw of its request.
struct SpooledSight {
  // The handler copies what it sees into plain values because the spool files are gone once the
  // request is over.
  bool body_empty = false;
  uint64_t body_file_size = 0;
  unsigned body_file_mode = 0;
  std::vector<FormField> fields;
  struct File {
    std::string field, filename;
    uint64_t size = 0;
    std::string bytes;  // read from the spool file
    bool in_memory = true;
  };
  std::vector<File> files;
};

// An app with a spooling upload route (1 MiB), a plain echo route and a spooling route that
// never expects to be reached, served with its spool folder in a temporary folder.
class SpoolServerTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 1 << 20;

  void SetUp() override {
    app.routes().post("/upload", [this](Request& req) {
      SpooledSight sight;
      sight.body_empty = req.body.empty();
      // body_file() is null when the body was not spooled; size and mode then stay 0, which the
      // upload test's checks would catch.
      if (const SpooledFile* body = req.body_file()) {
        sight.body_file_size = body->size();
        sight.body_file_mode = qvtest::file_mode(body->path());
      }
      // A body the parser refuses leaves the handler here by exception, before anything is
      // recorded. The limits test relies on that when it expects no sights.
      Form form = parse_form(req);
      sight.fields = form.fields;
      for (const UploadedFile& f : form.files) {
        SpooledSight::File seen{f.field_name, f.filename, f.size, f.data, !f.spooled};
        if (f.spooled) seen.bytes = qvtest::read_file(f.spooled->path());
        sight.files.push_back(std::move(seen));
      }
      // The record is stored before the response is returned, so a client that has read its answer
      // finds the sight already there. The lock covers the handover between the server's thread
      // and the test's.
      std::lock_guard lock(mu);
      sights.push_back(std::move(sight));
      return Response::text("ok");
    }).body_limit(kLimit).spool_body();
    app.routes().post("/echo", [](Request& req) {
      return Response::json({{"body", req.body}, {"spooled", req.body_file() != nullptr}});
    });
    // The 8 MiB limit lies above the 4 MiB that the cut-short test declares, so those requests are
    // not refused for their size and get as far as writing a file.
    app.routes().post("/never", [this](Request&) {
      handler_ran = true;
      return Response::text("ran");
    }).body_limit(8u << 20).spool_body();
  }

  void start(ServeOptions options = {}) {
    // The folder is named but not created here, which lets a test see whether the server made it.
    options.spool_dir = spool_dir.path() / "spool";
    server = std::make_unique<qvtest::AppServer>(app, options);
  }
  fs::path folder() const { return spool_dir.path() / "spool"; }
  // The spool folder is empty once the request is done (its answer may come a moment before).
  bool spool_empties() const {
    return qvtest::wait_until([&] { return spool_entries(folder()).empty(); }, 3s);
  }
  std::vector<SpooledSight> taken_sights() {
    std::lock_guard lock(mu);
    // Leaves an empty list behind, so each case of a loop counts only its own requests.
    return std::exchange(sights, {});
  }

  qvtest::TempDir spool_dir;
  App app;
  std::unique_ptr<qvtest::AppServer> server;
  std::mutex mu;
  std::vector<SpooledSight> sights;
  std::atomic<bool> handler_ran{false};
};

TEST_F(SpoolServerTest, AnUploadReachesTheHandlerAsFilesWithTheExactBytesSent) {
  start();
  const std::string binary = spool_binary_bytes();
  const std::string large = spool_large_bytes(200 * 1024);  // past the read chunk and the parser's block
  const std::string body = spool_multipart({{"title", "导出 CSV", std::nullopt},
                                            {"a", binary, std::string("a.bin")},
                                            {"note", "", std::nullopt},
                                            {"b", large, std::string("大.dat")}});
  const std::string type = std::string("multipart/form-data; boundary=") + kSpoolBoundary;
  struct Case {
    const char* name;
    std::string head;
    std::string sent;
  };
  const Case cases[] = {
      {"Content-Length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
      {"Content-Length after 100-continue",
       "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n", body},
      {"chunked, chunks smaller than the read chunk", "Transfer-Encoding: chunked\r\n", spool_chunked(body, 5000)},
      {"chunked, chunks larger than the read chunk", "Transfer-Encoding: chunked\r\n", spool_chunked(body, 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::HttpConnection conn(server->port());
    conn.send_raw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n" + c.head + "\r\n" + c.sent);
    qvtest::HttpResponse res = conn.read_response();
    ASSERT_EQ(res.status, 200) << res.body;
    std::vector<SpooledSight> seen = taken_sights();
    ASSERT_EQ(seen.size(), 1u);
    const SpooledSight& s = seen[0];
    EXPECT_TRUE(s.body_empty) << "the body is in the file only";
    // The expected size is that of the form itself in each case, so for the chunked ones the size
    // lines must not end up in the file.
    EXPECT_EQ(s.body_file_size, body.size());
    EXPECT_EQ(s.body_file_mode, 0600u);
    ASSERT_EQ(s.fields.size(), 2u);
    EXPECT_EQ(s.fields[0].name, "title");
    EXPECT_EQ(s.fields[0].value, "导出 CSV");
    EXPECT_EQ(s.fields[1].value, "");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].filename, "a.bin");
    EXPECT_EQ(s.files[1].filename, "大.dat");
    for (size_t i = 0; i < 2; ++i) {
      const std::string& sent = i == 0 ? binary : large;
      EXPECT_FALSE(s.files[i].in_memory);
      EXPECT_EQ(s.files[i].size, sent.size());
      EXPECT_TRUE(s.files[i].bytes == sent) << "file " << i << " differs from what was sent";
    }
    EXPECT_TRUE(spool_empties()) << "the body file and the part files go with the request";
  }
}

// In the two declared cases no body byte is sent, so 413 has to come from the head alone. The
// chunked case announces no total: 26 chunks of 40000 make 1040000 bytes, still under the limit of
// 1048576, and the 27th with 8577 bytes crosses it.
TEST_F(SpoolServerTest, LimitsAndMalformedBodiesAnswerWithoutLeavingFiles) {
  start();
  const std::string type = std::string("Content-Type: multipart/form-data; boundary=") + kSpoolBoundary + "\r\n";
  const std::string d = std::string("--") + kSpoolBoundary;
  const std::string declared_over = "Content-Length: " + std::to_string(kLimit + 1) + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // fields after Host; a Content-Length of `sent` follows unless it has its own framing
    std::string sent;
    int status;
  };
  const Case cases[] = {
      {"declared over the limit, nothing sent", type + declared_over, "", 413},
      {"declared over the limit with 100-continue", type + declared_over + "Expect: 100-continue\r\n", "", 413},
      {"chunked, growing past the limit", type + "Transfer-Encoding: chunked\r\n",
       spool_chunked(std::string(kLimit + 1, 'x'), 40000), 413},
      {"a coding other than chunked", type + "Transfer-Encoding: gzip\r\n", "", 400},
      {"a part that never ends", type, d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", 400},
      {"a part without a disposition", type, d + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + d + "--\r\n", 400},
      {"no boundary parameter", "Content-Type: multipart/form-data\r\n", "abc", 400},
      {"not a form", "Content-Type: text/plain\r\n", "abc", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head;
    if (head.find("Content-Length") == std::string::npos && head.find("Transfer-Encoding") == std::string::npos)
      head += "Content-Length: " + std::to_string(c.sent.size()) + "\r\n";
    qvtest::HttpConnection conn(server->port(), 5s);
    conn.send_raw("POST /upload HTTP/1.1\r\nHost: x\r\n" + head + "\r\n" + c.sent);
    EXPECT_EQ(conn.read_response().status, c.status);
    EXPECT_TRUE(spool_empties());
  }
  EXPECT_TRUE(taken_sights().empty()) << "no refused body reached the form's reader";
}

TEST_F(SpoolServerTest, OtherRoutesKeepTheirBodyInMemoryAndMakeNoFile) {
  start();
  auto res = qvtest::http_request(server->port(), "POST", "/echo", {{"Content-Type", "text/plain"}}, "hello");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"body", "hello"}, {"spooled", false}}));
  // This check has to come before the upload below, which makes the server use the folder.
  EXPECT_FALSE(fs::exists(folder())) << "no spooling route was asked: no folder, no file";
  // A url-encoded form on a spooling route is read from its file.
  auto form = qvtest::http_request(server->port(), "POST", "/upload",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1+2&b=%2F");
  EXPECT_EQ(form.status, 200);
  std::vector<SpooledSight> seen = taken_sights();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].fields.size(), 2u);
  EXPECT_EQ(seen[0].fields[0].value, "1 2");
  EXPECT_EQ(seen[0].fields[1].value, "/");
  EXPECT_TRUE(spool_empties());
}

// A body that ends before it is complete never reaches the handler, and its file goes.
TEST_F(SpoolServerTest, ABodyCutShortLeavesNoFileAndNeverReachesTheHandler) {
  enum class End { client_leaves, read_times_out, server_stops, write_fails };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the client leaves mid-body", End::client_leaves},
      {"the body stops arriving for the read time-out", End::read_times_out},
      {"the server stops", End::server_stops},
      {"a write of the file fails", End::write_fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    // Only the time-out case gets a short limit. With 20 s in the others, the read time-out cannot
    // be what ends the request within the few seconds each check waits.
    options.request_read_timeout = c.end == End::read_times_out ? 500ms : 20s;
    start(options);
    handler_ran = false;
    // The write-failure case sends all it declares and goes past the 256 KiB file limit. The
    // others declare 4 MiB and send 200 KiB, so their body stays incomplete until the case ends
    // it.
    const size_t declared = c.end == End::write_fails ? 400 * 1024 : 4u << 20;
    std::optional<qvtest::HttpConnection> conn;
    conn.emplace(server->port(), 10s);
    conn->send_raw("POST /never HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                   std::to_string(declared) + "\r\n\r\n");
    if (c.end == End::write_fails) {
      // Files of this process may grow to 256 KiB: the next chunk's write fails with EFBIG.
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ is ignored first because its default action would kill the test process; ignored,
      // the oversized write just returns an error. The server lives in this process, so the limit
      // applies to its files.
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
      // without privileges.
      small.rlim_cur = 256 * 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      conn->send_raw(std::string(declared, 'w'));
      // The answer is awaited while the small limit still holds. Limit and signal handler are then
      // restored before the checks, as both apply to the whole process.
      qvtest::HttpResponse res = conn->read_response();
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
      EXPECT_EQ(res.status, 500);
      EXPECT_TRUE(conn->wait_closed(3s));
    } else {
      conn->send_raw(std::string(200 * 1024, 'w'));
      // Ending the request before a file exists would prove nothing about its removal, so the case
      // waits for the file first.
      ASSERT_TRUE(qvtest::wait_until([&] { return !spool_entries(folder()).empty(); }, 3s))
          << "the first chunks are on disk";
      if (c.end == End::client_leaves) conn.reset();
      if (c.end == End::read_times_out) EXPECT_TRUE(conn->wait_closed(5s));
      if (c.end == End::server_stops) server->stop();
    }
    EXPECT_TRUE(spool_empties());
    EXPECT_FALSE(handler_ran);
    conn.reset();
    // Each case needs its own server: the read time-out is set at the start, and one case stops
    // the server.
    server.reset();
  }
}

// A body file parsed at block sizes that split delimiters, header lines and data everywhere
// gives the form the in-memory parser gives.
TEST(SpooledFormTest, BlockSizesNeverChangeTheForm) {
  qvtest::TempDir dir;
  const std::string body = "preamble line\r\n" +
                           spool_multipart({{"title", "你好", std::nullopt},
                                            {"a", spool_binary_bytes(), std::string("a.bin")},
                                            {"b", spool_large_bytes(5000), std::string("b.dat")},
                                            {"empty", "", std::string("e.txt")}}) +
                           "epilogue";
  qvtest::write_file(dir / "body", body);
  // The in-memory parser is the reference, and the count of three makes sure that it did not
  // itself lose a file, such as the empty e.txt.
  const Form expected = parse_multipart(body, kSpoolBoundary);
  ASSERT_EQ(expected.files.size(), 3u);
  // One byte per block splits each delimiter and header line at each position. With 4096 the 5000
  // bytes of b.dat must span blocks, and 64 KiB takes the whole body in one.
  for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{19}, size_t{4096}, size_t{64 * 1024}}) {
    SCOPED_TRACE(block);
    {
      // The extra scope ends the form's life before the last check: the part files belong to it
      // and go when it is destroyed.
      const Form form = parse_multipart_file(dir / "body", kSpoolBoundary, dir / "spool", {.block_bytes = block});
      ASSERT_EQ(form.fields.size(), expected.fields.size());
      EXPECT_EQ(form.field("title"), "你好");
      ASSERT_EQ(form.files.size(), expected.files.size());
      for (size_t i = 0; i < form.files.size(); ++i) {
        SCOPED_TRACE(expected.files[i].filename);
        const UploadedFile& f = form.files[i];
        EXPECT_EQ(f.filename, expected.files[i].filename);
        EXPECT_EQ(f.content_type, expected.files[i].content_type);
        EXPECT_TRUE(f.data.empty());
        ASSERT_NE(f.spooled, nullptr);
        EXPECT_EQ(f.size, expected.files[i].data.size());
        EXPECT_EQ(f.spooled->size(), expected.files[i].data.size());
        EXPECT_TRUE(qvtest::read_file(f.spooled->path()) == expected.files[i].data);
        EXPECT_EQ(qvtest::file_mode(f.spooled->path()), 0600u);
      }
      // The field title gets no file, while the empty e.txt does get one.
      EXPECT_EQ(spool_entries(dir / "spool").size(), 3u);
    }
    EXPECT_TRUE(spool_entries(dir / "spool").empty()) << "the part files go with the form";
  }
}

TEST(SpooledFormTest, MalformedAndOversizedBodiesAreRefusedAndLeaveNoFile) {
  qvtest::TempDir dir;
  const std::string d = std::string("--") + kSpoolBoundary;
  const std::string file_head = d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    // Sixteen bytes is less than the 19 of the delimiter with its dashes, so no delimiter fits
    // into one block.
    MultipartLimits limits = {.block_bytes = 16};
  };
  // The field limit holds for the sum: 60 bytes pass alone, but two such fields make 120 and
  // exceed 100. In the last case two files are within the limit and the third is refused, so
  // anything written for the first two must go as well.
  const Case cases[] = {
      {"no delimiter at all", "no boundary at all", 400},
      {"a file part that never ends", file_head + std::string(200, 'x'), 400},
      {"a part without a disposition", d + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + d + "--", 400},
      {"a header line without a colon", d + "\r\nno colon here\r\n\r\nx\r\n" + d + "--", 400},
      {"header lines past their limit",
       d + "\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\nx\r\n" + d +
           "--",
       400, {.block_bytes = 16, .max_part_head_bytes = 128}},
      {"fields past their limit",
       spool_multipart({{"a", std::string(60, 'a'), std::nullopt}, {"b", std::string(60, 'b'), std::nullopt}}), 413,
       {.block_bytes = 16, .max_field_bytes = 100}},
      {"more parts than allowed",
       spool_multipart({{"f", "1", std::string("1")}, {"f", "2", std::string("2")}, {"f", "3", std::string("3")}}),
       413, {.block_bytes = 16, .max_parts = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(dir / "body", c.body);
    try {
      parse_multipart_file(dir / "body", kSpoolBoundary, dir / "spool", c.limits);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
    // No waiting here, unlike in the server tests: the parser runs in this thread, so its files
    // must be gone when the exception arrives.
    EXPECT_TRUE(spool_entries(dir / "spool").empty());
  }
}

// What a killed server left in the spool folder goes at the next start; files of live
// processes and files that are no spool files stay.
TEST(SpoolSweepTest, OnlyTheFilesOfProcessesNoLongerAliveAreRemoved) {
  qvtest::TempDir folder;
  pid_t gone = ::fork();
  // _exit skips exit handlers and the flushing of inherited stdio buffers, so the child does none
  // of the parent's output or clean-up a second time.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, an exited child remains as a zombie and its id still counts as
  // existing, so this must come before the sweep.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = "spool-" + std::to_string(gone) + "-3-00ff00ff";
  const std::string mine = "spool-" + std::to_string(::getpid()) + "-0-12345678";
  // Process 1 runs as long as the system does, and an ordinary user who probes it with kill gets
  // EPERM, which still means alive. The name with x has no number where the process id belongs.
  for (const std::string& name : {dead, mine, std::string("spool-1-0-abcdef01"), std::string("notes.txt"),
                                  std::string("spool-x-0-abcdef01")})
    qvtest::write_file(folder / name, "left");
  EXPECT_EQ(sweep_spool_folder(folder.path()), 1u);
  EXPECT_FALSE(fs::exists(folder / dead));
  for (const char* kept : {"spool-1-0-abcdef01", "notes.txt", "spool-x-0-abcdef01"}) EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  EXPECT_TRUE(fs::exists(folder / mine));
  // A folder that does not exist counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_spool_folder(folder / "missing"), 0u);
}

}  // namespace
}  // namespace quorvanel::http
