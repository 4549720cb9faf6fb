/*
 * Tests the primary cache folder for existence, listing and usable space, in that order, and
 * returns the text for the first test that fails.
 */
#include "cache/models_cache_folder.hpp"

#include <fmt/format.h>

#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<std::string> check_models_cache_folder(const DiskReservationRegistry& reservations,
                                                     const fs::path& manifest_path) {
  const std::string folder = load_cache_roots(manifest_path).primary.host_path;
  std::error_code ec;
  // A lookup that fails with an error also gives false, so it is reported as a missing folder.
  if (!fs::exists(folder, ec))
    return fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", folder);
  // Opening the iterator is the whole test; the entries are not walked.
  fs::directory_iterator listing(folder, ec);
  if (ec) return fmt::format("Models cache \"{}\" is not readable by the worker.", folder);
  // Free space that cannot be determined refuses the folder just as zero does.
  const auto usable = usable_free_bytes(reservations, folder);
  if (!usable || *usable == 0)
    return fmt::format("Models cache \"{}\" has no usable space. Tolvane keeps 100 MiB free for the OS.", folder);
  return std::nullopt;
}

}  // namespace tlvn::cache
