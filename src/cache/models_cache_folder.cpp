#include "cache/models_cache_folder.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include "core/cache_roots.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

std::uint64_t available_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const std::uint64_t blocks = st.f_bavail;
  if (unit != 0 && blocks > UINT64_MAX / unit) return UINT64_MAX;
  return blocks * unit;
}

}  // namespace

std::optional<std::string> check_models_cache_folder(const fs::path& manifest_path) {
  const std::string folder = load_cache_roots(manifest_path).primary.host_path;
  std::error_code ec;
  if (!fs::exists(folder, ec))
    return fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", folder);
  fs::directory_iterator listing(folder, ec);
  if (ec) return fmt::format("Models cache \"{}\" is not readable by the worker.", folder);
  if (available_bytes(folder) <= kCacheFreeReserveBytes)
    return fmt::format("Models cache \"{}\" has no usable space. Tolvane keeps 100 MiB free for the OS.", folder);
  return std::nullopt;
}

}  // namespace tlvn::cache
