#pragma once
// The reachability probe of another node's model-transfer listener: one
// GET of the probe path under one time budget, every outcome a reply. Its
// request is the payload of cmd:probe_model_transfer.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "util/strict_json.hpp"

namespace tlvn::transfer {

struct ModelTransferProbeRequest {
  std::string host;  // IP address (IPv6 with or without brackets) or DNS name
  std::uint16_t port = 0;
  std::uint64_t timeout_ms = 0;  // clamped to 100 ... 10000
};

// The payload record: every member required, no other.
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelTransferProbeRequest& out);

struct ModelTransferProbeReply {
  std::string
      code;  // available, invalid_address, dns_error, connection_refused, timeout, network_error, unexpected_http
  std::string detail;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> http_status;
};

// The deadline and the latency are measured on `clock`.
[[nodiscard]] boost::asio::awaitable<ModelTransferProbeReply> probe_model_transfer(ModelTransferProbeRequest request,
                                                                                   ClockPtr clock);

}  // namespace tlvn::transfer
