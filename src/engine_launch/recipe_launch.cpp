/*
 * Takes a recipe from its staged model to a registered, running engine. The recipe launch
 * coroutine drives the rest: it has the staging fetch the model, picks the Docker or process
 * runtime, finds the GGUF file if the argument map asks for one, and then loops over leasing a
 * host port, building the request and launching until the engine is up or the attempts run out.
 * Port choice rests on two shared parts of the command state, the leases of launches under way and
 * the endpoints of registered engines. An engine is registered while its lease is still held, so
 * its port passes from one to the other. The remaining helpers derive environment entries, paths
 * and names for that request and its result.
 */
#include "engine_launch/recipe_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "cache/bind_source.hpp"
#include "cache/cache_scans.hpp"
#include "cache/hub_layout.hpp"
#include "cache/models_cache_folder.hpp"
#include "core/engine_runtime.hpp"
#include "docker/docker_client.hpp"
#include "engine_launch/docker_runtime.hpp"
#include "engine_launch/engine_http.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/failure_patterns.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/launch_custody.hpp"
#include "engine_launch/process_runtime.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::engine {

namespace {

namespace fs = std::filesystem;
using link::ModuleError;

constexpr double kGib = 1024.0 * 1024.0 * 1024.0;

// The image reference without its digest ("@...") and its tag (the last ":"
// unless a "/" follows it, which makes it a registry port).
std::string_view image_without_tag(std::string_view image) {
  // The digest goes first because it holds a ":" of its own, which the tag search would otherwise
  // find. Without an "@", find gives npos and the whole text stays.
  image = image.substr(0, image.find('@'));
  const auto colon = image.rfind(':');
  // For "localhost:5000/llm" a "/" follows the last ":", so nothing is cut; for
  // "localhost:5000/llm:v2" the last ":" starts the tag and "localhost:5000/llm" remains.
  if (colon != std::string_view::npos && image.find('/', colon) == std::string_view::npos)
    image = image.substr(0, colon);
  return image;
}

// The revision the controller named, when it is one plain path component.
bool is_plain_revision(std::string_view revision) {
  // The result is joined into a path below "snapshots", so separators and the two dot names are
  // refused. A NUL is refused too, since system calls would end the path there.
  return !revision.empty() && revision != "." && revision != ".." &&
         revision.find_first_of("/\\") == std::string_view::npos && revision.find('\0') == std::string_view::npos;
}

// Splits on runs of whitespace and knows no quoting: a quoted argument with a space inside becomes
// two words that keep their quote marks. Empty or blank text gives no words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

// Sends the end of the staging activity when the launch ends, however it ends.
class StageActivityEnd {
 public:
  // Shares ownership, so the staging object still exists when the destructor reports the end.
  // Copying is deleted because a second copy would report the end twice.
  explicit StageActivityEnd(std::shared_ptr<LaunchStaging> staging) : staging_(std::move(staging)) {}
  ~StageActivityEnd() { staging_->end_activity(); }
  StageActivityEnd(const StageActivityEnd&) = delete;
  StageActivityEnd& operator=(const StageActivityEnd&) = delete;

 private:
  std::shared_ptr<LaunchStaging> staging_;
};

// Enters a launched engine in the traffic gate, whose endpoints lease_free_host_port skips, and in
// the metrics registry if its version is recognized.
void register_engine(CommandState& state, const RecipeLaunchRequest& recipe, const LaunchResult& result,
                     std::uint16_t port) {
  state.part<InferenceTrafficGate>().register_engine_endpoint(port, result.workload_id, result.host);
  auto& metrics = state.part<EngineMetricsRegistry>();
  const auto profile = engine::recognize_engine_version(recipe.engine_name.value_or(""), recipe.engine_image);
  if (!profile) {
    // Without a profile there is nothing to register, and an entry left under the same workload id
    // must not stay behind.
    metrics.forget(result.workload_id);
    return;
  }
  // Recipe ids are signed 64-bit numbers. Those outside the 32-bit range are dropped rather than
  // cast, as 4294967296 would otherwise turn into GPU 0.
  std::vector<std::uint32_t> gpus;
  for (const auto id : recipe.gpu_ids)
    if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) gpus.push_back(static_cast<std::uint32_t>(id));
  metrics.register_target({result.workload_id, result.host, std::move(gpus), port, *profile});
}


// Finds a port by really opening, binding and listening on all IPv4 interfaces; the first
// candidate that passes all three wins. The acceptor closes on return, so the answer holds only
// for that moment, and launch_recipe has to cope with a port taken in between.
template <class Skip>
std::optional<std::uint16_t> find_free_host_port_skipping(std::uint32_t start, Skip skip) {
  // The end is exclusive. The arithmetic is 32-bit so that a start of 65536, reached after a
  // conflict on port 65535, gives an empty range and no port instead of wrapping to 0.
  const std::uint32_t end = std::min<std::uint32_t>(start + kEnginePortSearchSpan, 65535);
  boost::asio::io_context io;
  for (std::uint32_t port = start; port < end; ++port) {
    // Skipped ports are passed over before a socket is opened on them.
    if (skip(static_cast<std::uint16_t>(port))) continue;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
    (void)acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    (void)acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    (void)acceptor.bind(endpoint, ec);
    if (ec) continue;
    (void)acceptor.listen(128, ec);
    if (ec) continue;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

}  // namespace

// Compares without regard to ASCII case against the engine name, then the whole image reference
// without tag and digest, then each piece between slashes. For the image "acme/llm-server:v1" the
// families "acme", "llm-server" and "acme/llm-server" match, but "llm" does not: pieces must be
// equal, not merely contain the family.
bool engine_family_matches(std::string_view family, std::string_view engine_name, std::string_view image) {
  if (family == "*") return true;
  const std::string wanted = util::to_lower_ascii(family);
  if (wanted == util::to_lower_ascii(engine_name)) return true;
  const std::string reference = util::to_lower_ascii(image_without_tag(image));
  if (wanted == reference) return true;
  // A view into `reference`, which must therefore outlive the loop.
  std::string_view rest = reference;
  for (;;) {
    const auto slash = rest.find('/');
    // For the last piece `slash` is npos, so substr takes all that is left; the next line then
    // ends the loop.
    if (rest.substr(0, slash) == wanted) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Edits `env` in place. An action counts only if it lists this runtime and at least one of its
// families matches; any runtime name other than "process" is taken as Docker.
void apply_engine_actions(std::vector<std::string>& env, const std::vector<EnginePolicyAction>& actions,
                          std::string_view runtime, std::string_view engine_name, std::string_view image) {
  const auto runtime_kind = runtime == "process" ? EngineRuntimeKind::Process : EngineRuntimeKind::Docker;
  for (const auto& action : actions) {
    const auto& order = action.cuda_device_order;
    if (std::find(order.runtimes.begin(), order.runtimes.end(), runtime_kind) == order.runtimes.end()) continue;
    const bool family = std::any_of(order.engine_families.begin(), order.engine_families.end(),
                                    [&](const std::string& f) { return engine_family_matches(f, engine_name, image); });
    if (!family) continue;
    // Earlier entries are removed before the new one is added, so the variable appears once even
    // when several actions apply or the argument map had set it.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("CUDA_DEVICE_ORDER="); });
    env.emplace_back("CUDA_DEVICE_ORDER=PCI_BUS_ID");
  }
}

// Has three outcomes: an entry, no entry when the engine is not ollama or nothing is reserved, and
// an error when the reserve does not fit in 64 bits. The test is written as !(x > 0) so that NaN
// also counts as nothing reserved.
std::expected<std::optional<std::string>, std::string> ollama_overhead_entry(
    std::string_view engine_name, std::string_view image, const std::optional<engine::VramClass>& vram) {
  // Name and image are searched as one text, so "ollama" in either of them is enough.
  const std::string engine = util::to_lower_ascii(fmt::format("{} {}", engine_name, image));
  if (engine.find("ollama") == std::string::npos || !vram || !(vram->reserved_per_gpu_gb > 0))
    return std::optional<std::string>();
  // A reserve of 1.5 GiB gives 1610612736 bytes.
  const double bytes = std::round(vram->reserved_per_gpu_gb * kGib);
  // 2^64: converting a double at or above it (or infinite) is undefined.
  if (!(bytes < 18446744073709551616.0)) {
    // The limit in the message is 2^34 - 1: that many GiB make 2^64 - 2^30 bytes, which fits,
    // while one GiB more makes exactly 2^64.
    return std::unexpected(fmt::format(
        "vram.reserved_per_gpu_gb {} is too large for OLLAMA_GPU_OVERHEAD: give at most 17179869183 GiB per GPU",
        vram->reserved_per_gpu_gb));
  }
  return std::optional<std::string>(fmt::format("OLLAMA_GPU_OVERHEAD={}", static_cast<std::uint64_t>(bytes)));
}

// A health check that is absent or yields no configuration falls back to "/health".
std::string engine_health_path(const std::optional<std::string>& health_check) {
  const auto config = read_health_check(health_check);
  return config ? config->path : std::string("/health");
}

// Looks the file up under the host's cache root but returns its path under `engine_root`, as the
// engine sees it; the two differ when the cache is mounted into a container. Fails if the model
// has no usable snapshot, or if the choice of file is not unique and no pin settles it.
std::expected<std::string, std::string> resolve_gguf_file(const GgufQuery& q) {
  const std::string repo_dir_name = cache::hf_repo_dir_name(q.hf_repo);
  const fs::path repo_dir = cache::join_hub_dir(q.host_cache_root) / repo_dir_name;
  std::error_code ec;
  std::optional<std::string> revision;
  // A revision made of ".." pieces would lead out of the repository: only a
  // plain name is looked up, anything else is read from the refs instead.
  if (q.revision && is_plain_revision(*q.revision) && fs::exists(repo_dir / "snapshots" / *q.revision, ec))
    revision = q.revision;
  // Reached when no revision was named, when it is not a plain name, or when its snapshot is not
  // there, so a launch may use another revision than the one asked for.
  if (!revision) revision = cache::read_repo_revision(repo_dir);
  if (!revision) return std::unexpected(fmt::format("model {} is not staged (no revision ref)", q.hf_repo));
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  // A revision read from the refs has not been checked against the disk yet. An error from the
  // lookup also counts as missing.
  if (!fs::exists(snapshot, ec))
    return std::unexpected(fmt::format("model {} snapshot {} is missing from the cache", q.hf_repo, *revision));

  // Only what the snapshot itself holds: a link out of the repository names
  // no file an engine should be pointed at.
  const std::vector<std::string> files = cache::scan_hf_cache_tree(repo_dir, *revision);
  // Files whose names parse to the same key form one group, so the shards of a split model count
  // as one choice. `first` is the file the scan listed first, and that is the one handed to the
  // engine.
  struct Group {
    std::string key;
    std::string first;
  };
  std::vector<Group> groups;
  for (const auto& file : files) {
    auto key = cache::parse_gguf_shard_name(file);
    if (std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; }))
      groups.push_back({std::move(key), file});
  }
  const auto keys = [&] {
    std::string out;
    for (const auto& g : groups) out += (out.empty() ? "" : ", ") + g.key;
    return out;
  };
  // Points into `groups`, which must not change from here on.
  const Group* chosen = nullptr;
  // An empty pin counts as no pin.
  if (q.pin && !q.pin->empty()) {
    const std::string pin_key = cache::parse_gguf_shard_name(*q.pin);
    for (const auto& g : groups) {
      const std::string file_name = fs::path(g.first).filename().string();
      // The pin may be a group key, the path inside the snapshot, or a bare file name, and it may
      // name any shard, since keys are compared as well. The first group that matches wins.
      if (g.key == pin_key || g.first == *q.pin || file_name == *q.pin ||
          cache::parse_gguf_shard_name(file_name) == pin_key) {
        chosen = &g;
        break;
      }
    }
    if (!chosen)
      return std::unexpected(fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}", q.hf_repo,
                                         *q.pin, groups.empty() ? std::string("none") : keys()));
  } else if (groups.empty()) {
    return std::unexpected(fmt::format(
        "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file", q.hf_repo));
  } else if (groups.size() > 1) {
    // Several quantisations without a pin are refused rather than guessed at; the message lists
    // the keys to choose from.
    return std::unexpected(
        fmt::format("model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the recipe "
                    "(gguf_file) or keep a single quantisation",
                    q.hf_repo, groups.size(), keys()));
  } else {
    chosen = &groups.front();
  }
  // Trailing slashes go so that "/cache" and "/cache/" give the same path; a root of "/" becomes
  // empty and the result still starts with "/hub".
  std::string_view root = q.engine_root;
  while (root.ends_with('/')) root.remove_suffix(1);
  return fmt::format("{}/hub/{}/snapshots/{}/{}", root, repo_dir_name, *revision, chosen->first);
}

// Tests the sockets alone; ports that are leased or registered but not bound yet are not skipped
// here, unlike in lease_free_host_port.
std::optional<std::uint16_t> find_free_host_port(std::uint32_t start) {
  return find_free_host_port_skipping(start, [](std::uint16_t) { return false; });
}

// Gives back the port held so far before taking over the other's: `gone` takes it and releases it
// at the end of the block. The self check matters, because otherwise the lease would release the
// very port it keeps.
HostPortLease& HostPortLease::operator=(HostPortLease&& other) noexcept {
  if (this != &other) {
    HostPortLease gone(std::move(*this));
    leases_ = other.leases_;
    // The exchange empties the other lease, so its destructor does not release the port that now
    // belongs here.
    port_ = std::exchange(other.port_, std::nullopt);
  }
  return *this;
}

// A lease without a port returns before touching the mutex, which lets emptied leases be destroyed
// while someone holds it.
HostPortLease::~HostPortLease() {
  if (!port_ || leases_ == nullptr) return;
  const std::lock_guard lock(leases_->mutex);
  leases_->ports.erase(*port_);
}

// Finds a port that is neither leased, nor a registered endpoint, nor bound by another process,
// and enters it in the leases before the lock is released.
std::optional<HostPortLease> lease_free_host_port(HostPortLeases& leases, const InferenceTrafficGate& gate,
                                                 std::uint32_t start) {
  auto endpoints = gate.endpoints_snapshot();
  // Held across the search, so two launches never take the same port.
  const std::lock_guard lock(leases.mutex);
  const auto port = find_free_host_port_skipping(
      start, [&](std::uint16_t p) { return leases.ports.contains(p) || endpoints.contains(p); });
  if (!port) return std::nullopt;
  leases.ports.insert(*port);
  // The temporary is moved into the optional and destroyed while the lock is still held. Its
  // destructor must find no port by then, or it would go for the same mutex and erase the port
  // just entered.
  return HostPortLease(leases, *port);
}

// Asks the engine for its model list and takes the id of the first entry: {"data":[{"id":"m1"}]}
// gives "m1". Every failed check ends in no name rather than an error, so an engine that does not
// answer this still counts as launched.
boost::asio::awaitable<std::optional<std::string>> served_model_name(std::string host, std::uint16_t port) {
  auto get = engine_http_get(std::move(host), port, "/v1/models",
                             std::chrono::duration_cast<std::chrono::milliseconds>(kServedModelQueryLimit));
  const auto answer = co_await std::move(get);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  // With exceptions turned off, invalid JSON gives a discarded value, which is no object and so is
  // caught by the next check.
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (!body.is_object()) co_return std::nullopt;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_array() || data->empty()) co_return std::nullopt;
  const auto& first = data->front();
  if (!first.is_object()) co_return std::nullopt;
  const auto id = first.find("id");
  if (id == first.end() || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

// The process runtime needs its command up front and the Docker runtime a client, so a missing
// setting or a failed connection ends the launch before any port is leased.
std::expected<std::unique_ptr<EngineRuntime>, std::string> select_engine_runtime() {
  if (is_process_runtime()) {
    const auto command = util::env_var_nonempty("TLVN_PROCESS_ENGINE_COMMAND");
    if (!command) return std::unexpected(std::string("TLVN_PROCESS_ENGINE_COMMAND is required for process runtime"));
    return std::make_unique<ProcessRuntime>(*command);
  }
  auto client = docker::connect_docker();
  if (!client) return std::unexpected(std::move(client).error());
  return std::make_unique<DockerRuntime>(std::move(*client));
}

// The parameters are taken by value because the coroutine uses them after it has been suspended.
// An empty `make_runtime` means the runtime is selected from the environment.
boost::asio::awaitable<std::expected<LaunchedRecipe, ModuleError>> launch_recipe(
    RecipeLaunchRequest recipe, std::shared_ptr<LaunchStaging> staging, std::shared_ptr<const link::ModuleContext> ctx,
    EngineRuntimeFactory make_runtime) {
  // 1-2: the recipe's failure patterns.
  if (auto problem = engine::validate_failure_patterns(recipe.failure_patterns))
    co_return std::unexpected(ModuleError::bad_payload(std::move(*problem)));
  // Created only after the failure patterns pass: a recipe refused for them sends no end of
  // activity, while every later return does.
  const StageActivityEnd activity_end(staging);

  // 3-5: the cache folder, the argument map, the health path.
  if (auto unusable = cache::check_models_cache_folder(ctx->state->part<DiskReservationRegistry>(), ctx->manifest_path))
    co_return std::unexpected(ModuleError::other(std::move(*unusable)));
  const std::string engine_name = recipe.engine_name.value_or("");
  std::optional<engine::ArgMappings> mappings;
  // A missing map and one that cannot be decoded both leave `mappings` empty and end in the same
  // error.
  if (recipe.args_map) mappings = engine::decode_arg_mappings_text(*recipe.args_map);
  if (!mappings)
    co_return std::unexpected(
        ModuleError::other(fmt::format("Engine \"{}\" is missing args_map configuration.", engine_name)));
  const std::string health_path = engine_health_path(recipe.health_check);

  // 6: the model. The mark the staging hands back lives as long as `staged`:
  // past the engine's creation, and given back on every way out.
  auto stage = staging->stage_model();
  auto staged = co_await std::move(stage);
  if (!staged) co_return std::unexpected(std::move(staged).error());

  // 7-8: the runtime and its image.
  auto runtime = make_runtime ? make_runtime() : select_engine_runtime();
  if (!runtime) co_return std::unexpected(ModuleError::other(std::move(runtime).error()));
  // Decides three things below: where the image comes from, under which root the engine sees the
  // model file, and whether the custody carries a note.
  const bool docker_runtime = (*runtime)->name() == "docker";
  std::string image;
  if (docker_runtime) {
    auto stage_image = staging->stage_engine_image();
    auto staged_image = co_await std::move(stage_image);
    if (!staged_image) co_return std::unexpected(std::move(staged_image).error());
    image = std::move(*staged_image);
  } else {
    // The process runtime stages no image; the reference only has to pass the digest check and is
    // then used as the recipe gives it.
    if (auto checked = require_engine_image_digest(recipe.engine_image); !checked)
      co_return std::unexpected(ModuleError::other(std::move(checked).error()));
    image = recipe.engine_image;
  }
  staging->begin_launching();

  // 9: the local model file, for engines that load one.
  std::optional<std::string> local_file;
  // The file is resolved only when a mapping reads it, so a model without GGUF files launches
  // normally on other engines.
  const bool wants_local_file = std::any_of(mappings->begin(), mappings->end(),
                                            [](const auto& m) { return m.second.source == "model.localFile"; });
  if (wants_local_file) {
    GgufQuery query{staged->host_path, docker_runtime ? staged->container_path : staged->host_path, recipe.hf_repo,
                    recipe.revision, recipe.gguf_file};
    auto resolved = resolve_gguf_file(query);
    if (!resolved) co_return std::unexpected(ModuleError::other(std::move(resolved).error()));
    local_file = std::move(*resolved);
  }

  // 10-15: port, request and launch, again on a port conflict.
  std::uint32_t search_from = kFirstEngineHostPort;
  // Only a port conflict leads to another round; every other outcome returns from inside the loop.
  for (int attempt = 0;; ++attempt) {
    // The lease lives for one round. A conflict gives it back at `continue`; after a success it
    // lasts until the result is returned, when the port is already registered.
    auto lease = lease_free_host_port(ctx->state->part<HostPortLeases>(),
                                      ctx->state->part<InferenceTrafficGate>(), search_from);
    if (!lease) co_return std::unexpected(ModuleError::other("no free host port available"));
    const std::optional<std::uint16_t> port = lease->port();
    LaunchRequest request;
    // The clock's milliseconds tell apart repeated launches of one recipe.
    request.name = fmt::format("{}-{}", recipe.name, ctx->clock->unix_millis());
    request.engine = engine_name;
    request.engine_image = recipe.engine_image;
    request.image = image;
    request.gpu_ids = recipe.gpu_ids;
    engine::EngineArgInputs inputs{*mappings, recipe.recipe_params,  recipe.hf_repo,    local_file,
                                   *port,     recipe.gpu_ids.size(), recipe.fixed_args, recipe.vram};
    auto mapped = engine::map_engine_args(inputs);
    request.args = std::move(mapped.args);
    request.command = split_words(recipe.process_command.value_or(""));
    // The order of the entries matters: the base settings come first, then those of the argument
    // map, and then the engine actions, which can replace what the map has set. The offline
    // switches keep the Hugging Face libraries from contacting the hub, as the model is already
    // staged.
    request.env = {"HF_HOME=" + staged->container_path, "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
    for (const auto& [name, value] : mapped.env) request.env.push_back(fmt::format("{}={}", name, value));
    apply_engine_actions(request.env, recipe.engine_actions, (*runtime)->name(), engine_name, recipe.engine_image);
    auto overhead = ollama_overhead_entry(engine_name, recipe.engine_image, recipe.vram);
    if (!overhead) co_return std::unexpected(ModuleError::bad_payload(std::move(overhead).error()));
    if (*overhead) request.env.push_back(std::move(**overhead));
    if (auto checked = cache::policy_checked_host_path(staged->host_path); !checked)
      co_return std::unexpected(ModuleError::other(checked.error().text()));
    request.cache_bind = fmt::format("{}:{}", staged->host_path, staged->container_path);
    request.health_path = health_path;
    request.health_timeout = kEngineHealthTimeout;
    request.port = *port;

    auto run = (*runtime)->launch(std::move(request), ctx);
    auto launched = co_await std::move(run);
    if (!launched) {
      if (launched.error().kind() == EngineLaunchError::Kind::Failed)
        co_return std::unexpected(ModuleError::other(launched.error().message()));
      // Attempts count from 0: with a limit of 3, the conflict in round 2 is the third and ends
      // the launch.
      if (attempt + 1 >= kMaxLaunchAttempts) co_return std::unexpected(ModuleError::other("host port conflict"));
      // The search goes on behind the refused port, which may look free to the bind test again:
      // after a conflict on 8000 it starts at 8001.
      search_from = static_cast<std::uint32_t>(*port) + 1;
      continue;
    }
    // Up and handed over; until the caller has handed the result on, a
    // launch cut short would leave an engine whose id the controller never
    // learns. The custody goes with the result: the caller settles it.
    std::shared_ptr<LaunchCustody> custody;
    // A runtime that offers no way to discard the engine leaves the custody null, and the caller
    // then has nothing to settle.
    if (auto discard = (*runtime)->discard(launched->workload_id))
      custody = std::make_shared<LaunchCustody>(
          ctx->executor, std::move(discard), "engine of an unanswered launch",
          docker_runtime ? std::optional<CustodyNote>(
                               CustodyNote{ctx->state->shared_part<LaunchCustodyNotes>(), launched->workload_id})
                         : std::nullopt);
    // Comes before the wait for the model name, so the endpoint is already known while the engine
    // is being asked, and before the lease ends.
    register_engine(*ctx->state, recipe, *launched, *port);

    // 16: the served model.
    auto ask = served_model_name(launched->host, *port);
    auto served = co_await std::move(ask);
    co_return LaunchedRecipe{launched->workload_id, *port, std::move(served), launched->host, std::move(custody)};
  }
}

}  // namespace tlvn::engine
