// The event loop, its awaitables, the listener and the HTTP/1.1 session.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/http/detail/app_impl.h"
#include "backend/http/detail/loop.h"
#include "backend/main/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel::http {
namespace detail {
namespace {

// Set for the length of one serve() call and null outside it, so code that may run later checks it
// first.
ServerState* g_server = nullptr;  // loop thread only
// True from cancel_all_timers() until serve() ends. A sleep started in that window resumes at once
// as cancelled.
bool g_cancel_timers = false;     // loop thread only
// Timers with a wait pending. The pointers own nothing: each timer lives in its own handler, which
// erases the entry before it lets go.
std::unordered_set<asio::steady_timer*> g_timers;

std::shared_ptr<spdlog::logger> server_log() {
  static auto logger = get_logger("http.server");
  return logger;
}

}  // namespace

// Never deleted, so exit-time destructors cannot take the context from under a thread that still
// posts to it. The hint 1 says that one thread runs it.
asio::io_context& io() {
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

ServerState* current_server() { return g_server; }

// Called by session destructors, which may run once serve() has cleared g_server.
void remove_session(Session* s) {
  if (g_server) g_server->remove(s);
}

// Posts instead of resuming in place, so the coroutine continues on the loop thread whichever
// thread calls this, with the snapshot in force while it runs.
void resume_on_loop(std::coroutine_handle<> h, FlowSnapshot snap) {
  asio::post(io(), [h, snap = std::move(snap)]() mutable {
    FlowScope scope(std::move(snap));
    h.resume();
  });
}

// Work counted here keeps run() from returning while a result is still due from outside the loop.
// Each start needs its matching finish.
void loop_work_started() { io().get_executor().on_work_started(); }
void loop_work_finished() { io().get_executor().on_work_finished(); }

// Resumes h after the delay or on cancellation. *cancelled is written before the resume and must
// stay valid until then; it is left alone when the time simply runs out.
void start_sleep(std::chrono::milliseconds delay, std::coroutine_handle<> h, FlowSnapshot snap,
                 bool* cancelled) {
  if (g_cancel_timers) {
    *cancelled = true;
    resume_on_loop(h, std::move(snap));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io(), delay);
  g_timers.insert(timer.get());
  // The handler's copy of the shared_ptr is what keeps the timer alive while it waits.
  timer->async_wait([timer, h, snap = std::move(snap), cancelled](beast::error_code ec) mutable {
    g_timers.erase(timer.get());
    if (ec) *cancelled = true;
    FlowScope scope(std::move(snap));
    h.resume();
  });
}

namespace {

// The flag goes up first, so a flow woken here that sleeps again does not start a new wait.
// cancel() only queues the handlers, so g_timers does not change under the loop.
void cancel_all_timers() {
  g_cancel_timers = true;
  for (auto* t : g_timers) t->cancel();
}

// Connection may be a list in any letter case, so it is lowered and searched: "keep-alive,
// Upgrade" matches.
bool is_upgrade(const bhttp::request<bhttp::string_body>& msg) {
  if (msg.method() != bhttp::verb::get) return false;
  auto upgrade = msg[bhttp::field::upgrade];
  if (!iequals(std::string_view(upgrade.data(), upgrade.size()), "websocket")) return false;
  std::string conn(msg[bhttp::field::connection]);
  for (auto& c : conn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return conn.find("upgrade") != std::string::npos;
}

// ---- Streaming bodies ----

class HttpSession;

// Chunks travel from the producer (a pool thread) to the session (the loop).
class StreamChannel final : public StreamWriter {
 public:
  // The limit is checked before a chunk is added, not after: with 1,048,575 bytes queued, a chunk
  // of 4 MiB still goes in, and the next write() waits.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  // Blocks the producer's thread while the queue is full, so it must not be called on the loop,
  // which is what empties the queue. False means the client is lost and the producer should end.
  bool write(std::string_view chunk) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failed_ || queued_bytes_ < kMaxQueuedBytes; });
    if (failed_) return false;
    // A chunk of size zero marks the end of a chunked body, so an empty write must not reach the
    // wire.
    if (chunk.empty()) return true;
    queue_.emplace_back(chunk);
    queued_bytes_ += chunk.size();
    schedule_locked();
    return true;
  }
  bool client_connected() const override {
    std::lock_guard lock(mu_);
    return !failed_;
  }

  // Schedules a drain even with nothing queued; otherwise the loop would not learn that the
  // producer ended.
  void finish(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    finished_ = true;
    error_ = error;
    schedule_locked();
  }
  // Wakes a producer blocked in write(), which then returns false.
  void fail() {
    std::lock_guard lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  // Loop side: the next chunk, or nullopt with `done` telling whether the producer ended.
  std::optional<std::string> pop(bool& done, std::exception_ptr& error) {
    // Clearing scheduled_ under the lock lets a later write() post a new drain. The end and its
    // error are reported only once the queue is empty, so chunks written before a failure still go
    // out.
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (!queue_.empty()) {
      std::string c = std::move(queue_.front());
      queue_.pop_front();
      return c;
    }
    done = finished_;
    error = error_;
    return std::nullopt;
  }
  // Called when the chunk has left, not when it is popped, so the chunk being sent still counts
  // against the limit.
  void written(size_t n) {
    std::lock_guard lock(mu_);
    queued_bytes_ -= n;
    cv_.notify_all();
  }
  // Takes no lock: it must be called before the producer is handed the channel.
  void set_drain(std::function<void()> drain) { drain_ = std::move(drain); }
  void clear_drain() {
    std::lock_guard lock(mu_);
    drain_ = nullptr;
  }

 private:
  // Needs mu_ held. At most one drain is posted at a time: three quick writes cause one post. If
  // that drain finds a chunk in flight it returns without pop(), and the end of that chunk's write
  // drains again.
  void schedule_locked() {
    if (scheduled_ || !drain_) return;
    scheduled_ = true;
    asio::post(io(), drain_);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool scheduled_ = false;
  std::exception_ptr error_;
  std::function<void()> drain_;
};

// ---- HTTP session ----

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  // If the peer is already gone, the host stays empty and the port 0.
  HttpSession(tcp::socket socket, ServerState& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_host_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
  }
  ~HttpSession() override { remove_session(this); }

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object. From here the pending handlers keep the session alive.
  void start() {
    server_.add(shared_from_this());
    read_idle();
  }

  void shutdown(bool force) override {
    if (force || phase_ == Phase::idle || phase_ == Phase::reading) {
      close_socket();
    }
    // A request being handled or written finishes; keep-alive is off once stopping.
  }

 private:
  enum class Phase { idle, reading, handling, writing, closed };

  // Errors are ignored, so closing twice does no harm. Pending operations end with an error and
  // drop their hold on the session; failing the channel frees a producer blocked on it.
  void close_socket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (channel_) channel_->fail();
    phase_ = Phase::closed;
  }

  // Waits for the first byte of the next request (the keep-alive idle limit).
  void read_idle() {
    if (server_.stopping) return close_socket();
    phase_ = Phase::idle;
    // Bytes left over from the last read belong to a pipelined request. Waiting for the socket
    // instead could stall, as the client may have nothing more to send.
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(server_.options.keep_alive_timeout);
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close_socket();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  // A parser handles one message, so each request gets a new one.
  void read_header() {
    phase_ = Phase::reading;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.max_header_bytes));
    parser_->body_limit(server_.options.max_body_bytes);
    // One limit for header and body together; read_body() does not renew it.
    stream_.expires_after(server_.options.request_read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->on_header(ec);
                             });
  }

  // Returns true when it has dealt with the error, and the caller must then return. Too large a
  // header gives 431, too large a body 413, other malformed input 400; a client that left or timed
  // out gets no reply.
  bool read_failed(beast::error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::header_limit) {
      reply_and_close(431);
    } else if (ec == bhttp::error::body_limit) {
      reply_and_close(413);
    } else if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == bhttp::error::partial_message) {
      close_socket();
    } else {
      reply_and_close(400);
    }
    return true;
  }

  void on_header(beast::error_code ec) {
    if (read_failed(ec)) return;
    auto& msg = parser_->get();
    if (is_upgrade(msg)) return upgrade();
    auto expect = msg[bhttp::field::expect];
    // Such a client holds its body back until it sees the interim reply. With nothing left to
    // read, the reply is skipped.
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") && !parser_->is_done()) {
      // Static because the buffer must outlive the asynchronous write.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close_socket();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    // A request without a body is complete after its header, and there is nothing to wait for.
    if (parser_->is_done()) return on_request();
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->read_failed(ec)) return;
      self->on_request();
    });
  }

  void on_request() {
    msg_ = parser_->release();
    parser_.reset();
    // Moves the body out of msg_, which is kept for its version.
    req_ = make_request(msg_, peer_host_, peer_port_);
    flow_ = std::make_shared<Flow>();
    req_->flow = flow_;
    head_ = msg_.method() == bhttp::verb::head;
    keep_alive_ = msg_.keep_alive();
    phase_ = Phase::handling;
    // Handling has no time limit here; write_response() sets the next one.
    stream_.expires_never();
    {
      FlowScope scope({TraceContext{}, flow_});
      // May call on_handled() before it returns, when the handler has nothing to wait for. The
      // phase is then already past handling, which the check below relies on.
      run_detached(server_.app.handle(*req_),
                   [self = shared_from_this()](std::optional<Response> res, std::exception_ptr error) {
                     self->on_handled(std::move(res), error);
                   });
    }
    // Only a request still being handled (it waits for something) needs to notice a client
    // that leaves meanwhile.
    if (phase_ == Phase::handling) {
      watching_ = true;
      watch_client();
    }
  }

  // Notices a client that closes its connection while its request is being handled.
  void watch_client() {
    // Numbers each wait, so that a handler already queued when watching stops can tell it is
    // stale: armed as 3, it finds 4 after stop_watching() and does nothing.
    uint64_t gen = ++watch_gen_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watch_gen_ || self->phase_ == Phase::closed) return;
      char c;
      // Peeks, so the byte stays for the parser. 0 means the client closed its side.
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // Watching ends here: the unread byte would make a new wait complete at once, over and over.
      if (n > 0) return;  // the next request is already arriving
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_client();
      self->on_client_gone();
    });
  }

  // cancel() ends every pending operation on the socket, not just the wait, so call this only
  // while no read or write is running.
  void stop_watching() {
    ++watch_gen_;
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  // Does not close the socket. While the handler runs, on_handled() finds client_gone afterwards
  // and closes; for a stream, the producer gets false from its next write().
  void on_client_gone() {
    server_log()->debug("client {}:{} went away during {} {}", peer_host_, peer_port_, req_ ? req_->method : "",
                 req_ ? req_->path : "");
    if (flow_) flow_->client_gone = true;
    if (channel_) channel_->fail();
  }

  void on_handled(std::optional<Response> res, std::exception_ptr error) {
    // A forced shutdown may have closed the socket while the handler was still at work.
    if (phase_ == Phase::closed) return;
    // Must come before the response is written, since it cancels whatever is pending on the
    // socket.
    stop_watching();
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const ClientDisconnected&) {
        return close_socket();
      } catch (const std::exception& e) {
        server_log()->error("unhandled error in {} {}: {}", req_->method, req_->path, e.what());
      } catch (...) {
        server_log()->error("unhandled error in {} {}", req_->method, req_->path);
      }
      res = Response::text("Internal Server Error", 500);
    }
    if (flow_->client_gone) return close_socket();
    write_response(std::move(*res));
  }

  void write_response(Response res) {
    phase_ = Phase::writing;
    // Decided before the header is built, so the client is told that the connection will close.
    if (server_.stopping) keep_alive_ = false;
    stream_.expires_after(server_.options.write_timeout);
    unsigned version = msg_.version();
    if (res.kind == Response::Kind::file) return write_file(std::move(res), version);
    if (res.kind == Response::Kind::stream) return write_stream(std::move(res), version);
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(to_beast(res, version, keep_alive_));
    // HEAD gets the headers of the full answer without its body: for a body of 120 bytes,
    // Content-Length is 120 and nothing follows.
    if (head_) {
      auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(out->base());
      header->content_length(out->body().size());
      return send(header);
    }
    send(out);
  }

  // The handler holds the message as well as the session, because async_write only refers to it.
  template <class Message>
  void send(std::shared_ptr<Message> out) {
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->on_written(ec);
    });
  }

  void write_file(Response res, unsigned version) {
    bhttp::file_body::value_type body;
    beast::error_code ec;
    // Opened before anything is sent, so a missing file can still become a 500.
    body.open(res.file_path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      server_log()->error("cannot open {} for {}: {}", res.file_path.string(), req_->path, ec.message());
      return write_response(Response::text("Internal Server Error", 500));
    }
    // Only status and headers are wanted from to_beast(). The length it computes for the empty
    // body is replaced below by the file's size.
    Response head_only = res;
    head_only.body.clear();
    auto base = to_beast(head_only, version, keep_alive_).base();
    if (head_) {
      auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(base);
      header->content_length(body.size());
      return send(header);
    }
    auto out = std::make_shared<bhttp::response<bhttp::file_body>>(std::move(base), std::move(body));
    out->prepare_payload();
    send(out);
  }

  // Sends the header, then runs the producer on the pool while drain_stream() writes its chunks on
  // the loop. For HEAD the producer does not run.
  void write_stream(Response res, unsigned version) {
    Response head_only = res;
    head_only.body.clear();
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(to_beast(head_only, version, keep_alive_).base());
    // to_beast() counted an empty body; a length must not stand beside chunked encoding.
    header->erase(bhttp::field::content_length);
    if (head_) return send(header);
    header->chunked(true);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    channel_ = std::make_shared<StreamChannel>();
    // The session owns the channel and the channel owns this callback, so a strong pointer would
    // keep all of them alive in a circle.
    std::weak_ptr<HttpSession> weak = shared_from_this();
    channel_->set_drain([weak] {
      if (auto self = weak.lock()) self->drain_stream();
    });
    // Holds drain_stream() back, as the producer may queue chunks before the header is out.
    chunk_in_flight_ = true;  // the header goes first
    bhttp::async_write_header(stream_, *serializer,
                              [self = shared_from_this(), header, serializer](beast::error_code ec, size_t) {
                                self->chunk_in_flight_ = false;
                                if (ec) return self->close_socket();
                                self->watching_ = true;
                                self->watch_client();
                                // Picks up chunks whose drains came during the header write and
                                // returned early.
                                self->drain_stream();
                              });
    // The job's own reference, so the channel outlives the session if the client leaves first.
    auto channel = channel_;
    worker_pool().post([channel, producer = res.producer] {
      try {
        (*producer)(*channel);
        channel->finish(nullptr);
      } catch (...) {
        channel->finish(std::current_exception());
      }
    });
  }

  // Writes one chunk at a time. It is entered from posted drains and from finished writes, and
  // chunk_in_flight_ keeps two writes from overlapping on the socket.
  void drain_stream() {
    if (!channel_ || chunk_in_flight_ || phase_ == Phase::closed) return;
    bool done = false;
    std::exception_ptr error;
    auto chunk = channel_->pop(done, error);
    if (chunk) {
      chunk_in_flight_ = true;
      // Kept in a member because the write refers to its bytes until it completes.
      current_chunk_ = std::move(*chunk);
      asio::async_write(stream_, bhttp::make_chunk(asio::buffer(current_chunk_)),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->chunk_in_flight_ = false;
                          if (!self->channel_) return;
                          // Counted even after an error, and before the channel is failed.
                          self->channel_->written(self->current_chunk_.size());
                          if (ec) return self->close_socket();
                          self->drain_stream();
                        });
      return;
    }
    if (!done) return;  // the producer will post again
    channel_->clear_drain();
    // The status line has already gone out, so no 500 is possible. Closing without the last chunk
    // shows the client that the body is cut short.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        server_log()->error("stream of {} {} failed: {}", req_->method, req_->path, e.what());
      } catch (...) {
        server_log()->error("stream of {} {} failed", req_->method, req_->path);
      }
      channel_.reset();
      return close_socket();
    }
    channel_.reset();
    stop_watching();
    asio::async_write(stream_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_written(ec);
    });
  }

  // End of every response. With keep-alive it drops the request and its flow and goes back to
  // waiting on the same connection.
  void on_written(beast::error_code ec) {
    if (ec || !keep_alive_) return close_socket();
    req_.reset();
    flow_.reset();
    read_idle();
  }

  // For errors found before a request is complete. What follows on the connection cannot be told
  // apart from the broken request, so it is not reused. 11 is HTTP/1.1.
  void reply_and_close(int status) {
    keep_alive_ = false;
    head_ = false;
    phase_ = Phase::writing;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(
        to_beast(HttpError(status).to_response(), 11, false));
    stream_.expires_after(std::chrono::seconds(5));
    send(out);
  }

  void upgrade() {
    msg_ = parser_->release();
    parser_.reset();
    stream_.expires_never();
    auto request = make_request(msg_, peer_host_, peer_port_);
    RouteMatch m = match_route(server_.app.impl().routes.routes(), "GET", request->path, true);
    if (m.result != RouteMatch::Result::found) return reply_and_close(404);
    request->path_params = std::move(m.params);
    try {
      // Guards run before the handshake, so one that throws HttpError refuses the client with an
      // ordinary HTTP response.
      for (const auto& guard : m.route->guards) guard(*request);
    } catch (const HttpError& e) {
      keep_alive_ = false;
      head_ = false;
      return write_response(e.to_response());
    } catch (const std::exception& e) {
      server_log()->error("websocket guard of {} failed: {}", request->path, e.what());
      return reply_and_close(500);
    }
    // The socket passes to the websocket side; a shutdown() without force then leaves the
    // moved-from stream alone.
    phase_ = Phase::closed;
    start_websocket(std::move(stream_), std::move(msg_), std::move(request), m.route->ws_handler, server_);
  }

  beast::tcp_stream stream_;
  ServerState& server_;
  // Lives as long as the connection, as a read may take in part of the next request.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> msg_;
  std::unique_ptr<Request> req_;
  std::shared_ptr<Flow> flow_;
  std::shared_ptr<StreamChannel> channel_;
  std::string current_chunk_;
  bool chunk_in_flight_ = false;
  std::string peer_host_;
  int peer_port_ = 0;
  Phase phase_ = Phase::idle;
  bool keep_alive_ = true;
  bool head_ = false;
  uint64_t watch_gen_ = 0;
  bool watching_ = false;
};

// ---- Listener and lifecycle ----

class Listener {
 public:
  // Takes over fd, which must be an IPv4 socket. Close-on-exec keeps child processes from holding
  // the port; non-blocking keeps accept4 from stalling the loop when no connection is left.
  Listener(ServerState& server, int fd) : server_(server), acceptor_(io()) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    acceptor_.assign(tcp::v4(), fd);
    acceptor_.native_non_blocking(true);
  }

  // Returns the port actually bound, which matters when the caller bound port 0.
  int listen() {
    acceptor_.listen(server_.options.backlog);
    accept_next();
    return acceptor_.local_endpoint().port();
  }

  // Ends the pending wait. Its handler returns on the error, or on server_.stopping if it was
  // already queued as a success.
  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void accept_next() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec || server_.stopping) return;
      // accept4 makes each connection close-on-exec from its first moment.
      for (int i = 0; i < 64; ++i) {
        // Up to 64 connections per wake-up, so a burst cannot hold the loop. Of 100 waiting, 64
        // are taken now and 36 after the next wait, which completes at once.
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // An empty queue, an interruption or a client that left before being accepted is normal
          // and not logged.
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            server_log()->warn("accept failed: {}", std::strerror(errno));
          break;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp::socket socket(io());
        beast::error_code aec;
        socket.assign(tcp::v4(), fd, aec);
        // The socket did not take the descriptor, so it has to be closed by hand.
        if (aec) {
          ::close(fd);
          continue;
        }
        std::make_shared<HttpSession>(std::move(socket), server_)->start();
      }
      accept_next();
    });
  }

  ServerState& server_;
  tcp::acceptor acceptor_;
};

struct StopState {
  bool requested = false;
  std::coroutine_handle<> waiter;
  FlowSnapshot snap;
};
StopState g_stop;

// Sets the flag before resuming, so a later StopAwaiter does not suspend. The exchange empties the
// waiter first, so a second call cannot resume it twice.
void wake_stop() {
  g_stop.requested = true;
  if (auto h = std::exchange(g_stop.waiter, {})) {
    FlowScope scope(std::move(g_stop.snap));
    h.resume();
  }
}

// Room for one waiter only. A stop requested earlier is seen in await_ready() and does not
// suspend.
struct StopAwaiter {
  bool await_ready() const noexcept { return g_stop.requested; }
  void await_suspend(std::coroutine_handle<> h) {
    g_stop.snap = capture_flow();
    g_stop.waiter = h;
  }
  void await_resume() noexcept {}
};

// Takes strong references first: a session that ends during shutdown() removes itself from
// s.sessions, which must not happen while that is being walked.
void close_sessions(ServerState& s, bool force) {
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [ptr, weak] : s.sessions)
    if (auto sp = weak.lock()) live.push_back(std::move(sp));
  for (auto& sp : live) sp->shutdown(force);
}

// The server's whole life in order: start-up hooks, listening, the wait for a stop, closing,
// shutdown hooks. A failed start-up hook or listen sets result to 1 and returns without the
// shutdown hooks.
Task<void> lifecycle(ServerState& s, int& result) {
  const auto& impl = s.app.impl();
  for (const auto& hook : impl.startup) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      server_log()->error("application start-up failed: {}", e.what());
      result = 1;
      co_return;
    }
  }
  std::optional<Listener> listener;
  // A stop that came during start-up skips listening, yet the shutdown hooks still run.
  if (!g_stop.requested) {
    try {
      listener.emplace(s, s.options.listen_fd);
      int port = listener->listen();
      server_log()->info("serving on 127.0.0.1:{}", port);
      if (s.options.on_listening) s.options.on_listening(port);
    } catch (const std::exception& e) {
      server_log()->error("cannot listen: {}", e.what());
      result = 1;
      co_return;
    }
    StopAwaiter stop;
    co_await stop;
    // Set before the sessions are closed, so those finishing a response do not wait for another
    // request.
    s.stopping = true;
    listener->close();
    close_sessions(s, false);
    auto deadline = std::chrono::steady_clock::now() + s.options.graceful_timeout;
    while (!s.sessions.empty() && std::chrono::steady_clock::now() < deadline)
      co_await sleep_for(std::chrono::milliseconds(10));
    // Whatever outlived the graceful limit is cut off, then gets up to 20 × 5 = 100 ms for its
    // handlers to let go.
    close_sessions(s, true);
    for (int i = 0; i < 20 && !s.sessions.empty(); ++i) co_await sleep_for(std::chrono::milliseconds(5));
  }
  s.stopping = true;
  // One failing hook is logged and the others still run.
  for (const auto& hook : impl.shutdown) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      server_log()->error("shutdown step failed: {}", e.what());
    }
  }
}

}  // namespace

// ---- Requests and responses in Beast form ----

std::unique_ptr<Request> make_request(bhttp::request<bhttp::string_body>& msg, const std::string& host, int port) {
  auto req = std::make_unique<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  // A view into req->target, which must not change while t is in use.
  std::string_view t = req->target;
  // Absolute form ("http://host/path"): keep the path.
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  req->raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req->query_string = std::string(t.substr(q + 1));
  // Decoded only after the split, so an encoded %3F stays part of the path and does not start a
  // query.
  req->path = url_decode(req->raw_path);
  req->query = parse_query_string(req->query_string);
  for (const auto& f : msg) req->headers.add(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->client_host = host;
  req->client_port = port;
  return req;
}

bhttp::response<bhttp::string_body> to_beast(const Response& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (auto reason = status_reason(res.status); !reason.empty()) out.reason(std::string(reason));
  // insert() adds instead of replacing, so repeated headers such as Set-Cookie all survive.
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  // Derives the length header from the body, so it comes after the body is set.
  out.prepare_payload();
  return out;
}

}  // namespace detail

// ---- Public loop functions ----

void post_to_loop(std::function<void()> fn) { detail::asio::post(detail::io(), bind_context(std::move(fn))); }

bool on_loop_thread() { return detail::io().get_executor().running_in_this_thread(); }

// Callable from any thread. The task keeps the caller's trace context but no request flow, and a
// failure is reported since nobody awaits it.
void spawn(Task<void> task) {
  detail::asio::post(detail::io(), [task = std::move(task), ctx = trace_context::current()]() mutable {
    detail::FlowScope scope({std::move(ctx), nullptr});
    detail::run_detached(std::move(task), [](std::exception_ptr error) {
      if (error) detail::report_detached_failure(error);
    });
  });
}

// Runs the loop on the calling thread until the task ends, then rethrows its failure. It must not
// be called while the loop is running, as restart() does not allow that. Capturing by reference
// works because this frame waits.
void block_on(Task<void> task) {
  auto& ioc = detail::io();
  ioc.restart();
  bool done = false;
  std::exception_ptr failure;
  // Keeps run() going while the task waits on something the loop does not count as work.
  auto guard = detail::asio::make_work_guard(ioc);
  detail::asio::post(ioc, [&, ctx = trace_context::current()]() mutable {
    detail::FlowScope scope({std::move(ctx), nullptr});
    detail::run_detached(std::move(task), [&](std::exception_ptr error) {
      failure = error;
      done = true;
      ioc.stop();
    });
  });
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("block_on: the loop stopped before the task finished");
}

namespace {
// The one kind of object a signal handler may portably write. 0 means none; a later signal
// replaces an earlier one.
volatile std::sig_atomic_t g_early_signal = 0;
extern "C" void record_early_signal(int signo) { g_early_signal = signo; }
}  // namespace

// Until serve() installs its signal set, the default action would end the process on either
// signal.
void catch_stop_signals_early() {
  struct sigaction sa {};
  sa.sa_handler = record_early_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Posted because g_stop belongs to the loop thread, so any thread may call this.
void request_stop() {
  detail::asio::post(detail::io(), [] { detail::wake_stop(); });
}

int serve(App& app, const ServeOptions& options) {
  using namespace detail;
  auto& ioc = io();
  ioc.restart();
  ServerState state{app, options};
  g_server = &state;
  g_cancel_timers = false;
  // Forgets a stop from an earlier serve(), which would otherwise end this one before it listens.
  g_stop = StopState{};
  int result = 0;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The first signal runs the hooks and starts the graceful stop; one that comes after a stop was
  // requested closes every connection at once.
  auto handle_signal = [&](int signo) {
    if (!g_stop.requested) {
      server_log()->info("{} received, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
      for (const auto& hook : app.impl().stop_signal) {
        try {
          hook(signo);
        } catch (const std::exception& e) {
          server_log()->error("stop-signal step failed: {}", e.what());
        }
      }
      wake_stop();
    } else {
      server_log()->info("second stop signal: closing every connection now");
      close_sessions(state, true);
    }
  };
  std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int signo) {
    if (ec) return;
    handle_signal(signo);
    // A wait delivers one signal, so it is armed again to catch the second.
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  // A signal caught before the signal set existed is handled as if it came now.
  int early = g_early_signal;
  g_early_signal = 0;
  if (early) asio::post(ioc, [&handle_signal, early] { handle_signal(early); });

  // Keeps the loop running when no handler is pending, until lifecycle() ends and stops it.
  auto guard = asio::make_work_guard(ioc);
  bool finished = false;
  asio::post(ioc, [&] {
    FlowScope scope({TraceContext{}, nullptr});
    run_detached(lifecycle(state, result), [&](std::exception_ptr error) {
      if (error) report_detached_failure(error);
      finished = true;
      ioc.stop();
    });
  });
  ioc.run();

  // Let what is still under way end: cancelled timers and closed sockets finish their
  // flows; work that does not end within the limit is left behind.
  ioc.restart();
  beast::error_code ec;
  signals.cancel(ec);
  cancel_all_timers();
  close_sessions(state, true);
  // Without the guard the loop stops by itself once no work is left, which ends the wait below
  // before its limit of one second.
  guard.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(deadline - std::chrono::steady_clock::now());
  if (!ioc.stopped()) ioc.stop();
  ioc.restart();
  g_server = nullptr;
  g_cancel_timers = false;
  // The loop was stopped before lifecycle() ended, so the run does not count as a success.
  if (!finished) result = 1;
  return result;
}

}  // namespace quorvanel::http
