#pragma once
// The engine runtime interface: how a recipe launch runs one inference engine,
// as a Docker container (DockerRuntime) or a host process (ProcessRuntime).
// A launch builds one runtime object, hands it one LaunchRequest per attempt
// and drops it when the launch ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/commands/module_context.hpp"

namespace tlvn::engine {

inline constexpr std::chrono::seconds kEngineHealthTimeout{600};

struct LaunchRequest {
  std::string name;          // the workload (container) name: recipe name, "-", launch time in ms
  std::string engine;        // the engine's name, empty when it has none
  std::string engine_image;  // the engine's image as the recipe gives it
  std::string image;         // the image to run
  std::vector<std::int64_t> gpu_ids;
  std::vector<std::string> env;      // NAME=value
  std::vector<std::string> args;     // the engine's arguments
  std::vector<std::string> command;  // the entrypoint; empty keeps the image's
  std::string cache_bind;            // host cache root ":" engine cache root
  std::string health_path;
  std::chrono::nanoseconds health_timeout = kEngineHealthTimeout;
  std::uint16_t port = 0;
  bool operator==(const LaunchRequest&) const = default;
};

struct LaunchResult {
  std::string workload_id;  // container id, or the process runtime's workload id
  std::string host;         // where the engine answers on the request's port
  bool operator==(const LaunchResult&) const = default;
};

class EngineLaunchError {
 public:
  enum class Kind : std::uint8_t { PortConflict, Failed };
  [[nodiscard]] static EngineLaunchError port_conflict() { return {Kind::PortConflict, {}}; }
  [[nodiscard]] static EngineLaunchError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  bool operator==(const EngineLaunchError&) const = default;

 private:
  EngineLaunchError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

using LaunchOutcome = std::expected<LaunchResult, EngineLaunchError>;

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  // "docker" or "process".
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Starts the engine and waits until it answers its health path; a runtime
  // that fails cleans up after itself. The context is the command's.
  [[nodiscard]] virtual boost::asio::awaitable<LaunchOutcome> launch(
      LaunchRequest request, std::shared_ptr<const link::ModuleContext> ctx) = 0;
  // How to end an engine that this runtime launched and that nobody will be
  // told of (the launch was cut short after the engine came up). Holds what
  // it needs by value: it may run after the runtime is gone. Empty: nothing
  // to end.
  [[nodiscard]] virtual std::function<boost::asio::awaitable<void>()> discard(const std::string& workload_id) const {
    (void)workload_id;
    return {};
  }
};

}  // namespace tlvn::engine
