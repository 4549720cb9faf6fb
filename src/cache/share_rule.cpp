#include "cache/share_rule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/hub_layout.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/repo_state.hpp"
#include "util/dir_names.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace {

// As deep as a snapshot walk goes: a deeper tree is judged private.
constexpr unsigned kShareWalkMaxDepth = 64;

// What every local user needs of an entry: to read a file, to pass a folder
// (the "others" bits' values; the owning group's are these shifted by 3, and
// an ACL entry's permission is given in the same bits).
constexpr unsigned kRead = S_IROTH;
constexpr unsigned kPass = S_IXOTH;

// An access ACL's entries, as the kernel keeps them in the extended
// attribute: a version word, then a tag, a permission and an id each.
constexpr std::uint16_t kAclOwner = 0x01;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;

// The entry at `path` (its own access ACL, not one of a link's target
// unless `follow`) keeps no local user from `need`: the owning group, every
// named user and group and the mask grant it as well as others do. Its
// owner may grant itself anything, so the owner's own entry is not asked.
// An ACL that cannot be read counts as keeping someone out.
bool acl_grants(const std::string& path, bool follow, unsigned need) {
  std::vector<unsigned char> acl(4096);
  const auto read = [&] {
    return follow ? ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size())
                  : ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  };
  ssize_t n = read();
  // A filesystem that keeps longer ACLs than the first guess (tmpfs, XFS):
  // asked again with room for the largest value the kernel keeps.
  if (n < 0 && errno == ERANGE) {
    acl.resize(64 * 1024);
    n = read();
  }
  if (n < 0) return errno == ENODATA || errno == ENOTSUP;  // no ACL: the mode says it all
  const auto size = static_cast<std::size_t>(n);
  if (size < kAclHeader || (size - kAclHeader) % kAclEntry != 0) return false;
  for (std::size_t at = kAclHeader; at < size; at += kAclEntry) {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::memcpy(&tag, acl.data() + at, sizeof tag);
    std::memcpy(&perm, acl.data() + at + 2, sizeof perm);
    if (tag != kAclOwner && (perm & need) == 0) return false;
  }
  return true;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool mode_grants(const struct stat& st, unsigned need) {
  return (st.st_mode & need) != 0 && (st.st_mode & (need << 3)) != 0;
}

// The folder open at `fd` (whose status is `st`) lets every local user through.
bool passable_by_others(int fd, const struct stat& st) {
  return S_ISDIR(st.st_mode) && mode_grants(st, kPass) && acl_grants(fd_path(fd), true, kPass);
}

bool folder_readable_by_every_user(const util::DirFd& dir, unsigned depth) {
  if (depth > kShareWalkMaxDepth) return false;
  const auto own = dir.stat();
  if (!own || !passable_by_others(dir.get(), *own)) return false;
  const auto names = util::dir_names_at(dir.get());
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // Judged again by the descriptor opened: a folder swapped in after the
      // look is the one that counts.
      const auto sub = dir.open_dir(name);
      if (!sub || !folder_readable_by_every_user(*sub, depth + 1)) return false;
    } else if (S_ISREG(st.st_mode) &&
               (!mode_grants(st, kRead) || !acl_grants(fd_path(dir.get()) + "/" + name, false, kRead))) {
      return false;
    }
  }
  return true;
}

// The hub open at `hub` and every folder above it up to / let others
// through: a user's world-readable repository in a folder of theirs that no
// one else may enter is still theirs alone. Climbed by "..", which is never
// a link, from the descriptor held; each folder opened only as a place
// (O_PATH), which needs no leave to read it.
bool path_passable_by_others(const util::DirFd& hub) {
  // Deeper than any path the kernel resolves: a loop of mounts ends here.
  constexpr unsigned kMostLevels = 2048;
  struct stat st {};
  if (::fstat(hub.get(), &st) != 0 || !passable_by_others(hub.get(), st)) return false;
  util::UniqueFd here(::fcntl(hub.get(), F_DUPFD_CLOEXEC, 0));
  for (unsigned level = 0; here && level < kMostLevels; ++level) {
    util::UniqueFd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return false;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return true;  // "/" is its own parent
    if (!passable_by_others(up.get(), above)) return false;
    st = above;
    here = std::move(up);
  }
  return false;
}

}  // namespace

bool readable_by_every_user(const util::DirFd& repo) { return folder_readable_by_every_user(repo, 0); }

bool repo_shared(const util::DirFd& hub, std::string_view name, const util::DirFd& repo) {
  const auto held = repo.stat();
  if (!held) return false;
  const RepoState state = inspect_repository(hub, name);
  if (state.owned && state.directory && state.identity == identity_of(*held) && held->st_uid == ::geteuid())
    return true;
  return path_passable_by_others(hub) && readable_by_every_user(repo);
}

std::expected<util::DirFd, std::optional<util::IoError>> open_shared_repo(const util::DirFd& hub,
                                                                         std::string_view name) {
  auto repo = hub.open_dir(name);
  if (!repo) return std::unexpected(std::move(repo).error());
  if (!repo_shared(hub, name, *repo)) return std::unexpected(std::nullopt);
  return std::move(*repo);
}

std::size_t count_private_repositories(const std::filesystem::path& hub) {
  std::size_t count = 0;
  const auto opened = open_hub_dir(hub);
  if (!opened) return count;
  for (const auto& name : list_hub_repo_dirs(hub)) {
    const auto repo = opened->open_dir(name);
    if (repo && !repo_shared(*opened, name, *repo)) ++count;
  }
  return count;
}

}  // namespace tlvn::cache
