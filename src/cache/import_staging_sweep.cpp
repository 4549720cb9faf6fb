#include "cache/import_staging_sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/plan_staging_sweep.hpp"
#include "cache/repo_state.hpp"
#include "core/log.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

const log::Logger kImportStagingSweepLog("cache.staging_sweep");

// An identity file is a few lines; anything longer is not the node's.
constexpr std::size_t kMaxMarkBytes = 4096;

std::int64_t time_millis(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1'000'000;
}

struct ImportStagingAges {
  std::int64_t now_ms;
  std::int64_t max_age_ms;
  [[nodiscard]] bool stale(std::int64_t newest_ms) const { return now_ms - newest_ms >= max_age_ms; }
};

LeftoverRule import_staging_rule(const std::string& name) {
  return {.mark_name = name + std::string(kImportStagingIdentitySuffix), .beside = true};
}

// The identity file of a staging folder just removed, when it is still the
// node's mark bound to that folder: anything put at its name since stays.
void remove_bound_identity(const util::DirFd& hub, const std::string& mark_name, const FolderIdentity& folder) {
  const auto text = read_node_marker_text(hub, mark_name, kMaxMarkBytes);
  if (!text) return;
  const NodeMark mark = parse_node_mark(*text);
  if (!mark.bound || *mark.bound != folder) return;
  (void)hub.unlink_file(mark_name);
}

// Removes the import staging folder `name` of `hub` when the node proves it
// its own, it holds no moved repository, it is stale and nobody holds it.
void sweep_import_staging(const util::DirFd& hub, const std::string& name, const ImportStagingAges& ages,
                          ImportStagingSweep& swept) {
  const auto rule = import_staging_rule(name);
  const auto look = look_at_leftover(hub, name, rule);
  if (!look || look->kind != Leftover::Kind::Own || look->payload == kImportMovedRepositoryTag) return;
  auto folder = open_repo_as(hub, name, look->identity);
  if (!folder) return;
  // Looked at first without the lock: a live import's folder is passed by
  // without ever keeping it from its lock.
  if (!ages.stale(newest_staging_time_millis(*folder))) return;
  if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) return;
  // An import that took and let go of the folder since stamped its time.
  const auto locked = folder->stat();
  if (!locked || !ages.stale(time_millis(locked->st_mtim))) return;
  const std::uint64_t bytes = directory_size_bytes_at(*folder);
  if (auto cleared = clear_own_leftover(hub, name, rule); !cleared) {
    kImportStagingSweepLog.warn("could not remove a stale import staging",
                                {{"path", (hub.path() / name).string()}, {"error", cleared.error().display()}});
    return;
  }
  remove_bound_identity(hub, rule.mark_name, look->identity);
  swept.removed.push_back(name);
  swept.bytes += bytes;
}

}  // namespace

bool is_import_staging_name(std::string_view name) {
  if (!name.starts_with('.') || name.ends_with(kImportStagingIdentitySuffix)) return false;
  name.remove_prefix(1);
  const auto infix = name.find(kImportStagingInfix);
  return name.starts_with(kRepoDirPrefix) && infix != std::string_view::npos &&
         infix + kImportStagingInfix.size() < name.size();
}

std::expected<util::UniqueFd, util::IoError> hold_import_staging(const util::DirFd& folder) {
  // A descriptor of its own: a lock belongs to the open file, and the
  // caller's descriptor may go before the import ends.
  util::UniqueFd hold(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!hold) return std::unexpected(util::IoError::last());
  if (::flock(hold.get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(util::IoError::last());
  // The age of a staging counts from the last import that used it.
  if (::futimens(hold.get(), nullptr) != 0) return std::unexpected(util::IoError::last());
  return hold;
}

std::expected<void, util::IoError> hold_import_staging_open(const util::DirFd& folder) {
  if (::flock(folder.get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(util::IoError::last());
  if (::futimens(folder.get(), nullptr) != 0) return std::unexpected(util::IoError::last());
  return {};
}

ImportStagingSweep sweep_stale_import_stagings(const fs::path& root, std::int64_t now_unix_millis,
                                               std::chrono::seconds max_age) {
  ImportStagingSweep swept;
  // Where others may move entries nothing is swept; the start's log says why.
  if (!util::check_safe_root(join_hub_dir(root))) return swept;
  auto hub = open_hub_dir(join_hub_dir(root));
  if (!hub) return swept;
  const auto names = util::dir_names_at(hub->get());
  if (!names) return swept;
  const ImportStagingAges ages{now_unix_millis, std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()};
  for (const auto& name : *names) {
    if (is_import_staging_name(name)) sweep_import_staging(*hub, name, ages, swept);
  }
  if (!swept.removed.empty()) {
    kImportStagingSweepLog.info("removed import stagings untouched for the partial staging age",
                                {{"root", root.string()},
                                 {"count", std::to_string(swept.removed.size())},
                                 {"bytes", std::to_string(swept.bytes)}});
  }
  return swept;
}

}  // namespace tlvn::cache
