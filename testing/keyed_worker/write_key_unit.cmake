# Writes the unit that defines the keyed worker's update key from a minisign
# public key file (its second line). Inputs: PUB, OUT.
file(STRINGS ${PUB} lines)
list(GET lines 1 key)
string(STRIP "${key}" key)
string(LENGTH "${key}" length)
if(NOT length EQUAL 56 OR NOT key MATCHES "^R[A-Za-z0-9+/]+$")
  message(FATAL_ERROR "not a minisign public key: ${PUB}")
endif()
file(WRITE ${OUT} "// Generated at build time; do not edit.
#include \"core/build_constants.hpp\"
namespace tlvn::build {
const char* const kUpdatePubkey = \"${key}\";
}  // namespace tlvn::build
")
