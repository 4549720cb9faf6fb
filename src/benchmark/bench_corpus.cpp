/*
 * Finds or fetches the prompt corpus of a benchmark profile and yields the directory holding a
 * copy with the requested SHA-256. A request is checked first, then the roots are searched for a
 * matching copy; failing that, the file is downloaded, hashed and stored under the first root that
 * takes it. Below a root, a corpus lies in a directory named by the first 16 hex digits of its
 * digest, so different contents of one profile normally stay apart. Disk work runs through
 * spawn_blocking on values captured by the closures.
 */
#include "benchmark/bench_corpus.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>

#include "benchmark/bench_files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "release/release_download.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/env.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {
namespace fs = std::filesystem;

namespace {

// Keeps temporary names apart when one process stores twice within the same millisecond.
std::atomic<std::uint64_t> corpus_temp_counter{0};

// The name becomes part of a file name and a URL, so neither a path separator nor a dot may pass.
bool valid_profile_name(std::string_view name) {
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The cast matters: isxdigit is undefined for negative char values.
bool is_hex_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (const char c : d)
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// The first root whose copy matches, tried on the blocking pool.
std::optional<fs::path> find_local_corpus(const std::vector<fs::path>& roots, const std::string& short_digest,
                                          const std::string& file_name, const std::string& digest,
                                          std::uint64_t limit) {
  for (const auto& root : roots) {
    const auto dir = root / short_digest;
    // Checks the root itself; bench_corpus_file_digest does the same for the directory below it.
    if (!open_private_dir(root)) continue;
    auto hashed = bench_corpus_file_digest(dir, file_name, limit);
    if (!hashed) {
      std::error_code ec;
      // A file that is simply absent is passed over quietly. symlink_status does not follow links,
      // so a dangling link still gets the warning.
      if (fs::exists(fs::symlink_status(dir / file_name, ec)))
        log::warn("local prompt corpus not used", {{"path", (dir / file_name).string()}, {"error", hashed.error()}});
      continue;
    }
    // The directory name carries only 16 of the 64 digits, so the full digest decides. A copy that
    // differs sends the search on to the next root.
    if (*hashed == digest) return dir;
  }
  return std::nullopt;
}

// Stores the verified body under the first root that takes it; the last
// error text when none does.
std::expected<fs::path, std::string> store_corpus(const std::vector<fs::path>& roots, const std::string& short_digest,
                                                  const std::string& file_name, const std::string& body) {
  const std::string suffix =
      fmt::format("{}-{}-{}", ::getpid(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count(),
                  corpus_temp_counter.fetch_add(1));
  std::string error = "no corpus dir candidate";
  for (const auto& root : roots) {
    const auto dir = root / short_digest;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      error = fmt::format("cannot create {}: {}", dir.string(), util::IoError(ec).display());
      continue;
    }
    auto root_fd = open_private_dir(root);
    // A refused root hands its error over to dir_fd, so the one check below covers both
    // directories.
    auto dir_fd = root_fd ? open_private_dir(dir) : std::move(root_fd);
    if (!dir_fd) {
      error = fmt::format("cannot create {}: {}", dir.string(), dir_fd.error());
      continue;
    }
    const std::string temp_name = file_name + ".tmp-" + suffix;
    const auto temp_path = dir / temp_name;
    // O_EXCL makes this call create the file or fail, so an existing file is never written into.
    util::UniqueFd out(
        ::openat(dir_fd->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    auto written = out ? util::write_all(out.get(), body) : std::expected<void, util::IoError>(
                                                               std::unexpected(util::IoError::last()));
    // Synced before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (written && ::fsync(out.get()) != 0) written = std::unexpected(util::IoError::last());
    if (!written) {
      // Removed only if the open succeeded; otherwise the name may belong to another writer.
      if (out) (void)::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
      error = fmt::format("cannot write {}: {}", temp_path.string(), written.error().display());
      continue;
    }
    out.reset();
    // A rename within one directory is atomic: a reader finds the previous file or the complete
    // new one, never a partial body.
    if (::renameat(dir_fd->get(), temp_name.c_str(), dir_fd->get(), file_name.c_str()) != 0) {
      // Saved before unlinkat can change errno.
      const auto e = util::IoError::last();
      (void)::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
      error = fmt::format("cannot move corpus into {}: {}", dir.string(), e.display());
      continue;
    }
    (void)::fsync(dir_fd->get());
    return dir;
  }
  return std::unexpected(error);
}

}  // namespace

// The environment variable replaces both default roots rather than adding to them. The order
// matters, since searching and storing both take the first root that works.
std::vector<fs::path> bench_corpus_roots(const fs::path& runtime_dir) {
  if (auto dir = util::env_var("TLVN_BENCH_CORPUS_DIR")) return {fs::path(*dir)};
  return {fs::path("/var/lib/tolvane/prompt-corpus"), runtime_dir / "prompt-corpus"};
}

std::expected<std::string, std::string> bench_corpus_file_digest(const fs::path& dir, const std::string& name,
                                                                 std::uint64_t limit) {
  auto dir_fd = open_private_dir(dir);
  if (!dir_fd) return std::unexpected(dir.string() + ": " + dir_fd.error());
  // Non-blocking, so a FIFO planted there cannot hold the open.
  util::UniqueFd fd(::openat(dir_fd->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(util::IoError::last().display());
  struct stat st {};
  // Asked of the open descriptor, so type and size describe the very file that is read below.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::IoError::last().display());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // A file of exactly limit bytes passes; a larger one is refused before any of it is hashed.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(fmt::format("file is larger than {} bytes", limit));
  util::Sha256 hash;
  std::array<char, 65536> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::last().display());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while it is read is cut off here, never read on.
    if (total > limit) return std::unexpected(fmt::format("file is larger than {} bytes", limit));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hash.finish();
  return util::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

boost::asio::awaitable<std::expected<fs::path, std::string>> stage_bench_corpus(BenchCorpusRequest request) {
  // Lower case gives both spellings of a digest the same directory and lets it be compared as
  // text.
  const std::string digest = util::to_lower_ascii(util::trim(request.spec.sha256));
  if (!is_hex_digest(digest))
    co_return std::unexpected("controller sent a malformed corpus sha256 (" + request.spec.sha256 + ")");
  if (!valid_profile_name(request.profile))
    co_return std::unexpected("invalid corpus profile name (" + request.profile + ")");
  const std::string short_digest = digest.substr(0, 16);
  const std::string file_name = request.profile + ".jsonl";
  // The cap limits local copies as well as the download.
  const std::uint64_t cap = request.spec.size.value_or(kCorpusDefaultCap);

  // The roots are copied here because storing a download needs them again.
  auto find = [roots = request.roots, short_digest, file_name, digest, cap] {
    return find_local_corpus(roots, short_digest, file_name, digest, cap);
  };
  auto local = co_await spawn_blocking(std::move(find));
  if (local) co_return *local;

  if (!request.release_endpoint)
    co_return std::unexpected("corpus " + file_name +
                              " not staged locally and no controller release endpoint to fetch it from");
  auto download = release::download_release_artifact(*request.release_endpoint + "/corpus/" + file_name, cap,
                                                     request.release_trust);
  auto body = co_await std::move(download);
  if (!body) co_return std::unexpected(std::move(body).error());
  // The body is verified in memory, so a mismatch leaves nothing on disk.
  const std::string got = util::sha256_hex(*body);
  if (got != digest)
    co_return std::unexpected(fmt::format(
        "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a divergent corpus", file_name,
        digest, got));
  auto store = [roots = std::move(request.roots), short_digest, file_name, body = std::move(*body)] {
    return store_corpus(roots, short_digest, file_name, body);
  };
  co_return co_await spawn_blocking(std::move(store));
}

}  // namespace tlvn::benchmark
