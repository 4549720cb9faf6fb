#pragma once
// A scripted stand-in for the Docker Engine API on a Unix socket. It runs on
// its own thread, so tests drive it from plain code while the client under
// test runs anywhere.
//
// Without scripting it answers like a Docker engine holding the containers
// and images given to it: /_ping, /version, /info, /containers/json (with
// `all` and the `label`, `status`, `name` and `id` filters), /containers/{id}/json
// and /images/json, in the shapes of the real engine (checked against a real
// dockerd by the docker tests). Requests above the engine's maximum API
// version are refused as the engine refuses them, unknown paths get its 404.
//
// Scripted routes (`on`) take precedence: a fixed reply or a handler per
// method and path, where the path is what follows the version prefix and "*"
// stands for one segment. A reply can be delayed, cut after some bytes, or
// never sent. Every request is recorded. The whole daemon can hang and
// come back (hold_requests, answer_held).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::testing {

struct FakePort {
  std::string ip;  // empty: not published
  std::uint16_t private_port = 0;
  std::uint16_t public_port = 0;
  std::string type = "tcp";
};

struct FakeContainer {
  std::string id;    // the full id, used as given
  std::string name;  // without the leading "/"
  std::string image = "tlvn-test:latest";
  std::string state = "running";  // created, running, exited, paused, ...
  std::map<std::string, std::string> labels;
  std::vector<FakePort> ports;
  // DeviceIDs of one GPU device request; none when empty.
  std::vector<std::string> gpu_device_ids;
  // Network name -> container IP address on it.
  std::map<std::string, std::string> networks{{"bridge", ""}};
  // Config.Cmd (null when empty) and Config.Env of its inspection.
  std::vector<std::string> cmd;
  std::vector<std::string> env;
};

struct FakeImage {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t size = 0;
  std::int64_t created = 1700000000;  // seconds since 1970
};

// The body of a streamed reply (a followed log, an event stream), written as
// the test pushes it; the reply ends when the feed is closed. Thread-safe.
class FakeStreamFeed {
 public:
  void push(std::string bytes);
  void close();
  // What was pushed since the last take, and whether the feed is closed.
  std::pair<std::string, bool> take();

 private:
  std::mutex mu_;
  std::string pending_;
  bool closed_ = false;
};

// One frame of a multiplexed log stream: stream byte, three zero bytes,
// big-endian length, the bytes.
[[nodiscard]] std::string docker_log_frame(std::uint8_t stream, std::string_view bytes);

// A gate a reply waits at until the test opens it (a Docker that holds one
// request and answers it later). Thread-safe.
class FakeGate {
 public:
  void open() { open_.store(true); }
  [[nodiscard]] bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool never = false;                  // hold the connection open without answering
  // Write only this many bytes of the serialised reply, then close.
  std::optional<std::size_t> cut_after;
  // Sent one byte at a time, this long apart (a Docker that trickles its
  // answer: every byte comes well within any idle limit, the whole late).
  std::optional<std::chrono::milliseconds> trickle;
  // Held until the gate opens (looked at every 2 ms), then answered.
  std::shared_ptr<FakeGate> gate;
  // Streamed: the head and `body` go out at once (no length; the end of the
  // connection ends the body), then what the feed is given.
  std::shared_ptr<FakeStreamFeed> feed;

  static FakeReply json(unsigned status, const nlohmann::json& body);
  // The engine's error shape: {"message": "..."}.
  static FakeReply error(unsigned status, std::string message);
  static FakeReply text(unsigned status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, with version prefix and query
  std::string path;                            // below the version prefix, without the query
  std::optional<std::string> api_version;      // "1.45" of "/v1.45/..."
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeDockerServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Listens at once; a file left at the path is replaced.
  explicit FakeDockerServer(std::filesystem::path socket_path);
  ~FakeDockerServer();
  FakeDockerServer(const FakeDockerServer&) = delete;
  FakeDockerServer& operator=(const FakeDockerServer&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const;

  // Listed in the given order (the engine lists the newest first).
  void set_containers(std::vector<FakeContainer> containers);
  void set_images(std::vector<FakeImage> images);
  // Requests for a newer version are refused with 400 like the engine does.
  void set_max_api_version(std::string version);
  // Merged into the /info reply (RFC 7386), e.g. {"DriverStatus": [[...]]}.
  void set_info_patch(nlohmann::json patch);

  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, Handler handler);
  // Forwards every request to another engine socket, with the version of the
  // path replaced by `upstream_version` (a client pinned to a newer API than
  // the local engine's still reaches it). The answer passes through byte for
  // byte as the engine sends it, streams included; each request is recorded.
  void proxy_to(std::filesystem::path upstream_socket, std::string upstream_version);

  // A hung daemon: from now on every request is recorded and then held
  // unanswered, its connection open, until answer_held(); the held ones
  // then get their answers as the daemon would have given them, in no
  // particular order, and later ones are answered at once.
  // `answered` paths (below the version prefix, as "/_ping") are answered
  // as usual meanwhile: a daemon that answers its ping and nothing else.
  void hold_requests(std::vector<std::string> answered = {});
  void answer_held();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Requests seen for the path (below the version prefix).
  [[nodiscard]] std::vector<RecordedRequest> requests_for(const std::string& path) const;
  void clear_requests();

  // The default replies, as the engine would write them.
  [[nodiscard]] nlohmann::json version_json() const;
  [[nodiscard]] nlohmann::json info_json() const;
  [[nodiscard]] nlohmann::json containers_json(bool all, const nlohmann::json& filters) const;
  [[nodiscard]] nlohmann::json images_json() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
