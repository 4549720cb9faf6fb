/*
 * Computes a file's SHA-256 while its parts are still being written. PrefixHasher::run compares
 * the end of the gap-free prefix, taken from the shared part counters, with what it has hashed,
 * and hands the difference to hash_prefix_step on the blocking pool. The hash state moves into
 * each step and back out, so steps run strictly one after another and in file order.
 */
#include "transfer/fetch/prefix_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/runtime.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

namespace {

// One step on the blocking pool; what it holds stays valid if the hasher
// is dropped while it runs.
struct PrefixHashStep {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::optional<util::Sha256> state;
  std::shared_ptr<PrefixHashCells> cells;
  std::shared_ptr<TransferProgress> progress;

  std::optional<util::Sha256> operator()() {
    // `state` must be set and is consumed, so a step can run only once.
    return hash_prefix_step(path, offset, count, std::move(*state), cells->abandon, progress.get());
  }
};

}  // namespace

std::optional<util::Sha256> hash_prefix_step(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t count, util::Sha256 state, const std::atomic<bool>& abandon,
                                             const TransferProgress* progress) {
  // Opened anew for each step; O_NOFOLLOW makes a symbolic link at the path fail, which costs only
  // the digest.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(kPrefixHashBufferBytes);
  while (count > 0) {
    if (abandon.load() || (progress && progress->is_cancelled())) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd.get(), buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before `want` bytes counts as a failure too: the file is shorter than the
      // counters say.
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    state.update(std::span<const std::uint8_t>(buffer.data(), want));
    if (progress) progress->verify_progress();
    count -= want;
  }
  return state;
}

std::uint64_t PrefixHasher::prefix_end() const {
  std::uint64_t end = 0;
  const std::size_t n = std::min(ranges_.size(), counters_->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t length = ranges_[i].length();
    const std::uint64_t done = (*counters_)[i].load();
    // Parts of 100 bytes at 0, 100 and 200 with 100, 40 and 100 bytes done give 140: the second
    // part is incomplete, so the third's bytes do not count yet. The minimum keeps a counter above
    // its part's length from reaching into the next part.
    end = ranges_[i].start + std::min(done, length);
    if (done < length) break;
  }
  return end;
}

boost::asio::awaitable<PrefixHashResult> PrefixHasher::run(PrefixHasher h) {
  std::optional<util::Sha256> state(std::in_place);
  std::uint64_t hashed = 0;
  for (;;) {
    if (h.cells_->abandon.load()) co_return std::optional<std::string>{};
    const std::uint64_t end = h.prefix_end();
    // The prefix shrank, so bytes already hashed may be written again; SHA-256 cannot take them
    // back, and the digest is given up.
    if (end < hashed) co_return std::optional<std::string>{};
    if (end == hashed) {
      if (hashed == h.size_) co_return util::to_hex(state->finish());
      if (h.cells_->download_finished.load()) co_return std::optional<std::string>{};
      auto poll = h.clock_->sleep(kPrefixHashPoll);
      co_await std::move(poll);
      continue;
    }
    // Keeps the operation counted as working while the step reads.
    std::optional<staging::WorkPermit> permit;
    if (h.progress_) {
      auto checked = h.progress_->check_cancelled();
      if (!checked) co_return std::unexpected(ChunkedDownloadError::cancelled());
      permit = std::move(*checked);
    }
    PrefixHashStep step{h.path_, hashed, end - hashed, std::move(state), h.cells_, h.progress_};
    std::optional<util::Sha256> advanced;
    try {
      auto stepping = spawn_blocking(std::move(step));
      advanced = co_await std::move(stepping);
    } catch (const std::exception&) {
      // An exception from the step is treated like a failed read: no digest, but no failed
      // download.
      advanced.reset();
    }
    if (!advanced) {
      if (h.progress_ && h.progress_->is_cancelled()) co_return std::unexpected(ChunkedDownloadError::cancelled());
      co_return std::optional<std::string>{};
    }
    // The state was moved into the step, so it must be put back before the next pass.
    state = std::move(advanced);
    hashed = end;
    h.cells_->hashed.store(hashed);
  }
}

}  // namespace tlvn::transfer
