/*
 * Sends a request text unchanged over a blocking connect and write, then reads asynchronously so
 * that a timer can end the wait. The answer is split at the first blank line, and a failed connect
 * returns an answer with its defaults.
 */
#include "transfer_fixture/raw_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace tlvn::testing {

namespace asio = boost::asio;

RawAnswer raw_http(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                   const std::string& host) {
  RawAnswer a;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return a;
  a.connected = true;
  asio::write(socket, asio::buffer(request), ec);
  std::string in;
  std::array<char, 65536> buf{};
  asio::steady_timer timer(io);
  timer.expires_after(limit);
  // Cancelling the timer also runs this handler, with an error, so only a real expiry closes the
  // socket. The close fails the pending read, which leaves io.run() without work and lets it
  // return.
  timer.async_wait([&](boost::system::error_code tec) {
    if (!tec) socket.close();
  });
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, std::size_t n) {
      in.append(buf.data(), n);
      if (rec) {
        timer.cancel();
        return;
      }
      read_more();
    });
  };
  read_more();
  io.run();
  a.received = in;
  const auto end = in.find("\r\n\r\n");
  a.head = in.substr(0, end == std::string::npos ? in.size() : end);
  for (auto& c : a.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end != std::string::npos) a.body = in.substr(end + 4);
  // In "http/1.1 200" the code starts at offset 9, and 12 characters are the least that hold all
  // three digits.
  if (a.head.starts_with("http/1.") && a.head.size() >= 12) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

std::string http_get(const std::string& target, const std::string& headers, const std::string& method) {
  return method + " " + target + " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n" + headers + "\r\n";
}

std::string header_value(const std::string& head, const std::string& name) {
  // The leading line break and the colon make the whole name match: "length" does not find
  // "content-length". The first of several equal headers wins.
  const auto at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto from = at + 2 + name.size() + 1;
  const auto to = head.find("\r\n", from);
  std::string v = head.substr(from, to == std::string::npos ? std::string::npos : to - from);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace tlvn::testing
