// WebSockets over real sockets: echo, rejection, closing, size limit, sends from other threads,
// the send queue and inbox limits, pings and the idle time-out, the closing time-out, and
// bytes sent right after the handshake.
#include "backend/http/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "tests/support/app_server.h"
#include "tests/support/ws_client.h"

namespace quorvanel::http {
namespace {

using namespace std::chrono_literals;
using qvtest::WsClient;

// Each test gets its own fixture, and so its own app and server. The promise can be fulfilled
// once, so /ws/threads serves one connection per test.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
    Router& r = app_.routes();
    r.websocket("/ws/echo", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      for (;;) {
        auto msg = co_await ws.receive();
        if (!msg) break;
        if (msg->binary) ws.send_binary(msg->data);
        else if (msg->data == "json") ws.send_json({{"type", "pong"}, {"data", "中文"}});
        else ws.send_text("echo:" + msg->data);
      }
    });
    r.websocket("/ws/json", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      for (;;) {
        try {
          auto msg = co_await ws.receive_json();
          if (!msg) break;
          ws.send_json({{"type", "ack"}, {"data", (*msg)["type"]}});
        } catch (const InvalidMessage&) {
          // The catch sits inside the loop, so a bad message costs one error reply and not the
          // connection. Only plain calls may stand here: co_await is not allowed in a catch block.
          ws.send_json({{"type", "error"}, {"data", {{"message", "invalid JSON"}, {"recoverable", true}}}});
        }
      }
    });
    r.websocket("/ws/reject", [](WebSocket ws) -> Task<void> {
      // This lambda awaits nothing, so the co_return below is what makes it a coroutine; without
      // it there would be no Task<void> to return.
      ws.reject(403, "无权访问");
      co_return;
    });
    r.websocket("/ws/policy", [](WebSocket ws) -> Task<void> { co_await ws.close(ws_close::policy_violation); });
    r.websocket("/ws/bye/{code}", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      ws.send_text("hello " + ws.request().path_param("code"));
      co_await ws.close(std::stoi(ws.request().path_param("code")), "bye");
    });
    r.websocket("/ws/returns", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      ws.send_text("one");
    });
    r.websocket("/ws/throws", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      throw std::runtime_error("handler failed");
    });
    r.websocket("/ws/threads", [this](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      // Messages queued from worker threads arrive whole and in each thread's order.
      auto senders = [ws] {
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
          ts.emplace_back([ws, t] {
            for (int i = 0; i < 50; ++i) ws.send_text(std::to_string(t) + ":" + std::to_string(i));
          });
        for (auto& th : ts) th.join();
      };
      // The joins make senders return only after all 200 messages have been queued, so the final
      // done comes behind them. It goes through run_blocking because the joins would otherwise
      // hold up the thread that runs this coroutine.
      co_await run_blocking(senders);
      ws.send_text("done");
      auto m = co_await ws.receive();
      peer_result_.set_value(m ? "message" : "closed " + std::to_string(ws.peer_close_code()));
    });
    r.websocket("/ws/guarded", [](WebSocket ws) -> Task<void> { co_await ws.accept(); },
                {[](Request& req) {
                  // Thrown before the handshake is accepted, so the client gets a plain 401 answer
                  // and the handler does not run.
                  if (req.header("x-token") != "ok") throw HttpError(401, "missing token");
                }});
    r.websocket("/ws/tasks", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      ws.send_text("tasks");
    });
    // Has to stay behind the fixed paths: routes are tried in the order they are registered, and
    // this pattern also fits /ws/tasks and the other one-segment paths above.
    r.websocket("/ws/{project_id}", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      ws.send_text("project " + ws.request().path_param("project_id") + " q=" +
                   ws.request().query_param("since").value_or(""));
    });
    ServeOptions opts;
    opts.ws_max_message_bytes = 1024;
    server_ = std::make_unique<qvtest::AppServer>(app_, opts);
  }

  int port() const { return server_->port(); }

  App app_;
  std::promise<std::string> peer_result_;
  // Declared last, so it is destroyed first, while the app and the promise its handlers use still
  // exist.
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(WebSocketTest, EchoesTextBinaryAndJson) {
  WsClient c(port(), "/ws/echo");
  ASSERT_TRUE(c.connected());
  c.send_text("hi");
  EXPECT_EQ(c.receive_text(), "echo:hi");
  // The length is given because the first byte is a NUL, at which a plain C string would end.
  c.send_binary(std::string("\0\1\xff", 3));
  auto bin = c.receive();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\0\1\xff", 3));
  c.send_text("json");
  EXPECT_EQ(nlohmann::json::parse(*c.receive_text()), (nlohmann::json{{"type", "pong"}, {"data", "中文"}}));
  c.close(ws_close::normal);
  EXPECT_EQ(c.close_code(), ws_close::normal);
}

TEST_F(WebSocketTest, JsonMessagesAndInvalidJson) {
  WsClient c(port(), "/ws/json");
  c.send_text(R"({"type": "ping"})");
  // Comparing raw text works because nlohmann::json writes object keys in sorted order by default,
  // data before type.
  EXPECT_EQ(c.receive_text(), R"({"data":"ping","type":"ack"})");
  c.send_text("{not json");
  EXPECT_EQ(nlohmann::json::parse(*c.receive_text())["type"], "error");
  c.send_text(R"({"type": "again"})");  // the socket stays usable
  EXPECT_EQ(nlohmann::json::parse(*c.receive_text())["data"], "again");
}

TEST_F(WebSocketTest, RouteOrderPathParamsAndQuery) {
  WsClient tasks(port(), "/ws/tasks");
  EXPECT_EQ(tasks.receive_text(), "tasks");  // registered before /ws/{project_id}
  WsClient project(port(), "/ws/p1?since=5");
  EXPECT_EQ(project.receive_text(), "project p1 q=5");
}

TEST_F(WebSocketTest, RefusedHandshakesAnswerHttp) {
  struct Case {
    const char* target;
    qvtest::HeaderList headers;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"/ws/reject", {}, 403, "无权访问"},
      {"/ws/policy", {}, 403, "Forbidden"},  // close before accept
      {"/ws/guarded", {}, 401, "missing token"},
      {"/nowhere/at/all", {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient client(port(), c.target, c.headers);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.handshake_status(), c.status);
    EXPECT_EQ(nlohmann::json::parse(client.handshake_body())["detail"], c.detail);
  }
  // The same route opens with the token, so the 401 above came from the check. The check asks for
  // x-token and the client sends X-Token: header names ignore case.
  WsClient ok(port(), "/ws/guarded", {{"X-Token", "ok"}});
  EXPECT_TRUE(ok.connected());
}

TEST_F(WebSocketTest, ServerSideClosing) {
  WsClient bye(port(), "/ws/bye/4001");
  EXPECT_EQ(bye.receive_text(), "hello 4001");
  EXPECT_FALSE(bye.receive());
  // An empty result alone could also mean that nothing came in time; this check makes it mean a
  // close.
  EXPECT_FALSE(bye.timed_out());
  EXPECT_EQ(bye.close_code(), 4001);
  EXPECT_EQ(bye.close_reason(), "bye");

  WsClient ret(port(), "/ws/returns");
  EXPECT_EQ(ret.receive_text(), "one");  // queued messages go out before the close
  EXPECT_FALSE(ret.receive());
  EXPECT_EQ(ret.close_code(), ws_close::normal);

  WsClient thr(port(), "/ws/throws");
  EXPECT_FALSE(thr.receive());
  EXPECT_EQ(thr.close_code(), ws_close::internal_error);
}

TEST_F(WebSocketTest, OversizedMessagesCloseWith1009) {
  WsClient c(port(), "/ws/echo");
  c.send_text(std::string(1000, 'a'));
  // The 1000 bytes come back as 1005 with the prefix echo: in front. The second message exceeds
  // the 1024 bytes allowed and gets no echo, only the close.
  EXPECT_EQ(c.receive_text()->size(), 1005u);
  c.send_text(std::string(2000, 'b'));
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), ws_close::message_too_big);
}

TEST_F(WebSocketTest, SendsFromOtherThreadsArriveInOrder) {
  WsClient c(port(), "/ws/threads");
  // Holds the number expected next from each thread, starting at 0 by the map's default. The
  // message 2:17 is right if next[2] is 17, which then becomes 18. Messages of different threads
  // may mix freely.
  std::map<int, int> next;
  for (;;) {
    auto m = c.receive_text();
    ASSERT_TRUE(m);
    if (*m == "done") break;
    int t = std::stoi(m->substr(0, m->find(':')));
    int i = std::stoi(m->substr(m->find(':') + 1));
    EXPECT_EQ(i, next[t]++);
  }
  EXPECT_EQ(next.size(), 4u);
  // Order alone would not show messages missing at a thread's end; the count of 50 does.
  for (auto& [t, n] : next) EXPECT_EQ(n, 50);
  c.close(4002);
  auto f = peer_result_.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "closed 4002");
}

TEST_F(WebSocketTest, StoppingTheServerClosesOpenSockets) {
  WsClient c(port(), "/ws/echo");
  // The round trip proves that the handler is running before the server is stopped.
  c.send_text("x");
  EXPECT_EQ(c.receive_text(), "echo:x");
  // stop() runs in its own thread so that this one can go on reading and see the close. Only
  // EXPECT checks stand before the join: an ASSERT would return with the thread still joinable,
  // which ends the program.
  std::thread stopper([&] { server_->stop(); });
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), ws_close::service_restart);
  stopper.join();
}

// ---- Limits, keep-alive and closing, with a raw peer where the Beast client cannot serve ----

struct RawFrame {
  int opcode = 0;
  std::string payload;
};

// A WebSocket client on a plain socket: it sends what it is told (bytes right after the
// handshake, pongs or none, a close frame without closing TCP) and nothing on its own.
class RawWsPeer {
 public:
  RawWsPeer(int port, const std::string& target, const std::string& after_handshake = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    // Frames passed in after_handshake go out in the same buffer as the request, so the server may
    // find them right behind the header it reads.
    send_all("GET " + target +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
             after_handshake);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill(deadline)) throw std::runtime_error("closed during the handshake");
    // The server's first frames may already follow the header, so only the header is removed and
    // the rest stays in buf_ for read_one.
    size_t end = buf_.find("\r\n\r\n") + 4;
    status_line_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, end);
  }
  ~RawWsPeer() { ::close(fd_); }
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  bool upgraded() const { return status_line_.rfind("HTTP/1.1 101", 0) == 0; }

  // One final, masked frame as a client sends it.
  static std::string frame(int opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    // Up to 125 bytes the length fits into the second byte, where 0x80 marks a masked payload.
    // Above that, 126 announces a 16-bit length, high byte first: 6000 is written as FE 17 70 in
    // hex. This form ends at 65535 bytes, so the payload must not be longer.
    if (payload.size() < 126) {
      out += static_cast<char>(0x80 | payload.size());
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    }
    // The protocol requires client frames to be masked, and a fixed key keeps the bytes the same
    // on each run. The receiver undoes it with the same XOR.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
  }
  static std::string close_payload(int code) {
    // The code travels high byte first: 4003 is 0x0FA3 and becomes the bytes 0F and A3.
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  }
  void send_frame(int opcode, std::string_view payload) { send_all(frame(opcode, payload)); }

  // The next control frame or whole message (fragments joined); nullopt when the server
  // closed the connection or nothing came in time (then timed_out()).
  std::optional<RawFrame> read_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    timed_out_ = false;
    std::optional<RawFrame> message;
    while (auto f = read_one(deadline)) {
      bool fin = f->opcode & 0x80;
      f->opcode &= 0x0f;
      if (f->opcode >= 0x8) return f;
      // Continuation frames carry opcode 0, so the type is taken from the first frame and kept for
      // the joined message.
      if (!message) message = RawFrame{f->opcode, {}};
      message->payload += f->payload;
      if (fin) return message;
    }
    return std::nullopt;
  }
  bool timed_out() const { return timed_out_; }

 private:
  // One frame, its opcode with the FIN bit.
  std::optional<RawFrame> read_one(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (buf_.size() >= 2) {
        // The mask bit is cut off and no key is skipped later, as a server sends its frames
        // unmasked.
        size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f, head = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
          head = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
          head = 10;
        }
        // 126 and 127 are no lengths but announce 2 or 8 further length bytes; while those are
        // missing, head is still 2 and more is read. An echo of 6005 bytes has head 4 and is taken
        // once 6009 bytes are in buf_.
        if (len < 126 || head > 2) {
          if (buf_.size() >= head + len) {
            RawFrame f{static_cast<unsigned char>(buf_[0]) & 0x8f, buf_.substr(head, len)};
            buf_.erase(0, head + len);
            return f;
          }
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error here instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The remaining time is held at 0 or more because poll takes a negative time-out as waiting
    // without end. At 0 it still reports bytes that are already there.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      timed_out_ = true;
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An ended connection returns false with timed_out_ untouched, which is how callers tell it
    // from a time-out.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string status_line_;
  bool timed_out_ = false;
};

constexpr int kOpText = 0x1, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA;

// The constructor only registers the routes; each test starts the server through serve() with the
// limits it wants to try.
class WebSocketLimitsTest : public ::testing::Test {
 protected:
  WebSocketLimitsTest() {
    Router& r = app_.routes();
    r.websocket("/ws/echo", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      while (auto msg = co_await ws.receive()) ws.send_text("echo:" + msg->data);
    });
    // Queues 64 messages of 1,000,000 bytes at once and reports the first one refused.
    r.websocket("/ws/flood", [this](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      const std::string message(1000000, 'm');
      int refused = -1;
      // Nothing is awaited between the sends, so the handler does not pause to let the queue
      // drain. refused stays -1 if all 64 are taken.
      for (int i = 0; i < 64 && refused < 0; ++i)
        if (!ws.send_text(message)) refused = i;
      // Written before the promise is fulfilled and read by the test after get(); this order makes
      // the plain bool visible to the test's thread.
      flood_closed_ = ws.closed();
      flood_refused_.set_value(refused);
      // Keeps the handler alive until the connection ends, since returning would itself close the
      // socket.
      while (co_await ws.receive()) {
      }
    });
    // Takes nothing until the test lets it, then counts what arrived.
    r.websocket("/ws/hold", [this](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      while (!release_hold_) co_await sleep_for(10ms);
      size_t count = 0, bytes = 0;
      while (count < kHoldMessages) {
        auto msg = co_await ws.receive();
        if (!msg) break;
        ++count;
        bytes += msg->data.size();
      }
      ws.send_text(std::to_string(count) + " " + std::to_string(bytes));
      while (co_await ws.receive()) {
      }
    });
    // Reports when it sees the end of the connection (a peer's close or the time-out).
    r.websocket("/ws/listen", [this](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      while (co_await ws.receive()) {
      }
      listen_ended_.set_value({std::chrono::steady_clock::now(), ws.peer_close_code()});
    });
    r.websocket("/ws/bye", [this](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      auto started = std::chrono::steady_clock::now();
      co_await ws.close(4001, "bye");
      bye_took_.set_value(std::chrono::steady_clock::now() - started);
    });
  }

  void serve(ServeOptions opts) {
    // Above the largest message these tests send, 1 MiB, so the message limit does not interfere
    // with the limits under test.
    opts.ws_max_message_bytes = 2u << 20;
    server_ = std::make_unique<qvtest::AppServer>(app_, opts);
  }
  int port() const { return server_->port(); }

  static constexpr size_t kHoldMessages = 96;

  App app_;
  std::promise<int> flood_refused_;
  bool flood_closed_ = false;
  std::atomic<bool> release_hold_{false};
  std::promise<std::pair<std::chrono::steady_clock::time_point, int>> listen_ended_;
  std::promise<std::chrono::steady_clock::duration> bye_took_;
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(WebSocketLimitsTest, ClientThatFallsBehindIsRefusedThenClosedWith1013) {
  ServeOptions opts;
  opts.ws_max_send_queue_bytes = 4u << 20;
  serve(opts);
  WsClient c(port(), "/ws/flood");
  auto refused = flood_refused_.get_future();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  int first_refused = refused.get();
  // The queue limit is 4194304 bytes: four messages make 4000000 and a fifth would make 5000000,
  // so the refusal is expected near index 4. The range leaves room for what is already on its way
  // out.
  EXPECT_GE(first_refused, 3);  // about 4 MiB queued, then send_text answers false
  EXPECT_LE(first_refused, 5);
  EXPECT_TRUE(flood_closed_);
  int received = 0;
  while (c.receive(5s)) ++received;
  EXPECT_FALSE(c.timed_out());
  EXPECT_LT(received, first_refused + 1);  // what was queued behind the one in flight is dropped
  EXPECT_EQ(c.close_code(), ws_close::try_again_later);
}

TEST_F(WebSocketLimitsTest, InboxIsBoundedInBytesAndPushesBackOnTheClient) {
  ServeOptions opts;
  opts.ws_max_inbox_bytes = 1u << 20;
  serve(opts);
  WsClient c(port(), "/ws/hold");
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    const std::string message(1u << 20, 'i');
    for (size_t i = 0; i < kHoldMessages; ++i) {
      c.send_text(message);
      ++sent;
    }
  });
  // Wait until the sender is stuck: the server holds about 1 MiB plus the message being read,
  // the socket buffers some more. An inbox that counted 64 messages took 64 MiB first.
  size_t before = 0;
  // Looks every 300 ms, for at most 9 s, until the count is above 0 and has not moved since the
  // last look.
  for (int i = 0; i < 30 && (sent == 0 || sent != before); ++i) {
    before = sent;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(sent.load(), 32u);
  // The hold must be lifted before the join: the sender can finish its 96 messages only when the
  // server reads again.
  release_hold_ = true;
  sender.join();
  // 96 messages of 1 MiB are 100663296 bytes; the exact sum shows that holding the client back
  // lost nothing.
  EXPECT_EQ(c.receive_text(10s), std::to_string(kHoldMessages) + " " + std::to_string(kHoldMessages << 20));
}

TEST_F(WebSocketLimitsTest, PingsKeepAnAnsweringPeerAndSilenceClosesIt) {
  ServeOptions opts;
  opts.ws_ping_interval = 100ms;
  opts.ws_idle_timeout = 500ms;
  serve(opts);
  RawWsPeer peer(port(), "/ws/listen");
  ASSERT_TRUE(peer.upgraded());
  int pings = 0;
  auto until = std::chrono::steady_clock::now() + 1200ms;  // longer than the idle limit
  while (std::chrono::steady_clock::now() < until) {
    auto f = peer.read_frame(300ms);
    ASSERT_TRUE(f) << "closed or silent while the peer answered";
    ASSERT_EQ(f->opcode, kOpPing);
    ++pings;
    peer.send_frame(kOpPong, f->payload);
  }
  // At 100 ms about a dozen pings fit into 1.2 s; asking for four leaves room for a slow machine.
  EXPECT_GE(pings, 4);
  // Silence now: the pings go on unanswered until the idle limit closes the socket.
  auto silent_since = std::chrono::steady_clock::now();
  for (;;) {
    auto f = peer.read_frame(3s);
    if (!f) break;
    ASSERT_EQ(f->opcode, kOpPing);
  }
  EXPECT_FALSE(peer.timed_out());
  auto waited = std::chrono::steady_clock::now() - silent_since;
  // The last pong left before silent_since was taken, so the wait measured here can fall short of
  // the full 500 ms.
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(WebSocketLimitsTest, TcpClosesSoonAfterTheCloseHandshakeEvenIfThePeerKeepsIt) {
  ServeOptions opts;
  opts.ws_close_timeout = 300ms;
  serve(opts);
  {  // the server closes; the peer answers the close frame and keeps TCP open
    RawWsPeer peer(port(), "/ws/bye");
    ASSERT_TRUE(peer.upgraded());
    auto f = peer.read_frame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kOpClose);
    // The peer object lives until the end of the block, so TCP stays open on this side while the
    // handler's close is timed.
    peer.send_frame(kOpClose, f->payload);
    auto took = bye_took_.get_future();
    ASSERT_EQ(took.wait_for(3s), std::future_status::ready);
    EXPECT_LT(took.get(), 2s);
  }
  {  // the peer closes and keeps TCP open after the server's answer
    RawWsPeer peer(port(), "/ws/listen");
    ASSERT_TRUE(peer.upgraded());
    auto sent = std::chrono::steady_clock::now();
    peer.send_frame(kOpClose, RawWsPeer::close_payload(4003));
    auto f = peer.read_frame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kOpClose);
    auto ended = listen_ended_.get_future();
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    auto [at, code] = ended.get();
    EXPECT_LT(at - sent, 2s);
    EXPECT_EQ(code, 4003);
  }
}

TEST_F(WebSocketLimitsTest, BytesSentRightAfterTheHandshakeReachTheSocket) {
  serve({});
  const std::string big(6000, 'b');  // more than Beast's own read buffer holds
  // The small frame and the large one travel with the request itself, so the server can receive
  // them before it has answered. Both replies must come, in this order.
  RawWsPeer peer(port(), "/ws/echo", RawWsPeer::frame(kOpText, "early") + RawWsPeer::frame(kOpText, big));
  ASSERT_TRUE(peer.upgraded());
  auto first = peer.read_frame(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "echo:early");
  auto second = peer.read_frame(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload.size(), big.size() + 5);
  EXPECT_TRUE(second->payload == "echo:" + big);
}

}  // namespace
}  // namespace quorvanel::http
