/*
 * Drives one GPU through a timed test and turns what it observed into one result payload. Run
 * takes the baseline, opens a session if no other process computes on the GPU, and hands it to
 * phases(), which alternates device work with tick(). A tick gathers readings into the shared
 * TortureState and asks verdict() whether to stop, so the same rules end a run early and judge it
 * at the end. finish() follows on all of these paths: it adds the closing ECC and Xid readings to
 * a copy of the state, frees the GPU and then offers the result.
 */
#include "gpu/torture_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace tlvn::gpu {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::size_t kMaxXidCodes = 32;
// Pairs of mode and pattern for memory_pass, used in this order and repeated for as long as the
// memory phase lasts.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 6> kPatterns = {{
    {0, 0x00000000},
    {0, 0xFFFFFFFF},
    {0, 0xAAAAAAAA},
    {0, 0x55555555},
    {1, 0x00000000},
    {1, 0xFFFFFFFF},
}};

struct Verdict {
  std::optional<std::string> failure;  // none: passed
  std::string detail;
};

// What the run has seen so far, and the sole input of verdict(). Fields that stay empty mean "no
// reading", which the result reports as null.
struct TortureState {
  EccCounts ecc_before;
  // Filled in finish() on its copy of the state, so the ECC rules bear on the final verdict and
  // not on the ticks.
  EccCounts ecc_after;
  std::optional<double> max_memory_c;
  double max_core_c = 0;
  double max_power_w = 0;
  bool hw_slowdown = false;
  // The core temperature of the first sample that showed the slowdown, not the peak.
  std::optional<double> slowdown_core_c;
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint64_t> xid_codes;
  std::optional<std::string> cuda_error;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  std::uint64_t memory_passes = 0;
  bool cancelled = false;
  nanoseconds start{};
  nanoseconds duration{};
  // This and last_progress are offsets from `start`, not clock readings; none makes the first tick
  // act at once.
  std::optional<nanoseconds> last_sample;
  std::optional<nanoseconds> last_progress;
  // Wall-clock milliseconds, needed to ask for Xids by time, while `start` is monotonic and
  // measures the run's length.
  std::int64_t started_at = 0;
  std::set<std::uint32_t> tolerated;
};

template <class T>
std::string join(const std::vector<T>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1ull << 30)); }

void merge_xids(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& codes) {
  for (auto code : codes) {
    // The cap counts distinct codes in first-seen order; later new ones are dropped.
    if (into.size() >= kMaxXidCodes) return;
    if (std::ranges::find(into, code) == into.end()) into.push_back(code);
  }
}

// The order of the checks is the priority of the causes: the first that holds names the failure,
// so a cancelled run reports "cancelled" even if it also saw an Xid.
Verdict verdict(const TortureState& s) {
  if (s.cancelled) return {"cancelled", "cancelled"};
  if (!s.foreign_pids.empty()) {
    return {"gpu_busy", "another process started computing on the GPU (PID " + join(s.foreign_pids) + ")"};
  }
  if (s.cuda_error) return {"cuda_error", *s.cuda_error};
  if (!s.xid_codes.empty()) return {"xid", "Xid " + join(s.xid_codes) + " reported during the test"};
  if (s.pattern_errors > 0) {
    return {"pattern_mismatch",
            fmt::format("{} memory word(s) read back wrong over {} GiB", s.pattern_errors, gib(s.tested_bytes))};
  }
  // Needs both readings and a rise: 3 before and 3 after passes, 3 and 4 fails. Corrected errors
  // are reported but not judged.
  if (s.ecc_before.uncorrected && s.ecc_after.uncorrected && *s.ecc_before.uncorrected < *s.ecc_after.uncorrected) {
    return {"ecc_uncorrected", fmt::format("uncorrectable ECC errors rose from {} to {}", *s.ecc_before.uncorrected,
                                           *s.ecc_after.uncorrected)};
  }
  // Comparing with true lets a missing reading pass like false. The state before the run is not
  // consulted, so a retirement that was already pending fails the run too.
  if (s.ecc_after.retired_pending == true) {
    return {"retirement_pending", "memory pages are pending retirement: reboot the node before retrying"};
  }
  if (s.hw_slowdown) {
    std::string detail = "HW thermal slowdown asserted";
    if (s.slowdown_core_c) detail += fmt::format(" at {} \u00b0C", std::llround(*s.slowdown_core_c));
    return {"thermal_slowdown", detail};
  }
  return {std::nullopt, ""};
}

nlohmann::ordered_json optional_json(const auto& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json finite(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json ecc_json(const EccCounts& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["corrected"] = optional_json(e.corrected);
  j["uncorrected"] = optional_json(e.uncorrected);
  j["retiredPending"] = optional_json(e.retired_pending);
  return j;
}

// Keeps NaN and negative readings out of the running maxima; infinity still gets through and
// becomes null in finite().
double non_negative(double v) { return std::isnan(v) || v < 0 ? 0 : v; }

class Run {
 public:
  // host_ refers into the object that in_.host keeps alive, so in_ must stay declared before
  // host_, and the host must not be null.
  explicit Run(TortureInputs in) : in_(std::move(in)), host_(*in_.host) {}

  void operator()() {
    s_.started_at = host_.now_ms();
    s_.start = host_.monotonic_now();
    s_.ecc_before = host_.ecc_counts(in_.gpu_uuid);
    // At least one second, so a requested 0 neither skips the test nor makes progress() divide by
    // zero.
    s_.duration = std::max<nanoseconds>(seconds(in_.duration_sec), seconds(1));
    const std::uint32_t own_pid = host_.process_id();
    const auto initial = host_.compute_process_pids(in_.gpu_uuid).value_or(std::vector<std::uint32_t>{});
    for (auto pid : initial) {
      if (pid != own_pid) s_.foreign_pids.push_back(pid);
    }
    // With a foreign process present no session is opened and nothing is reserved; finish() then
    // reports gpu_busy.
    if (s_.foreign_pids.empty()) {
      auto session = host_.open_test_session(in_.gpu_uuid, false);
      if (!session) {
        s_.cuda_error = session.error();
      } else {
        // Reserved after the session has opened, so the failure path above has no reservation to
        // undo.
        host_.reserve_gpu(in_.gpu_uuid, in_.label, true);
        s_.tolerated.insert(own_pid);
        // What appeared while the session opened is the worker's own context,
        // possibly under another PID (a container's view).
        for (auto pid : host_.compute_process_pids(in_.gpu_uuid).value_or(std::vector<std::uint32_t>{})) {
          if (std::ranges::find(initial, pid) == initial.end()) s_.tolerated.insert(pid);
        }
        s_.tested_bytes = (*session)->total_bytes();
        phases(**session);
        // The session goes before the reservation is lifted, so the GPU is not given up while the
        // test still holds memory on it.
        session->reset();
        host_.reserve_gpu(in_.gpu_uuid, in_.label, false);
      }
    }
    finish();
  }

 private:
  nanoseconds elapsed() { return std::max(host_.monotonic_now() - s_.start, nanoseconds{0}); }

  void phases(TestSession& session) {
    // With 60 seconds the memory phase gets 24 and compute the remaining 36.
    const auto memory_deadline = std::chrono::duration_cast<nanoseconds>(s_.duration * 0.4);
    // A first tick before any pass lets a cancellation or a bad first sample end the run without
    // touching memory.
    if (tick("memory")) return;
    for (std::uint64_t n = 1;; ++n) {
      // Checked between passes: one that starts just before the deadline runs to its end and
      // shortens the compute phase.
      if (elapsed() >= memory_deadline) {
        progress("compute");
        break;
      }
      // n counts from 1, so pass 1 takes row 0, pass 6 takes row 5 and pass 7 starts over.
      const auto [mode, pattern] = kPatterns[(n - 1) % kPatterns.size()];
      auto mismatches = session.memory_pass(mode, pattern);
      if (!mismatches) {
        s_.cuda_error = mismatches.error();
        return;
      }
      // A single wrong word is enough: the tick below sees the count through verdict() and stops
      // the run.
      s_.pattern_errors += *mismatches;
      s_.memory_passes = n;
      if (tick("memory")) return;
    }
    while (elapsed() < s_.duration) {
      // Slices of at most a second keep ticks coming for cancellation and sampling; the last slice
      // is just the time left.
      auto burned = session.burn_for(std::min<nanoseconds>(s_.duration - elapsed(), seconds(1)));
      if (!burned) {
        s_.cuda_error = burned.error();
        return;
      }
      if (tick("compute")) return;
    }
  }

  // Returns true when the run must stop. The device work calls it between steps, so its intervals
  // are minimums: a long memory pass delays both the sample and the progress event.
  bool tick(std::string_view phase) {
    if (in_.cancel && in_.cancel->load()) {
      s_.cancelled = true;
      return true;
    }
    const auto now = elapsed();
    if (!s_.last_sample || now - *s_.last_sample >= seconds(1)) {
      s_.last_sample = now;
      sample();
    }
    if (!s_.last_progress || now - *s_.last_progress >= seconds(5)) progress(phase);
    return verdict(s_).failure.has_value();
  }

  void sample() {
    if (auto t = host_.thermal_sample(in_.gpu_uuid)) {
      s_.max_core_c = std::max(s_.max_core_c, non_negative(t->temperature));
      s_.max_power_w = std::max(s_.max_power_w, non_negative(t->power_draw));
      if (t->memory_temperature) {
        // The peak starts from 0, so a negative first reading is recorded as 0, and a NaN leaves
        // the earlier peak standing.
        const double previous = s_.max_memory_c.value_or(0);
        const double m = std::max(previous, *t->memory_temperature);
        s_.max_memory_c = std::isnan(m) ? previous : m;
      }
      if ((t->throttle_bits & kHwThermalSlowdown) != 0 && !s_.hw_slowdown) {
        s_.hw_slowdown = true;
        s_.slowdown_core_c = t->temperature;
      }
    }
    if (auto pids = host_.compute_process_pids(in_.gpu_uuid)) {
      std::vector<std::uint32_t> foreign;
      const auto own = host_.process_id();
      for (auto pid : *pids) {
        if (pid != own && !s_.tolerated.contains(pid)) foreign.push_back(pid);
      }
      // An empty list does not clear an earlier finding, and a failed query changes nothing.
      if (!foreign.empty()) s_.foreign_pids = std::move(foreign);
    }
    // The window starts at the beginning of the run each time, so known codes come back and
    // merge_xids drops them.
    merge_xids(s_.xid_codes, host_.xid_codes_between(in_.gpu_uuid, s_.started_at, host_.now_ms()));
  }

  void progress(std::string_view phase) {
    const auto now = elapsed();
    const double ratio =
        std::chrono::duration<double>(now).count() / std::chrono::duration<double>(s_.duration).count();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["gpuUuid"] = in_.gpu_uuid;
    payload["phase"] = phase;
    // The last step can overrun the duration, for example 61 of 60 seconds, so the ratio is capped
    // at 1.
    payload["progress"] =
        std::isfinite(ratio) ? nlohmann::ordered_json(std::min(1.0, ratio)) : nlohmann::ordered_json(nullptr);
    payload["elapsedSec"] = std::chrono::duration_cast<seconds>(now).count();
    payload["at"] = host_.now_ms();
    if (in_.offer) in_.offer(kTortureProgressKind, std::move(payload));
    s_.last_progress = now;
  }

  void finish() {
    // Guards against a wall clock set back during the run: the end is never before the start.
    const std::int64_t ended_at = std::max(host_.now_ms(), s_.started_at);
    TortureState final_state = s_;
    final_state.ecc_after = host_.ecc_counts(in_.gpu_uuid);
    // Picks up Xids that arrived after the last sample; they can still fail a run that completed
    // both phases.
    merge_xids(final_state.xid_codes, host_.xid_codes_between(in_.gpu_uuid, s_.started_at, ended_at));
    const Verdict v = verdict(final_state);
    std::string detail = v.failure ? v.detail
                                   : fmt::format("{} GiB tested over {} memory pass(es), then sustained compute",
                                                 gib(final_state.tested_bytes), final_state.memory_passes);
    detail = cut_detail(std::move(detail));
    const auto boot = host_.boot_id();
    const auto driver = host_.driver_version();
    // All host readings are finished by now, so a new run on this GPU cannot mix into them. The
    // exchange empties the callback before calling it, so it cannot be called twice.
    if (in_.release_gpu) std::exchange(in_.release_gpu, nullptr)();

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["gpuUuid"] = in_.gpu_uuid;
    result["passed"] = !v.failure;
    result["failure"] = optional_json(v.failure);
    result["detail"] = detail;
    result["startedAt"] = final_state.started_at;
    result["endedAt"] = ended_at;
    result["bootId"] = optional_json(boot);
    result["driverVersion"] = optional_json(driver);
    result["eccBefore"] = ecc_json(final_state.ecc_before);
    result["eccAfter"] = ecc_json(final_state.ecc_after);
    nlohmann::ordered_json thermal = nlohmann::ordered_json::object();
    thermal["maxCoreC"] = finite(final_state.max_core_c);
    thermal["maxMemoryC"] =
        final_state.max_memory_c ? finite(*final_state.max_memory_c) : nlohmann::ordered_json(nullptr);
    thermal["maxPowerW"] = finite(final_state.max_power_w);
    thermal["hwThermalSlowdown"] = final_state.hw_slowdown;
    result["thermal"] = thermal;
    result["xidCodes"] = final_state.xid_codes;
    result["patternErrors"] = final_state.pattern_errors;
    if (in_.offer) in_.offer(kTortureResultKind, std::move(result));
  }

  TortureInputs in_;
  ReintegrationHost& host_;
  TortureState s_;
};

}  // namespace

std::string cut_detail(std::string text) {
  // Count Unicode scalar values: every byte that does not continue a sequence.
  std::size_t chars = 0;
  // Byte offset where the 500th character starts. Text of exactly 500 characters is returned
  // whole; 501 become 499 plus the ellipsis, again 500. Cutting at a lead byte never splits a
  // character.
  std::size_t cut_at = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 499) cut_at = i;
    ++chars;
  }
  if (chars <= 500) return text;
  text.resize(cut_at);
  return text + "\u2026";
}

void run_torture(TortureInputs inputs) { Run(std::move(inputs))(); }

}  // namespace tlvn::gpu
