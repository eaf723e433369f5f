// The HTTP/1.1 session of one connection: reading a request within the route's limits (into
// memory, or into a spool file written on the worker pool for a route that spools its body), the
// handling through the app, writing buffered, file and streamed answers, keep-alive, and the
// hand-over of a WebSocket upgrade.
#include "backend/utils/text_util.h"
#include "backend/http/detail/http_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/utils/memory_release.h"
#include "backend/utils/worker_pool.h"

#include "backend/http/app.h"
#include "backend/http/route_lookup.h"
#include "backend/http/spool.h"
#include "backend/http/detail/beast_message.h"
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/log.h"
#include "backend/http/detail/peer_state.h"
#include "backend/http/detail/loop.h"
#include "backend/http/detail/server_state.h"
#include "backend/http/detail/spool_writer.h"
#include "backend/http/detail/stream.h"
#include "backend/http/detail/websocket_session.h"

namespace quorvanel::http::detail {
namespace {

// ---- the heap after a burst of large answers ----

// An answer of at least this size counts as large.
constexpr size_t kLargeAnswerBytes = 256 * 1024;
// The free heap is given back once no large answer has begun for this long, and once more the
// same time later (or, under load that never pauses, every kLongestTrimDelay).
constexpr auto kTrimQuiet = std::chrono::milliseconds(500);
constexpr auto kLongestTrimDelay = std::chrono::seconds(10);

// Loop thread only.
bool g_trim_pending = false;
std::chrono::steady_clock::time_point g_last_large_answer;

Task<void> release_heap_when_quiet() {
  const auto began = std::chrono::steady_clock::now();
  try {
    for (;;) {
      co_await sleep_for(kTrimQuiet);
      const auto now = std::chrono::steady_clock::now();
      if (now - g_last_large_answer >= kTrimQuiet || now - began >= kLongestTrimDelay) break;
    }
    g_trim_pending = false;
    co_await run_blocking([] { release_free_heap(); });
    // Once more a little later, for what the work still running at the end of the burst freed.
    co_await sleep_for(kTrimQuiet);
    if (!g_trim_pending) co_await run_blocking([] { release_free_heap(); });
  } catch (...) {
    g_trim_pending = false;  // the server is stopping
  }
}

void note_large_answer() {
  g_last_large_answer = std::chrono::steady_clock::now();
  if (g_trim_pending) return;
  g_trim_pending = true;
  spawn(release_heap_when_quiet());
}

using tcp = boost::asio::ip::tcp;

bool is_upgrade(const bhttp::request_header<>& msg) {
  if (msg.method() != bhttp::verb::get) return false;
  auto upgrade = msg[bhttp::field::upgrade];
  if (!iequals(std::string_view(upgrade.data(), upgrade.size()), "websocket")) return false;
  std::string conn(msg[bhttp::field::connection]);
  for (auto& c : conn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return conn.find("upgrade") != std::string::npos;
}

// A request's Transfer-Encoding is acceptable when absent or exactly "chunked": any other
// coding ("gzip", "gzip, chunked") is one the server cannot decode.
bool transfer_coding_supported(const bhttp::request_header<>& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  size_t codings = 0;
  bool chunked = false;
  for (auto it = first; it != last; ++it) {
    for (auto coding : bhttp::token_list(it->value())) {
      ++codings;
      chunked = iequals(std::string_view(coding.data(), coding.size()), "chunked");
    }
  }
  return codings == 1 && chunked;
}

// A request body read into a string that grows with the bytes that arrive. Beast's
// string_body reserves the whole declared Content-Length as soon as the body starts; this
// one reserves nothing, so a length that is declared but never sent costs nothing.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = beast::buffer_bytes(buffers);
      size_t at = body_.size();
      body_.resize(at + n);  // grows geometrically
      asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The body of a spooling route on its way to disk: the file and the one chunk read from the
// socket that waits to be written. The loop fills the chunk while no write runs; the pool
// writes it while no read runs, so the two never touch it at once.
struct BodySpool {
  static constexpr size_t kChunkBytes = 64 * 1024;
  std::filesystem::path folder;
  std::unique_ptr<SpoolWriter> writer;  // made by the first write (on the pool)
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunkBytes);
  size_t filled = 0;
};

// What became of one spool write (pool to loop).
enum class SpoolOutcome { written, disk_full, failed, dropped };

// ---- HTTP session ----

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerState& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_host_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
  }
  ~HttpSession() override { remove_session(this); }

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

  // Runs one step of the connection's handling: an exception closes the connection and is
  // logged, and never reaches the event loop.
  template <class Step>
  void guarded(Step&& step) noexcept {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      server_log()->error("connection {}:{} failed: {}", peer_host_, peer_port_, e.what());
    } catch (...) {
      server_log()->error("connection {}:{} failed", peer_host_, peer_port_);
    }
    if (phase_ != Phase::closed) close_socket();
  }

  void close_socket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (channel_) channel_->fail();
    // A body being spooled goes with the session (its file with it): a read or write may
    // still be in flight on its chunk.
    phase_ = Phase::closed;
  }

  // Waits for the first byte of the next request (the keep-alive idle limit).
  void read_idle() {
    if (server_.stopping) return close_socket();
    phase_ = Phase::idle;
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(server_.options.keep_alive_timeout);
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close_socket();
                              self->guarded([&] {
                                self->buffer_.commit(n);
                                self->read_header();
                              });
                            });
  }

  // The header comes first, with no body limit yet: the route it names sets the limit.
  void read_header() {
    phase_ = Phase::reading;
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<uint32_t>(server_.options.max_header_bytes));
    header_parser_->body_limit(boost::none);
    stream_.expires_after(server_.options.request_read_timeout);
    bhttp::async_read_header(stream_, buffer_, *header_parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->guarded([&] { self->on_header(ec); });
                             });
  }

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

  // How the route the request goes to takes its body: its limit (the server's default for
  // none) and whether it spools it.
  struct BodyRules {
    uint64_t limit = 0;
    bool spool = false;
    const RouteDef* route = nullptr;  // the route the request goes to, when one is found
  };
  BodyRules body_rules_for(const bhttp::request_header<>& msg) const {
    std::string path = url_decode(target_path(std::string_view(msg.target().data(), msg.target().size())));
    auto method = msg.method_string();
    RouteMatch m = find_route(server_.app, std::string_view(method.data(), method.size()), path, false);
    BodyRules rules{server_.options.max_body_bytes, false};
    if (m.result != RouteMatch::Result::found) return rules;
    if (m.route->body_limit) rules.limit = *m.route->body_limit;
    rules.spool = m.route->spool_body;
    rules.route = m.route;
    return rules;
  }

  // The route's header checks, for a request whose body is still to come: a refusal is
  // answered now and the connection closed, the body never read. A request that brings
  // credentials (an Authorization header) has them checked on the worker pool, for checking a
  // token reads the token store; the body waits for the outcome. True when the session goes on
  // from here (refused, or waiting for the pool); false: read the body now.
  bool checked_before_body(const BodyRules& rules) {
    if (!rules.route || rules.route->header_checks.empty() || header_parser_->is_done()) return false;
    auto head = std::make_shared<bhttp::request<bhttp::string_body>>(header_parser_->get().base());
    if (head->find(bhttp::field::authorization) == head->end()) {
      std::optional<Response> refusal = run_header_checks(rules.route->header_checks, *head);
      if (!refusal) return false;
      refuse_before_body(std::move(*head), std::move(*refusal));
      return true;
    }
    // The job holds no reference to the session (see write_spooled_chunk): `checking_self_`
    // keeps it until the loop takes the outcome. A stop meanwhile closes the socket, and the
    // outcome finds it closed.
    auto outcome = std::make_shared<std::optional<Response>>();
    HttpSession* session = this;
    auto resume = [session, head, outcome, rules](bool dropped) {
      post_on_loop([session, head, outcome, rules, dropped] {
        std::shared_ptr<HttpSession> self = std::move(session->checking_self_);
        self->guarded([&] {
          if (self->phase_ == Phase::closed) return;
          if (dropped) return self->close_socket();
          if (*outcome) return self->refuse_before_body(std::move(*head), std::move(**outcome));
          self->read_body_of(rules);
        });
        loop_work_finished();
      });
    };
    auto job = [checks = rules.route->header_checks, head, outcome, peer_host = peer_host_, peer_port = peer_port_,
                resume] {
      try {
        *outcome = run_header_checks(checks, *head, peer_host, peer_port);
      } catch (const std::exception& e) {
        server_log()->error("checking a request's header failed: {}", e.what());
        *outcome = HttpError(500).to_response();
      }
      resume(false);
    };
    checking_self_ = shared_from_this();
    loop_work_started();
    if (!worker_pool().post(job, [resume] { resume(true); })) {
      loop_work_finished();
      checking_self_.reset();  // the caller's handler still holds the session
      server_log()->warn("{}:{}: the worker pool refused a header check, answering 503", peer_host_, peer_port_);
      reply_and_close(503);
    }
    return true;
  }

  // The checks' refusal of the request `head`, nullopt when they pass (any thread).
  static std::optional<Response> run_header_checks(const std::vector<Guard>& checks,
                                                   bhttp::request<bhttp::string_body> head,
                                                   const std::string& peer_host, int peer_port) {
    auto request = make_request(head, peer_host, peer_port);
    try {
      for (const auto& check : checks) check(*request);
      return std::nullopt;
    } catch (const HttpError& e) {
      return e.to_response();
    } catch (const ServiceError& e) {
      return HttpError::from(e).to_response();
    }
  }
  std::optional<Response> run_header_checks(const std::vector<Guard>& checks,
                                            const bhttp::request<bhttp::string_body>& head) const {
    return run_header_checks(checks, head, peer_host_, peer_port_);
  }

  // Answers the header checks' refusal and closes the connection; the body is never read.
  void refuse_before_body(bhttp::request<bhttp::string_body> head, Response refusal) {
    msg_ = std::move(head);
    header_parser_.reset();
    keep_alive_ = false;
    head_ = false;
    write_response(std::move(refusal));
  }

  void on_header(beast::error_code ec) {
    if (read_failed(ec)) return;
    auto& msg = header_parser_->get();
    if (!transfer_coding_supported(msg)) return reply_and_close(400);
    if (is_upgrade(msg)) return upgrade();
    BodyRules rules = body_rules_for(msg);
    if (checked_before_body(rules)) return;  // a refused caller learns no more, not even the limit
    read_body_of(rules);
  }

  // Reads the body of the request whose header is in `header_parser_`, within the route's
  // rules (`rules.route` is not used: the route table may have changed during a check).
  void read_body_of(const BodyRules& rules) {
    if (auto length = header_parser_->content_length(); length && *length > rules.limit) return reply_and_close(413);
    bool body_done = false;
    if (rules.spool) {
      spool_parser_.emplace(std::move(*header_parser_));
      spool_parser_->body_limit(rules.limit);  // a chunked body is counted as it arrives
      spool_ = std::make_shared<BodySpool>();
      spool_->folder = spool_folder(server_.options.spool_dir);
      body_done = spool_parser_->is_done();
    } else {
      body_parser_.emplace(std::move(*header_parser_));
      body_parser_->body_limit(rules.limit);
      body_done = body_parser_->is_done();
    }
    header_parser_.reset();
    auto expect = msg_header()[bhttp::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") && !body_done) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close_socket();
                          self->guarded([&] { self->spool_ ? self->read_spooled_chunk() : self->read_body(); });
                        });
      return;
    }
    spool_ ? read_spooled_chunk() : read_body();
  }

  // The header of the request whose body is being read.
  const bhttp::request_header<>& msg_header() const {
    if (spool_parser_) return spool_parser_->get().base();
    return body_parser_->get().base();
  }

  void read_body() {
    if (body_parser_->is_done()) return on_request();
    bhttp::async_read(stream_, buffer_, *body_parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->guarded([&] {
        if (self->read_failed(ec)) return;
        self->on_request();
      });
    });
  }

  // ---- a spooled body: read a chunk on the loop, write it on the pool, read the next ----

  // Reads into the spool's chunk until it is full or the body ends. Nothing else is read
  // while the chunk waits for the pool, so a client that sends faster than the disk takes the
  // bytes waits in TCP. The read time-out of the request keeps running across the writes.
  void read_spooled_chunk() {
    BodySpool& spool = *spool_;
    auto& body = spool_parser_->get().body();
    body.data = spool.chunk.get() + spool.filled;
    body.size = BodySpool::kChunkBytes - spool.filled;
    if (spool_parser_->is_done()) return write_spooled_chunk(true);
    bhttp::async_read_some(stream_, buffer_, *spool_parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->guarded([&] { self->on_spooled_read(ec); });
    });
  }

  void on_spooled_read(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};  // the chunk is full
    if (ec) {
      spool_.reset();  // nothing is in flight on it now: the file goes at once
      read_failed(ec);
      return;
    }
    BodySpool& spool = *spool_;
    spool.filled = BodySpool::kChunkBytes - spool_parser_->get().body().size;
    bool done = spool_parser_->is_done();
    if (!done && spool.filled < BodySpool::kChunkBytes) return read_spooled_chunk();
    write_spooled_chunk(done);
  }

  // Posts the chunk's bytes to the pool (the file is made by the first of them), and, at the
  // end of the body, the file's close; the read resumes on the loop once they are written.
  //
  // The pool's job holds no reference to the session (its last one must never be let go off the
  // loop): the session keeps itself alive in `writing_self_` until the loop takes the outcome.
  void write_spooled_chunk(bool last) {
    std::shared_ptr<BodySpool> spool = spool_;
    std::shared_ptr<std::shared_ptr<const SpooledFile>> finished = std::make_shared<std::shared_ptr<const SpooledFile>>();
    HttpSession* session = this;
    auto resume = [session, last, finished](SpoolOutcome outcome) {
      post_on_loop([session, last, finished, outcome] {
        std::shared_ptr<HttpSession> self = std::move(session->writing_self_);
        self->guarded([&] { self->on_spooled_write(outcome, last, std::move(*finished)); });
        loop_work_finished();
      });
    };
    auto job = [spool, last, finished, resume] {
      SpoolOutcome outcome = SpoolOutcome::written;
      try {
        if (!spool->writer) spool->writer = std::make_unique<SpoolWriter>(spool->folder);
        spool->writer->write(std::string_view(spool->chunk.get(), spool->filled));
        spool->filled = 0;
        if (last) *finished = spool->writer->finish();
      } catch (const std::system_error& e) {
        server_log()->error("spooling a request body failed: {}", e.what());
        outcome = is_disk_full(e) ? SpoolOutcome::disk_full : SpoolOutcome::failed;
      } catch (const std::exception& e) {
        server_log()->error("spooling a request body failed: {}", e.what());
        outcome = SpoolOutcome::failed;
      }
      resume(outcome);
    };
    writing_self_ = shared_from_this();
    loop_work_started();
    if (!worker_pool().post(job, [resume] { resume(SpoolOutcome::dropped); })) {
      loop_work_finished();
      writing_self_.reset();  // the caller's handler still holds the session
      server_log()->warn("{}:{}: the worker pool refused a body write, answering 503", peer_host_, peer_port_);
      spool_.reset();
      return reply_and_close(503);
    }
  }

  void on_spooled_write(SpoolOutcome outcome, bool last, std::shared_ptr<const SpooledFile> file) {
    if (phase_ == Phase::closed) return;  // closed meanwhile (time-out, stop): the file goes
    if (outcome != SpoolOutcome::written) {
      spool_.reset();
      if (outcome == SpoolOutcome::dropped) return close_socket();
      return reply_and_close(outcome == SpoolOutcome::disk_full ? 507 : 500);
    }
    if (!last) return read_spooled_chunk();
    spool_.reset();
    auto parsed = spool_parser_->release();
    spool_parser_.reset();
    msg_ = bhttp::request<bhttp::string_body>(std::move(parsed.base()));
    auto req = make_request(msg_, peer_host_, peer_port_);
    RequestBodyFile::attach(*req, std::move(file));
    handle(std::move(req));
  }

  void on_request() {
    auto parsed = body_parser_->release();
    body_parser_.reset();
    msg_ = bhttp::request<bhttp::string_body>(std::move(parsed.base()), std::move(parsed.body()));
    handle(make_request(msg_, peer_host_, peer_port_));
  }

  void handle(std::unique_ptr<Request> req) {
    req_ = std::move(req);
    flow_ = std::make_shared<Flow>();
    RequestFlow::attach(*req_, flow_);
    head_ = msg_.method() == bhttp::verb::head;
    keep_alive_ = msg_.keep_alive();
    phase_ = Phase::handling;
    stream_.expires_never();
    {
      FlowScope scope({TraceContext{}, flow_});
      run_detached(server_.app.handle(*req_),
                   [self = shared_from_this()](std::optional<Response> res, std::exception_ptr error) {
                     self->guarded([&] { self->on_handled(std::move(res), error); });
                   });
    }
    // Only a request still being handled (it waits for something) needs to notice a client
    // that leaves meanwhile.
    if (phase_ == Phase::handling) {
      watching_ = true;
      watch_client();
    }
  }

  // Notices a client that closes its connection while its request is being handled. An end
  // of stream alone may be a half-close (the client shut down its sending side and waits for
  // the answer): the client counts as gone only when its socket is closed too.
  void watch_client() {
    uint64_t gen = ++watch_gen_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watch_gen_ || self->phase_ == Phase::closed) return;
      int fd = self->stream_.socket().native_handle();
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request is already arriving
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_client();
      if (n == 0) return self->check_peer_closed(gen);
      self->on_client_gone();
    });
  }

  // After an end of stream the socket stays readable, so the peer's own socket is asked. A
  // local client still holding its socket has only half-closed, or is in the middle of closing
  // it (its end of stream arrives before its socket lets go of its file): asked again every
  // 100 ms while the request is handled, as when the kernel did not answer this time. A client
  // whose state cannot be read at all is not watched further.
  void check_peer_closed(uint64_t gen) {
    const PeerState state = loopback_peer_state(stream_.socket().native_handle());
    if (state == PeerState::closed) return on_client_gone();
    if (state == PeerState::unknown) return;
    peer_recheck_.expires_after(std::chrono::milliseconds(100));
    peer_recheck_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watch_gen_ || self->phase_ == Phase::closed) return;
      self->check_peer_closed(gen);
    });
  }

  void stop_watching() {
    ++watch_gen_;
    if (!watching_) return;
    watching_ = false;
    peer_recheck_.cancel();
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void on_client_gone() {
    server_log()->debug("client {}:{} went away during {} {}", peer_host_, peer_port_, req_ ? req_->method : "",
                 req_ ? req_->path : "");
    if (flow_) flow_->client_gone = true;
    if (channel_) channel_->fail();
  }

  void on_handled(std::optional<Response> res, std::exception_ptr error) {
    if (phase_ == Phase::closed) return;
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
    if (flow_->client_gone || flow_->abandoned) return close_socket();
    write_response(std::move(*res));
  }

  void write_response(Response res) {
    phase_ = Phase::writing;
    if (server_.stopping) keep_alive_ = false;
    stream_.expires_after(server_.options.write_timeout);
    unsigned version = msg_.version();
    if (res.kind == Response::Kind::file) return write_file(std::move(res), version);
    if (res.kind == Response::Kind::stream) return write_stream(std::move(res), version);
    if (res.body.size() >= kLargeAnswerBytes) note_large_answer();
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(to_beast(std::move(res), version, keep_alive_));
    if (head_) {
      auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(out->base());
      header->content_length(out->body().size());
      return send(header);
    }
    send(out);
  }

  template <class Message>
  void send(std::shared_ptr<Message> out) {
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->guarded([&] { self->on_written(ec); });
    });
  }

  void write_file(Response res, unsigned version) {
    bhttp::file_body::value_type body;
    beast::error_code ec;
    body.open(res.file_path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      server_log()->error("cannot open {} for {}: {}", res.file_path.string(), req_->path, ec.message());
      return write_response(Response::text("Internal Server Error", 500));
    }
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

  // Chunked for HTTP/1.1; HTTP/1.0 knows no chunks, so there the body ends where the
  // connection does. A client that takes nothing for the stream write time-out is cut off.
  void write_stream(Response res, unsigned version) {
    close_delimited_ = version < 11;
    if (close_delimited_) keep_alive_ = false;
    Response head_only = res;
    head_only.body.clear();
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(to_beast(head_only, version, keep_alive_).base());
    header->erase(bhttp::field::content_length);
    if (head_) return send(header);
    if (!close_delimited_) header->chunked(true);
    auto channel = std::make_shared<StreamChannel>(server_.options.stream_write_timeout);
    auto job = bind_context([channel, producer = res.producer] {
      try {
        (*producer)(*channel);
        channel->finish(nullptr);
      } catch (...) {
        channel->finish(std::current_exception());
      }
    });
    if (!stream_producers().start(server_.options.max_streams, std::move(job))) {
      server_log()->warn("{} {}: {} streams already running, answering 503", req_->method, req_->path,
                         server_.options.max_streams);
      return write_response(HttpError(503, "Too many streams").to_response());
    }
    channel_ = std::move(channel);
    std::weak_ptr<HttpSession> weak = shared_from_this();
    channel_->set_drain([weak] {
      if (auto self = weak.lock()) self->drain_stream();
    });
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    chunk_in_flight_ = true;  // the header goes first
    stream_.expires_after(server_.options.stream_write_timeout);
    bhttp::async_write_header(stream_, *serializer,
                              [self = shared_from_this(), header, serializer](beast::error_code ec, size_t) {
                                self->chunk_in_flight_ = false;
                                if (ec) return self->stream_write_failed(ec);
                                self->watching_ = true;
                                self->watch_client();
                                self->drain_stream();
                              });
  }

  void stream_write_failed(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      server_log()->warn("stream of {} {} cut off: the client took nothing for {} ms", req_->method, req_->path,
                         server_.options.stream_write_timeout.count());
    }
    close_socket();
  }

  void drain_stream() {
    if (!channel_ || chunk_in_flight_ || phase_ == Phase::closed) return;
    bool done = false;
    std::exception_ptr error;
    auto chunk = channel_->pop(done, error);
    if (chunk) {
      chunk_in_flight_ = true;
      current_chunk_ = std::move(*chunk);
      auto on_chunk = [self = shared_from_this()](beast::error_code ec, size_t) {
        self->chunk_in_flight_ = false;
        if (!self->channel_) return;
        self->channel_->written(self->current_chunk_.size());
        if (ec) return self->stream_write_failed(ec);
        self->drain_stream();
      };
      stream_.expires_after(server_.options.stream_write_timeout);
      if (close_delimited_) asio::async_write(stream_, asio::buffer(current_chunk_), std::move(on_chunk));
      else asio::async_write(stream_, bhttp::make_chunk(asio::buffer(current_chunk_)), std::move(on_chunk));
      return;
    }
    if (!done) return;  // the producer will post again
    channel_->clear_drain();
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
    if (close_delimited_) return close_socket();
    stream_.expires_after(server_.options.stream_write_timeout);
    asio::async_write(stream_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_written(ec);
    });
  }

  void on_written(beast::error_code ec) {
    if (ec || !keep_alive_) return close_socket();
    req_.reset();
    flow_.reset();
    read_idle();
  }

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
    msg_ = bhttp::request<bhttp::string_body>(std::move(header_parser_->release().base()));
    header_parser_.reset();
    stream_.expires_never();
    auto request = make_request(msg_, peer_host_, peer_port_);
    RouteMatch m = find_route(server_.app, "GET", request->path, true);
    if (m.result != RouteMatch::Result::found) return reply_and_close(404);
    request->path_params = std::move(m.params);
    try {
      for (const auto& guard : m.route->guards) guard(*request);
    } catch (const HttpError& e) {
      keep_alive_ = false;
      head_ = false;
      return write_response(e.to_response());
    } catch (const ServiceError& e) {
      keep_alive_ = false;
      head_ = false;
      return write_response(HttpError::from(e).to_response());
    } catch (const std::exception& e) {
      server_log()->error("websocket guard of {} failed: {}", request->path, e.what());
      return reply_and_close(500);
    }
    phase_ = Phase::closed;
    std::string already_read = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    start_websocket(std::move(stream_), std::move(already_read), std::move(msg_), std::move(request),
                    m.route->ws_handler, server_);
  }

  beast::tcp_stream stream_;
  ServerState& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<RequestBody>> body_parser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> spool_parser_;  // a spooling route's body
  std::shared_ptr<BodySpool> spool_;
  std::shared_ptr<HttpSession> writing_self_;  // set while a spool write is on the pool
  std::shared_ptr<HttpSession> checking_self_;  // set while a header check is on the pool
  bhttp::request<bhttp::string_body> msg_;
  std::unique_ptr<Request> req_;
  std::shared_ptr<Flow> flow_;
  std::shared_ptr<StreamChannel> channel_;
  std::string current_chunk_;
  bool chunk_in_flight_ = false;
  bool close_delimited_ = false;  // a stream to an HTTP/1.0 client
  std::string peer_host_;
  int peer_port_ = 0;
  Phase phase_ = Phase::idle;
  bool keep_alive_ = true;
  bool head_ = false;
  uint64_t watch_gen_ = 0;
  bool watching_ = false;
  boost::asio::steady_timer peer_recheck_{stream_.get_executor()};
};

}  // namespace

void start_http_session(int fd, ServerState& server) {
  tcp::socket socket(io());
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::make_shared<HttpSession>(std::move(socket), server)->start();
}

}  // namespace quorvanel::http::detail
