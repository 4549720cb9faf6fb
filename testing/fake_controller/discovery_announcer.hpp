#pragma once
// A scripted LAN discovery responder on 127.0.0.1 (never any other address).
// It records every query it receives and answers each with the next scripted
// reply, sent to the query's source from its own port, or from a second socket
// on another port (to play a stranger on the controller's host).
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::testing {

struct AnnouncerReply {
  std::string datagram;
  bool from_other_port = false;
};

struct ReceivedQuery {
  std::string text;
  std::uint16_t source_port = 0;
  std::chrono::steady_clock::time_point at;
  [[nodiscard]] nlohmann::ordered_json json() const;  // null when not JSON
};

class DiscoveryAnnouncer {
 public:
  DiscoveryAnnouncer();
  ~DiscoveryAnnouncer();
  DiscoveryAnnouncer(const DiscoveryAnnouncer&) = delete;
  DiscoveryAnnouncer& operator=(const DiscoveryAnnouncer&) = delete;

  // The port the queries must be sent to (the node's discovery port).
  [[nodiscard]] std::uint16_t port() const;

  // One entry per query, in order (none: stay silent for that query); after
  // the script, every further query gets `then` (none: silence).
  void script(std::vector<std::optional<AnnouncerReply>> replies, std::optional<AnnouncerReply> then = std::nullopt);

  [[nodiscard]] std::vector<ReceivedQuery> queries() const;
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // An announcement datagram as a controller sends it.
  [[nodiscard]] static std::string announce(const std::string& cluster, const std::string& host,
                                            std::uint16_t mtls_port, const std::string& spki_pin,
                                            const std::string& mode = "approval",
                                            std::optional<std::string> expires_at = std::nullopt);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
