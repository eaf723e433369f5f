#include "tests/support/ws_client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool connected = false;
  int status = 0;
  std::string body;
  bool timed_out = false;
  int close_code = 0;
  std::string close_reason;

  // Runs one asynchronous operation to its end or to the time limit.
  template <class Start>
  beast::error_code run(Start start, std::chrono::milliseconds timeout, bool& expired) {
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code ec, size_t = 0) {
      result = ec;
      done = true;
    });
    ioc.restart();
    ioc.run_for(timeout);
    expired = false;
    if (!done) {
      expired = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws).cancel(ec);
      ioc.restart();
      ioc.run();
    }
    return result;
  }
};

WsClient::WsClient(int port, const std::string& target, const HeaderList& headers) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(s.ws).connect(ep);
  s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  s.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  s.status = static_cast<int>(res.result_int());
  s.body = res.body();
  if (!ec) {
    s.connected = true;
  } else if (ec != websocket::error::upgrade_declined) {
    throw std::runtime_error("websocket handshake failed: " + ec.message());
  }
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

bool WsClient::connected() const { return impl_->connected; }
int WsClient::handshake_status() const { return impl_->status; }
const std::string& WsClient::handshake_body() const { return impl_->body; }

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& data) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data));
}

std::optional<WsReceived> WsClient::receive(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  beast::flat_buffer buf;
  bool expired = false;
  auto ec = s.run([&](auto handler) { s.ws.async_read(buf, handler); }, timeout, expired);
  s.timed_out = expired;
  if (expired) return std::nullopt;
  if (ec) {
    // The close frame's code is kept even when the teardown after it reports an error.
    s.close_code = s.ws.reason().code;
    s.close_reason.assign(s.ws.reason().reason.data(), s.ws.reason().reason.size());
    return std::nullopt;
  }
  return WsReceived{beast::buffers_to_string(buf.data()), s.ws.got_binary()};
}

std::optional<std::string> WsClient::receive_text(std::chrono::milliseconds timeout) {
  auto m = receive(timeout);
  if (!m) return std::nullopt;
  return m->data;
}

bool WsClient::timed_out() const { return impl_->timed_out; }
int WsClient::close_code() const { return impl_->close_code; }
std::string WsClient::close_reason() const { return impl_->close_reason; }

void WsClient::close(int code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
  if (!ec) impl_->close_code = impl_->ws.reason().code;
}

void WsClient::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close(ec);
}

}  // namespace qvtest
