/*
 * Sends one HTTP request to a port of the local host and returns the body of the answer, and
 * builds a polling wait on that, in which a refused connection is just an empty body and so leads
 * to another try.
 */
#pragma once
// Reaching the health endpoint of a worker started by the harness in
// testing/enrolled_worker.
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enrolled_worker/background_worker.hpp"
#include "enrolled_worker/enrolled_worker.hpp"

namespace tlvn {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The health endpoint's body, or empty when it does not answer.
inline std::string health(std::uint16_t port) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    // The read runs until the server closes the connection. Taking that end of file as a code, not
    // an exception, keeps the bytes already in the buffer.
    asio::read(s, asio::dynamic_buffer(out), ec);
    const auto at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
  } catch (const std::exception&) {
    return {};
  }
}

inline std::string wait_for_health(std::uint16_t port, const std::string& want, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    body = health(port);
    if (body == want) break;
    std::this_thread::sleep_for(20ms);
  }
  // The last body seen, wanted or not, so the caller still has to compare it.
  return body;
}

}  // namespace tlvn
