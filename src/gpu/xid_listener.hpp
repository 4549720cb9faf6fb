#pragma once
// The Xid listener: the only writer of the Xid journal. One plain OS thread,
// "xid-journal", for the life of the process (NVML's event wait blocks for up
// to a second, so it stays off the async runtime).
//
// Each attempt opens NVML of its own (separate from the GPU backend's),
// registers every GPU that supports Xid critical-error events in one event
// set and waits for events one second at a time. Registration opens a
// coverage segment per GPU; every wait outcome extends it; an event whose GPU
// cannot be identified becomes an "unattributed" loss on every live GPU. The
// journal file is rewritten after every event and every 30 s while quiet. Any
// NVML failure closes the segments, persists, and a new attempt starts 30 s
// later. A GPU that refuses registration is left out of the attempt; the
// others are still watched. Nothing is reported but failed journal writes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "core/clock.hpp"
#include "gpu/xid_journal.hpp"

namespace tlvn::gpu {

// Start-up's one call for the Xid journal, made once after the durable LED
// effects are replayed and before the health endpoint starts:
//   1. restores the process-wide journal from "xid-journal.json" in the
//      manifest's folder (see xid_journal_path) when that file belongs to the
//      current boot, else starts it empty (silently);
//   2. starts the detached "xid-journal" listener thread, which runs until the
//      process exits. When the thread cannot be created, logs the warning
//      "could not start the Xid journal listener" (field `error`) and goes on
//      without it.
// Never fails; blocks only for the file read.
void start_xid_journal(const std::filesystem::path& manifest_path);

struct XidListenerOptions {
  std::filesystem::path journal_path;
  XidJournal* journal = nullptr;            // null: global_xid_journal()
  ClockPtr clock;                           // null: the system clock
  std::uint32_t wait_timeout_ms = 1000;     // one NVML wait
  std::int64_t persist_period_ms = 30'000;  // a quiet wait persists after this long
  std::chrono::milliseconds retry_pause{30'000};
};

// The listener's loop. Returns only once stop is requested (never in the
// daemon, whose thread gets a token that cannot stop).
void run_xid_listener(const XidListenerOptions& options, std::stop_token stop = {});

}  // namespace tlvn::gpu
