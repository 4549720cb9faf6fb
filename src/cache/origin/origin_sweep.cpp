#include "cache/origin/origin_sweep.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/origin/nfs_origin_removal.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "cache/unique_names.hpp"
#include "core/log.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

constexpr log::Logger kSweepLog{"tolvane_worker::cache::origin_sweep"};

// Every node marks a staging folder as it makes it (its identity file,
// bound to it) and the mark goes with it when it is taken aside to a
// removal name; folder and mark have the one owner of the node that made
// them, as the server maps it.
const LeftoverRule kMarkedByANode{.mark_name = std::string(kStagingRevisionFile), .beside = false, .shared_origin = true};

std::string stat_stamp(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{}:{}.{}:{}", st.st_dev, st.st_ino, st.st_mode & S_IFMT, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size);
}

}  // namespace

bool is_repo_origin_staging(std::string_view name, std::string_view repo_dir_name) {
  if (repo_dir_name == kEveryRepository) {
    const auto at = name.find(kStagingRevisionSuffixPrefix);
    return name.starts_with(kRepoDirPrefix) && at != std::string_view::npos && at > kRepoDirPrefix.size() &&
           name.size() > at + kStagingRevisionSuffixPrefix.size();
  }
  const std::string base = fmt::format("{}{}", repo_dir_name, kStagingRevisionSuffixPrefix);
  return !repo_dir_name.empty() && name.starts_with(base) && name.size() > base.size();
}

std::optional<std::string> mounted_entry_stamp(const util::DirFd& hub, const std::string& name) {
  auto entry = hub.stat_at(name);
  if (!entry) return std::nullopt;
  std::string stamp = stat_stamp(*entry);
  if (S_ISDIR(entry->st_mode)) {
    if (auto marker = hub.stat_at(name + "/" + std::string(kStagingRevisionFile)))
      stamp += "|" + stat_stamp(*marker);
  }
  return stamp;
}

void sweep_mounted_origin_hub(const util::DirFd& hub, std::string_view repo_dir_name, std::string_view spared,
                              const StaleJudge& judge) {
  const auto names = util::dir_names_at(hub.get());
  if (!names) {
    kSweepLog.warn("could not look for stale entries on the shared origin", {{"error", std::error_code(names.error(), std::generic_category()).message()}});
    return;
  }
  judge.sightings->keep_only(judge.hub, std::set<std::string>(names->begin(), names->end()));
  for (const auto& name : *names) {
    const bool leftover = name.starts_with(kRemovingPrefix);
    const bool staging = is_repo_origin_staging(name, repo_dir_name);
    if (!leftover && !staging) continue;
    if (!spared.empty() && name.starts_with(spared)) continue;
    const auto stamp = mounted_entry_stamp(hub, name);
    if (!stamp) continue;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        leftover ? std::chrono::duration_cast<std::chrono::seconds>(kLeftoverRemovalAge)
                 : std::chrono::duration_cast<std::chrono::seconds>(kStaleStagingAge));
    if (!judge.stale(name, *stamp, age)) continue;
    // A name proves nothing: any writer of the hub may rename another user's
    // folder to it. Only an entry a node marked as its own (its identity
    // file, bound to it) is swept, and by that identity.
    const auto look = look_at_leftover(hub, name, kMarkedByANode);
    if (!look || look->kind != Leftover::Kind::Own) {
      if (look) {
        kSweepLog.info("left an entry no node marked as its own on the shared origin",
                       {{"name", util::lossy_utf8(name)}, {"owner_uid", std::to_string(look->owner)}});
      }
      judge.sightings->forget(judge.hub, name);
      continue;
    }
    if (!judge.spend()) continue;
    std::string doomed = name;
    if (staging) {
      doomed = removal_reserved_name();
      if (auto moved = hub.rename_to(name, hub, doomed, RENAME_NOREPLACE); !moved) {
        // Gone already: its writer published or removed it.
        if (moved.error().code() != std::errc::no_such_file_or_directory) {
          kSweepLog.warn("could not take a stale staging folder aside on the shared origin",
                         {{"name", util::lossy_utf8(name)}, {"error", moved.error().display()}});
        }
        continue;
      }
    }
    judge.sightings->forget(judge.hub, name);
    if (auto removed = remove_repository_at(hub, doomed, look->identity); !removed) {
      kSweepLog.warn("could not remove a stale entry from the shared origin",
                     {{"name", util::lossy_utf8(name)}, {"error", removed.error().display()}});
      continue;
    }
    kSweepLog.info(staging ? "removed a stale staging folder from the shared origin"
                           : "removed a leftover removal from the shared origin",
                   {{"name", util::lossy_utf8(name)}});
  }
}

}  // namespace tlvn::cache
