// LAN discovery datagrams as they arrive from the network.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/enroll/discovery_datagrams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tlvn::link;
  const std::span<const std::uint8_t> datagram(data, size);
  if (auto found = deserialize_announce(datagram, "default")) {
    // An accepted announcement must carry a host, a pin and a nonzero mTLS port; the trap aborts
    // the run, so the fuzzer reports the input that broke this.
    if (found->host.empty() || found->spki_pin.empty() || found->mtls_port == 0) __builtin_trap();
  }
  (void)deserialize_discovery_query(datagram);
  return 0;
}
