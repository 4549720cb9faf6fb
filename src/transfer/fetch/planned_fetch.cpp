/*
 * Puts one planned file into the staging directory by trying its sources in order until one
 * delivers bytes that match the plan. fetch_planned_file checks the relative path and revision,
 * merges sources added to the running operation into the planned list, and lets each source write
 * to the same destination. After each delivery the size is checked, then the digest: the one
 * computed during the transfer where it is usable, otherwise one read back from disk on the
 * blocking pool. A mismatch discards the file and moves on to the next source; the collected
 * failures are returned only when no source is left.
 */
#include "transfer/fetch/planned_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "transfer/fetch/planned_sources.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/sha1_stream.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kPlannedFetchLog{"tolvane_worker::staging::peer::file"};
// 1 MiB per read while hashing, which is also how much is read between two cancellation checks.
constexpr std::uint64_t kFetchChunkBytes = 1u << 20;
constexpr std::uint64_t kPublishVerifyAtOnceBytes = 16u << 20;

// Owns copies of everything hash_peer_file takes by reference, so the arguments live as long as
// the callable that runs on the blocking pool.
struct HashJob {
  fs::path path;
  staging::ModelFileIntegrity::Algorithm algorithm;
  std::string expected;
  std::uint64_t size;
  std::optional<staging::TransferProgressHandle> activity;
  std::string rel_path;
  std::shared_ptr<staging::StageOperation> operation;
  std::expected<void, PeerFetchError> operator()() const {
    return hash_peer_file(path, algorithm, expected, size, activity, rel_path, operation);
  }
};

// Size and digest of a delivered file.
asio::awaitable<std::expected<void, PeerFetchError>> verify_fetched_file(std::shared_ptr<const PlannedFetchContext> ctx,
                                                                         staging::ModelSourcePlanFile file,
                                                                         fs::path destination,
                                                                         std::optional<std::string> digest) {
  // Without a digest from the transfer the whole file has to be read again, so progress is
  // recorded before that starts; the flag is true from 16 MiB up.
  if (!digest && ctx->activity) {
    staging::record_file_progress(*ctx->activity, file.rel_path, file.size_bytes >= kPublishVerifyAtOnceBytes);
  }
  struct stat st {};
  // lstat does not follow links, so a symlink, a directory or a missing file counts as length 0
  // and fails the comparison for any non-empty planned file.
  const std::uint64_t length =
      ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (length != file.size_bytes) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification, "file size differs from the plan"));
  }
  // The transfer's digest is a SHA-256, so it can only settle files planned with that algorithm. A
  // git blob digest also covers a header, so those files go on to be read back even when a digest
  // came.
  if (file.integrity.algorithm == staging::ModelFileIntegrity::Algorithm::Sha256 && digest) {
    if (!util::iequals_ascii(*digest, file.integrity.digest)) {
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification, "sha256 mismatch"));
    }
    co_return std::expected<void, PeerFetchError>{};
  }
  // Declared outside the block so that the permit is held in the coroutine frame until the hash
  // has finished, not just while it is taken.
  std::optional<staging::WorkPermit> permit;
  if (ctx->activity && ctx->activity->operation_id && ctx->operation) {
    auto taken = staging::check_transfer_cancelled(ctx->operation);
    if (!taken) co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::CancelledChecked, taken.error()));
    permit.emplace(std::move(*taken));
  }
  HashJob job{
      destination,   file.integrity.algorithm, file.integrity.digest, file.size_bytes, ctx->activity, file.rel_path,
      ctx->operation};
  std::string failure;
  try {
    // An exception from the hash task becomes an ordinary error, so the caller can record it and
    // try its next source.
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::HashTaskFailed, "hash task failed: " + failure));
}

bool is_upstream(const staging::ModelSourceRef& s) { return std::holds_alternative<staging::UpstreamSource>(s); }

}  // namespace

// Accepts exactly 40 or 64 hex digits, the lengths of a SHA-1 and a SHA-256, in either letter
// case; an empty string fails on length.
bool is_hex_revision(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Puts the added sources just before the first upstream one, so they are tried after the peers
// listed ahead of it: planned [A, upstream U] with added [B] gives [A, B, U]. With no upstream in
// the plan they go last. Duplicates are kept.
std::vector<staging::ModelSourceRef> effective_sources(const std::vector<staging::ModelSourceRef>& planned,
                                                       const std::vector<staging::ModelSourceRef>& added) {
  std::vector<staging::ModelSourceRef> out;
  out.reserve(planned.size() + added.size());
  bool placed = added.empty();
  for (const auto& s : planned) {
    if (!placed && is_upstream(s)) {
      out.insert(out.end(), added.begin(), added.end());
      placed = true;
    }
    out.push_back(s);
  }
  if (!placed) out.insert(out.end(), added.begin(), added.end());
  return out;
}

// Joins base and path with exactly one slash, however many the base ends with.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out(base_url);
  out += '/';
  for (const char ch : rel_path) {
    // The cast keeps bytes from 0x80 up positive; a negative char would give an index outside the
    // digit table.
    const auto c = static_cast<unsigned char>(ch);
    // Slashes stay as separators, while everything but ASCII letters and digits is escaped byte by
    // byte, punctuation included: "a b.bin" becomes "a%20b%2Ebin".
    if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

// Reads the file once and compares its digest with the expected hex, ignoring letter case. Size
// goes into the git blob header only; it is not compared with the bytes read, so the caller checks
// the length first.
std::expected<void, PeerFetchError> hash_peer_file(const fs::path& path,
                                                   staging::ModelFileIntegrity::Algorithm algorithm,
                                                   const std::string& expected, std::uint64_t size,
                                                   const std::optional<staging::TransferProgressHandle>& activity,
                                                   const std::string& rel_path,
                                                   const std::shared_ptr<staging::StageOperation>& operation) {
  // O_NOFOLLOW makes the open fail if the last path component is a symlink.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::Verification, "open for hashing: " + util::IoError::last().display()));
  }
  const bool git_blob = algorithm == staging::ModelFileIntegrity::Algorithm::GitBlobSha1;
  std::optional<util::Sha256> sha256;
  std::optional<util::Sha1Stream> sha1;
  if (git_blob) {
    sha1.emplace();
    const std::string header = "blob " + std::to_string(size);
    // Git hashes "blob SIZE" and a zero byte ahead of the content. The extra byte is the string's
    // own terminator: for size 12, seven characters plus one make 8 bytes.
    sha1->update(std::string_view(header.data(), header.size() + 1));  // with its zero byte
  } else {
    sha256.emplace();
  }
  std::vector<std::uint8_t> buffer(kFetchChunkBytes);
  for (;;) {
    // Checked before every read, so a cancelled operation stops within one buffer instead of
    // hashing a large file to its end.
    if (operation && operation->cancelled()) {
      return std::unexpected(
          PeerFetchError(PeerFetchError::Kind::Cancelled, std::string(staging::kTransferCancelledText)));
    }
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal consumed nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          PeerFetchError(PeerFetchError::Kind::Verification, "hash read: " + util::IoError::last().display()));
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (sha1) sha1->update(piece);
    if (sha256) sha256->update(piece);
    if (activity) staging::activity_update_progress(*activity, rel_path);
  }
  const std::string actual = sha1 ? util::to_hex(sha1->finish()) : util::to_hex(sha256->finish());
  if (!util::iequals_ascii(actual, expected)) {
    return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification,
                                          std::string(git_blob ? "git blob sha1" : "sha256") + " mismatch"));
  }
  return {};
}

asio::awaitable<std::expected<FetchedFile, PeerFetchError>> fetch_planned_file(
    std::shared_ptr<const PlannedFetchContext> ctx, staging::ModelSourcePlanFile file) {
  // Must come before the join below: with an absolute right-hand side, the path operator would
  // drop the staging directory altogether.
  if (auto canonical = cache::validate_canonical_relative_path(file.rel_path, "source plan file path"); !canonical) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::LocalIo, std::move(canonical.error())));
  }
  if (!is_hex_revision(ctx->revision)) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::LocalIo,
                                             "source plan revision must be a 40- or 64-character hexadecimal value"));
  }
  const fs::path destination = ctx->staging_dir / file.rel_path;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) {
    co_return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::LocalIo, "create staging subdirectory: " + util::IoError(ec).display()));
  }
  // Read once per call; sources added to the operation after this point are not seen by the loop
  // below.
  const auto added = ctx->operation ? ctx->operation->extra_sources() : std::vector<staging::ModelSourceRef>{};
  const auto sources = effective_sources(file.sources, added);

  std::vector<SourceFailure> failures;
  for (const auto& planned : sources) {
    const auto source = planned_source(planned);
    const SourceKind kind = source->kind();
    const std::string label = source->label();
    if (ctx->activity) staging::activity_set_file_source(*ctx->activity, file.rel_path, label);
    auto attempting = source->fetch(ctx, file, destination);
    FetchAttempt attempt = co_await std::move(attempting);
    if (!attempt) {
      // The destination is left alone here, unlike after a failed verification. The last field
      // tells the two cases apart: false when the fetch failed, true when a delivered file was
      // rejected.
      failures.push_back({kind, std::move(attempt.error()), false});
      continue;
    }
    auto check = verify_fetched_file(ctx, file, destination, std::move(*attempt));
    auto verified = co_await std::move(check);
    if (!verified) {
      (void)::unlink(destination.c_str());
      // The rejected bytes are gone, so the file's progress goes back to 0 before the next source
      // starts.
      if (ctx->activity)
        staging::track_resumed_transfer(*ctx->activity, file.rel_path, label, staging::TransferBytesMode::Reset, 0);
      failures.push_back({kind, std::move(verified.error()), true});
      continue;
    }
    // Reached only after size and digest matched, so a file is not reported done on delivery
    // alone.
    if (ctx->activity) staging::activity_file_done(*ctx->activity, file.rel_path, label);
    co_return FetchedFile{file.size_bytes, kind};
  }
  // Also reached when there were no sources at all, with an empty failure list.
  kPlannedFetchLog.warn("all controller-assigned sources failed for model file",
                        {{"file", file.rel_path}, {"failures", std::to_string(failures.size())}});
  co_return std::unexpected(PeerFetchError::all_sources_failed(file.rel_path, std::move(failures)));
}

}  // namespace tlvn::transfer
