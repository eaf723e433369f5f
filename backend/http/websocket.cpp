// The WebSocket session: handshake, a reader that fills an inbox, and an ordered write queue.
#include "backend/http/websocket.h"

#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "backend/http/detail/loop.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::http {
namespace detail {
namespace {

namespace websocket = boost::beast::websocket;

std::shared_ptr<spdlog::logger> ws_log() {
  static auto logger = get_logger("http.server");
  return logger;
}

std::atomic<uint64_t> g_next_id{1};

constexpr size_t kInboxLimit = 64;

}  // namespace

class WsSession final : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  enum class State { handshake, accepting, open, closing, closed };

  WsSession(beast::tcp_stream stream, bhttp::request<bhttp::string_body> handshake,
            std::unique_ptr<Request> request, size_t max_message)
      : ws_(std::move(stream)),
        handshake_(std::move(handshake)),
        request_(std::move(request)),
        max_message_(max_message),
        id_(g_next_id++) {}
  ~WsSession() override { remove_session(this); }

  // `handler` is the route's own (it outlives the session), so a capturing lambda stays valid.
  void start(const WsHandler& handler, ServerState& server) {
    server.add(shared_from_this());
    FlowScope scope({TraceContext{}, nullptr});
    run_detached(handler(WebSocket(shared_from_this())), [self = shared_from_this()](std::exception_ptr error) {
      self->on_handler_done(error);
    });
  }

  void shutdown(bool force) override {
    if (force) return close_socket();
    if (state_ == State::open) enqueue({Out::Kind::close, {}, ws_close::service_restart});
    else if (state_ == State::handshake) reject(503, {});
  }

  // ---- handshake ----

  void reject(int status, std::string detail) {
    if (state_ != State::handshake) return;
    set_state(State::closing);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        to_beast(HttpError(status, std::move(detail)).to_response(), handshake_.version(), false));
    auto& stream = ws_.next_layer();
    stream.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->close_socket();
    });
  }

  void accept(std::coroutine_handle<> h, FlowSnapshot snap, bool* failed) {
    if (state_ != State::handshake) {
      *failed = state_ != State::open;
      return resume_on_loop(h, std::move(snap));
    }
    set_state(State::accepting);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(max_message_);
    ws_.async_accept(handshake_, [self = shared_from_this(), h, snap = std::move(snap), failed](beast::error_code ec) mutable {
      if (ec) {
        *failed = true;
        self->close_socket();
      } else if (self->state_ == State::accepting) {
        self->set_state(State::open);
        self->was_accepted_ = true;
        self->read_next();
        self->do_write();
      } else {
        *failed = true;  // closed meanwhile (server stop)
      }
      FlowScope scope(std::move(snap));
      h.resume();
    });
  }

  // ---- reading ----

  void read_next() {
    if (reading_ || read_closed_ || inbox_.size() >= kInboxLimit) return;
    reading_ = true;
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        if (ec == websocket::error::closed) self->peer_close_code_ = self->ws_.reason().code;
        self->read_closed_ = true;
        self->outbox_.clear();
        // Beast has answered a peer's close frame; the socket is done either way.
        if (!self->writing_) return self->close_socket();
        self->set_state(State::closed);
        self->wake_receiver();
        self->wake_closers();
        return;
      }
      self->inbox_.push_back({beast::buffers_to_string(self->read_buf_.data()), self->ws_.got_binary()});
      self->read_buf_.consume(self->read_buf_.size());
      self->wake_receiver();
      self->read_next();
    });
  }

  // Awaiters keep nothing with a destructor: the flow's snapshot lives in the session.
  struct ReceiveAwaiter {
    explicit ReceiveAwaiter(WsSession* session) : s(session) {}
    WsSession* s;
    bool await_ready() const noexcept { return !s->inbox_.empty() || s->read_closed_ || s->state_ != State::open; }
    void await_suspend(std::coroutine_handle<> h) {
      s->recv_snap_ = capture_flow();
      s->recv_waiter_ = h;
    }
    void await_resume() noexcept {}
  };

  std::optional<WsMessage> pop_message() {
    if (inbox_.empty()) return std::nullopt;
    WsMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    read_next();
    return m;
  }

  bool receive_done() const { return inbox_.empty() && (read_closed_ || state_ != State::open); }

  // Resuming a flow may drop the last handle of this session: keep it alive meanwhile.
  void wake_receiver() {
    auto keep = shared_from_this();
    if (auto h = std::exchange(recv_waiter_, {})) {
      FlowScope scope(std::move(recv_snap_));
      h.resume();
    }
  }

  // ---- writing ----

  struct Out {
    enum class Kind { text, binary, close } kind;
    std::string data;
    int code = 0;
  };

  bool post_send(Out out) {
    if (closed_flag_.load()) return false;
    if (on_loop_thread()) {
      enqueue(std::move(out));
    } else {
      asio::post(io(), [self = shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
    }
    return true;
  }

  void enqueue(Out out) {
    if (state_ == State::closed || close_queued_) return;
    if (out.kind == Out::Kind::close) close_queued_ = true;
    outbox_.push_back(std::move(out));
    if (state_ == State::open) do_write();
  }

  void do_write() {
    if (writing_ || outbox_.empty() || state_ == State::closed) return;
    writing_ = true;
    Out& out = outbox_.front();
    if (out.kind == Out::Kind::close) {
      set_state(State::closing);
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                      [self = shared_from_this()](beast::error_code) {
                        self->writing_ = false;
                        self->outbox_.clear();
                        self->close_socket();
                      });
      return;
    }
    ws_.text(out.kind == Out::Kind::text);
    ws_.async_write(asio::buffer(out.data), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->outbox_.clear();
        return self->close_socket();
      }
      if (!self->outbox_.empty()) self->outbox_.pop_front();
      self->do_write();
    });
  }

  struct CloseAwaiter {
    explicit CloseAwaiter(WsSession* session) : s(session) {}
    WsSession* s;
    bool await_ready() const noexcept { return s->state_ == State::closed; }
    void await_suspend(std::coroutine_handle<> h) { s->close_waiters_.push_back({h, capture_flow()}); }
    void await_resume() noexcept {}
  };

  void wake_closers() {
    auto waiters = std::move(close_waiters_);
    close_waiters_.clear();
    for (auto& [h, snap] : waiters) resume_on_loop(h, std::move(snap));
  }

  void close_socket() {
    auto keep = shared_from_this();
    if (state_ == State::closed && !ws_.next_layer().socket().is_open()) return;
    beast::error_code ec;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().socket().close(ec);
    set_state(State::closed);
    wake_receiver();
    wake_closers();
  }

  void set_state(State s) {
    state_ = s;
    if (s == State::closing || s == State::closed) closed_flag_ = true;
  }

  void on_handler_done(std::exception_ptr error) {
    int code = ws_close::normal;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const ClientDisconnected&) {
      } catch (const std::exception& e) {
        ws_log()->error("websocket handler of {} failed: {}", request_->path, e.what());
        code = ws_close::internal_error;
      } catch (...) {
        code = ws_close::internal_error;
      }
    }
    if (state_ == State::handshake) reject(code == ws_close::normal ? 403 : 500, {});
    else if (state_ == State::open) enqueue({Out::Kind::close, {}, code});
  }

  websocket::stream<beast::tcp_stream> ws_;
  bhttp::request<bhttp::string_body> handshake_;
  std::unique_ptr<Request> request_;
  size_t max_message_;
  uint64_t id_;
  State state_ = State::handshake;
  bool was_accepted_ = false;
  std::atomic<bool> closed_flag_{false};
  int peer_close_code_ = 0;

  beast::flat_buffer read_buf_;
  std::deque<WsMessage> inbox_;
  bool reading_ = false;
  bool read_closed_ = false;
  std::coroutine_handle<> recv_waiter_;
  FlowSnapshot recv_snap_;

  std::deque<Out> outbox_;
  bool writing_ = false;
  bool close_queued_ = false;
  std::vector<std::pair<std::coroutine_handle<>, FlowSnapshot>> close_waiters_;
};

void start_websocket(beast::tcp_stream stream, bhttp::request<bhttp::string_body> handshake,
                     std::unique_ptr<Request> request, const WsHandler& handler, ServerState& server) {
  auto session = std::make_shared<WsSession>(std::move(stream), std::move(handshake), std::move(request),
                                             server.options.ws_max_message_bytes);
  session->start(handler, server);
}

namespace {

struct AcceptAwaiter {
  explicit AcceptAwaiter(WsSession* session) : s(session) {}
  WsSession* s;
  bool failed = false;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { s->accept(h, capture_flow(), &failed); }
  void await_resume() const {
    if (failed) throw ClientDisconnected();
  }
};

}  // namespace
}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WsSession> session) : session_(std::move(session)) {}

Request& WebSocket::request() const { return *session_->request_; }

void WebSocket::reject(int status, std::string detail) { session_->reject(status, std::move(detail)); }

Task<void> WebSocket::accept() {
  auto s = session_;
  detail::AcceptAwaiter awaiter(s.get());
  co_await awaiter;
}

Task<std::optional<WsMessage>> WebSocket::receive() {
  auto s = session_;
  for (;;) {
    if (auto m = s->pop_message()) co_return m;
    if (s->receive_done()) co_return std::nullopt;
    detail::WsSession::ReceiveAwaiter awaiter(s.get());
    co_await awaiter;
  }
}

Task<std::optional<nlohmann::json>> WebSocket::receive_json() {
  auto m = co_await receive();
  if (!m) co_return std::nullopt;
  try {
    co_return nlohmann::json::parse(m->data);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidMessage(std::string("invalid JSON message: ") + e.what());
  }
}

bool WebSocket::send_text(std::string text) const {
  return session_->post_send({detail::WsSession::Out::Kind::text, std::move(text)});
}

bool WebSocket::send_binary(std::string data) const {
  return session_->post_send({detail::WsSession::Out::Kind::binary, std::move(data)});
}

bool WebSocket::send_json(const nlohmann::json& value) const {
  return send_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Task<void> WebSocket::close(int code, std::string reason) {
  auto s = session_;
  if (s->state_ == detail::WsSession::State::handshake) {
    s->reject(403, {});
    co_return;
  }
  s->enqueue({detail::WsSession::Out::Kind::close, std::move(reason), code});
  detail::WsSession::CloseAwaiter awaiter(s.get());
  co_await awaiter;
}

bool WebSocket::accepted() const { return session_->was_accepted_; }

bool WebSocket::closed() const { return session_->closed_flag_.load(); }

int WebSocket::peer_close_code() const { return session_->peer_close_code_; }

uint64_t WebSocket::id() const { return session_->id_; }

}  // namespace quorvanel::http
