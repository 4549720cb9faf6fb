#pragma once
// Constants fixed when the executable is built (generated file).
namespace tlvn::build {
extern const char* const kCommit;
extern const char* const kBuiltAt;
extern const char* const kBuildId;
extern const char* const kProtocolRevision;
extern const bool kDirty;
extern const bool kRelease;
// The minisign public key (base64 line) that verifies self-updates and the
// bench program; empty in a build without one.
extern const char* const kUpdatePubkey;
}  // namespace tlvn::build
