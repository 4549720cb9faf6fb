/*
 * Opens a directory and hands back its descriptor only when root or the effective user owns it and
 * neither group nor others may write to it.
 */
#include "benchmark/bench_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/io_error.hpp"

namespace tlvn::benchmark {

std::expected<void, std::string> check_private_dir(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return std::unexpected(util::IoError::last().display());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory"));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return std::unexpected(std::string("directory is owned by another user"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string("directory is writable by group or others"));
  return {};
}

std::expected<util::UniqueFd, std::string> open_private_dir(const std::filesystem::path& dir) {
  // The checks run on this descriptor, not on the path, so a later rename cannot change what was
  // checked; O_NOFOLLOW refuses a link only as the last path component.
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(util::IoError::last().display());
  if (auto ok = check_private_dir(fd.get()); !ok) return std::unexpected(std::move(ok).error());
  return fd;
}

}  // namespace tlvn::benchmark
