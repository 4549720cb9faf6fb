#pragma once
// Every name the node itself places in a model cache, in one place. None of
// them is ever a model file; the suffixes are appended to a repository
// directory's name (ROOT/hub/models--ORG--NAME) and so also show in a hub
// listing as entries beginning with "models--": readers check that an entry is
// a directory (or a complete repository) before taking it for one.
//
//   REPO.tlvn.lock                 ownership marker: the node staged or imported REPO
//   REPO.tlvn.manifest.ok(.tmp)    weights verification marker and its temporary file
//   REPO/.tlvn-private.json(.tmp)  metadata of a private model and its temporary file
//   ROOT/.tlvn-write-probe-PID-HEX writability probe, removed at once (unique_names.hpp)
//   hub/.tlvn-removing-HEX         a repository being removed from a shared origin
//   REPO.staging-tmp               staging directory of a whole-repository copy or fetch
//   REPO.staging-tmp-REV           staging directory of a copy between two hubs
//   STAGING/.tlvn-staging-revision the revision a staging directory is being filled for
//   STAGING/.NAME.tlvn-staged      temporary file of a file written into a staging directory
//   ROOT/hub/.staging-tmp/models--ORG--NAME/REV   per-file staging of planned transfers
//   ROOT/hub/.staging-tmp/models--ORG--NAME/.tlvn-removing-HEX   a stale per-file staging being removed
//   hub/.REPO.tlvn-import-TAG      staging directory of an import (TAG: revision or content root)
//   hub/.REPO.tlvn-import-TAG.identity   what that import staging directory is being filled with
//   ROOT/hub/.tlvn-own-copies/hub/models--ORG--NAME   the node's own copy of a model whose repository
//                                  in the hub belongs to another user (a root of its own, for engines;
//                                  counted, evicted and deleted with the node's repositories, own_copies.hpp)
//   ROOT/hub/.tlvn-own-copies/hub/models--ORG--NAME.staging-tmp   a copy into it under way, or cut short
//   REPO/refs/.main.tlvn-publish   temporary file of the atomic update of refs/main
//   .tlvn.NAME.HEX.tmp             temporary file of an atomic write (util/atomic_file.hpp),
//                                  anywhere the node writes a file whole
#include <array>
#include <string_view>

#include "util/atomic_file.hpp"

namespace tlvn::cache {

inline constexpr std::string_view kHubDir = "hub";
inline constexpr std::string_view kRepoDirPrefix = "models--";
inline constexpr std::string_view kRepoIdSeparator = "--";

inline constexpr std::string_view kOwnershipMarkerSuffix = ".tlvn.lock";
inline constexpr std::string_view kVerificationMarkerSuffix = ".tlvn.manifest.ok";
inline constexpr std::string_view kVerificationMarkerTempSuffix = ".tlvn.manifest.ok.tmp";
inline constexpr std::string_view kPrivateMetadataFile = ".tlvn-private.json";
inline constexpr std::string_view kPrivateMetadataTempFile = ".tlvn-private.json.tmp";
inline constexpr std::string_view kWriteProbePrefix = ".tlvn-write-probe-";
inline constexpr std::string_view kRemovingPrefix = ".tlvn-removing-";
inline constexpr std::string_view kStagingSuffix = ".staging-tmp";  // REPO.staging-tmp and REPO.staging-tmp-REV
inline constexpr std::string_view kStagingRevisionSuffixPrefix = ".staging-tmp-";
inline constexpr std::string_view kStagingRevisionFile = ".tlvn-staging-revision";
inline constexpr std::string_view kStagedFileTempSuffix = ".tlvn-staged";  // "." NAME suffix
inline constexpr std::string_view kPlannedStagingDir = ".staging-tmp";  // ROOT/hub/.staging-tmp
inline constexpr std::string_view kImportStagingInfix = ".tlvn-import-";  // "." REPO infix TAG
inline constexpr std::string_view kImportStagingIdentitySuffix = ".identity";
inline constexpr std::string_view kRefsPublishTemp = ".main.tlvn-publish";
inline constexpr std::string_view kOwnCopiesRoot = ".tlvn-own-copies";  // ROOT/hub/.tlvn-own-copies
// A path piece beginning with this is an atomic write's temporary file, never
// a model file: walks of a repository's files pass it by.
inline constexpr std::string_view kAtomicTempPrefix = util::kAtomicTempPrefix;

// The suffixes of marker files beside a repository directory, in the order a
// watched path is stripped of them (the longer verification names after the
// shorter: a name ends with at most one of them).
inline constexpr std::array<std::string_view, 3> kRepoMarkerSuffixes = {
    kOwnershipMarkerSuffix, kVerificationMarkerSuffix, kVerificationMarkerTempSuffix};

}  // namespace tlvn::cache
