// Usage: tlvn-machine-id-probe [START_NS]
// Waits until CLOCK_REALTIME reaches START_NS (so that several copies start
// together), then loads or creates the machine id named by
// TLVN_MACHINE_ID_FILE and prints it. Exit 1 with the error on stderr.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "core/identity_store.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const long long start = std::atoll(argv[1]);
    const timespec ts{static_cast<time_t>(start / 1'000'000'000), static_cast<long>(start % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
  }
  auto id = tlvn::load_or_create_machine_id();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}
