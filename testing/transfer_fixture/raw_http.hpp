#pragma once
// A bare HTTP/1.1 exchange over loopback: the request goes exactly as
// written (paths unnormalised, odd headers kept), the answer is read until
// the server closes, or until `limit` passes.
#include <chrono>
#include <cstdint>
#include <string>

namespace tlvn::testing {

struct RawAnswer {
  bool connected = false;
  int status = 0;        // 0: no status line came
  std::string head;      // the head as received, lower-cased
  std::string body;      // everything after the head
  std::string received;  // all bytes
};

[[nodiscard]] RawAnswer raw_http(std::uint16_t port, const std::string& request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30),
                                 const std::string& host = "127.0.0.1");

// "GET <target> HTTP/1.1" with Host, Connection: close and `headers` (each
// "Name: value\r\n").
[[nodiscard]] std::string http_get(const std::string& target, const std::string& headers = {},
                                   const std::string& method = "GET");

// The value of header `name` (lower case) in a lower-cased head, or "".
[[nodiscard]] std::string header_value(const std::string& head, const std::string& name);

}  // namespace tlvn::testing
