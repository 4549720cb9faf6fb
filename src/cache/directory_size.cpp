#include "cache/directory_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cache/hub_layout.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using FileIdentity = std::pair<dev_t, ino_t>;

// One listing buffer for the whole walk: a hub folder of a few hundred
// entries is read in one getdents64 call.
constexpr std::size_t kListingBytes = 64 << 10;

// The walk keeps one descriptor per level of the tree, so its depth is
// bounded by the descriptor limit: a folder it cannot open counts 0, as any
// unreadable entry does.
class SizeWalk {
 public:
  std::uint64_t total = 0;

  void folder(int dir_fd) {
    // Subfolders are opened after the listing so that only one listing
    // buffer is ever in use.
    std::vector<std::string> subfolders;
    for (;;) {
      const ssize_t got = ::getdents64(dir_fd, buffer_.get(), kListingBytes);
      if (got <= 0) break;  // an unreadable rest of a listing counts 0
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        switch (entry->d_type) {
          case DT_LNK:
            // A link that resolves inside the tree names a file or folder the
            // walk reaches by its own path (a canonical path is link-free),
            // where it is counted once; one that leads out counts nothing.
            continue;
          case DT_DIR:
            subfolders.emplace_back(name);
            continue;
          case DT_REG:
          case DT_UNKNOWN:
            break;
          default:
            continue;  // devices, sockets and pipes hold no file bytes
        }
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          subfolders.emplace_back(name);
        } else if (S_ISREG(st.st_mode)) {
          // A file with several names in the tree counts once.
          if (st.st_nlink > 1 && !seen_.insert({st.st_dev, st.st_ino}).second) continue;
          total += static_cast<std::uint64_t>(st.st_size);
        }
      }
    }
    for (const auto& name : subfolders) {
      util::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      if (enter(sub.get())) folder(sub.get());
    }
  }

  // Whether a folder is new to the walk: one mounted twice inside the tree
  // (a bind mount) is walked once.
  bool enter(int dir_fd) {
    struct stat st {};
    return ::fstat(dir_fd, &st) == 0 && S_ISDIR(st.st_mode) && seen_.insert({st.st_dev, st.st_ino}).second;
  }

 private:
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kListingBytes);
  std::set<FileIdentity> seen_;
};

}  // namespace

std::uint64_t directory_size_bytes_at(const util::DirFd& dir) {
  // A listing of its own ("." reopened, not a duplicate that would share the
  // caller's position in the folder).
  util::UniqueFd own(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return 0;
  SizeWalk walk;
  if (walk.enter(own.get())) walk.folder(own.get());
  return walk.total;
}

std::uint64_t directory_size_bytes(const fs::path& dir) {
  // The folder itself is taken as the caller names it (a configured cache
  // root may be a link, a folder of the door names itself through
  // /proc/self/fd); nothing below it is reached through a link.
  const auto root = util::DirFd::open_trusted(dir);
  return root ? directory_size_bytes_at(*root) : 0;
}

std::uint64_t repo_directory_size_bytes(const fs::path& repo_dir) {
  const auto repo = open_repo_dir(repo_dir);
  return repo ? directory_size_bytes_at(*repo) : 0;
}

std::uint64_t hub_directory_size_bytes(const fs::path& hub) {
  const auto opened = open_hub_dir(hub);
  return opened ? directory_size_bytes_at(*opened) : 0;
}

}  // namespace tlvn::cache
