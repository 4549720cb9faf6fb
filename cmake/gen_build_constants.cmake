# Run at build time: writes build_constants.cpp only when the commit, the dirty
# flag, or the profile changed, so a plain rebuild does
# not relink everything. The build time is the time the constants last changed.
# Inputs: SRC_DIR, OUT, PROFILE. (The update key is a configure-time file of
# its own, src/core/CMakeLists.txt.)
execute_process(COMMAND git -C ${SRC_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git -C ${SRC_DIR} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0 AND status STREQUAL "")
  set(dirty false)
else()
  set(dirty true)
endif()
# The revision of the controller protocol this build speaks; the controller
# compares it with its own, so it changes only with the wire protocol.
set(protocol "164acdd77477e1fd51c1ed08c23f58d430c3aa74181066eff5b444bf16709014")
set(key "${commit}|${dirty}|${PROFILE}|${protocol}")
set(stamp_file ${OUT}.key)
if(EXISTS ${OUT} AND EXISTS ${stamp_file})
  file(READ ${stamp_file} old_key)
  if(old_key STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP digits "%Y%m%d%H%M%S" UTC)
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.
#include \"core/build_constants.hpp\"
namespace tlvn::build {
const char* const kCommit = \"${commit}\";
const char* const kBuiltAt = \"${built_at}\";
const char* const kBuildId = \"${digits}-${commit}\";
const char* const kProtocolRevision = \"${protocol}\";
const bool kDirty = ${dirty};
const bool kRelease = ${PROFILE};
}  // namespace tlvn::build
")
file(RENAME ${OUT}.tmp ${OUT})
file(WRITE ${stamp_file} "${key}")
