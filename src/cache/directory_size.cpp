#include "cache/directory_size.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "core/cache_roots.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using FileIdentity = std::pair<dev_t, ino_t>;

}  // namespace

std::uint64_t directory_size_bytes(const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return 0;
  std::set<FileIdentity> seen;
  std::vector<fs::path> pending{root};
  std::uint64_t total = 0;
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) return 0;
  seen.insert({root_st.st_dev, root_st.st_ino});
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::error_code link_ec;
        const fs::path target = fs::canonical(path, link_ec);
        if (link_ec || !path_components_within(target, root)) continue;
        if (::stat(target.c_str(), &st) != 0) continue;
      }
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      if (S_ISREG(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        // A folder reached twice (itself and through a link) is walked once.
        pending.push_back(path);
      }
    }
    ec.clear();
  }
  return total;
}

}  // namespace tlvn::cache
