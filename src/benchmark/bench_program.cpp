/*
 * Finds the benchmark program, checks its signature and writes it out as an executable copy.
 * obtain_verified_bench prefers a program on the node, downloads one otherwise, and returns bytes
 * only after the check. stage_verified_bench checks nothing and writes the bytes it is given, so
 * it must come second; prepare_bench_program joins the two in that order. A staged copy is locked
 * while its hold lives, and remove_unheld_bench_programs relies on that lock to tell leftovers
 * from copies in use. Errors travel as text, and one prefix of that text decides whether another
 * folder is tried.
 */
#include "benchmark/bench_program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "benchmark/bench_files.hpp"
#include "benchmark/held_run_files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "release/release_download.hpp"
#include "release/release_signature.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_names.hpp"
#include "util/env.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {
namespace fs = std::filesystem;

namespace {

const log::Logger kBenchProgramLog("bench.program");

// A name taken by someone else moves on by one millisecond, this many times.
constexpr int kStageNameAttempts = 1000;

struct FoundProgram {
  std::string bytes;
  std::string signature;
};

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), bytes.error().display()));
  return std::move(*bytes);
}

// The search's local program: none when the node holds none.
std::optional<fs::path> local_bench_path() {
  // An explicit path is returned without a look at the file. If it is wrong, reading it fails and
  // ends the search with an error; there is no fallback to the folder or to a download.
  if (auto bin = util::env_var("TLVN_BENCH_BIN")) return fs::path(*bin);
  const fs::path dir = util::env_var("TLVN_BENCH_DIR").value_or(std::string(kDefaultBenchDir));
  std::error_code ec;
  if (fs::is_regular_file(dir / "tolvane-bench", ec)) return dir / "tolvane-bench";
  std::vector<std::string> candidates;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (name.starts_with("tolvane-bench-") && !name.ends_with(".minisig")) candidates.push_back(it->path().string());
  }
  if (candidates.empty()) return std::nullopt;
  // The exact name was tried earlier and wins over suffixed ones. Among those, the last path in
  // byte order is taken: of tolvane-bench-0100 and tolvane-bench-0200 it is the second.
  std::sort(candidates.begin(), candidates.end());
  return fs::path(candidates.back());
}

// There are three results: a program, an empty optional that lets the caller download one, and an
// error. A local program that cannot be read, or that lacks its signature, is an error and is not
// replaced by a download.
std::expected<std::optional<FoundProgram>, std::string> read_local_program() {
  const auto path = local_bench_path();
  if (!path) return std::optional<FoundProgram>();
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::string signature;
  if (auto sig_path = util::env_var("TLVN_BENCH_SIG")) {
    auto sig = util::read_file(*sig_path);
    if (!sig) return std::unexpected(fmt::format("cannot read signature {}: {}", *sig_path, sig.error().display()));
    signature = std::move(*sig);
  } else {
    const std::string beside = path->string() + ".minisig";
    auto sig = util::read_file(beside);
    if (!sig)
      return std::unexpected(fmt::format("bench signature {} missing (fail-closed): {}", beside, sig.error().display()));
    signature = std::move(*sig);
  }
  return std::optional<FoundProgram>(FoundProgram{std::move(*bytes), std::move(signature)});
}

// One candidate folder; the text of its failure.
std::expected<StagedBenchProgram, std::string> stage_in(const fs::path& dir, const std::string& bytes,
                                                        std::int64_t unix_millis) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), util::IoError(ec).display()));
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot stage bench binary in {}: {}", dir.string(), why));
  };
  auto dir_fd = open_private_dir(dir);
  if (!dir_fd) return refuse(dir_fd.error());
  for (int attempt = 0; attempt < kStageNameAttempts; ++attempt) {
    // If the name for 1700000000000 is taken, the next attempt uses 1700000000001, and so on until
    // the attempts run out.
    const std::string name = fmt::format("{}{}", kStagedBenchPrefix, unix_millis + attempt);
    // O_EXCL makes creation fail when the name exists, even as a symbolic link, so an existing
    // file is neither overwritten nor followed. The owner gets read and execute permission only;
    // this descriptor can still write because it created the file.
    util::UniqueFd fd(::openat(dir_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (!fd) {
      if (errno == EEXIST) continue;
      return refuse(util::IoError::last().display());
    }
    // Held before its first byte, so no worker that starts meanwhile takes it
    // for a leftover; the lock sits on a read-only descriptor because one
    // open for writing would keep the copy from being executed.
    auto hold = hold_new_run_file(dir_fd->get(), name, fd.get());
    if (!hold) {
      const auto e = hold.error();
      (void)::unlinkat(dir_fd->get(), name.c_str(), 0);
      return refuse(e.display());
    }
    if (!*hold) continue;
    // The mode asked for at creation is cut by the umask; the copy must still be executable.
    if (::fchmod(fd.get(), 0500) != 0) {
      // The error is saved before unlinkat, which may change errno.
      const auto e = util::IoError::last();
      (void)::unlinkat(dir_fd->get(), name.c_str(), 0);
      // stage_verified_bench looks for this exact prefix to stop trying folders, so the two texts
      // must change together; refuse() would put other words in front.
      return std::unexpected("cannot chmod bench binary: " + e.display());
    }
    auto written = util::write_all(fd.get(), bytes);
    // fsync runs only after a complete write, and its failure counts as a failed write, so the
    // copy is deleted instead of being handed out.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(util::IoError::last());
    if (!written) {
      (void)::unlinkat(dir_fd->get(), name.c_str(), 0);
      return refuse(written.error().display());
    }
    // The writing descriptor closes as this function returns, which matters because Linux refuses
    // to execute a file that is open for writing. The hold moves to the caller and keeps the copy
    // locked.
    return StagedBenchProgram{dir / name, std::move(**hold)};
  }
  return refuse("every name is taken");
}

// The folders a copy may be staged in, in the order they are tried.
std::vector<fs::path> bench_stage_dir_candidates(const fs::path& runtime_dir) {
  // A configured folder is the only candidate: if staging fails there, neither the default folder
  // nor the runtime directory is tried.
  if (auto dir = util::env_var("TLVN_BENCH_EXEC_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultBenchExecDir), runtime_dir};
}

// Accepts the prefix followed by decimal digits and nothing else: the prefix with 1700000000000
// passes, while the bare prefix or a name ending in 1.tmp does not. This keeps the clean-up away
// from other files in the same folders.
bool is_staged_bench_copy_name(std::string_view name) {
  if (!name.starts_with(kStagedBenchPrefix)) return false;
  const auto millis = name.substr(kStagedBenchPrefix.size());
  return !millis.empty() && millis.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::expected<StagedBenchProgram, std::string> stage_verified_bench(const std::string& bytes,
                                                                    const fs::path& runtime_dir,
                                                                    std::int64_t unix_millis) {
  std::string error = "no stage dir candidate";
  for (const auto& dir : bench_stage_dir_candidates(runtime_dir)) {
    auto staged = stage_in(dir, bytes, unix_millis);
    if (staged) return staged;
    // Each failure replaces the one before, so the caller gets the text of the last folder tried.
    error = std::move(staged).error();
    if (error.starts_with("cannot chmod bench binary: ")) break;
  }
  return std::unexpected(error);
}

boost::asio::awaitable<std::expected<std::string, std::string>> obtain_verified_bench(BenchProgramRequest request) {
  if (!request.signing_key || request.signing_key->empty())
    co_return std::unexpected(std::string("bench execution refused: no signing key embedded (fail-closed)"));

  auto read_local = [] { return read_local_program(); };
  auto local = co_await spawn_blocking(std::move(read_local));
  if (!local) co_return std::unexpected(std::move(local).error());
  FoundProgram program;
  if (*local) {
    program = std::move(**local);
  } else {
    if (!request.release_endpoint)
      co_return std::unexpected(std::string("no controller release endpoint to fetch tolvane-bench from"));
    const std::string url = *request.release_endpoint + "/tolvane-bench";
    auto fetch = release::download_release_artifact(url, kBenchProgramCap, request.release_trust);
    auto bytes = co_await std::move(fetch);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto fetch_sig = release::download_release_artifact(url + ".minisig", kBenchSignatureCap, request.release_trust);
    auto sig = co_await std::move(fetch_sig);
    if (!sig) co_return std::unexpected(std::move(sig).error());
    if (!util::is_valid_utf8(*sig)) co_return std::unexpected(std::string("signature not UTF-8: invalid UTF-8 sequence"));
    program = FoundProgram{std::move(*bytes), std::move(*sig)};
  }

  auto verified = release::verify_release_signature(*request.signing_key, program.bytes, program.signature,
                                                    kBenchArtifactName, request.own_build);
  if (!verified) {
    // The check is repeated with an empty build id to tell two refusals apart. If it passes now,
    // the signature fits the program and only the build stood in the way, so the downgrade text
    // applies; if it fails again, the first error is reported.
    auto genuine =
        release::verify_release_signature(*request.signing_key, program.bytes, program.signature, kBenchArtifactName, "");
    if (!genuine) co_return std::unexpected("bench signature verification failed: " + verified.error());
    co_return std::unexpected(fmt::format(
        "downgrade refused: the controller serves tolvane-bench build {}, older than this worker (build {}) — the "
        "controller runs an older release than its workers (rolled back?). A worker never runs an older bench: "
        "reinstall this worker from the controller's release, or move the controller back up to the worker's "
        "release",
        genuine->build_id, request.own_build));
  }

  co_return std::move(program.bytes);
}

std::vector<fs::path> remove_unheld_bench_programs(const fs::path& runtime_dir) {
  std::vector<fs::path> removed;
  for (const auto& dir : bench_stage_dir_candidates(runtime_dir)) {
    // A folder that others may write was never staged in.
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) continue;
    auto names = util::dir_names_at(dir_fd->get());
    if (!names) continue;
    for (const auto& name : *names) {
      // The name is tested first, so the removal call is made only for names that staging could
      // have produced.
      if (is_staged_bench_copy_name(name) && remove_run_file_when_unheld(dir_fd->get(), name)) {
        removed.push_back(dir / name);
        kBenchProgramLog.info("removed a bench program copy that an ended run left behind",
                              {{"path", (dir / name).string()}});
      }
    }
  }
  return removed;
}

boost::asio::awaitable<std::expected<StagedBenchProgram, std::string>> prepare_bench_program(
    BenchProgramRequest request) {
  // The time and the directory are read before the request is moved into the next call. Without a
  // clock the time is 0, and the staged names count up from there.
  const std::int64_t millis = request.clock ? request.clock->unix_millis() : 0;
  const fs::path runtime_dir = request.runtime_dir;
  auto obtain = obtain_verified_bench(std::move(request));
  auto bytes = co_await std::move(obtain);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  auto stage = [bytes = std::move(*bytes), runtime_dir, millis] {
    return stage_verified_bench(bytes, runtime_dir, millis);
  };
  co_return co_await spawn_blocking(std::move(stage));
}

}  // namespace tlvn::benchmark
