#pragma once
// The recipe launch: a recipe (engine, model, GPUs, parameters) becomes a
// running inference engine on this node. The launch validates the recipe,
// has the model and the engine image staged, resolves the local GGUF file
// when the engine loads one, picks a free host port from 8001 up, builds the
// engine's arguments and environment, runs it through the selected engine
// runtime (retrying on a host-port conflict, 21 attempts at most), registers
// it with the traffic gate and the engine-metrics registry, and asks it for
// its served model. The staging sits above the engine (it takes the workload
// census from here), so the launch is handed what it needs of it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/arg_mapping.hpp"
#include "engine_launch/engine_runtime.hpp"
#include "engine/failure_patterns.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/launch_custody.hpp"
#include "engine_launch/launch_records.hpp"
#include "engine_launch/workload_census.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::engine {

inline constexpr std::uint16_t kFirstEngineHostPort = 8001;
inline constexpr std::uint32_t kEnginePortSearchSpan = 1000;
inline constexpr int kMaxLaunchAttempts = 21;
inline constexpr std::chrono::seconds kServedModelQueryLimit{5};

// A family matches when it is "*", or, in lower case, equals the engine's
// name, the image reference without its digest and tag, or one of that
// reference's "/"-separated segments.
[[nodiscard]] bool engine_family_matches(std::string_view family, std::string_view engine_name, std::string_view image);

// Each applying cuda_device_order action replaces every CUDA_DEVICE_ORDER
// entry with one "CUDA_DEVICE_ORDER=PCI_BUS_ID" at the end.
void apply_engine_actions(std::vector<std::string>& env, const std::vector<EnginePolicyAction>& actions,
                          std::string_view runtime, std::string_view engine_name, std::string_view image);

// "OLLAMA_GPU_OVERHEAD=<bytes>" for an Ollama engine with memory reserved on
// each GPU; the operator's text for a reservation whose bytes no unsigned
// 64-bit number holds (a saturated count would reach the engine as a lie).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> ollama_overhead_entry(
    std::string_view engine_name, std::string_view image, const std::optional<engine::VramClass>& vram);

// The health path of an engine's healthCheck text, "/health" when it gives none.
[[nodiscard]] std::string engine_health_path(const std::optional<std::string>& health_check);

struct GgufQuery {
  std::filesystem::path host_cache_root;  // where the snapshot is read
  std::string engine_root;                // the root the engine sees the cache under
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<std::string> pin;  // the recipe's ggufFile
};
// The engine's path of the one GGUF model the staged snapshot holds (the
// first shard of a split model), or the operator's text why there is none.
[[nodiscard]] std::expected<std::string, std::string> resolve_gguf_file(const GgufQuery& query);

// The first port from `start` up (at most 1000 ports, never 65535) on which a
// listening socket binds to 0.0.0.0; none when all are taken.
[[nodiscard]] std::optional<std::uint16_t> find_free_host_port(std::uint32_t start);

// A host port held by a launch in flight, from its choice until the launch
// has ended (on success the endpoint table holds the port by then). Probing
// reserves nothing, so two launches at once would both find the same port
// free before either engine binds it.
// The host ports that launches in flight hold; one per process (the module
// context's command state), so two launches never take the same port.
struct HostPortLeases {
  std::mutex mutex;
  std::set<std::uint16_t> ports;  // under mutex
};

class HostPortLease {
 public:
  HostPortLease() = default;
  HostPortLease(HostPortLeases& leases, std::uint16_t port) : leases_(&leases), port_(port) {}
  HostPortLease(HostPortLease&& other) noexcept
      : leases_(other.leases_), port_(std::exchange(other.port_, std::nullopt)) {}
  HostPortLease& operator=(HostPortLease&& other) noexcept;
  HostPortLease(const HostPortLease&) = delete;
  HostPortLease& operator=(const HostPortLease&) = delete;
  ~HostPortLease();
  [[nodiscard]] std::uint16_t port() const { return port_.value_or(0); }

 private:
  HostPortLeases* leases_ = nullptr;
  std::optional<std::uint16_t> port_;
};

// find_free_host_port that skips the ports held by other launches and those
// of `gate`'s engine endpoint table, and holds the port it found.
[[nodiscard]] std::optional<HostPortLease> lease_free_host_port(HostPortLeases& leases, const InferenceTrafficGate& gate,
                                                                std::uint32_t start);

// The model id the engine serves ("/v1/models": data[0].id); none on any failure.
boost::asio::awaitable<std::optional<std::string>> served_model_name(std::string host, std::uint16_t port);

// The runtime the node's settings select: "process" (TLVN_ENGINE_RUNTIME) with
// TLVN_PROCESS_ENGINE_COMMAND, else Docker; or the text why it cannot be had.
using EngineRuntimeFactory = std::function<std::expected<std::unique_ptr<EngineRuntime>, std::string>()>;
[[nodiscard]] std::expected<std::unique_ptr<EngineRuntime>, std::string> select_engine_runtime();

// The recipe as the engine takes it.
struct RecipeLaunchRequest {
  std::string name;
  std::vector<std::int64_t> gpu_ids;
  std::optional<std::string> engine_name;
  std::string engine_image;             // the recipe's dockerImage
  std::optional<std::string> args_map;  // JSON text of the argument mapping
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;  // JSON text of a HealthCheckConfig
  std::vector<engine::FailurePattern> failure_patterns;
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;
  nlohmann::ordered_json recipe_params = nlohmann::ordered_json::object();
  std::optional<std::string> fixed_args;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<engine::VramClass> vram;
};

// The model as staged for the launch.
struct LaunchStagedModel {
  std::string host_path;       // the root the model was staged into (a bind-mount source)
  std::string container_path;  // the primary root as an engine container sees it
  // Names the model in every census until the launch has ended.
  std::shared_ptr<const LaunchCensusMark> launch_mark;
};

// What the launch asks of the staging area, for the one recipe it launches.
// The errors are the staging's own, passed on unchanged.
class LaunchStaging {
 public:
  virtual ~LaunchStaging() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<LaunchStagedModel, link::ModuleError>> stage_model() = 0;
  // The engine image an engine container runs, staged.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, link::ModuleError>> stage_engine_image() = 0;
  // The "launching" activity, once the engine's image is there.
  virtual void begin_launching() = 0;
  // The end of the activity, on every way out past the recipe's checks.
  virtual void end_activity() = 0;
};

// The launched engine.
struct LaunchedRecipe {
  std::string workload_id;  // the container's id, or the process workload's
  std::uint16_t api_port = 0;
  std::optional<std::string> served_model_name;
  std::string engine_host;
  // The engine is still in the launch's custody: until whoever takes the
  // result has handed the engine on (its reply written, or its own clean-up
  // in charge) and settled this, dropping the last hold of it removes the
  // engine. A result that never reaches anyone (a reply dropped, a race that
  // took its other side) leaves no engine running unknown. None when the
  // runtime has nothing to end.
  std::shared_ptr<LaunchCustody> custody;
};

// `make_runtime` replaces the selection (tests); empty selects by settings.
[[nodiscard]] boost::asio::awaitable<std::expected<LaunchedRecipe, link::ModuleError>> launch_recipe(
    RecipeLaunchRequest recipe, std::shared_ptr<LaunchStaging> staging, std::shared_ptr<const link::ModuleContext> ctx,
    EngineRuntimeFactory make_runtime = {});

}  // namespace tlvn::engine
