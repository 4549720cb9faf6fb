#pragma once
// Names the node gives to short-lived entries of a folder that other nodes
// share (a mounted origin, an NFS export): unique per node and call, so two
// nodes, or two commands of one node, never work on the same entry.
//
//   ROOT/.tlvn-write-probe-PID-HEX   writability probe, removed at once
//   hub/.tlvn-removing-HEX           a repository being removed: renamed here
//                                    first, so no node lists it half removed
//
// Neither begins with "models--", so no hub listing (inventory, scans) takes
// them for repositories, and no repository id names them.
#include <string>
#include <string_view>

#include "cache/cache_names.hpp"

namespace tlvn::cache {

// ".tlvn-write-probe-" followed by this process's id, "-" and 16 random hex digits.
[[nodiscard]] std::string write_probe_name();
// ".tlvn-removing-" followed by 16 random hex digits.
[[nodiscard]] std::string removal_reserved_name();

}  // namespace tlvn::cache
