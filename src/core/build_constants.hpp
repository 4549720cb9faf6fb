#pragma once
// Constants fixed when the executable is built (generated file).
namespace tlvn::build {
extern const char* const kCommit;
extern const char* const kBuiltAt;
extern const char* const kBuildId;
extern const char* const kProtocolRevision;
extern const bool kDirty;
extern const bool kRelease;
}  // namespace tlvn::build
