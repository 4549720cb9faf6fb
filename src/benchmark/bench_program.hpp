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
//
// The copy is held (flock, exclusive, on a read-only descriptor of it) from
// its creation until its run has removed it. A run cut by SIGTERM or SIGKILL
// never reaches that removal, so at start-up the worker removes every copy
// that nobody holds: one that another worker still holds (the other process
// of a handover, whose benchmark runs on) stays.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "release/release_download.hpp"
#include "util/unique_fd.hpp"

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

inline constexpr std::string_view kStagedBenchPrefix = "tolvane-bench.verified.";

// A private copy of the verified program and the lock that keeps it: while
// `hold` is open no starting worker removes the copy. Whoever ends the run
// removes the copy before letting go of it.
struct StagedBenchProgram {
  std::filesystem::path path;
  util::UniqueFd hold;
};

// Writes the verified bytes as a private executable, held; the copy or the
// last candidate's error text.
[[nodiscard]] std::expected<StagedBenchProgram, std::string> stage_verified_bench(
    const std::string& bytes, const std::filesystem::path& runtime_dir, std::int64_t unix_millis);

// Removes the copies of earlier runs that nobody holds from the folders a
// copy may be staged in (those of stage_verified_bench; a folder that is not
// private is not looked into). Only the node's own files of the copies' name
// go, each locked and checked to be the file at its name before the unlink.
// The paths removed.
std::vector<std::filesystem::path> remove_unheld_bench_programs(const std::filesystem::path& runtime_dir);

// The verified program's bytes, found or downloaded; nothing is written.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> obtain_verified_bench(
    BenchProgramRequest request);

// Both steps: the staged copy, or the error text of the run's outcome.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedBenchProgram, std::string>> prepare_bench_program(
    BenchProgramRequest request);

}  // namespace tlvn::benchmark
