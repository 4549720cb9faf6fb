// The worker state file (worker-state.json: the local models path and the
// durable LED effects), left by an earlier run or an older build, read by
// the real loader on arbitrary bytes: it must accept or refuse without a
// fault; an accepted state must write back to text that loads as the same
// state, and each LED entry must pass through the LED reader.
#include <cstddef>
#include <cstdint>

#include "core/worker_state.hpp"
#include "fuzz_files.hpp"
#include "rgb/durable_effect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = tlvn::fuzz::scratch_dir() / "worker-state.json";
  tlvn::fuzz::write_input(path, data, size);
  auto lock = tlvn::lock_worker_state();
  if (!lock) __builtin_trap();
  auto state = tlvn::load_worker_state(*lock, path);
  if (!state) {
    (void)state.error().display();
    return 0;
  }
  for (const auto& entry : state->led_effects) {
    if (auto read = tlvn::rgb::read_persisted_led_effect(entry)) (void)tlvn::rgb::validate_led_effect(*read);
  }
  const std::string written = tlvn::worker_state_text(*state);
  tlvn::fuzz::write_input(path, reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
  auto again = tlvn::load_worker_state(*lock, path);
  if (!again || !(*again == *state)) __builtin_trap();
  return 0;
}
