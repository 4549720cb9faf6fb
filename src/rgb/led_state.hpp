#pragma once
// The process-wide LED state: the lock under which LED jobs run one at a
// time, what this process put on each board and which boards are lit for
// locating, the last discovery result and the diagnosis state between runs.
//
// Lock order: the LED operation lock, then the diagnosis state or the worker
// state lock; the session mutex is never held while the worker state lock is
// taken.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/settings.hpp"
#include "rgb/discovery.hpp"
#include "rgb/led_diagnosis.hpp"
#include "rgb/rgb_controller.hpp"

namespace tlvn::rgb {

struct LedOperationLock {
  std::mutex mutex;
};

struct LocateEntry {
  RgbSnapshot snapshot;
  std::optional<LedEffectRequest> restore_preset;
  // Kept open, with its bus, until the locate is cleared.
  std::unique_ptr<RgbController> controller;
  // The located board: other GPUs on it (MIG instances) are refused as well.
  std::string pci_bdf;
};

struct LedSessionState {
  std::mutex mutex;
  std::map<std::uint32_t, LocateEntry> active_locates;
  std::map<std::uint32_t, LedEffectRequest> applied_effects;
};

// The LED state of the process: five shared handles, one set per process in
// its command state, handed to the start-up replay and to the `led` module of
// every connection, so a locate or an applied effect outlives reconnects.
struct LedHandles {
  std::shared_ptr<LedSessionState> session = std::make_shared<LedSessionState>();  // locates and applied effects
  std::shared_ptr<LedOperationLock> operation_lock = std::make_shared<LedOperationLock>();  // one LED job at a time
  std::shared_ptr<LedDiscoveryCache> discovery = std::make_shared<LedDiscoveryCache>();     // the last discovery
  std::shared_ptr<std::atomic<bool>> discovery_pending = std::make_shared<std::atomic<bool>>(false);  // one runs
  std::shared_ptr<LedDiagnosisState> diagnosis = std::make_shared<LedDiagnosisState>();               // per-card state
};

// Where the LED code meets the machine, with the shared handles. A state
// built by default owns fresh handles (tests); the worker's shares the
// process's (`sharing`).
struct LedState {
  RgbPlatform platform;
  std::shared_ptr<LedOperationLock> operation_lock = std::make_shared<LedOperationLock>();
  std::shared_ptr<LedSessionState> session = std::make_shared<LedSessionState>();
  std::shared_ptr<LedDiscoveryCache> discovery = std::make_shared<LedDiscoveryCache>();
  std::shared_ptr<std::atomic<bool>> discovery_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LedDiagnosisState> diagnosis = std::make_shared<LedDiagnosisState>();

  [[nodiscard]] static LedState sharing(RgbPlatform platform, const LedHandles& handles);
};

}  // namespace tlvn::rgb
