/*
 * Reads the LAN discovery configuration strictly, hands it to the responder and reports what the
 * responder made of it. The parser first checks that each field is present and has the right type,
 * then checks the values against each other, and the first problem found becomes the error text.
 * The responder is created with the module; start() spawns its run loop as a task, and the command
 * handler passes new configurations to that same object. Executor and clock come from the
 * constructor when given there, otherwise from the connection's context.
 */
#include "modules/discovery_relay/discovery_relay_module.hpp"

#include <limits>

#include "link/commands/module_context.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string mistyped(std::string_view key, std::string_view want) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(want);
}

std::expected<bool, std::string> get_bool(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  if (!it->is_boolean()) return std::unexpected(mistyped(key, "a boolean"));
  return it->get<bool>();
}

std::expected<std::string, std::string> get_string(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(mistyped(key, "a string"));
  return it->get<std::string>();
}

// Accepts 0 to 65535 as a whole number: 8080 passes, while -1, 80.5 and the string "80" are
// refused. Port 0 gets through here and is refused later, with its own message.
std::expected<std::uint16_t, std::string> get_port(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  // The range is tested on the 64-bit value, before the narrowing below; narrowed first, 65616
  // would pass as port 80.
  if (!whole || it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(mistyped(key, "an integer from 0 to 65535"));
  }
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

}  // namespace

// Stops at the first problem, in the order of the reads below, so a payload with several faults
// names just one. The caller gets either a complete configuration or a text, not a half-filled
// one.
std::expected<RelayConfig, std::string> parse_lan_discovery_config(const link::Json& p) {
  if (!p.is_object()) return std::unexpected("invalid type: expected a JSON object");
  RelayConfig c;
  auto enabled = get_bool(p, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto cluster = get_string(p, "cluster");
  if (!cluster) return std::unexpected(cluster.error());
  auto host = get_string(p, "host");
  if (!host) return std::unexpected(host.error());
  auto detected = get_bool(p, "hostDetected");
  if (!detected) return std::unexpected(detected.error());
  auto mtls = get_port(p, "mtlsPort");
  if (!mtls) return std::unexpected(mtls.error());
  auto pin = get_string(p, "spkiPin");
  if (!pin) return std::unexpected(pin.error());
  auto mode = get_string(p, "enrollmentMode");
  if (!mode) return std::unexpected(mode.error());
  // The one optional field: absent and null both leave the expiry unset. Its text is stored
  // without a check that it is a date.
  if (auto it = p.find("enrollmentExpiresAt"); it != p.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(mistyped("enrollmentExpiresAt", "a string or null"));
    c.enrollment_expires_at = it->get<std::string>();
  }
  auto it = p.find("directedAuthorities");
  if (it == p.end()) return std::unexpected(missing("directedAuthorities"));
  if (!it->is_array()) return std::unexpected(mistyped("directedAuthorities", "an array of strings"));
  // An empty array is valid, but a single element that is not a string rejects the whole payload.
  for (const auto& a : *it) {
    if (!a.is_string()) return std::unexpected(mistyped("directedAuthorities", "an array of strings"));
    c.directed_authorities.push_back(a.get<std::string>());
  }
  auto port = get_port(p, "discoveryPort");
  if (!port) return std::unexpected(port.error());
  c.enabled = *enabled;
  c.cluster = std::move(*cluster);
  c.host = std::move(*host);
  c.host_detected = *detected;
  c.mtls_port = *mtls;
  c.spki_pin = std::move(*pin);
  c.enrollment_mode = std::move(*mode);
  c.discovery_port = *port;

  // The blank test uses the trimmed name and the length test the untrimmed one, which is also what
  // is stored: a name of spaces is refused, and surrounding spaces count towards the 64.
  if (util::trim(c.cluster).empty() || c.cluster.size() > 64)
    return std::unexpected("cluster must contain 1..64 characters");
  // Applies even when enabled is false, so a command that turns discovery off must still carry a
  // valid cluster name and both ports.
  if (c.discovery_port == 0 || c.mtls_port == 0) return std::unexpected("ports must be non-zero");
  // Host and pin may be blank as long as discovery is off.
  if (c.enabled && (util::trim(c.host).empty() || util::trim(c.spki_pin).empty())) {
    return std::unexpected("enabled discovery requires host and spkiPin");
  }
  if (c.enrollment_mode != "disabled" && c.enrollment_mode != "approval" && c.enrollment_mode != "automatic") {
    return std::unexpected("invalid enrollmentMode");
  }
  // Together with the check above, this leaves approval and automatic as the modes for enabled
  // discovery; with enabled false, all three modes pass.
  if (c.enabled && c.enrollment_mode == "disabled") {
    return std::unexpected("discovery cannot be enabled in token-only mode");
  }
  return c;
}

// A missing executor or clock is kept as it is and resolved in start(), when a context is at hand.
DiscoveryRelayModule::DiscoveryRelayModule(std::optional<asio::any_io_executor> executor, ClockPtr clock)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      responder_(std::make_unique<link::DiscoveryResponder>()) {}

DiscoveryRelayModule::~DiscoveryRelayModule() = default;

link::ModuleError DiscoveryRelayModule::unlisted_kind(std::string_view kind) const {
  return link::ModuleError::bad_payload("unsupported command: " + std::string(kind));
}

asio::awaitable<link::ModuleResult> DiscoveryRelayModule::lan_discovery_config(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext>) {
  auto parsed = parse_lan_discovery_config(payload.value);
  if (!parsed) co_return std::unexpected(link::ModuleError::bad_payload(parsed.error()));
  RelayConfig cfg = std::move(*parsed);
  // Copied out first, because the configuration is moved into the responder and the reply repeats
  // both values.
  const bool enabled = cfg.enabled;
  const std::uint16_t port = cfg.discovery_port;
  auto configured = responder_->configure(std::move(cfg));
  auto outcome = co_await std::move(configured);
  // There are two levels of failure: an error from configure() fails the command, while an error
  // inside the returned status is still a successful reply that carries the text in its error
  // field.
  if (!outcome) co_return std::unexpected(link::ModuleError::other(std::move(outcome).error()));
  const RelayStatus& st = *outcome;
  link::Json data = link::Json::object();
  data["enabled"] = enabled;
  data["discoveryPort"] = port;
  data["active"] = st.active;
  data["error"] = st.error ? link::Json(*st.error) : link::Json(nullptr);
  co_return data;
}

std::vector<link::TaskHandle> DiscoveryRelayModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  // Without an executor of its own the module needs a non-null ctx here. The clock choice below
  // also copes with a null ctx, by falling back to the real clock.
  asio::any_io_executor ex = executor_ ? *executor_ : ctx->executor;
  ClockPtr clock = clock_ ? clock_ : ctx ? ctx->clock : real_clock();
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ex, responder_->run(std::move(clock)), "discovery relay"));
  return tasks;
}

link::ModuleStatus DiscoveryRelayModule::status(const link::ModuleContext&) const {
  return {kName, true, "host-network UDP responder controlled by the controller"};
}

}  // namespace tlvn::modules
