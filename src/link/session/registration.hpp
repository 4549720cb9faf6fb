#pragma once
// What the node tells the controller when a connection opens: the
// worker:register record (who the node is, what it runs on, how it is
// reached, the data gateway's certificate request), the GPU inventory and the
// Docker image list. Each is an event: no requestId, offered without waiting.
//
// worker:register payload, keys in this order (optional ones left out when absent):
//   nodeId, installationId, hostname (253 UTF-16 units), displayName (253),
//   version, buildInfo, capabilities, serverInfo, labels, controllerHost?,
//   controllerPort?, dataHost?, dataGatewayCsr?, handoverGeneration?,
//   handoverPreviousGatewayPort?, handoverStartedAtMs?,
//   handoverAbortGeneration?, handoverReplacementGatewayPort?
// capabilities: docker, engineRuntime?, fatImageDigest?, engineImageDigest?,
//   gpuCount, dataGateway? (only true), dataGatewayPort?, modelTransferPort,
//   containerdImageStore? (only true)
// serverInfo: hostname, os, arch, cpu_model (each 512 units),
//   cpu_cores_physical, cpu_cores_logical, ram_total_gb, ram_used_gb,
//   ram_free_gb, gpu_vendor?, gpu_driver?
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host_facts.hpp"
#include "core/settings.hpp"
#include "core/worker_error.hpp"
#include "docker/docker_types.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/json_dom.hpp"
#include "link/session/outbound_channel.hpp"

namespace tlvn::link {

inline constexpr std::string_view kRegisterKind = "worker:register";
inline constexpr std::string_view kGpuInventoryKind = "worker:gpu_inventory";
inline constexpr std::string_view kImagesEventKind = "worker:images_event";
inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::uint16_t kDefaultDataPort = 8300;
inline constexpr std::size_t kMaxImagesEventEntries = 256;

struct RegistrationCapabilities {
  bool docker = false;
  std::optional<std::string> engine_runtime;
  std::optional<std::string> fat_image_digest;
  std::optional<std::string> engine_image_digest;
  std::uint32_t gpu_count = 0;
  bool data_gateway = false;  // written only when true, with data_gateway_port
  std::uint16_t data_gateway_port = 0;
  std::uint16_t model_transfer_port = 8301;
  bool containerd_image_store = false;  // written only when true
};

struct RegistrationInfo {
  std::string node_id;
  std::string installation_id;
  std::string hostname;      // already cut
  std::string display_name;  // already cut
  std::string version;
  Json build_info;
  RegistrationCapabilities capabilities;
  core::HostFacts server_info;  // texts already cut
  std::vector<std::pair<std::string, std::string>> labels;
  std::optional<std::string> controller_host;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> data_host;
  std::optional<std::string> data_gateway_csr;
  std::optional<std::string> handover_generation;
  std::optional<std::uint16_t> handover_previous_gateway_port;
  std::optional<std::int64_t> handover_started_at_ms;
  std::optional<std::string> handover_abort_generation;
  std::optional<std::uint16_t> handover_replacement_gateway_port;
};

// Gathers the record once per connection. Blocking (GPU backend, key file,
// machine id, handover record): run it on the blocking pool. Fails only when
// the installation id or the build information cannot be had. Makes the
// data-gateway key when it is missing (logging "data-gateway keygen failed",
// "data-gateway key persist failed" or "data-gateway CSR build failed" on
// failure, which only leaves the data gateway out).
[[nodiscard]] WorkerResult<RegistrationInfo> build_registration_info(std::string node_id,
                                                                     const WorkerSettings& settings,
                                                                     const gpu::GpuBackend& gpu,
                                                                     std::string_view controller_url, bool has_docker,
                                                                     bool containerd_image_store);

[[nodiscard]] Json registration_payload(const RegistrationInfo& info);

// {nodeId, gpus}; an empty list when the inventory failed.
[[nodiscard]] Json gpu_inventory_payload(std::string_view node_id,
                                         const gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>& inventory);

// The images record from Docker's image list: one entry per repository tag
// ("<none>:<none>" skipped), at most 256, the manifest digest taken from the
// first repository digest of the tag's repository.
struct ImagesRecord {
  std::vector<ImagesEventImage> images;
  std::optional<bool> truncated;  // true only when the list was cut
};
[[nodiscard]] ImagesRecord images_record(const std::vector<docker::ImageSummary>& images);

// False when TLVN_DATA_GATEWAY is "off" in any letter case (not trimmed).
[[nodiscard]] bool data_gateway_enabled();
// TLVN_DATA_PORT as a decimal 16-bit number; 8300 when unset, unparsable or 0.
[[nodiscard]] std::uint16_t default_data_gateway_port();

}  // namespace tlvn::link
