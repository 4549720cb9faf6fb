/*
 * Turns discovery queries and announcements into single JSON objects and back. The writers build
 * the object key by key, stamp it with the current time and pass it through one function that
 * turns a writing error into a result. The readers go in two stages: a table-driven parse into a
 * private field struct, then checks on version, kind and content, after which the strings are
 * moved into the public type. Nothing here keeps state between calls.
 */
#include "link/enroll/discovery_datagrams.hpp"

#include "link/session/ws_message.hpp"
#include "util/strict_json.hpp"

namespace tlvn::link {
namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// Indexed by the enum's numeric value, so the order must stay that of EnrollmentMode: entry 1,
// "approval", is EnrollmentMode::Approval. Both directions of the conversion and the announce
// parser rely on it.
constexpr std::string_view kModeWire[] = {"disabled", "approval", "automatic"};

// Holds the raw parse, including v and kind, which deserialize_announce checks and then drops.
struct AnnounceFields {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode mode = EnrollmentMode::Disabled;
  std::optional<std::string> expires_at;
};

// The position of a key here is the case number in read_json below, so reordering one without the
// other would put values in the wrong members. The one entry without true may be absent.
constexpr JsonField kAnnounceFields[] = {
    {"v", true},         {"kind", true},     {"cluster", true},         {"host", true},
    {"mtls_port", true}, {"spki_pin", true}, {"enrollment_mode", true}, {"enrollment_expires_at"}};
// Skip lets keys outside the table pass, such as the ts that the writer adds.
constexpr JsonRecord kAnnounce{"struct Announce", kAnnounceFields, UnknownKeys::Skip};

JsonResult<void> read_json(JsonReader& r, AnnounceFields& a) {
  return r.record(kAnnounce, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0:
        return r.read(a.v);
      case 1:
        return r.read(a.kind);
      case 2:
        return r.read(a.cluster);
      case 3:
        return r.read(a.host);
      case 4:
        return r.read(a.mtls_port);
      case 5:
        return r.read(a.spki_pin);
      case 6: {
        // The result is the index of the matching wire text, so "automatic" gives 2 and casts to
        // Automatic; any other text fails the whole parse.
        auto mode = r.unit_variant(kModeWire, "enum EnrollmentMode");
        if (!mode) return std::unexpected(std::move(mode).error());
        a.mode = static_cast<EnrollmentMode>(*mode);
        return {};
      }
      // Index 7, the expiry, is the only one left; the optional member takes the null that the
      // writer sends when there is none.
      default:
        return r.read(a.expires_at);
    }
  });
}

struct QueryFields {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::optional<std::string> directed_to;
};

// As above, the order matches the case numbers in the read_json that follows.
constexpr JsonField kQueryFields[] = {{"v", true}, {"kind", true}, {"cluster", true}, {"directed_to"}};
constexpr JsonRecord kQuery{"struct Query", kQueryFields, UnknownKeys::Skip};

JsonResult<void> read_json(JsonReader& r, QueryFields& q) {
  return r.record(kQuery, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0:
        return r.read(q.v);
      case 1:
        return r.read(q.kind);
      case 2:
        return r.read(q.cluster);
      default:
        return r.read(q.directed_to);
    }
  });
}

// Borrows the bytes without copying, so the view is good only while the datagram's buffer is.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

WorkerResult<std::string> write_datagram(const Json& value) {
  try {
    // Strict writing: a text that is not UTF-8 is refused rather than altered.
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(WorkerError::json(e.what()));
  }
}

}  // namespace

// Indexes without a bounds check: the mode must be one of the three enumerators.
std::string_view enrollment_mode_wire(EnrollmentMode mode) { return kModeWire[static_cast<std::size_t>(mode)]; }

// The match is exact, so "Approval" with a capital gives none.
std::optional<EnrollmentMode> enrollment_mode_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kModeWire); ++i) {
    if (kModeWire[i] == text) return static_cast<EnrollmentMode>(i);
  }
  return std::nullopt;
}

std::string_view enrollment_mode_display(EnrollmentMode mode) {
  static constexpr std::string_view kDisplay[] = {"Disabled", "Approval", "Automatic"};
  return kDisplay[static_cast<std::size_t>(mode)];
}

WorkerResult<std::string> serialize_discovery_query(std::string_view cluster,
                                                    std::optional<std::string_view> directed_to) {
  Json q = Json::object();
  q["v"] = kDiscoveryVersion;
  q["kind"] = kQueryKind;
  q["cluster"] = cluster;
  // Left out altogether rather than written as null when the query is meant for any responder.
  if (directed_to) q["directed_to"] = *directed_to;
  q["ts"] = now_millis();
  return write_datagram(q);
}

std::optional<DiscoveryQuery> deserialize_discovery_query(std::span<const std::uint8_t> datagram) {
  auto q = util::read_json_text<QueryFields>(as_text(datagram));
  if (!q || q->v != kDiscoveryVersion || q->kind != kQueryKind) return std::nullopt;
  return DiscoveryQuery{std::move(q->cluster), std::move(q->directed_to)};
}

WorkerResult<std::string> serialize_announce(const Announce& a) {
  Json out = Json::object();
  out["v"] = kDiscoveryVersion;
  out["kind"] = kAnnounceKind;
  out["cluster"] = a.cluster;
  out["host"] = a.host;
  out["mtls_port"] = a.mtls_port;
  out["spki_pin"] = a.spki_pin;
  out["enrollment_mode"] = enrollment_mode_wire(a.enrollment_mode);
  // Unlike directed_to in a query, this key is written even without a value, as null.
  out["enrollment_expires_at"] = a.enrollment_expires_at ? Json(*a.enrollment_expires_at) : Json(nullptr);
  out["ts"] = now_millis();
  return write_datagram(out);
}

std::optional<DiscoveredController> deserialize_announce(std::span<const std::uint8_t> datagram,
                                                         std::string_view expected_cluster) {
  auto a = util::read_json_text<AnnounceFields>(as_text(datagram));
  if (!a) return std::nullopt;
  if (a->v != kDiscoveryVersion || a->kind != kAnnounceKind || a->cluster != expected_cluster) return std::nullopt;
  // Present keys can still hold values nobody could connect with, so they are refused before
  // anything is moved out.
  if (a->host.empty() || a->mtls_port == 0 || a->spki_pin.empty()) return std::nullopt;
  return DiscoveredController{std::move(a->host), std::move(a->spki_pin), std::move(a->expires_at), a->mtls_port,
                              a->mode};
}

}  // namespace tlvn::link
