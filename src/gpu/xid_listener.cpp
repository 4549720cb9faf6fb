/*
 * Watches NVML for Xid critical errors and records them, with the time spans in which GPUs were
 * watched, in a journal that is also kept on disk. Listener::run repeats attempts until a stop is
 * requested: an attempt loads NVML, registers GPUs in an EventSet, opens their segments and then
 * feeds events and timeouts into the journal. When an attempt fails, the segments are closed
 * before the pause, so that unwatched time does not count as coverage. Changes go through
 * persist_change, which also writes the file, except on quiet waits between two periodic writes.
 */
#include "gpu/xid_listener.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "gpu/nvml_library.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::gpu {
namespace {

constexpr log::Logger kXidListenerLog{"tolvane_worker::xid_journal"};

// One attempt's event set, freed when the attempt ends (before NVML shuts down).
class EventSet {
 public:
  explicit EventSet(const NvmlEntryPoints& api) : api_(api) {}
  ~EventSet() { reset(); }
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;

  // Frees the previous set first, so calling this again yields a fresh one. The handle is stored
  // only on success; after a failure get() returns null.
  [[nodiscard]] bool create() {
    reset();
    nvml::nvmlEventSet_t set = nullptr;
    if (!nvml_call(api_.nvmlEventSetCreate, &set)) return false;
    set_ = set;
    return true;
  }
  void reset() {
    if (set_ != nullptr) (void)nvml_call(api_.nvmlEventSetFree, set_);
    set_ = nullptr;
  }
  [[nodiscard]] nvml::nvmlEventSet_t get() const { return set_; }

 private:
  const NvmlEntryPoints& api_;
  nvml::nvmlEventSet_t set_ = nullptr;
};

// A UUID that is not UTF-8 counts as a failed read: it could be neither a
// journal key nor a JSON text.
std::optional<std::string> device_uuid(const NvmlEntryPoints& api, nvml::nvmlDevice_t device) {
  char buf[nvml::NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
  if (!nvml_call(api.nvmlDeviceGetUUID, device, static_cast<char*>(buf), nvml::NVML_DEVICE_UUID_V2_BUFFER_SIZE)) {
    return std::nullopt;
  }
  std::string uuid(buf, ::strnlen(buf, sizeof buf));
  if (!util::is_valid_utf8(uuid)) return std::nullopt;
  return uuid;
}

class Listener {
 public:
  // Keeps a reference to the options, so they must outlive the Listener. A null journal or clock
  // falls back to the global journal or the real clock.
  Listener(const XidListenerOptions& options, std::stop_token stop)
      : options_(options),
        journal_(options.journal != nullptr ? *options.journal : global_xid_journal()),
        clock_(options.clock ? options.clock : real_clock()),
        stop_(std::move(stop)) {}

  void run() {
    while (!stop_.stop_requested()) {
      attempt();
      if (stop_.stop_requested()) return;
      close();
      clock_->sleep_blocking(options_.retry_pause, stop_);
    }
  }

 private:
  // Opening, then waiting until NVML fails (or a stop is requested).
  void attempt() {
    auto nvml = NvmlInstance::load();
    if (!nvml) return;
    const NvmlEntryPoints& api = (*nvml)->api();
    // Declared after nvml so that it is destroyed first: freeing the set still needs the library.
    EventSet set(api);
    if (!set.create()) return;
    unsigned count = 0;
    if (!nvml_call(api.nvmlDeviceGetCount_v2, &count)) return;

    // A GPU that refuses registration is left out and the others are
    // registered again in a fresh set: NVML leaves a set whose registration
    // failed in an undefined state.
    std::set<unsigned> refused;
    std::vector<std::string> keys;
    // Each refusal adds a new index to refused, which the next pass skips, so there are at most
    // count + 1 passes. With 4 GPUs where index 2 refuses, the second pass tries 0, 1 and 3.
    for (;;) {
      const auto refusing = register_devices(api, set.get(), count, refused, keys);
      if (!refusing) break;
      refused.insert(*refusing);
      if (stop_.stop_requested() || !set.create()) return;
    }
    if (keys.empty()) return;

    // Read after registration, so that no segment claims time before its GPU was being watched.
    std::int64_t now = clock_->unix_millis();
    persist_change([&](XidJournalState& s) { s.open_live(keys, now); });
    std::int64_t last_persist = now;

    while (!stop_.stop_requested()) {
      // The entry point is called directly because the loop must tell a timeout from a failure by
      // the return code, so its presence is checked here.
      if (!api.nvmlEventSetWait_v2) return;
      nvml::nvmlEventData_t data{};
      const int rc = api.nvmlEventSetWait_v2.fn(set.get(), &data, options_.wait_timeout_ms);
      if (rc == nvml::NVML_ERROR_TIMEOUT) {
        now = clock_->unix_millis();
        // With the default period of 30000 and a last write at 1000000, a timeout at 1029500 only
        // extends the segments in memory; one at 1030000 also rewrites the file.
        if (now - last_persist < options_.persist_period_ms) {
          (void)journal_.with_state([&](XidJournalState& s) {
            s.extend_live(now);
            return true;
          });
        } else {
          persist_change([&](XidJournalState& s) { s.extend_live(now); });
          last_persist = now;
        }
        continue;
      }
      if (rc != nvml::NVML_SUCCESS) return;

      now = clock_->unix_millis();
      const bool xid = (data.eventType & nvml::nvmlEventTypeXidCriticalError) != 0;
      // Asked before persist_change, so that this NVML call is not made under the journal's lock.
      const auto uuid = xid ? device_uuid(api, data.device) : std::nullopt;
      persist_change([&](XidJournalState& s) {
        if (!xid) {
          s.extend_live(now);
        } else if (!uuid) {
          s.record_unattributed(now);
        } else {
          s.record_xid(*uuid, data.eventData, now);
        }
      });
      last_persist = now;
    }
  }

  // Registers the Xid-capable devices in `set` into `keys`; on a refusal,
  // the index of the refusing device (`keys` is then incomplete).
  std::optional<unsigned> register_devices(const NvmlEntryPoints& api, nvml::nvmlEventSet_t set, unsigned count,
                                           const std::set<unsigned>& refused, std::vector<std::string>& keys) {
    keys.clear();
    for (unsigned index = 0; index < count; ++index) {
      if (refused.contains(index)) continue;
      nvml::nvmlDevice_t device = nullptr;
      // A GPU whose handle, UUID or event types cannot be read is just skipped, since the set has
      // not been touched for it yet. Only a failed registration spoils the set and ends the pass.
      if (!nvml_call(api.nvmlDeviceGetHandleByIndex_v2, index, &device)) continue;
      auto uuid = device_uuid(api, device);
      if (!uuid) continue;
      unsigned long long supported = 0;
      if (!nvml_call(api.nvmlDeviceGetSupportedEventTypes, device, &supported)) continue;
      if ((supported & nvml::nvmlEventTypeXidCriticalError) == 0) continue;
      if (!nvml_call(api.nvmlDeviceRegisterEvents, device, nvml::nvmlEventTypeXidCriticalError, set)) return index;
      keys.push_back(std::move(*uuid));
    }
    return std::nullopt;
  }

  // Closing: every live GPU's segment ends now, and the journal is persisted.
  void close() {
    const std::int64_t now = clock_->unix_millis();
    persist_change([&](XidJournalState& s) { s.close_live(now); });
  }

  // Changes and serialises under the journal's lock, then writes without it.
  template <class F>
  void persist_change(F&& change) {
    auto text = journal_.with_state([&](XidJournalState& s) {
      change(s);
      return s.serialize();
    });
    if (!text || !*text) return;
    if (auto r = write_xid_journal_file(options_.journal_path, **text); !r) {
      kXidListenerLog.warn("could not persist the Xid journal",
                           {{"error", r.error().display()}, {"path", options_.journal_path.string()}});
    }
  }

  const XidListenerOptions& options_;
  XidJournal& journal_;
  ClockPtr clock_;
  std::stop_token stop_;
};

}  // namespace

void run_xid_listener(const XidListenerOptions& options, std::stop_token stop) {
  Listener(options, std::move(stop)).run();
}

void start_xid_journal(const std::filesystem::path& manifest_path) {
  const auto path = xid_journal_path(manifest_path);
  // Loaded before the thread starts, so that the restore cannot overwrite the listener's first
  // records.
  load_xid_journal(path, global_xid_journal(), read_boot_id());
  try {
    // The path is captured by value because this function returns while the detached thread runs
    // on. The thread owns its options, and the default stop token never stops it.
    std::thread([path] {
      ::pthread_setname_np(::pthread_self(), "xid-journal");
      XidListenerOptions options;
      options.journal_path = path;
      run_xid_listener(options);
    }).detach();
  } catch (const std::system_error& e) {
    kXidListenerLog.warn("could not start the Xid journal listener", {{"error", util::IoError(e.code()).display()}});
  }
}

}  // namespace tlvn::gpu
