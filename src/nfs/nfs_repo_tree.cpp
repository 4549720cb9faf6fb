/*
 * Collects the files, directories and links below an origin directory by recursing one directory
 * at a time into a single shared tree. When the top level has been listed, the links are replayed
 * against that tree by a purely textual walk, which contacts no server. An entry with an unusable
 * name, a failed call or an escaping link fails the whole listing.
 */
#include "nfs/nfs_repo_tree.hpp"

#include <fmt/format.h>

#include <deque>
#include <unordered_map>

#include "nfs/nfs_walk.hpp"
#include "util/text.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

namespace {

// Tests the raw bytes, since a slash or a zero byte would change which path the name stands for.
bool is_single_component(std::string_view raw_name) {
  return !raw_name.empty() && raw_name.find('/') == std::string_view::npos &&
         raw_name.find('\0') == std::string_view::npos;
}

// Empty pieces are kept, except after a final slash: "a//b/" gives "a", "" and "b". The walk skips
// the empty ones.
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  while (!path.empty()) {
    const auto slash = path.find('/');
    pieces.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

// Simulates path resolution for each link separately, with its own position and its own expansion
// count.
std::optional<std::string> listed_link_escape(const OriginRepoTree& tree) {
  std::unordered_map<std::string, const std::string*> targets;
  // Holds pointers into tree.links, valid because the tree is not changed during the check. If a
  // path occurs twice, the first link wins.
  for (const auto& link : tree.links) targets.emplace(link.path, &link.target);
  for (const auto& link : tree.links) {
    const auto refused = [&](std::string_view why) {
      return fmt::format("nfs origin: the link \"{}\" {} (target \"{}\")", link.path, why, link.target);
    };
    // Where the walk stands (pieces below the listed directory) and the
    // names still to take, the link's own target first.
    std::vector<std::string> at = path_pieces(link.path);
    // A link with no path of its own (a tree not made by the lister) stands
    // in the listed directory itself.
    if (!at.empty()) at.pop_back();
    std::deque<std::string> names;
    std::uint32_t expansions = 0;
    const auto expand = [&](const std::string& target) -> std::optional<std::string> {
      // The link's own target counts as the first expansion, so the ninth is refused. This also
      // ends cycles such as a link that names itself.
      if (++expansions > kRepoTreeMaxLinkExpansions)
        return refused(fmt::format("goes through more than {} links", kRepoTreeMaxLinkExpansions));
      if (target.starts_with('/')) return refused("points outside the listed directory");
      auto pieces = path_pieces(target);
      // Goes in front of the names still waiting, because a link's target must be walked before
      // whatever follows the link.
      names.insert(names.begin(), pieces.begin(), pieces.end());
      return std::nullopt;
    };
    std::optional<std::string> failure = expand(link.target);
    while (!failure && !names.empty()) {
      std::string name = std::move(names.front());
      names.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        // Checked at every step, so a target that climbs out and comes back in is refused too.
        if (at.empty()) failure = refused("points outside the listed directory");
        else at.pop_back();
        continue;
      }
      at.push_back(std::move(name));
      // Suppose "s" points to "." and "a/l" to "../s/../x". From "a", the first ".." leads to the
      // top; "s" expands to "." and stays there; the next ".." then climbs out and is refused,
      // although the text alone looks harmless.
      if (const auto found = targets.find(joined(at)); found != targets.end()) {
        // A relative target starts from the directory holding the link, so the link's own name
        // comes off first.
        at.pop_back();
        failure = expand(*found->second);
      }
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

// The tree is borrowed through the whole recursion and must outlive the outermost await.
asio::awaitable<std::expected<void, std::string>> list_origin_repo_tree(NfsOriginSession& session, FileHandle dir,
                                                                        std::string path, OriginRepoTree* tree,
                                                                        std::uint32_t depth) {
  // Depth 16 is still listed; 17 fails before its directory is requested.
  if (depth > kRepoTreeMaxDepth) co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
  auto listing = nfs_readdir_all(session, std::move(dir));
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    // Other types, such as devices and sockets, are left out silently, before their names are
    // checked.
    if (entry.type != kNfsRegular && entry.type != kNfsDirectory && entry.type != kNfsSymlink) continue;
    if (!is_single_component(entry.raw_name)) {
      co_return std::unexpected(fmt::format(
          "nfs origin: the server listed an entry named \"{}\" in \"{}\", which is not a single file name",
          util::lossy_utf8(entry.raw_name), path));
    }
    std::string entry_path = path.empty() ? entry.name : path + "/" + entry.name;
    if (entry.type == kNfsRegular) {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no file handle"));
      tree->files.push_back(OriginTreeFile{std::move(entry_path), std::move(*entry.handle), entry.size});
    } else if (entry.type == kNfsDirectory) {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no dir handle"));
      // Copied before the next line moves the path away. Parents thus precede their children, so
      // directories can be created in list order.
      tree->dirs.push_back(entry_path);
      // Awaited before the next entry is handled, so the session serves one call at a time and the
      // order stays pre-order.
      auto below = list_origin_repo_tree(session, std::move(*entry.handle), std::move(entry_path), tree, depth + 1);
      auto listed = co_await std::move(below);
      if (!listed) co_return std::unexpected(listed.error());
    } else {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
      auto reading = nfs_readlink_call(session, std::move(*entry.handle));
      auto link = co_await std::move(reading);
      if (!link) co_return std::unexpected(link.error());
      // The call can succeed while the server refuses the request, so the status is tested
      // separately.
      if (link->status != kNfs3Ok) co_return std::unexpected("nfs origin readlink: " + nfs_status_name(link->status));
      tree->links.push_back(OriginTreeLink{std::move(entry_path), util::lossy_utf8(link->target)});
    }
  }
  // Only the whole tree tells where a target that climbs through another
  // link ends.
  if (depth == 0) {
    // A refusal here leaves the tree filled, so callers must go by the result and not by its
    // contents.
    if (auto escape = listed_link_escape(*tree)) co_return std::unexpected(std::move(*escape));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tlvn::nfs
