/*
 * Names an import's staging folder, reads who wrote it, opens the repository write and clears a
 * move source, for the engines to combine. The folder path is derived first, and its identity path
 * and reader build on that. Writing starts with the transaction from begin_import_write, which the
 * ownership marker then needs. Failures come back as ModelImportError values, except in the
 * identity reader, which answers nullopt.
 */
#include "import/import_engine_routines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache_names.hpp"
#include "cache/repo_state.hpp"
#include "core/race.hpp"
#include "import/source_access.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

ImportResult<fs::path> import_staging_path(const fs::path& target, std::string_view tag) {
  const std::string name = target.filename().native();
  // A target ending in a slash has an empty filename, so "hub/" is refused here, as are dot names
  // that would not name a repository folder.
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::unexpected(ModelImportError::message("model target name is not valid UTF-8"));
  }
  return target.parent_path() / ("." + name + std::string(cache::kImportStagingInfix) + std::string(tag));
}

fs::path staging_identity_path(const fs::path& staging) {
  fs::path out = staging;
  // += appends text to the last component; /= would place the identity inside the staging folder
  // and move with it.
  out += cache::kImportStagingIdentitySuffix;
  return out;
}

std::optional<std::string> read_staging_identity(const fs::path& staging) {
  // Only the node writes identities: one someone else planted beside the
  // staging folder names nothing the node staged. It lies in a hub others may
  // write, so it is reached without a link, opened without blocking (a FIFO
  // planted there never holds the reader) and judged by its descriptor.
  auto place = util::open_entry_parent(staging_identity_path(staging));
  if (!place) return std::nullopt;
  auto file = place->parent.open_file(place->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  // One read of at most 256 bytes; text beyond that is not looked at.
  char text[256];
  const ssize_t n = ::read(file->get(), text, sizeof text);
  if (n < 0) return std::nullopt;
  return cache::parse_node_mark(std::string_view(text, static_cast<std::size_t>(n))).payload;
}

ImportResult<void> remove_source_after_idempotent_move(const fs::path& source, const FileIdentity& planned,
                                                       const ModelImportOperation& operation) {
  // The last point where a cancel keeps the source: the flag is not looked at again here once
  // removal begins.
  if (auto ok = check_operation_cancelled(operation); !ok) return ok;
  const import::SourceIdentity identity{static_cast<std::uint64_t>(planned.device),
                                        static_cast<std::uint64_t>(planned.inode), std::nullopt};
  if (auto removed = import::remove_source_tree(source, identity); !removed) {
    return std::unexpected(
        ModelImportError::message("remove source after idempotent move: " + removed.error().display()));
  }
  return {};
}

boost::asio::awaitable<ImportResult<cache::CacheWriteTransaction>> begin_import_write(
    ModelTargetLockRegistry locks, cache::WriteScope scope, ModelImportOperationPtr operation) {
  // Awaitables start lazily, so the lock is not requested until the race is awaited.
  auto begin = cache::CacheWriteTransaction::begin(std::move(locks), std::move(scope));
  auto cancelled = wait_import_cancelled(operation);
  auto race = tlvn::race(std::move(begin), std::move(cancelled));
  auto raced = co_await std::move(race);
  // Index 0 means begin finished first. A begin that ended without a transaction is reported as
  // Cancelled too, so callers see one error for both.
  if (raced.index() != 0 || !std::get<0>(raced)) co_return std::unexpected(ModelImportError::cancelled());
  co_return std::move(*std::get<0>(raced));
}

ImportResult<void> write_import_ownership_marker(cache::CacheWriteTransaction& write, std::string_view revision) {
  // Beside the repository in its hub, reached without a link.
  auto written = write.mark_owned("selected-folder-import", std::string(revision));
  if (!written) {
    return std::unexpected(
        ModelImportError::message("write selected import ownership marker: " + written.error().display()));
  }
  return {};
}

}  // namespace tlvn::import
