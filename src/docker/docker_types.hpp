#pragma once
// The Docker Engine API records the node reads, and the client's error value.
// Only the fields some caller uses are kept; absent and null fields read as
// empty, so replies of older or newer engines still parse.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::docker {

class DockerError {
 public:
  enum class Kind : std::uint8_t {
    SocketNotFound,  // no file at the socket path when the client was made
    Connect,         // the socket refused or could not be opened
    Timeout,         // the request time limit ran out
    Transport,       // the connection broke or the reply was not valid HTTP
    Status,          // the daemon answered with a refusal status
    Json,            // the reply body could not be read as the expected JSON
  };

  static DockerError socket_not_found(std::string path) { return {Kind::SocketNotFound, 0, std::move(path)}; }
  static DockerError connect(std::string detail) { return {Kind::Connect, 0, std::move(detail)}; }
  static DockerError timeout(std::string detail) { return {Kind::Timeout, 0, std::move(detail)}; }
  static DockerError transport(std::string detail) { return {Kind::Transport, 0, std::move(detail)}; }
  static DockerError status(std::uint16_t code, std::string message) {
    return {Kind::Status, code, std::move(message)};
  }
  static DockerError json(std::string detail) { return {Kind::Json, 0, std::move(detail)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The HTTP status of a refusal (Kind::Status), else 0.
  [[nodiscard]] std::uint16_t status_code() const { return status_; }
  // The daemon's message of a refusal, or the detail of the other kinds.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The client's error text, e.g. "Docker responded with status code 404: No such container: x".
  [[nodiscard]] std::string display() const;

 private:
  DockerError(Kind k, std::uint16_t status, std::string message)
      : kind_(k), status_(status), message_(std::move(message)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string message_;
};

template <class T>
using DockerResult = std::expected<T, DockerError>;

using DockerFilters = std::map<std::string, std::vector<std::string>>;
using DockerLabels = std::map<std::string, std::string>;

// GET /containers/json. The filters go on the wire as the URL-encoded JSON text
// of this map, always present ("{}" when empty), as the engine expects.
struct ListContainersOptions {
  bool all = false;
  bool size = false;
  DockerFilters filters;
};

// GET /images/json. Empty filters are left out of the query.
struct ListImagesOptions {
  bool all = false;
  bool digests = false;
  DockerFilters filters;
};

struct DockerVersion {
  std::string version;
  std::string api_version;
  std::string min_api_version;
  std::string os;
  std::string arch;
  std::string kernel_version;
};

struct DockerInfo {
  std::string id;
  std::string name;
  std::string server_version;
  std::string driver;
  // Pairs of texts as the engine lists them; null or absent reads as empty.
  std::vector<std::vector<std::string>> driver_status;
  std::string operating_system;
  std::int64_t containers = 0;
  std::int64_t containers_running = 0;
  std::int64_t images = 0;
  std::int64_t ncpu = 0;
  std::int64_t mem_total = 0;
};

struct PortSummary {
  std::optional<std::string> ip;  // host address of a published port
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;
};

struct ContainerSummary {
  std::optional<std::string> id;
  std::vector<std::string> names;  // as listed, each with its leading "/"
  std::string image;
  std::string image_id;
  std::string command;
  std::int64_t created = 0;
  std::string state;
  std::string status;
  DockerLabels labels;
  std::vector<PortSummary> ports;
  std::string network_mode;  // HostConfig.NetworkMode ("host" for the host network)
};

struct DeviceRequest {
  std::string driver;
  std::int64_t count = 0;
  std::vector<std::string> device_ids;
};

struct ContainerInspect {
  std::string id;
  std::string name;  // with its leading "/"
  std::string image;
  // State: every field may be absent, and so may State itself (then all
  // read as absent).
  bool has_state = false;
  std::string state_status;    // State.Status, empty when absent
  bool running = false;        // State.Running, false when absent
  std::int64_t exit_code = 0;  // State.ExitCode, 0 when absent
  bool oom_killed = false;     // State.OOMKilled, false when absent
  // State.Health.Status when Health and its Status are both present (it may be
  // present and empty).
  std::optional<std::string> health_status;
  DockerLabels labels;
  std::vector<DeviceRequest> device_requests;      // HostConfig.DeviceRequests
  std::map<std::string, std::string> network_ips;  // network name -> IPAddress (may be empty)
  // NetworkSettings itself, its Networks object and its top-level IPAddress
  // may each be absent; an absent address reads as none.
  bool has_network_settings = false;
  bool has_networks = false;
  std::optional<std::string> ip_address;
  // Config itself, and its Cmd and Env (null reads as absent).
  bool has_config = false;
  std::vector<std::string> cmd;
  std::optional<std::vector<std::string>> env;
};

struct ImageSummary {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t size = 0;
  std::int64_t created = 0;
  DockerLabels labels;
};

// GET /images/{name}/json: what the node reads of it. `id` is empty when
// the daemon named none.
struct ImageInspect {
  std::string id;
};

// A successful answer to a raw request.
struct DockerResponse {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
};

}  // namespace tlvn::docker
