/*
 * Gathers what a node tells the controller about itself when it registers, and shapes that and two
 * related reports as JSON. Building the info reads the GPU backend, environment, settings,
 * identity folder and handover state, and may create the data gateway's key on disk. Most sources
 * that fail only leave their fields unset, so a node with partial facts can still register. A
 * separate step turns the finished info into the payload, leaving out keys for absent values. The
 * GPU inventory and the capped list of Docker images are built independently of it.
 */
#include "link/session/registration.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/build_info.hpp"
#include "core/engine_runtime.hpp"
#include "core/handover_flags.hpp"
#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "handover/handover_record.hpp"
#include "handover/handover_start.hpp"
#include "handover/handover_store.hpp"
#include "handover/replacement.hpp"
#include "link/session/controller_url.hpp"
#include "link/session/registration_limits.hpp"
#include "link/trust/client_key.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::link {

namespace {

constexpr log::Logger kRegistrationLog{"tolvane_worker::connection"};

// Asks only whether the optional holds something, so a held 0 or empty text is still written,
// while an unset one adds no key at all, not a null.
void put_optional(Json& obj, const char* key, const auto& value) {
  if (value) obj[key] = *value;
}

// The data gateway's key: reused when stored, else made and stored; its
// request goes out only for a key that is on disk.
std::optional<std::string> data_gateway_csr() {
  const auto dir = identity_dir();
  const auto path = dir / kDataGatewayKeyFile;
  std::string key_pem;
  // A file that cannot be read or holds only whitespace counts as no key, and a new one is
  // generated and written to the same path.
  if (auto stored = util::read_file(path); stored && !util::trim(*stored).empty()) {
    key_pem = std::move(*stored);
  } else {
    auto key = generate_rsa_key_pair();
    if (!key) {
      const auto error = WorkerError::cert_generation("data-gateway keypair: " + key.error());
      kRegistrationLog.error("data-gateway keygen failed", {{"error", error.display()}});
      return std::nullopt;
    }
    key_pem = private_key_pem(*key);
    std::error_code ec;
    // An existing folder is not an error for create_directories, so ec is set only when the folder
    // really could not be made.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      kRegistrationLog.error("data-gateway key persist failed", {{"error", util::IoError(ec).display()}});
      return std::nullopt;
    }
    if (auto written = write_secret_file(path, key_pem); !written) {
      kRegistrationLog.error("data-gateway key persist failed", {{"error", written.error().display()}});
      return std::nullopt;
    }
  }
  // A stored key that yields no request is not replaced here. The error is logged and the result
  // is empty, which makes the caller register without the data gateway.
  auto csr = csr_from_key_pem(key_pem);
  if (!csr) {
    kRegistrationLog.error("data-gateway CSR build failed", {{"error", csr.error().display()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

// The handover record, trusted only as a private file of ours; anything
// missing or unreadable counts as no record.
std::optional<handover::HandoverRecord> read_record() {
  const auto path = handover::runtime_dir() / handover::kRecordFileName;
  auto fd = handover::open_handover_record_file(path);
  if (!fd) return std::nullopt;
  // Reads through the descriptor just opened instead of opening the path again, so the file that
  // was accepted is the one parsed even if the path is replaced meanwhile.
  auto record = handover::read_handover_record_from(fd->get());
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Covers two roles. A process started with handover hints reports as the replacement and returns
// early; one without hints reports only if the record shows that it is the old process that
// resumed. Each role fills its own fields, and handover_started_at_ms is shared by both.
void apply_handover_values(RegistrationInfo& info) {
  const auto hints = handover::read_handover_env();
  const auto record = read_record();
  if (hints) {
    // Announced only while the handover is under way: once it completed or
    // was given up, this process is an ordinary worker on every reconnect.
    if (!handover::handover_given_up() && !handover_completed()) {
      info.handover_generation = util::trim(hints->generation);
    }
    // Generation and token must both match, because the record on disk may belong to a different
    // handover than the one that started this process. On a mismatch the previous port and start
    // time stay unset.
    if (record && record->generation == hints->generation && record->token == hints->token) {
      info.handover_previous_gateway_port = record->old_gateway_port;
      info.handover_started_at_ms = record->created_at_ms;
    }
    return;
  }
  // A worker that took its node back after an aborted handover names the
  // handover it abandoned.
  if (!record || record->state != handover::HandoverState::OldResumed) return;
  const pid_t self = getpid();
  // The pid alone does not prove identity, since the system reuses pids after a process exits. The
  // start ticks must match as well before this process speaks for the record.
  if (record->old_pid != static_cast<std::uint32_t>(self)) return;
  if (!handover::pid_start_ticks_match(self, record->old_start_ticks)) return;
  info.handover_abort_generation = record->generation;
  info.handover_replacement_gateway_port = record->gateway_port;
  info.handover_started_at_ms = record->created_at_ms;
}

// Works on its own copy, so the caller's facts keep their full length. Limits count UTF-16 units,
// in which a character beyond the basic plane takes two. The numeric facts pass through unchanged.
core::HostFacts cut_server_facts(core::HostFacts facts) {
  facts.hostname = truncate_utf16_units(facts.hostname, kServerFactUnits);
  facts.os = truncate_utf16_units(facts.os, kServerFactUnits);
  facts.arch = truncate_utf16_units(facts.arch, kServerFactUnits);
  facts.cpu_model = truncate_utf16_units(facts.cpu_model, kServerFactUnits);
  if (facts.gpu_vendor) facts.gpu_vendor = truncate_utf16_units(*facts.gpu_vendor, kServerFactUnits);
  if (facts.gpu_driver) facts.gpu_driver = truncate_utf16_units(*facts.gpu_driver, kServerFactUnits);
  return facts;
}

}  // namespace

// On unless switched off: an unset variable, or a value such as "0" or "false", leaves the gateway
// enabled. Only the word off, in upper or lower case, disables it.
bool data_gateway_enabled() {
  const auto value = util::env_var_raw("TLVN_DATA_GATEWAY");
  return !(value && util::iequals_ascii(*value, "off"));
}

std::uint16_t default_data_gateway_port() {
  const auto value = util::env_var("TLVN_DATA_PORT");
  if (!value) return kDefaultDataPort;
  const auto port = parse_decimal_port(*value);
  // Text that is not a port and the value 0 both fall back to the default. Zero cannot be
  // announced, as it names no port that a peer could connect to.
  return port && *port != 0 ? *port : kDefaultDataPort;
}

// The installation id and the build info are the two steps whose errors are returned to the
// caller. The gateway key is handled before them, so a call that fails there may already have
// stored a key.
WorkerResult<RegistrationInfo> build_registration_info(std::string node_id, const WorkerSettings& settings,
                                                       const gpu::GpuBackend& gpu, std::string_view controller_url,
                                                       bool has_docker, bool containerd_image_store) {
  RegistrationInfo info;
  info.node_id = std::move(node_id);

  const auto count = gpu.device_count();
  // A failed count is reported as 0 GPUs, the same as a host without any. The vendor name is set
  // only with at least one device and a known driver version.
  const std::uint32_t gpu_count = count ? *count : 0;
  const auto driver = gpu.driver_version();
  std::optional<std::string> vendor;
  if (gpu_count != 0 && driver) vendor = gpu.name();
  const auto facts = core::host_facts(vendor, driver);

  // A URL that does not parse leaves host and port unset, and the payload then omits both keys.
  if (auto endpoint = parse_controller_url(controller_url)) {
    info.controller_host = endpoint->host;
    info.controller_port = endpoint->port;
  }

  if (data_gateway_enabled()) {
    // The capability and the request are set together: without a request the gateway is not
    // announced, even though it is enabled.
    if (auto csr = data_gateway_csr()) {
      info.data_gateway_csr = std::move(*csr);
      info.capabilities.data_gateway = true;
      // The port the gateway listens on wins; before it binds, the port it
      // is about to bind.
      const auto hints = handover::pending_handover_generation() ? handover::read_handover_env() : std::nullopt;
      // Read once, so the test for 0 and the announced port use the same value even if the gateway
      // binds in between. If it is 0, a pending handover's port comes next and the configured
      // default last.
      const auto bound = gateway_bound_port();
      info.capabilities.data_gateway_port =
          bound != 0 ? bound : (hints ? hints->gateway_port : default_data_gateway_port());
    }
  }

  TLVN_TRY(installation_id, load_or_create_machine_id());
  info.installation_id = std::move(installation_id);
  TLVN_TRY(build, build_info());
  info.version = build.build_id;
  info.build_info = build_info_to_json(build);

  // Cut from the full host name, independently of the copy in the server facts, which is shortened
  // further down to its own limit. An empty display name in the settings falls back to the host
  // name.
  info.hostname = truncate_utf16_units(facts.hostname, kHostNameUnits);
  info.display_name =
      truncate_utf16_units(settings.display_name.empty() ? facts.hostname : settings.display_name, kHostNameUnits);

  auto& caps = info.capabilities;
  caps.docker = has_docker;
  // The process runtime takes precedence over Docker. With it selected but no engine command set,
  // no engine runtime is announced, even where Docker is present and caps.docker is true.
  if (is_process_runtime()) {
    if (util::env_var_nonempty("TLVN_PROCESS_ENGINE_COMMAND")) caps.engine_runtime = "process";
  } else if (has_docker) {
    caps.engine_runtime = "docker";
  }
  caps.fat_image_digest = util::env_var_nonempty("TLVN_FAT_IMAGE_DIGEST");
  caps.engine_image_digest = util::env_var_nonempty("TLVN_ENGINE_IMAGE_DIGEST");
  caps.gpu_count = gpu_count;
  caps.model_transfer_port = model_transfer_port();
  caps.containerd_image_store = containerd_image_store;

  info.labels = register_labels(settings.node_labels);
  info.data_host = util::env_var_nonempty("TLVN_DATA_HOST");
  apply_handover_values(info);
  info.server_info = cut_server_facts(facts);
  return info;
}

// Reads nothing but the given info, so equal infos give equal payloads. Key spelling is part of
// the message: the outer object and the capabilities use camelCase, the server facts snake_case.
// Insertion order is the order on the wire.
Json registration_payload(const RegistrationInfo& info) {
  const auto& c = info.capabilities;
  Json caps = Json::object();
  caps["docker"] = c.docker;
  put_optional(caps, "engineRuntime", c.engine_runtime);
  put_optional(caps, "fatImageDigest", c.fat_image_digest);
  put_optional(caps, "engineImageDigest", c.engine_image_digest);
  caps["gpuCount"] = c.gpu_count;
  // A disabled gateway is shown by leaving out both keys, not by a false and a port of 0; the
  // containerd flag below follows the same rule.
  if (c.data_gateway) {
    caps["dataGateway"] = true;
    caps["dataGatewayPort"] = c.data_gateway_port;
  }
  caps["modelTransferPort"] = c.model_transfer_port;
  if (c.containerd_image_store) caps["containerdImageStore"] = true;

  const auto& f = info.server_info;
  Json server = Json::object();
  server["hostname"] = f.hostname;
  server["os"] = f.os;
  server["arch"] = f.arch;
  server["cpu_model"] = f.cpu_model;
  server["cpu_cores_physical"] = f.cpu_cores_physical;
  server["cpu_cores_logical"] = f.cpu_cores_logical;
  server["ram_total_gb"] = f.ram_total_gb;
  server["ram_used_gb"] = f.ram_used_gb;
  server["ram_free_gb"] = f.ram_free_gb;
  put_optional(server, "gpu_vendor", f.gpu_vendor);
  put_optional(server, "gpu_driver", f.gpu_driver);

  Json labels = Json::object();
  for (const auto& [key, value] : info.labels) labels[key] = value;

  Json j = Json::object();
  j["nodeId"] = info.node_id;
  j["installationId"] = info.installation_id;
  j["hostname"] = info.hostname;
  j["displayName"] = info.display_name;
  j["version"] = info.version;
  j["buildInfo"] = info.build_info;
  j["capabilities"] = std::move(caps);
  j["serverInfo"] = std::move(server);
  j["labels"] = std::move(labels);
  put_optional(j, "controllerHost", info.controller_host);
  put_optional(j, "controllerPort", info.controller_port);
  put_optional(j, "dataHost", info.data_host);
  put_optional(j, "dataGatewayCsr", info.data_gateway_csr);
  put_optional(j, "handoverGeneration", info.handover_generation);
  put_optional(j, "handoverPreviousGatewayPort", info.handover_previous_gateway_port);
  put_optional(j, "handoverStartedAtMs", info.handover_started_at_ms);
  put_optional(j, "handoverAbortGeneration", info.handover_abort_generation);
  put_optional(j, "handoverReplacementGatewayPort", info.handover_replacement_gateway_port);
  return j;
}

Json gpu_inventory_payload(std::string_view node_id,
                           const gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>& inventory) {
  Json j = Json::object();
  j["nodeId"] = node_id;
  Json gpus = Json::array();
  // A failed inventory and an empty one give the same payload, with gpus as an empty array, so the
  // key is present either way.
  if (inventory)
    for (const auto& entry : *inventory) gpus.push_back(Json(entry));
  j["gpus"] = std::move(gpus);
  return j;
}

// Makes one entry per tag, not per image: an image with two tags appears twice with the same id
// and size, and one without tags does not appear.
ImagesRecord images_record(const std::vector<docker::ImageSummary>& images) {
  ImagesRecord record;
  for (const auto& image : images) {
    for (const auto& tag : image.repo_tags) {
      if (tag == "<none>:<none>") continue;
      // Checked only when another real tag is waiting, so a list that exactly fills the limit is
      // not marked as truncated. Placeholder tags are skipped first and never use up room or set
      // the mark.
      if (record.images.size() >= kMaxImagesEventEntries) {
        record.truncated = true;
        return record;
      }
      ImagesEventImage entry;
      entry.ref = tag;
      entry.image_id = image.id;
      // A negative size becomes 0, because a direct cast would wrap: -1 would turn into
      // 18446744073709551615.
      entry.size_bytes = image.size < 0 ? 0 : static_cast<std::uint64_t>(image.size);
      // The last colon is used because a registry host may carry a port. For "host:5000/app:1.2"
      // the prefix is "host:5000/app@", and the digest "host:5000/app@sha256:ab" gives
      // "sha256:ab". The closing @ keeps "app" from matching a repository named "app2". The first
      // match wins; with none, the digest stays unset.
      const auto colon = tag.rfind(':');
      const std::string prefix = (colon == std::string::npos ? tag : tag.substr(0, colon)) + "@";
      for (const auto& digest : image.repo_digests) {
        if (digest.starts_with(prefix)) {
          entry.manifest_digest = digest.substr(prefix.size());
          break;
        }
      }
      record.images.push_back(std::move(entry));
    }
  }
  return record;
}

}  // namespace tlvn::link
