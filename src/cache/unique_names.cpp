/*
 * Builds each entry name from a fixed prefix and fresh random hex; nothing is created or checked
 * on disk here.
 */
#include "cache/unique_names.hpp"

#include <unistd.h>

#include "util/random.hpp"

namespace tlvn::cache {

std::string write_probe_name() {
  std::string name(kWriteProbePrefix);
  name += std::to_string(::getpid());
  name += '-';
  name += util::random_hex(8);
  return name;
}

std::string removal_reserved_name() { return std::string(kRemovingPrefix) + util::random_hex(8); }

}  // namespace tlvn::cache
