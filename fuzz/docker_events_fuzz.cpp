// One line of the Docker engine's event stream (GET /events) on arbitrary
// bytes: the reader must take or skip it without a fault, and a change it
// takes names a container.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docker/container_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (auto change = tlvn::docker::read_container_change(line)) {
    if (change->name.empty() || change->action.empty()) __builtin_trap();
  }
  return 0;
}
