#pragma once
// LAN discovery: a node without an identity sends a Query naming its
// cluster; a responder answers with an Announce carrying the controller's
// address, pin and enrollment policy. Each is one compact JSON object in one
// UDP datagram (keys in the order below); readers use a 4096-byte buffer.
//
//   {"v":2,"kind":"tolvane.query","cluster":"default","directed_to":"ctl:8443","ts":1700000000000}
//   {"v":2,"kind":"tolvane.announce","cluster":"default","host":"10.0.0.5","mtls_port":8443,
//    "spki_pin":"<43>","enrollment_mode":"approval","enrollment_expires_at":null,"ts":1700000000000}
//
// An Announce carries no version or build information of the answering node:
// readers skip such keys unread, and to anyone on the LAN who can forge a
// query they would be an inventory of the node's build and a larger answer
// to reflect at a forged source.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "link/json_dom.hpp"

namespace tlvn::link {

inline constexpr std::uint32_t kDiscoveryVersion = 2;
inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::size_t kDiscoveryDatagramMax = 4096;
inline constexpr std::string_view kQueryKind = "tolvane.query";
inline constexpr std::string_view kAnnounceKind = "tolvane.announce";

enum class EnrollmentMode : std::uint8_t { Disabled, Approval, Automatic };
// Wire texts "disabled", "approval", "automatic".
[[nodiscard]] std::string_view enrollment_mode_wire(EnrollmentMode mode);
[[nodiscard]] std::optional<EnrollmentMode> enrollment_mode_from_wire(std::string_view text);
// How logs show it: "Disabled", "Approval", "Automatic".
[[nodiscard]] std::string_view enrollment_mode_display(EnrollmentMode mode);

struct DiscoveryQuery {
  std::string cluster;
  std::optional<std::string> directed_to;
};

// What a reader keeps of an accepted announcement.
struct DiscoveredController {
  std::string host;
  std::string spki_pin;
  std::optional<std::string> enrollment_expires_at;  // the controller's text, passed through
  std::uint16_t mtls_port = 0;
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  bool operator==(const DiscoveredController&) const = default;
};

// What a responder sends.
struct Announce {
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  std::optional<std::string> enrollment_expires_at;
};

// `ts` is the current clock; `directed_to` only when given.
[[nodiscard]] WorkerResult<std::string> serialize_discovery_query(std::string_view cluster,
                                                                  std::optional<std::string_view> directed_to);
// A query as a responder reads it (v, kind and cluster required; other keys
// ignored); none when the datagram is not one.
[[nodiscard]] std::optional<DiscoveryQuery> deserialize_discovery_query(std::span<const std::uint8_t> datagram);

[[nodiscard]] WorkerResult<std::string> serialize_announce(const Announce& announce);
// Never fails loudly: any defect (not exactly one JSON object, a key twice, a
// missing or mistyped key, v not 2, another kind or cluster, an empty host or
// pin, port 0) gives none, and the caller keeps listening.
[[nodiscard]] std::optional<DiscoveredController> deserialize_announce(std::span<const std::uint8_t> datagram,
                                                                       std::string_view expected_cluster);

}  // namespace tlvn::link
