#include "app/daemon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "benchmark/bench_job.hpp"
#include "benchmark/bench_leftover_engines.hpp"
#include "benchmark/bench_program.hpp"
#include "cache/storage_status.hpp"
#include "core/build_info.hpp"
#include "core/open_file_limit.hpp"
#include "core/health.hpp"
#include "core/host_facts.hpp"
#include "core/log.hpp"
#include "core/manifest.hpp"
#include "core/manifest_startup.hpp"
#include "core/proc_status.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/use_tuple.hpp"
#include "docker/running_containers.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/earlier_engines.hpp"
#include "engine_launch/launch_custody.hpp"
#include "gateway/serve/drain_state.hpp"
#include "gpu/nvidia_backend.hpp"
#include "gpu/xid_listener.hpp"
#include "handover/handover_start.hpp"
#include "handover/handover_store.hpp"
#include "link/session/connection_manager.hpp"
#include "link/session/controller_url.hpp"
#include "rgb/led_jobs.hpp"
#include "staging/origin_sweep_task.hpp"
#include "staging/partial_staging_sweep.hpp"
#include "telemetry/error_reports.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::app {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kEnrollBackoffStart{2};
constexpr std::chrono::seconds kEnrollBackoffMax{30};
constexpr std::chrono::seconds kDiscoveryLimit{5};

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_tuple);
}

std::chrono::seconds doubled(std::chrono::seconds d) { return std::min(d * 2, kEnrollBackoffMax); }

// Completes on the first SIGTERM or SIGINT.
asio::awaitable<void> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (!ec) signals.add(SIGINT, ec);
  if (ec) {
    // Without listeners the daemon stops only when the connection manager does.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    for (;;) co_await never.async_wait(use_tuple);
  }
  co_await signals.async_wait(use_tuple);
}

// What a LAN search found: the first open controller, "ambiguous" when
// several answered and the chosen one would enroll automatically, or nothing.
struct LanSearchResult {
  std::optional<link::DiscoveredController> chosen;
  std::size_t ambiguous_count = 0;  // > 0: ambiguous with that many answers
};

LanSearchResult choose_controller(const std::vector<link::DiscoveredController>& answers) {
  LanSearchResult r;
  for (const auto& a : answers) {
    if (a.enrollment_mode == link::EnrollmentMode::Disabled) continue;
    if (answers.size() >= 2 && a.enrollment_mode == link::EnrollmentMode::Automatic) {
      r.ambiguous_count = answers.size();
      return r;
    }
    r.chosen = a;
    return r;
  }
  return r;
}

// Broadcast (and loopback) search for a controller of `cluster`, collecting
// every answer until the deadline.
asio::awaitable<std::vector<link::DiscoveredController>> search_lan(std::string cluster, std::uint16_t port) {
  std::vector<link::DiscoveredController> answers;
  auto query = link::serialize_discovery_query(cluster, std::nullopt);
  if (!query) co_return answers;
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return answers;
  asio::steady_timer deadline(ex);
  deadline.expires_after(kDiscoveryLimit);
  for (const char* to : {"255.255.255.255", "127.0.0.1"}) {
    co_await socket.async_send_to(asio::buffer(*query), udp::endpoint(asio::ip::make_address(to), port), use_tuple);
  }
  std::vector<std::uint8_t> buf(link::kDiscoveryDatagramMax);
  for (;;) {
    udp::endpoint from;
    auto got =
        co_await tlvn::race(socket.async_receive_from(asio::buffer(buf), from, use_tuple), deadline.async_wait(use_tuple));
    if (got.index() != 0) break;
    auto [rec, n] = std::get<0>(got);
    if (rec) continue;
    auto announce = link::deserialize_announce(std::span(buf.data(), n), cluster);
    if (!announce) continue;
    auto same = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.host == announce->host; });
    if (same == answers.end()) {
      answers.push_back(std::move(*announce));
    } else if (same->enrollment_mode == link::EnrollmentMode::Disabled &&
               announce->enrollment_mode != link::EnrollmentMode::Disabled) {
      *same = std::move(*announce);
    }
  }
  co_return answers;
}

struct Startup {
  WorkerSettings settings;
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::optional<std::uint32_t> gpu_count;
  std::filesystem::path identity_dir;
  // The LED state of the whole process: the replay and every `led` module.
  std::shared_ptr<rgb::LedState> led;
};

// Local-file enrollment: waits for the controller to publish a token in the local file.
asio::awaitable<void> local_enrollment_loop(const Startup& s, DaemonLinks& links) {
  const std::string path = *s.settings.self_enroll_file;
  auto interval = kEnrollBackoffStart;
  for (;;) {
    auto text = util::read_file(path);
    if (!text) {
      if (text.error().code() == std::errc::no_such_file_or_directory) {
        log::info("waiting for the controller to publish local enrollment", {{"path", path}});
      } else {
        log::warn("cannot read local enrollment file", {{"path", path}, {"error", text.error().display()}});
      }
    } else if (const std::string token(util::trim(*text)); token.empty()) {
      log::info("local enrollment file is empty; waiting", {{"path", path}});
    } else {
      auto enrolled = co_await links.enroll_with_token(s.settings.controller_urls.front(), token, s.identity_dir);
      if (enrolled) {
        log::info("local enrollment accepted and persisted", {{"path", path}});
        co_return;
      }
      log::warn("local enrollment attempt ended; waiting for token rotation", {{"error", enrolled.error().display()}});
    }
    co_await sleep_for(interval);
    interval = doubled(interval);
  }
}

// Discovery enrollment. Returns false after a tokenless refusal (the daemon then only
// waits for a signal).
asio::awaitable<bool> discovery_enrollment_loop(const Startup& s, DaemonLinks& links) {
  const auto& settings = s.settings;
  const bool directed = !settings.controller_urls.empty();
  std::optional<std::string> vendor;
  if (s.gpu_count.value_or(0) > 0) vendor = s.gpu->name();
  const core::HostFacts facts = core::host_facts(vendor, s.gpu->driver_version());
  const std::string display_name = settings.display_name.empty() ? facts.hostname : settings.display_name;
  const std::string gpu_summary = std::to_string(s.gpu_count.value_or(0)) + " GPU(s)";
  if (directed) {
    log::info(
        "not enrolled; querying configured controller address(es)",
        {{"cluster", settings.cluster}, {"controller_count", settings.controller_urls.size()}, {"broadcast", false}});
  } else {
    log::info("not enrolled; searching for a controller on the LAN",
              {{"cluster", settings.cluster}, {"broadcast", true}});
  }
  auto backoff = kEnrollBackoffStart;
  for (;;) {
    LanSearchResult result;
    if (directed) {
      result.chosen = co_await links.run_lan_discovery(kDiscoveryLimit, settings.cluster, settings.controller_urls,
                                                       settings.discovery_port);
    } else {
      result = choose_controller(co_await search_lan(settings.cluster, settings.discovery_port));
    }
    if (result.ambiguous_count > 0) {
      set_health_controller_count(result.ambiguous_count);
      log::warn("automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                {{"cluster", settings.cluster},
                 {"controller_count", result.ambiguous_count},
                 {"discovery_backoff", backoff}});
    } else if (!result.chosen) {
      log::info("awaiting LAN enrollment",
                {{"cluster", settings.cluster}, {"directed", directed}, {"discovery_backoff", backoff}});
    } else {
      set_health_controller_count(0);
      const auto& found = *result.chosen;
      if (found.enrollment_mode == link::EnrollmentMode::Disabled) {
        log::info("controller found; LAN enrollment is closed", {{"host", found.host}});
      } else {
        backoff = kEnrollBackoffStart;
        auto enrolled = co_await links.enroll_via_discovery(facts.hostname, display_name, gpu_summary, found,
                                                            settings.cluster, s.identity_dir);
        if (enrolled) {
          log::info("LAN enrollment accepted and persisted", {{"host", found.host}});
          co_return true;
        }
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
          set_health_mode_explicit_token_required();
          log::warn("tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", found.host}, {"reason", enrolled.error().text()}});
          co_return false;
        }
        log::warn("LAN enrollment attempt ended; retrying discovery",
                  {{"host", found.host}, {"error", enrolled.error().display()}});
      }
    }
    co_await sleep_for(backoff);
    backoff = doubled(backoff);
  }
}

void log_worker_start(const BuildInfo& info) {
  log::info("worker starting", {{"version", info.build_id},
                                {"build_profile", build_profile_name(info.profile)},
                                {"built_at", info.built_at},
                                {"commit", info.commit},
                                {"dirty", info.dirty},
                                {"artifact_sha256", info.artifact_sha256},
                                {"protocol_revision", info.protocol_revision}});
}

WorkerResult<void> check_controller_addresses(const WorkerSettings& settings) {
  for (const auto& url : settings.controller_urls) {
    if (auto checked = link::validate_controller_authority(url); !checked) {
      return std::unexpected(std::move(checked).error());
    }
  }
  return {};
}

// The GPU probe: the backend exists even without NVML and reports why.
void probe_gpus(Startup& s) {
  s.gpu = gpu::NvidiaBackend::create();
  auto count = s.gpu->device_count();
  if (count) s.gpu_count = *count;
  log::info("gpu probe", {{"node_id", s.settings.node_id},
                          {"gpu_count", count ? *count : 0u},
                          {"gpu_error", count ? std::string() : count.error()}});
}

// A warning only; the modules check for themselves.
void warn_unless_root() {
  if (!core::read_proc_status_uid()) {
    log::warn(
        "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native LED locate are "
        "DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still work.");
  }
}

// Local state: manifest, local models folder, GPU inventory; then the
// durable LED replay, waited for: saved effects are back on the boards
// before the first controller connection. Without an inventory nothing
// matches, so every saved entry is reported.
// Said once at start: a cache root or mounted origin where others may move
// entries is read and served, never written, until the operator fixes it.
asio::awaitable<void> warn_of_unsafe_roots(std::filesystem::path manifest) {
  auto checking = spawn_blocking([manifest] { return cache::unsafe_write_roots(load_cache_roots(manifest)); });
  for (const auto& [root, reason] : co_await std::move(checking))
    log::warn("cache root refuses writes", {{"root", root}, {"reason", reason}});
}

asio::awaitable<void> restore_local_state(Startup& s, DaemonLinks& links, const std::filesystem::path& manifest) {
  struct ManifestJob {
    std::filesystem::path manifest;
    std::shared_ptr<gpu::GpuBackend> gpu;
    auto operator()() const { return load_host_manifest_task(manifest, *gpu); }
  };
  ManifestJob job{manifest, s.gpu};  // named: see spawn_blocking
  auto local = co_await spawn_blocking(std::move(job));
  if (!local.local_models_folder) {
    log::warn("could not save local models folder; continuing with resolved configuration",
              {{"error", local.local_models_folder.error().display()}});
  }
  if (!local.gpus) log::warn("could not inventory GPUs for durable LED replay", {{"error", local.gpus.error()}});

  s.led = std::make_shared<rgb::LedState>(
      rgb::LedState::sharing(rgb::RgbPlatform::system(), links.command_state->part<rgb::LedHandles>()));
  struct ReplayJob {
    std::shared_ptr<const rgb::LedState> led;
    std::vector<gpu::GpuInventoryEntry> gpus;
    std::filesystem::path manifest;
    auto operator()() const { return rgb::replay_durable_led_state(*led, gpus, manifest); }
  };
  ReplayJob replay{s.led, local.gpus ? *local.gpus : std::vector<gpu::GpuInventoryEntry>{}, manifest};
  std::optional<std::expected<std::size_t, std::string>> replayed;
  try {
    replayed = co_await spawn_blocking(std::move(replay));
  } catch (const std::exception& e) {
    log::warn("durable LED replay task failed", {{"error", e.what()}});
  }
  if (replayed && *replayed) {
    log::info("durable LED effects replayed", {{"count", **replayed}});
  } else if (replayed) {
    log::warn("could not read durable LED state; continuing without replay", {{"error", replayed->error()}});
  }
}

// A connection that started meanwhile may have taken a leftover for one of
// its engines (its route, its metrics target, its GPUs' reservation, its
// place in the census the heartbeat and the inventory give): gone, it is no
// engine of this node any more.
void forget_removed_engine(CommandState& state, const std::string& container_id) {
  state.part<engine::InferenceTrafficGate>().forget_workload(container_id);
  state.part<engine::EngineMetricsRegistry>().forget(container_id);
  state.part<telemetry::GpuReservationRegistry>().stamp(container_id);
  state.part<docker::RunningContainers>().forget(container_id);
  // A retry that removes one the first pass could not holds no launch back.
  state.part<engine::EarlierEngines>().answered(container_id);
}

// Engines an earlier worker left behind: benchmark engines, and the engine
// containers of launches an earlier worker ended before it had reported or
// removed them. Beside the controller link, since a Docker that does not
// answer would hold each request for its whole limit. The first pass over
// both runs at once, every request of it within the pass's one deadline;
// this worker's engine launches that need what the leftovers hold wait for
// it (earlier_engines.hpp). The notes folder is set before: a launch may
// come while the pass runs, and this worker's own notes are never the pass's.
asio::awaitable<void> reclaim_earlier_engines(CommandStatePtr state) {
  struct EndReclaim {
    CommandStatePtr state;
    ~EndReclaim() { state->part<engine::EarlierEngines>().end_reclaim(); }
  } end{state};
  const auto removed = [state](const std::string& container_id) { forget_removed_engine(*state, container_id); };
  const bool replacement = handover::read_handover_env().has_value();
  const auto first_pass = state->shared_part<engine::EarlierEngines>();
  const auto executor = co_await asio::this_coro::executor;
  auto leftovers = asio::co_spawn(
      executor, benchmark::reclaim_leftover_bench_engines(replacement, real_clock(), removed, first_pass),
      asio::deferred);
  const auto custody_folder = engine::launch_custody_folder(handover::runtime_dir());
  auto unreported = asio::co_spawn(
      executor, engine::reclaim_unreported_launches(custody_folder, replacement, real_clock(), removed, first_pass),
      asio::deferred);
  auto both = asio::experimental::make_parallel_group(std::move(leftovers), std::move(unreported))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, leftovers_error, unreported_error, launches] = co_await std::move(both);
  // Each logs its own failures; an exception ends only its part of the pass.
  (void)order;
  (void)leftovers_error;
  (void)unreported_error;
  // A removal refused now, or a note whose writer ends later (a handover's
  // old process), is acted on while this worker runs, not at its next start.
  if (launches)
    asio::co_spawn(executor, engine::keep_reclaiming_unreported_launches(std::move(launches)), asio::detached);
}

void start_reclaiming_earlier_engines(const asio::any_io_executor& executor, const CommandStatePtr& state) {
  state->part<engine::LaunchCustodyNotes>().set_folder(engine::launch_custody_folder(handover::runtime_dir()));
  state->part<engine::EarlierEngines>().begin_reclaim();
  asio::co_spawn(executor, reclaim_earlier_engines(state), asio::detached);
}

// The bench program copies and job files of runs an earlier worker was cut
// from (SIGTERM, SIGKILL): whatever no running benchmark holds goes, so a
// handover's other process keeps the files its benchmark runs with.
asio::awaitable<void> remove_earlier_bench_programs() {
  auto removing = spawn_blocking([] {
    (void)benchmark::remove_unheld_bench_job_files(handover::runtime_dir());
    return benchmark::remove_unheld_bench_programs(handover::runtime_dir());
  });
  (void)co_await std::move(removing);
}

// Whether the settings leave a node with no identity a way to enroll.
WorkerResult<void> check_enrollment_way(const WorkerSettings& settings) {
  if (settings.self_enroll_file) {
    if (settings.controller_urls.empty()) {
      return std::unexpected(
          WorkerError::config("TLVN_SELF_ENROLL_FILE requires a controller URL in TLVN_CONTROLLER_URLS"));
    }
  } else if (settings.controller_urls.empty() && !settings.discovery_enabled) {
    return std::unexpected(WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
  }
  return {};
}

// Enrollment of a node with no identity yet, the way the settings give:
// true once enrolled; false after a tokenless refusal, once a signal came
// (the daemon only waits for one then).
asio::awaitable<bool> enroll_node(const Startup& s, DaemonLinks& links) {
  if (s.settings.self_enroll_file) {
    auto waiting = local_enrollment_loop(s, links);
    co_await std::move(waiting);
  } else {
    auto discovering = discovery_enrollment_loop(s, links);
    const bool enrolled = co_await std::move(discovering);
    if (!enrolled) {
      auto signalled = wait_for_shutdown_signal();
      co_await std::move(signalled);
      co_return false;
    }
  }
  set_health_mode_awaiting_enrollment(false);
  co_return true;
}

// The connection manager's reach: the manager runs on the race's strand;
// what it starts for the process and each connection's socket and tasks run
// on the runtime's own executor, or that strand would run them one at a time.
link::ConnectionManagerOps connection_manager_ops(const Startup& s, const DaemonLinks& links,
                                                  const asio::any_io_executor& executor) {
  link::ConnectionManagerOps ops;
  ops.connect = [connect = links.connect, settings = s.settings, gpu = s.gpu, executor](std::string url,
                                                                                        Identity identity) {
    return connect(std::move(url), std::move(identity), settings, gpu, executor);
  };
  ops.enroll_with_token = [enroll = links.enroll_with_token, dir = s.identity_dir](std::string url, std::string token) {
    return enroll(std::move(url), std::move(token), dir);
  };
  ops.directed_discovery = [discover = links.run_lan_discovery](std::string cluster, std::vector<std::string> targets,
                                                                std::uint16_t port) {
    return discover(kDiscoveryLimit, std::move(cluster), std::move(targets), port);
  };
  ops.enroll_via_discovery = [enroll = links.enroll_via_discovery, settings = s.settings, gpu = s.gpu,
                              count = s.gpu_count,
                              dir = s.identity_dir](link::DiscoveredController announce, std::string cluster) {
    std::optional<std::string> vendor;
    if (count.value_or(0) > 0) vendor = gpu->name();
    const core::HostFacts facts = core::host_facts(vendor, gpu->driver_version());
    std::string display = settings.display_name.empty() ? facts.hostname : settings.display_name;
    return enroll(facts.hostname, std::move(display), std::to_string(count.value_or(0)) + " GPU(s)",
                  std::move(announce), std::move(cluster), dir);
  };
  ops.drain_gateway = &gateway::wait_for_gateway_drain;
  if (links.start_link_tasks) {
    ops.start_link_tasks = [start = links.start_link_tasks, dir = s.identity_dir, executor] { start(dir, executor); };
  }
  return ops;
}

}  // namespace

asio::awaitable<WorkerResult<void>> run_daemon(DaemonLinks links) {
  auto info = build_info();
  if (!info) co_return std::unexpected(std::move(info).error());
  log_worker_start(*info);
  // Before anything sizes itself by the limit: the listeners' caps and the
  // engine connection pools read it once.
  raise_open_file_limit();

  // Fault hook (once per process): each unrecoverable fault becomes a
  // "panic" error report before the previous handler runs.
  telemetry::install_fault_hook();

  Startup s;
  s.settings = read_worker_settings();
  if (auto checked = check_controller_addresses(s.settings); !checked) co_return std::move(checked);
  probe_gpus(s);
  warn_unless_root();
  const auto manifest = manifest_path();
  auto restoring = restore_local_state(s, links, manifest);
  co_await std::move(restoring);

  // Xid journal and its listener thread.
  gpu::start_xid_journal(manifest);

  // Health endpoint, for the life of the process. On a strand of its own:
  // its accept races the handover's park signal in a parallel group, whose
  // two branches must never complete on two threads at once.
  asio::co_spawn(
      asio::make_strand(co_await asio::this_coro::executor),
      serve_health_endpoint(s.settings.health_bind, s.settings.health_port, handover::read_handover_env().has_value()),
      asio::detached);
  // Partial stagings that killed or failed stages left, for the life of the
  // process: a pass at once, then periodically.
  auto sweeping_stagings = staging::partial_staging_sweep_task(manifest, real_clock(), partial_staging_max_age());
  asio::co_spawn(co_await asio::this_coro::executor, std::move(sweeping_stagings), asio::detached);
  // What writers that are gone left on the shared origin, every repository
  // of it, judged by what the node saw there before its restarts too.
  auto sweeping_origin = staging::origin_sweep_task(manifest, cache::origin_sightings_path(manifest), real_clock(),
                                                    cache::OriginSightings::process());
  asio::co_spawn(co_await asio::this_coro::executor, std::move(sweeping_origin), asio::detached);
  asio::co_spawn(co_await asio::this_coro::executor, warn_of_unsafe_roots(manifest), asio::detached);
  start_reclaiming_earlier_engines(co_await asio::this_coro::executor, links.command_state);
  auto removing_programs = remove_earlier_bench_programs();
  co_await std::move(removing_programs);

  s.identity_dir = identity_dir();
  if (auto identity = load_identity(s.identity_dir); !identity) {
    if (identity.error().kind() != WorkerError::Kind::NotEnrolled)
      co_return std::unexpected(std::move(identity).error());
    set_health_mode_awaiting_enrollment(true);
    set_health_controller_count(0);
    if (auto way = check_enrollment_way(s.settings); !way) co_return std::move(way);
    auto enrolling = enroll_node(s, links);
    const bool enrolled = co_await std::move(enrolling);
    if (!enrolled) co_return WorkerResult<void>{};
  }

  // Runs the connection manager until a shutdown signal.
  const auto executor = co_await asio::this_coro::executor;
  link::ConnectionManagerOps ops = connection_manager_ops(s, links, executor);
  auto ended = co_await tlvn::race(link::controller_connection_manager(s.settings, s.identity_dir, std::move(ops)),
                                   wait_for_shutdown_signal());
  if (ended.index() == 0) co_return std::unexpected(std::move(std::get<0>(ended)));
  log::info("shutting down");
  co_return WorkerResult<void>{};
}

}  // namespace tlvn::app
