#pragma once
// The payload records of the five companion-application commands. Each
// record reads from an object (camelCase keys, others ignored) or from an
// array of all its field values in the order below; a key given twice is
// refused. std::optional fields may be absent or null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/strict_json.hpp"

namespace tlvn::hostapp {

struct PullPayload {
  std::string image;
};

struct PurgePayload {
  std::string data_subdir;
};

struct NetworkPayload {
  std::string network;
};

struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  std::map<std::string, std::string> env;  // iterated in ascending byte order of the keys
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};

util::JsonResult<void> read_json(util::JsonReader& r, PullPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, PurgePayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, NetworkPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, PreflightPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, LaunchPayload& p);

}  // namespace tlvn::hostapp
