/*
 * The constructor binds the port, queues the accept loop and starts the thread that runs it. Each
 * accepted socket is counted and handed to its own coroutine, which parses one request, records
 * it, calls the handler and writes the answer. The mutex guards the count and the record, which
 * the test reads from its own thread. The handler runs on the server's thread, so whatever it
 * captures must outlive the server and needs a lock if the test changes it meanwhile.
 */
#pragma once
// A tiny HTTP/1.1 server on a loopback address for the forwarding and health
// tests: one request per connection, answered by the test's handler with
// exactly the head it asks for, every request recorded. Runs on its own
// thread; stopped when the object goes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tlvn::testing {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    // A repeated name keeps its last value.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Without it the body ends with the connection.
    bool announce_length = true;
  };
  using Handler = std::function<Response(const Request&)>;

  // Port 0 lets the system choose one. The acceptor is already listening when the constructor
  // returns, so port() is valid and clients may connect at once.
  explicit LoopbackHttpServer(Handler handler, const std::string& address = "127.0.0.1", unsigned short port = 0)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop never finishes by itself, so join() without stop() would wait forever. Joining
  // here ensures the thread is done before the members it uses are destroyed.
  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://" + acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port()) + path;
  }
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Includes connections that never sent a full request.
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      // Spawned separately so that a slow client does not hold up the next accept.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 64 MiB, above Beast's default limit of 1 MiB for request bodies.
    parser.body_limit(64u << 20);
    co_await http::async_read(socket, buffer, parser, boost::asio::use_awaitable);
    const auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test that has its answer also finds the request.
      requests_.push_back(r);
    }
    const Response res = handler_(r);
    // The head is put together by hand so that repeated names and non-ASCII values go out exactly
    // as the test gave them.
    std::string wire = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
    for (const auto& [k, v] : res.headers) wire += k + ": " + v + "\r\n";
    if (res.announce_length) wire += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    wire += "Connection: close\r\n\r\n";
    wire += res.body;
    boost::system::error_code ec;
    // A client may hang up early, for instance once a body passes its cap; the error then lands in
    // ec instead of being thrown.
    co_await boost::asio::async_write(socket, boost::asio::buffer(wire),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Ends the body for answers that announced no length.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::size_t connections_ = 0;
};

}  // namespace tlvn::testing
