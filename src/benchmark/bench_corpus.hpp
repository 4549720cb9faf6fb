#pragma once
// The prompt corpus of a run: the exact file the controller names by its
// SHA-256, found under a corpus root or fetched from the release endpoint,
// stored as <root>/<first 16 digest characters>/<profile>.jsonl.
//
// Roots: TLVN_BENCH_CORPUS_DIR alone, else "/var/lib/tolvane/prompt-corpus"
// then "<runtime dir>/prompt-corpus". A root or corpus folder that group or
// others may write is not used: another user could swap the file the bench
// replays. A local copy is opened without following links and must be a
// regular file within the size limit; it is hashed as it is read.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/bench_payloads.hpp"
#include "release/release_download.hpp"

namespace tlvn::benchmark {

inline constexpr std::uint64_t kCorpusDefaultCap = 64ull << 20;

// The roots in the order they are tried.
[[nodiscard]] std::vector<std::filesystem::path> bench_corpus_roots(const std::filesystem::path& runtime_dir);

// The SHA-256 of the regular file `dir`/`name` (no link followed there, `dir`
// itself neither group- nor other-writable), read as a stream of at most
// `limit` bytes; the text says why it cannot be used.
[[nodiscard]] std::expected<std::string, std::string> bench_corpus_file_digest(const std::filesystem::path& dir,
                                                                               const std::string& name,
                                                                               std::uint64_t limit);

struct BenchCorpusRequest {
  std::string profile;
  CorpusSpec spec;
  std::vector<std::filesystem::path> roots;
  std::optional<std::string> release_endpoint;
  std::optional<release::ControllerTrust> release_trust;  // how the endpoint's host is trusted
};

// The corpus directory holding the verified file, or the error text (without
// the "corpus staging: " the run's outcome puts before it).
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_bench_corpus(
    BenchCorpusRequest request);

}  // namespace tlvn::benchmark
