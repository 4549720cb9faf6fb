#pragma once
// The parts the repository copies (repo_copy.hpp) share among their files,
// and nothing else includes: reading the source repository
// (repo_copy_source.cpp), the staging directory and its files
// (repo_copy_staging.cpp), publishing a staged repository
// (repo_copy_publish.cpp) and the copies themselves (repo_copy.cpp).
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/origin/origin_sweep.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache::repo_copy_detail {

using CopyResult = std::expected<void, OriginCopyError>;

// ---- The source repository (repo_copy_source.cpp)

// A directory of a source repository: its descriptor, reached from the
// repository's own one name at a time without following a link, and its
// place below the repository.
struct SourceDir {
  std::shared_ptr<const util::DirFd> fd;
  std::filesystem::path relative;
};

// An entry as the listing saw it (metadata without following a link).
struct SourceEntry {
  std::string name;
  struct stat st {};
};

// The source repository of a copy, open: every link of the copy must stay
// inside it.
struct CopyRoot {
  std::shared_ptr<const util::DirFd> repo;
};

[[nodiscard]] std::expected<std::shared_ptr<const util::DirFd>, OriginCopyError> open_source_repo(
    const std::filesystem::path& source);
[[nodiscard]] std::expected<std::vector<SourceEntry>, OriginCopyError> list_source(const SourceDir& dir);
[[nodiscard]] std::expected<SourceDir, OriginCopyError> enter_source(const SourceDir& dir, const SourceEntry& entry);
[[nodiscard]] std::expected<util::UniqueFd, OriginCopyError> open_source_file(const SourceDir& dir,
                                                                            const SourceEntry& entry);
[[nodiscard]] bool link_open_file(int fd, const util::DirFd& dir, const std::string& name);
[[nodiscard]] std::expected<std::string, OriginCopyError> contained_link_target(const CopyRoot& root,
                                                                              const SourceDir& dir,
                                                                              const std::string& name);
[[nodiscard]] std::expected<void, OriginCopyError> check_tree_links(const CopyRoot& root, const SourceDir& dir,
                                                                    unsigned depth, unsigned max_depth);
[[nodiscard]] std::expected<void, OriginCopyError> recreate_symlink(const CopyRoot& root, const SourceDir& source,
                                                                    const std::string& source_name,
                                                                    const util::DirFd& dir, const std::string& name);
[[nodiscard]] std::expected<std::vector<std::string>, util::IoError> list_names(const util::DirFd& dir);
[[nodiscard]] std::expected<std::string, util::IoError> link_text_at(const util::DirFd& dir, const std::string& name);

// ---- The staging directory (repo_copy_staging.cpp)

[[nodiscard]] std::expected<std::uint64_t, util::IoError> staged_file_size_at(const util::DirFd& dir,
                                                                             const std::string& name);
[[nodiscard]] std::expected<util::UniqueFd, util::IoError> open_staging_file_at(const util::DirFd& dir,
                                                                               const std::string& name,
                                                                               bool truncate);
[[nodiscard]] LeftoverRule staging_rule(bool shared_origin);
[[nodiscard]] std::expected<void, util::IoError> mark_staging(const util::DirFd& made, std::string_view revision);
void remove_made(const util::DirFd& hub, std::string_view name, const util::DirFd& made);

using OwnedStaging = std::pair<std::string, util::DirFd>;

[[nodiscard]] std::expected<OwnedStaging, OriginCopyError> open_owned_staging(
    const util::DirFd& hub, std::string_view repo_dir_name, const std::string& revision, const StagingOwner& owner,
    const StaleJudge& judge, CopyProgressObserver& observer);
[[nodiscard]] std::expected<OwnedStaging, OriginCopyError> open_revision_staging(const util::DirFd& hub,
                                                                               std::string staging_name,
                                                                               const std::string& revision,
                                                                               CopyProgressObserver& observer);
[[nodiscard]] std::expected<util::DirFd, OriginCopyError> open_hub(const std::filesystem::path& destination);
[[nodiscard]] std::expected<void, util::IoError> write_staged_ref_at(const util::DirFd& staging,
                                                                     std::string_view revision);

// ---- Publishing (repo_copy_publish.cpp)

[[nodiscard]] std::expected<void, OriginCopyError> publish_staged_at(const util::DirFd& hub,
                                                                     const std::string& staging_name,
                                                                     const util::DirFd& staging,
                                                                     const std::string& name);

}  // namespace tlvn::cache::repo_copy_detail
