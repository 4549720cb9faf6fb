#pragma once
// Run settings from the environment, read once at start-up, plus a few
// process-wide values computed on first use. Nothing here fails: a bad value
// falls back to its default (only the connection limits warn about it).
//
// Variables count as unset when missing, not valid UTF-8 or empty; nothing is
// trimmed unless said. Ports are decimal with an optional "+" and fit 16 bits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn {

struct WorkerSettings {
  std::vector<std::string> controller_urls;        // TLVN_CONTROLLER_URLS, split at "," and trimmed
  std::map<std::string, std::string> node_labels;  // NODE_LABELS, a JSON object of strings
  bool discovery_enabled = true;                   // DISCOVERY_ENABLED: only "false" turns it off
  std::string cluster = "default";                 // TLVN_CLUSTER
  std::uint16_t discovery_port = 48700;            // TLVN_DISCOVERY_PORT
  std::string display_name;                        // NODE_DISPLAY_NAME
  std::uint16_t health_port = 8001;                // TLVN_WORKER_HEALTH_PORT
  std::string health_bind = "127.0.0.1";           // TLVN_HEALTH_BIND
  std::optional<std::string> self_enroll_file;     // TLVN_SELF_ENROLL_FILE
  std::string node_id;                             // NODE_ID, else the node id file

  bool operator==(const WorkerSettings&) const = default;
};

[[nodiscard]] WorkerSettings read_worker_settings();

// Pieces of read_worker_settings, exposed for their own tests.
[[nodiscard]] std::vector<std::string> split_controller_urls(std::string_view value);
// A JSON object whose values are all strings; anything else gives no labels.
[[nodiscard]] std::map<std::string, std::string> parse_node_labels(std::string_view value);
[[nodiscard]] std::optional<std::uint16_t> parse_decimal_port(std::string_view value);

// HOME + "/.tolvane-node-id" when HOME is set (even empty), else
// /tmp/.tolvane-node-id.
[[nodiscard]] std::filesystem::path node_id_file_path();
// The id kept in the file, or a new version-4 UUID written to it (a failed
// write is ignored). The file is trusted only when it is a regular file of
// ours (opened without following a link) holding a plausible id; anything
// else is replaced.
[[nodiscard]] std::string load_or_create_node_id(const std::filesystem::path& path);

// Listener connection limits: default 64 (ceiling 1024) and 256 (ceiling 4096),
// lowered where the open file limit cannot feed them (fit_listener_caps).
[[nodiscard]] std::uint64_t model_transfer_max_conns();
[[nodiscard]] std::uint64_t data_gateway_max_conns();
// raw is the variable's value (nothing when missing or not UTF-8). Logs WARN
// "invalid listener connection limit; using default" when a present value is
// refused.
[[nodiscard]] std::uint64_t parse_connection_limit(std::optional<std::string_view> raw, std::string_view variable,
                                                   std::uint64_t default_value, std::uint64_t ceiling);
// The least rate, in bytes a second, at which the listeners' callers must
// send a request head or body (after its first 10 seconds) and take an
// answer (over the progress limit): TLVN_LISTENER_MIN_RATE, 500 by default;
// WARN "invalid listener minimum rate; using default" for a value that is
// not a whole number from 1 to 10^9.
[[nodiscard]] std::uint64_t listener_min_rate();
[[nodiscard]] std::uint64_t parse_listener_min_rate(std::optional<std::string_view> raw);

// TLVN_MODEL_TRANSFER_PORT, 1 to 65535, else 8301.
[[nodiscard]] std::uint16_t model_transfer_port();
[[nodiscard]] std::uint16_t parse_model_transfer_port(std::optional<std::string_view> raw);

// TLVN_PARTIAL_STAGING_MAX_AGE_SECS: how long a partial staging that no stage
// has touched is kept for a resume before it is swept; whole seconds, at
// least 1, else a week (604800), with a warning that names the value.
[[nodiscard]] std::chrono::seconds partial_staging_max_age();
[[nodiscard]] std::chrono::seconds parse_partial_staging_max_age(std::optional<std::string_view> raw);

// The process runtime's supervisor instance token: pid + ":" + the process's
// start time in clock ticks (or nanoseconds since 1970 when /proc cannot tell).
[[nodiscard]] std::string process_start_time();
// The start-time field (field 22) of a /proc/<pid>/stat text.
[[nodiscard]] std::optional<std::string> stat_start_ticks(std::string_view stat);

}  // namespace tlvn
