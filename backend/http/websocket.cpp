// The WebSocket handle and its session: handshake, a reader that fills an inbox, an ordered
// write queue, and the timers that keep a connection alive or end it.
#include "backend/http/websocket.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "backend/http/detail/beast_message.h"
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/log.h"
#include "backend/http/detail/server_state.h"
#include "backend/http/detail/websocket_session.h"
#include "backend/http/serve.h"
#include "backend/utils/json_io.h"

namespace quorvanel::http {
namespace detail {
namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

std::atomic<uint64_t> g_next_socket_id{1};
// The closing handshake of a server stop lasts at most this long, well inside the few seconds
// the desktop host waits for the backend's exit before it kills it.
constexpr std::chrono::milliseconds kStopCloseTimeout{1000};

}  // namespace

// The TCP stream of an upgraded connection. Reads first hand out the bytes the HTTP session
// had already read past the handshake request: a client may send frames before it sees 101.
class WsHandoffStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  WsHandoffStream(beast::tcp_stream stream, std::string already_read)
      : stream_(std::move(stream)), pending_(std::move(already_read)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return stream_; }
  const beast::tcp_stream& next_layer() const noexcept { return stream_; }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (pending_.empty()) return stream_.async_read_some(bufs, std::move(handler));
          size_t n = asio::buffer_copy(bufs, asio::buffer(pending_) + offset_);
          offset_ += n;
          if (offset_ == pending_.size()) {
            std::string().swap(pending_);
            offset_ = 0;
          }
          asio::post(stream_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return stream_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  beast::tcp_stream stream_;
  std::string pending_;
  size_t offset_ = 0;
};

// The closing handshake's TCP part, as for the plain stream underneath (found by Beast).
void teardown(beast::role_type role, WsHandoffStream& s, beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, WsHandoffStream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

class WsSession final : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  enum class State { handshake, accepting, open, closing, closed };

  // What the server's options set for every socket.
  struct Limits {
    size_t max_message;
    size_t max_inbox_bytes;
    size_t max_send_queue_bytes;
    std::chrono::milliseconds ping_interval;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds close_timeout;
  };

  WsSession(beast::tcp_stream stream, std::string already_read, bhttp::request<bhttp::string_body> handshake,
            std::unique_ptr<Request> request, const Limits& limits)
      : ws_(std::move(stream), std::move(already_read)),
        handshake_(std::move(handshake)),
        request_(std::move(request)),
        limits_(limits),
        id_(g_next_socket_id++),
        keepalive_timer_(io()),
        close_timer_(io()) {}
  ~WsSession() override { remove_session(this); }

  // `handler` is the route's own (it outlives the session), so a capturing lambda stays valid.
  void start(const WsHandler& handler, ServerState& server) {
    server.add(shared_from_this());
    FlowScope scope({TraceContext{}, nullptr});
    run_detached(handler(WebSocket(shared_from_this())), [self = shared_from_this()](std::exception_ptr error) {
      self->on_handler_done(error);
    });
  }

  // A server stop bounds the closing handshake to kStopCloseTimeout: a client that never
  // answers the close frame must not hold the process's exit.
  void shutdown(bool force) override {
    if (force) return close_socket();
    stopping_ = true;
    if (state_ == State::open) enqueue({Out::Kind::close, {}, ws_close::service_restart});
    else if (state_ == State::handshake) return reject(503, {});
    if (state_ != State::closed) start_close_timer();  // a write before the close frame may never end, too
  }

  // ---- handshake ----

  void reject(int status, std::string detail) {
    if (state_ != State::handshake) return;
    set_state(State::closing);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        to_beast(HttpError(status, std::move(detail)).to_response(), handshake_.version(), false));
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(stopping_ ? std::chrono::milliseconds(kStopCloseTimeout) : std::chrono::seconds(5));
    bhttp::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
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
    ws_.read_message_max(limits_.max_message);
    // Control frames count as signs of life; a peer's close frame starts the closing time-out
    // (the read that sees it ends only once the peer has closed TCP as well).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_frame_ = SteadyClock::now();
      if (kind == websocket::frame_type::close) {
        peer_close_code_ = ws_.reason().code;
        start_close_timer();
      }
    });
    ws_.async_accept(handshake_, [self = shared_from_this(), h, snap = std::move(snap), failed](beast::error_code ec) mutable {
      if (ec) {
        *failed = true;
        self->close_socket();
      } else if (self->state_ == State::accepting) {
        self->set_state(State::open);
        self->was_accepted_ = true;
        self->last_frame_ = SteadyClock::now();
        self->schedule_keepalive(self->limits_.ping_interval);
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

  // Reading pauses while the inbox holds its limit in bytes; the peer then waits in TCP.
  void read_next() {
    if (reading_ || read_closed_ || inbox_bytes_ >= limits_.max_inbox_bytes) return;
    reading_ = true;
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        if (ec == websocket::error::closed) self->peer_close_code_ = self->ws_.reason().code;
        self->read_closed_ = true;
        self->drop_outbox();
        // Beast has answered a peer's close frame; the socket is done either way.
        if (!self->writing_) return self->close_socket();
        self->set_state(State::closed);
        self->start_close_timer();  // the write in flight may never end
        self->wake_receiver();
        self->wake_closers();
        return;
      }
      self->last_frame_ = SteadyClock::now();
      WsMessage m{beast::buffers_to_string(self->read_buf_.data()), self->ws_.got_binary()};
      self->read_buf_.consume(self->read_buf_.size());
      self->inbox_bytes_ += inbox_cost(m);
      self->inbox_.push_back(std::move(m));
      self->wake_receiver();
      self->read_next();
    });
  }

  static size_t inbox_cost(const WsMessage& m) { return m.data.size() + sizeof(WsMessage); }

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
    inbox_bytes_ -= inbox_cost(m);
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

  // ---- keep-alive ----

  // A ping every interval; no frame at all from the peer for the idle time-out closes it.
  void schedule_keepalive(std::chrono::milliseconds delay) {
    keepalive_timer_.expires_after(delay);
    keepalive_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_keepalive();
    });
  }

  void on_keepalive() {
    if (state_ != State::open) return;
    auto now = SteadyClock::now();
    // A full inbox pauses reading: then the handler is slow, not the peer.
    if (!reading_ && !read_closed_) last_frame_ = now;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_frame_);
    if (idle >= limits_.idle_timeout) {
      server_log()->info("websocket {} from {}:{}: nothing received for {} ms, closing", request_->path,
                         request_->client_host, request_->client_port, idle.count());
      return close_socket();
    }
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->ping_in_flight_ = false; });
    }
    schedule_keepalive(std::min(limits_.ping_interval, limits_.idle_timeout - idle));
  }

  // From the start of the closing handshake, the TCP connection lasts at most the closing
  // time-out (during a server stop at most kStopCloseTimeout), whatever the peer does. A stop
  // during a handshake that began earlier brings the end forward.
  void start_close_timer() {
    if (state_ == State::closed) return;
    const auto limit = stopping_ ? std::min(limits_.close_timeout, kStopCloseTimeout) : limits_.close_timeout;
    const auto due = asio::steady_timer::clock_type::now() + limit;
    if (close_timer_started_ && close_timer_.expiry() <= due) return;
    close_timer_started_ = true;
    close_timer_.expires_at(due);  // a wait for a later end is cancelled
    close_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_socket();
    });
  }

  // ---- writing ----

  struct Out {
    enum class Kind { text, binary, close } kind;
    std::string data;
    int code = 0;
    size_t cost = 0;  // counted in queued_bytes_
  };

  // Any thread. Counts the message against the send queue's limit before it is posted, so a
  // client that falls behind is noticed by the sender at once.
  bool post_send(Out out) {
    if (closed_flag_.load()) return false;
    out.cost = out.data.size() + sizeof(Out);
    size_t before = queued_bytes_.fetch_add(out.cost);
    // An empty queue takes any one message; after that the limit holds.
    if (before > 0 && before + out.cost > limits_.max_send_queue_bytes) {
      queued_bytes_.fetch_sub(out.cost);
      fall_behind();
      return false;
    }
    if (on_loop_thread()) {
      enqueue(std::move(out));
    } else {
      asio::post(io(), [self = shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
    }
    return true;
  }

  // Any thread: the client does not read fast enough. Refuse further messages and close.
  void fall_behind() {
    if (fell_behind_.exchange(true)) return;
    closed_flag_ = true;
    auto close = [self = shared_from_this()] { self->close_behind(); };
    if (on_loop_thread()) close();
    else asio::post(io(), std::move(close));
  }

  void close_behind() {
    if (state_ == State::closing || state_ == State::closed) return;
    server_log()->warn("websocket {} from {}:{}: the client fell {} KiB behind, closing with 1013", request_->path,
                       request_->client_host, request_->client_port, queued_bytes_.load() >> 10);
    drop_outbox();
    close_queued_ = false;
    enqueue({Out::Kind::close, "send queue full", ws_close::try_again_later});
    start_close_timer();  // the write in flight may never end
  }

  void enqueue(Out out) {
    if (state_ == State::closed || close_queued_) {
      queued_bytes_ -= out.cost;
      return;
    }
    if (out.kind == Out::Kind::close) close_queued_ = true;
    outbox_.push_back(std::move(out));
    if (state_ == State::open) do_write();
  }

  // Drops the queued messages, except the one being written.
  void drop_outbox() {
    size_t keep = writing_ && !outbox_.empty() ? 1 : 0;
    while (outbox_.size() > keep) {
      queued_bytes_ -= outbox_.back().cost;
      outbox_.pop_back();
    }
  }

  void do_write() {
    if (writing_ || outbox_.empty() || state_ == State::closed) return;
    writing_ = true;
    Out& out = outbox_.front();
    if (out.kind == Out::Kind::close) {
      set_state(State::closing);
      start_close_timer();
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                      [self = shared_from_this()](beast::error_code) {
                        self->writing_ = false;
                        self->drop_outbox();
                        self->close_socket();
                      });
      return;
    }
    ws_.text(out.kind == Out::Kind::text);
    ws_.async_write(asio::buffer(out.data), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (!self->outbox_.empty()) {
        self->queued_bytes_ -= self->outbox_.front().cost;
        self->outbox_.pop_front();
      }
      self->wake_room_waiters();
      if (ec || self->state_ == State::closed) {  // closed: the peer's side ended meanwhile
        self->drop_outbox();
        return self->close_socket();
      }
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

  // The send queue is at most half full, or nothing more will be sent.
  bool has_send_room() const {
    return state_ != State::open || queued_bytes_.load() <= limits_.max_send_queue_bytes / 2;
  }

  struct RoomAwaiter {
    explicit RoomAwaiter(WsSession* session) : s(session) {}
    WsSession* s;
    bool await_ready() const noexcept { return s->has_send_room(); }
    void await_suspend(std::coroutine_handle<> h) { s->room_waiters_.push_back({h, capture_flow()}); }
    void await_resume() noexcept {}
  };

  void wake_room_waiters() {
    if (room_waiters_.empty() || !has_send_room()) return;
    auto waiters = std::move(room_waiters_);
    room_waiters_.clear();
    for (auto& [h, snap] : waiters) resume_on_loop(h, std::move(snap));
  }

  void wake_closers() {
    auto waiters = std::move(close_waiters_);
    close_waiters_.clear();
    for (auto& [h, snap] : waiters) resume_on_loop(h, std::move(snap));
  }

  void close_socket() {
    auto keep = shared_from_this();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (state_ == State::closed && !socket.is_open()) return;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    keepalive_timer_.cancel();
    close_timer_.cancel();
    set_state(State::closed);
    wake_receiver();
    wake_closers();
  }

  void set_state(State s) {
    state_ = s;
    if (s == State::closing || s == State::closed) {
      closed_flag_ = true;
      wake_room_waiters();
    }
  }

  void on_handler_done(std::exception_ptr error) {
    int code = ws_close::normal;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const ClientDisconnected&) {
      } catch (const std::exception& e) {
        server_log()->error("websocket handler of {} failed: {}", request_->path, e.what());
        code = ws_close::internal_error;
      } catch (...) {
        code = ws_close::internal_error;
      }
    }
    if (state_ == State::handshake) reject(code == ws_close::normal ? 403 : 500, {});
    else if (state_ == State::open) enqueue({Out::Kind::close, {}, code});
  }

  websocket::stream<WsHandoffStream> ws_;
  bhttp::request<bhttp::string_body> handshake_;
  std::unique_ptr<Request> request_;
  Limits limits_;
  uint64_t id_;
  State state_ = State::handshake;
  bool was_accepted_ = false;
  std::atomic<bool> closed_flag_{false};
  int peer_close_code_ = 0;

  beast::flat_buffer read_buf_;
  std::deque<WsMessage> inbox_;
  size_t inbox_bytes_ = 0;
  bool reading_ = false;
  bool read_closed_ = false;
  std::coroutine_handle<> recv_waiter_;
  FlowSnapshot recv_snap_;

  std::deque<Out> outbox_;
  std::atomic<size_t> queued_bytes_{0};  // outbox and posted messages (any thread adds)
  std::atomic<bool> fell_behind_{false};
  bool writing_ = false;
  bool close_queued_ = false;
  std::vector<std::pair<std::coroutine_handle<>, FlowSnapshot>> close_waiters_;
  std::vector<std::pair<std::coroutine_handle<>, FlowSnapshot>> room_waiters_;

  SteadyClock::time_point last_frame_;
  asio::steady_timer keepalive_timer_;
  bool ping_in_flight_ = false;
  asio::steady_timer close_timer_;
  bool close_timer_started_ = false;
  bool stopping_ = false;  // the server is stopping
};

void start_websocket(beast::tcp_stream stream, std::string already_read, bhttp::request<bhttp::string_body> handshake,
                     std::unique_ptr<Request> request, const WsHandler& handler, ServerState& server) {
  const ServeOptions& o = server.options;
  WsSession::Limits limits{o.ws_max_message_bytes, o.ws_max_inbox_bytes, o.ws_max_send_queue_bytes,
                           o.ws_ping_interval,     o.ws_idle_timeout,    o.ws_close_timeout};
  auto session = std::make_shared<WsSession>(std::move(stream), std::move(already_read), std::move(handshake),
                                             std::move(request), limits);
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
    co_return parse_json_or_throw(m->data, kMaxJsonDepth);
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
  return send_text(dump_compact(value));
}

bool WebSocket::has_send_room() const { return session_->has_send_room(); }

Task<void> WebSocket::send_room() {
  auto s = session_;
  detail::WsSession::RoomAwaiter awaiter(s.get());
  co_await awaiter;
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
