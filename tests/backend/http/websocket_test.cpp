// WebSockets over real sockets: echo, rejection, closing, size limit, sends from other threads.
#include "backend/http/websocket.h"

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
          ws.send_json({{"type", "error"}, {"data", {{"message", "invalid JSON"}, {"recoverable", true}}}});
        }
      }
    });
    r.websocket("/ws/reject", [](WebSocket ws) -> Task<void> {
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
      co_await run_blocking(senders);
      ws.send_text("done");
      auto m = co_await ws.receive();
      peer_result_.set_value(m ? "message" : "closed " + std::to_string(ws.peer_close_code()));
    });
    r.websocket("/ws/guarded", [](WebSocket ws) -> Task<void> { co_await ws.accept(); },
                {[](Request& req) {
                  if (req.header("x-token") != "ok") throw HttpError(401, "missing token");
                }});
    r.websocket("/ws/tasks", [](WebSocket ws) -> Task<void> {
      co_await ws.accept();
      ws.send_text("tasks");
    });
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
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(WebSocketTest, EchoesTextBinaryAndJson) {
  WsClient c(port(), "/ws/echo");
  ASSERT_TRUE(c.connected());
  c.send_text("hi");
  EXPECT_EQ(c.receive_text(), "echo:hi");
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
  WsClient ok(port(), "/ws/guarded", {{"X-Token", "ok"}});
  EXPECT_TRUE(ok.connected());
}

TEST_F(WebSocketTest, ServerSideClosing) {
  WsClient bye(port(), "/ws/bye/4001");
  EXPECT_EQ(bye.receive_text(), "hello 4001");
  EXPECT_FALSE(bye.receive());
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
  EXPECT_EQ(c.receive_text()->size(), 1005u);
  c.send_text(std::string(2000, 'b'));
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), ws_close::message_too_big);
}

TEST_F(WebSocketTest, SendsFromOtherThreadsArriveInOrder) {
  WsClient c(port(), "/ws/threads");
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
  for (auto& [t, n] : next) EXPECT_EQ(n, 50);
  c.close(4002);
  auto f = peer_result_.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "closed 4002");
}

TEST_F(WebSocketTest, StoppingTheServerClosesOpenSockets) {
  WsClient c(port(), "/ws/echo");
  c.send_text("x");
  EXPECT_EQ(c.receive_text(), "echo:x");
  std::thread stopper([&] { server_->stop(); });
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), ws_close::service_restart);
  stopper.join();
}

}  // namespace
}  // namespace quorvanel::http
