#pragma once
// The node's few plain HTTP requests to a local engine (health probes, the
// served model): one GET over a fresh connection, bounded as a whole.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tlvn::engine {

inline constexpr std::size_t kEngineHttpBodyCap = 1u << 20;

struct EngineHttpAnswer {
  unsigned status = 0;
  std::string body;  // at most kEngineHttpBodyCap bytes
};

// GET `target` from host:port (host an IP address), within `limit` from
// connect to the end of the answer. None on any failure: a host that is no
// address, refused, reset, time-out, an answer that is not HTTP or is larger
// than the cap.
boost::asio::awaitable<std::optional<EngineHttpAnswer>> engine_http_get(std::string host, std::uint16_t port,
                                                                        std::string target,
                                                                        std::chrono::milliseconds limit);

}  // namespace tlvn::engine
