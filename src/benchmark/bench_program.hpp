#pragma once
// The benchmark program before each measured run: found on the node
// (TLVN_BENCH_BIN, else "tolvane-bench" or the last "tolvane-bench-*" in
// TLVN_BENCH_DIR, default "/usr/local/lib/tolvane") or fetched from the
// release endpoint, its minisign signature checked against the embedded key
// and the worker's own build (an older bench never runs), and a private copy
// "tolvane-bench.verified.<ms>" written for the run.
//
// The copy is created exclusively, without following a link, with mode 0500
// before its first byte, in a folder that belongs to root or to this user
// and that nobody else may write: TLVN_BENCH_EXEC_DIR alone, else
// "/var/lib/tolvane" then the runtime directory. Otherwise another user could
// replace what was verified before it runs as root. A taken name takes the
// next millisecond.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "release/release_download.hpp"

namespace tlvn::benchmark {

inline constexpr std::uint64_t kBenchProgramCap = 536'870'912;
inline constexpr std::uint64_t kBenchSignatureCap = 8192;
inline constexpr std::string_view kBenchArtifactName = "tolvane-bench";
inline constexpr std::string_view kDefaultBenchDir = "/usr/local/lib/tolvane";
inline constexpr std::string_view kDefaultBenchExecDir = "/var/lib/tolvane";

struct BenchProgramRequest {
  std::optional<std::string> signing_key;
  std::optional<std::string> release_endpoint;
  std::string own_build;  // the worker's build id
  std::filesystem::path runtime_dir;
  ClockPtr clock;                               // the milliseconds of the copy's name
  std::optional<release::ControllerTrust> release_trust;  // how the endpoint's host is trusted
};

// Writes the verified bytes as a private executable; the path or the last
// candidate's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> stage_verified_bench(
    const std::string& bytes, const std::filesystem::path& runtime_dir, std::int64_t unix_millis);

// The verified program's bytes, found or downloaded; nothing is written.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> obtain_verified_bench(
    BenchProgramRequest request);

// Both steps: the staged copy's path, or the error text of the run's outcome.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_bench_program(
    BenchProgramRequest request);

}  // namespace tlvn::benchmark
