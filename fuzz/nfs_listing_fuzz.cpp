// A repository tree as an NFS origin server lists it (names and link
// targets are the server's bytes) on arbitrary bytes, one entry a line:
// "d PATH", "f PATH" or "l PATH<TAB>TARGET". The link check, which follows
// every listed link through the listed tree, must answer without a fault
// and in bounded time; a tree without links never escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nfs/nfs_repo_tree.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  tlvn::nfs::OriginRepoTree tree;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() < 2 || line[1] != ' ') continue;
    const char kind = line[0];
    line.remove_prefix(2);
    if (kind == 'd') {
      tree.dirs.push_back(tlvn::util::lossy_utf8(line));
    } else if (kind == 'f') {
      tree.files.push_back(tlvn::nfs::OriginTreeFile{tlvn::util::lossy_utf8(line), "handle", 1});
    } else if (kind == 'l') {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      tree.links.push_back(tlvn::nfs::OriginTreeLink{tlvn::util::lossy_utf8(line.substr(0, tab)),
                                                     tlvn::util::lossy_utf8(line.substr(tab + 1))});
    }
  }
  const auto escape = tlvn::nfs::listed_link_escape(tree);
  if (escape && tree.links.empty()) __builtin_trap();
  return 0;
}
