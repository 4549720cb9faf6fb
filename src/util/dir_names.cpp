/*
 * Collects directory names from a path or an open descriptor. Both openers pass their stream to
 * read_dir_names, which owns it from then on.
 */
#include "util/dir_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tlvn::util {

std::expected<std::vector<std::string>, int> read_dir_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null at the end and on failure alike; clearing errno before each call tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::expected<std::vector<std::string>, int> dir_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  return read_dir_names(d);
}

std::expected<std::vector<std::string>, int> dir_names_at(int fd) {
  // A fresh open has its own read position, which a dup would share with the caller's descriptor.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    ::close(own);
    return std::unexpected(err);
  }
  return read_dir_names(d);
}

}  // namespace tlvn::util
