#pragma once
// Stands in for the controller's inference proxy in front of one node: plain
// HTTP/1.1 in on 127.0.0.1 (port 0), each request forwarded over TLS (the
// test CA vouches for the gateway) with the node's data token to the gateway
// port of the node's current registration, which the controller's script
// sets with route_to(). One thread; one upstream connection per client connection, made
// again when the route changed; a reused upstream connection that fails
// before any answer is tried once more on a fresh one, as HTTP clients do
// for an idempotent request. A request that still gets no answer is
// answered 502.
//
// It counts the answers: successes (2xx from the gateway), failures (every
// other answer and every 502 of its own), and the longest time between two
// successes, from the first success after reset().
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tlvn::testing {

struct FrontCounts {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  // Requests sent again on a fresh connection after a reused one failed.
  std::uint64_t retried = 0;
  std::chrono::milliseconds longest_gap{0};
};

class InferenceFront {
 public:
  InferenceFront(std::string ca_pem, std::string data_token);
  ~InferenceFront();
  InferenceFront(const InferenceFront&) = delete;
  InferenceFront& operator=(const InferenceFront&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // The gateway port requests go to from now on (0: none yet, answered 502).
  void route_to(std::uint16_t gateway_port);
  [[nodiscard]] std::uint16_t route() const;
  [[nodiscard]] FrontCounts counts() const;
  void reset();

  // One GET over TLS with the data token straight to a gateway port: its
  // status, or 0 when the gateway did not answer (the controller's check
  // that a gateway answers).
  [[nodiscard]] unsigned probe(std::uint16_t gateway_port, const std::string& target) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
