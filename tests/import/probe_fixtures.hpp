/*
 * Builds two complete probe replies whose parts agree with each other: unit ids match the
 * repositories' lists, sizes add up and closed modes carry a reason. The builders put shared ids,
 * revisions and mode helpers together and return by value, so a test can alter one field without
 * touching another test's data.
 */
#pragma once
// Probe replies for the import's record and validation tests: a Hugging Face
// cache with two repositories (a GGUF quant of one, the whole of the other)
// and a raw weights folder. Both pass every request rule as they stand.
#include <string>

#include "import/probe_reply.hpp"

namespace tlvn::import::fixtures {

// Parentheses pick the constructor that repeats a character; braces would make a two-character
// string. The result is 64 lowercase hex digits, the form the unit id rule accepts.
inline const std::string kQuantId(64, 'a');
inline const std::string kTinyId(64, 'b');
inline const std::string kRawId(64, 'c');
inline const std::string kLlamaRevision = "0123456789abcdef0123456789abcdef01234567";
// 64 digits with some capitals, against 40 lowercase ones above, so the hub reply covers both
// lengths.
inline const std::string kTinyRevision = "89ABCDEF89abcdef89abcdef89abcdef89abcdef89abcdef89abcdef89abcdef";

inline ModeAvailability open_mode() { return {true, std::nullopt}; }
inline ModeAvailability closed_mode(std::string reason) { return {false, std::move(reason)}; }
inline ProbeModes all_open() { return {open_mode(), open_mode(), open_mode()}; }

inline ProbeModelFolderResponse hub_reply() {
  ProbeImportUnit::GgufQuant quant{.id = kQuantId,
                                   .label = "Q4_K_M",
                                   .size_bytes = 5'000'000'123,
                                   .modes = all_open(),
                                   .hf_repo = "org/llama",
                                   .revision = kLlamaRevision,
                                   .group_key = "llama-q4_k_m",
                                   .weight_bytes = 5'000'000'000,
                                   .shared_bytes = 123,
                                   .shard_count = 2};
  ProbeModes tiny_modes = all_open();
  // The reason is worded differently from the reply's own below, so a test can tell which of the
  // two was reported.
  tiny_modes.move = closed_mode("source cannot be renamed safely because it contains an absolute symlink");
  ProbeImportUnit::Repository tiny{.id = kTinyId,
                                   .label = "org/tiny",
                                   .size_bytes = 900,
                                   .modes = tiny_modes,
                                   .hf_repo = "org/tiny",
                                   .revision = kTinyRevision};
  ProbeModelFolderResponse r;
  r.kind = ProbeSourceKind::HubCache;
  r.canonical_path = "/srv/hf";
  r.repo_count = 2;
  // The sum of both repositories, 5,000,000,123 + 900; the hub shape rule refuses any other total.
  r.total_bytes = 5'000'001'023;
  r.source_ownership = SourceOwnership::External;
  r.repositories = {
      ProbeRepository{
          "org/llama", kLlamaRevision, 5'000'000'123, "hub/models--org--llama", {kQuantId}, true, all_open()},
      ProbeRepository{"org/tiny", kTinyRevision, 900, "hub/models--org--tiny", {kTinyId}, false, tiny_modes},
  };
  r.units = {ProbeImportUnit{quant}, ProbeImportUnit{tiny}};
  r.modes = all_open();
  r.modes.move = closed_mode("at least one repository cannot be moved safely");
  return r;
}

inline ProbeModelFolderResponse raw_reply() {
  // Copy comes last and is the one mode open, so a raw import passes with copy.
  ProbeModes modes{closed_mode("source files and primary cache are on different filesystems"),
                   closed_mode("source cannot be renamed safely (different filesystem or absolute symlink)"),
                   open_mode()};
  ProbeModelFolderResponse r;
  r.kind = ProbeSourceKind::RawWeights;
  r.canonical_path = "/srv/models/My Model";
  // One repository is counted although the list stays empty; the raw shape rule refuses 0 here, as
  // it does a total other than the unit's 4096.
  r.repo_count = 1;
  r.total_bytes = 4096;
  r.source_ownership = SourceOwnership::Managed;
  r.suggested_slug = "my-model";
  r.units = {ProbeImportUnit{ProbeImportUnit::RawWeights{kRawId, "my-model", 4096, modes}}};
  r.modes = modes;
  return r;
}

}  // namespace tlvn::import::fixtures
