#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "gateway/serve/gateway_connection_io.hpp"
#include "util/text.hpp"

namespace tlvn::gateway::conn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kBodyTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::expected<std::string, BodyReadError>> ConnectionBody::read_all(std::uint64_t cap) {
  if (read_attempted_) co_return std::unexpected(BodyReadError{false, "body already read"});
  read_attempted_ = true;
  if (head_parser_->is_done()) {
    done_ = true;
    co_return std::string();
  }
  const auto& head = head_parser_->get();
  if (auto length = head_parser_->content_length(); length && *length > cap) {
    co_return std::unexpected(BodyReadError{true, {}});
  }
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && util::iequals_ascii(util::trim(expect->value()), "100-continue")) {
    auto go_on = write_interim_continue(stream_);
    if (const auto wec = co_await std::move(go_on)) co_return std::unexpected(BodyReadError{false, wec.message()});
  }
  http::request_parser<http::string_body> parser(std::move(*head_parser_));
  parser.body_limit(cap);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kBodyTuple);
  if (ec == http::error::body_limit) co_return std::unexpected(BodyReadError{true, {}});
  if (ec) co_return std::unexpected(BodyReadError{false, ec.message()});
  done_ = true;
  co_return std::move(parser.release().body());
}

void SocketCallerWatch::arm(std::function<void()> on_gone) {
  state_ = std::make_shared<State>();
  state_->on_gone = std::move(on_gone);
  const int fd = socket_.native_handle();
  socket_.async_wait(tcp::socket::wait_read, asio::bind_executor(executor_, [st = state_, fd](beast::error_code ec) {
                       if (ec || !st->on_gone) return;
                       char c = 0;
                       const auto r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                       // Bytes waiting (a pipelined request, a TLS alert) end the watch:
                       // the hang-up then shows on the next write.
                       if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
                       auto gone = std::move(st->on_gone);
                       st->on_gone = nullptr;
                       gone();
                     }));
}

void SocketCallerWatch::disarm() {
  if (!state_) return;
  const bool pending = static_cast<bool>(state_->on_gone);
  state_->on_gone = nullptr;
  state_.reset();
  if (pending) {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
}

}  // namespace tlvn::gateway::conn
