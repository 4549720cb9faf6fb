// The durable LED effect entries of the worker state file and the effect
// requests they hold, on arbitrary bytes read as JSON: each entry must be
// read, checked and (when valid) written back without a fault, and a valid
// entry written back must read and check as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rgb/durable_effect.hpp"
#include "rgb/effect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rgb = tlvn::rgb;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rgb::parse_hex_color(text);
  const auto entry = nlohmann::ordered_json::parse(text, nullptr, false);
  if (entry.is_discarded()) return 0;
  if (entry.is_object()) (void)rgb::parse_led_effect(nlohmann::json(entry));
  auto read = rgb::read_persisted_led_effect(entry);
  if (!read) return 0;
  auto record = rgb::validate_led_effect(*read);
  if (!record) return 0;
  auto written = rgb::serialize_persisted_led_effect(*record);
  if (!written) return 0;
  auto reread = rgb::read_persisted_led_effect(*written);
  if (!reread) __builtin_trap();
  auto again = rgb::validate_led_effect(*reread);
  if (!again || !(*again == *record)) __builtin_trap();
  return 0;
}
