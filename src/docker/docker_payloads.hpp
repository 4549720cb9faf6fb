#pragma once
// The payload records of the docker commands. Each reads from
// an object (camelCase keys, others ignored) or from an array of the field
// values in the order below (missing trailing optional fields allowed, extra
// elements refused). Fields held in std::optional may also be JSON null, which
// counts as absent; the other optional fields refuse null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/strict_json.hpp"

namespace tlvn::docker::payloads {

struct LaunchPayload {
  std::string image;
  std::string name;
  std::optional<std::vector<std::uint64_t>> gpu_ids;
  // Container port with its protocol ("8000/tcp") -> host port.
  std::optional<std::map<std::string, std::uint64_t>> ports;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> command;
  std::optional<std::string> network_mode;
};

struct ContainerRefPayload {
  std::string container_id;  // a container id, id prefix or name
};

struct StopPayload {
  std::string container_id;
  std::optional<bool> force;  // null or absent: no force
};

struct RemovePayload {
  std::string container_id;
  bool force = false;  // absent: false; null is refused
};

struct LogsPayload {
  std::string container_id;
  std::uint64_t tail = 0;  // checked by the handler: 1 to 10000
};

struct WaitExitPayload {
  std::string container_id;
  std::uint64_t timeout_ms = 0;
};

struct LogStreamStartPayload {
  std::string container_id;
  std::string stream_id;
  std::uint64_t tail = 0;
};

struct LogStreamStopPayload {
  std::string stream_id;
};

struct HealthCheckPayload {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
};

struct HttpForwardPayload {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;  // absent: empty; null refused
  std::string body;                            // absent: empty; null refused
};

util::JsonResult<void> read_json(util::JsonReader& r, LaunchPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, ContainerRefPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, StopPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, RemovePayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, LogsPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, WaitExitPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, LogStreamStartPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, LogStreamStopPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, HealthCheckPayload& p);
util::JsonResult<void> read_json(util::JsonReader& r, HttpForwardPayload& p);

}  // namespace tlvn::docker::payloads
