/*
 * Finds how many bytes a writer may still add at a path that need not exist yet, by asking the
 * filesystem of its nearest existing ancestor.
 */
#include "import/free_space.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>

namespace tlvn::import {

std::optional<std::uint64_t> statvfs_available_bytes(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  std::error_code ec;
  while (!std::filesystem::exists(probe, ec)) {
    if (!probe.has_relative_path() || probe.parent_path() == probe) return std::nullopt;
    probe = probe.parent_path();
    // A relative "a/b" climbs to "a", then to an empty path, which stands for the current folder.
    if (probe.empty()) probe = ".";
  }
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const std::uint64_t blocks = st.f_bavail;
  // Dividing first detects the overflow before the product could wrap to a small figure.
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * unit;
}

}  // namespace tlvn::import
