/*
 * Turns the questions of a reintegration run into calls on the GPU backend, the Xid journal, the
 * reservation registry and the OS. Where an index or the backend's own spelling is needed, the
 * UUID text first goes through resolve, which remembers what it finds. Without a backend, the
 * answers are errors, empty values or no match. cache_mutex_ guards the cache alone and is never
 * held during a backend, journal or registry call.
 */
#include "modules/gpu_reintegration/backend_reintegration_host.hpp"

#include <unistd.h>

#include <thread>

#include "gpu/gpu_backend.hpp"
#include "gpu/test_session.hpp"
#include "gpu/xid_journal.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

// The journal is kept as a reference, so one passed in must outlive the host. The registry is used
// later without a null check and must be set.
BackendReintegrationHost::BackendReintegrationHost(std::shared_ptr<gpu::GpuBackend> backend,
                                                   std::shared_ptr<telemetry::GpuReservationRegistry> registry,
                                                   gpu::XidJournal* journal)
    : backend_(std::move(backend)),
      registry_(std::move(registry)),
      journal_(journal ? *journal : gpu::global_xid_journal()) {}

// The inventory is read without the lock, so two callers may scan at once; emplace then keeps the
// entry stored first. Misses and failed reads are not cached and are tried again at the next call,
// while a hit stays for the life of the host.
std::optional<BackendReintegrationHost::KnownGpu> BackendReintegrationHost::resolve(const std::string& gpu_uuid) {
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = index_cache_.find(gpu_uuid); it != index_cache_.end()) return it->second;
  }
  if (!backend_) return std::nullopt;
  auto inventory = backend_->inventory();
  if (!inventory) return std::nullopt;
  for (const auto& entry : *inventory) {
    if (entry.gpu_uuid_kind == "mig" || !entry.gpu_uuid) continue;
    if (util::iequals_ascii(*entry.gpu_uuid, gpu_uuid)) {
      KnownGpu known{entry.index, *entry.gpu_uuid};
      std::lock_guard lock(cache_mutex_);
      index_cache_.emplace(gpu_uuid, known);
      return known;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> BackendReintegrationHost::resolve_gpu_index(const std::string& gpu_uuid) {
  const auto known = resolve(gpu_uuid);
  if (!known) return std::nullopt;
  return known->index;
}

std::string BackendReintegrationHost::backend_spelling(const std::string& gpu_uuid) {
  auto known = resolve(gpu_uuid);
  return known ? std::move(known->uuid) : gpu_uuid;
}

// An error is kept apart from an empty list: the torture start refuses on an error but takes an
// empty list as no compute process on the GPU.
std::expected<std::vector<std::uint32_t>, std::string> BackendReintegrationHost::compute_process_pids(
    const std::string& gpu_uuid) {
  if (!backend_) return std::unexpected(std::string("NVML is unavailable"));
  return backend_->compute_pids(backend_spelling(gpu_uuid));
}

std::expected<gpu::ThermalSample, std::string> BackendReintegrationHost::thermal_sample(const std::string& gpu_uuid) {
  if (!backend_) return std::unexpected(std::string("NVML is unavailable"));
  return backend_->thermal_sample(backend_spelling(gpu_uuid));
}

// The backend needs no null check after the index is found, because resolve gets an index only
// from a backend. An unknown GPU, a failed read and an empty result all give default counts.
gpu::EccCounts BackendReintegrationHost::ecc_counts(const std::string& gpu_uuid) {
  const auto index = resolve_gpu_index(gpu_uuid);
  if (!index) return {};
  auto records = backend_->health_samples({*index});
  if (!records || records->empty()) return {};
  const auto& first = records->front();
  return {first.ecc_corrected_aggregate, first.ecc_uncorrected_aggregate, first.retired_pages_pending};
}

// An empty version text is reported as no version, so callers have one case to handle.
std::optional<std::string> BackendReintegrationHost::driver_version() {
  if (!backend_) return std::nullopt;
  auto version = backend_->driver_version();
  if (version && version->empty()) return std::nullopt;
  return version;
}

std::optional<std::string> BackendReintegrationHost::boot_id() { return journal_.query({}, 0).boot_id; }

std::vector<std::uint64_t> BackendReintegrationHost::xid_codes_between(const std::string& gpu_uuid,
                                                                       std::int64_t from_ms, std::int64_t to_ms) {
  return journal_.codes_between(backend_spelling(gpu_uuid), from_ms, to_ms);
}

// A GPU that cannot be resolved counts as not held.
bool BackendReintegrationHost::workload_holds_gpu(const std::string& gpu_uuid) {
  // The index is resolved (and the cache lock let go) before the registry's lock is taken.
  const auto index = resolve_gpu_index(gpu_uuid);
  return index && registry_->workload_holds_gpu(*index);
}

// Letting go only stamps the label, so it works even when the GPU can no longer be resolved.
// Holding needs the index, and for an unknown GPU no reservation is made and nothing is reported.
void BackendReintegrationHost::reserve_gpu(const std::string& gpu_uuid, const std::string& label, bool held) {
  if (!held) {
    registry_->stamp(label);
    return;
  }
  if (const auto index = resolve_gpu_index(gpu_uuid)) registry_->put(label, {*index}, true);
}

// The opened session is moved to the heap so that the caller owns it through the TestSession
// interface.
std::expected<std::unique_ptr<gpu::TestSession>, std::string> BackendReintegrationHost::open_test_session(
    const std::string& gpu_uuid, bool burn_in) {
  auto session = gpu::GpuTestSession::open(gpu_uuid, burn_in);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_unique<gpu::GpuTestSession>(std::move(*session));
}

std::uint32_t BackendReintegrationHost::process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::int64_t BackendReintegrationHost::now_ms() { return gpu::xid_unix_millis_now(); }

// The base is taken before the second reading, so the result is never negative, and the first call
// gives a value close to zero.
std::chrono::nanoseconds BackendReintegrationHost::monotonic_now() {
  // The base is the first reading in the process, shared by every host.
  static const auto base = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - base;
}

// Blocks the calling thread, so it belongs on a test thread and not on one that serves I/O.
void BackendReintegrationHost::sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tlvn::modules
