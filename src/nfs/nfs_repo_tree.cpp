#include "nfs/nfs_repo_tree.hpp"

#include <fmt/format.h>

#include "nfs/nfs_walk.hpp"
#include "util/text.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

namespace {

std::size_t component_count(std::string_view path) {
  std::size_t count = 0;
  bool in_component = false;
  for (char c : path) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++count;
    }
  }
  return count;
}

bool is_single_component(std::string_view raw_name) {
  return !raw_name.empty() && raw_name.find('/') == std::string_view::npos &&
         raw_name.find('\0') == std::string_view::npos;
}

}  // namespace

bool link_target_stays_inside(std::string_view link_dir, std::string_view target) {
  if (!target.empty() && target.front() == '/') return false;
  std::int64_t level = static_cast<std::int64_t>(component_count(link_dir));
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view piece = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (--level < 0) return false;
    } else {
      ++level;
    }
  }
  return true;
}

asio::awaitable<std::expected<void, std::string>> list_origin_repo_tree(NfsOriginSession& session, FileHandle dir,
                                                                        std::string path, OriginRepoTree* tree,
                                                                        std::uint32_t depth) {
  if (depth > kRepoTreeMaxDepth) co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
  auto listing = nfs_readdir_all(session, std::move(dir));
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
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
      tree->dirs.push_back(entry_path);
      auto below = list_origin_repo_tree(session, std::move(*entry.handle), std::move(entry_path), tree, depth + 1);
      auto listed = co_await std::move(below);
      if (!listed) co_return std::unexpected(listed.error());
    } else {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
      auto reading = nfs_readlink_call(session, std::move(*entry.handle));
      auto link = co_await std::move(reading);
      if (!link) co_return std::unexpected(link.error());
      if (link->status != kNfs3Ok) co_return std::unexpected("nfs origin readlink: " + nfs_status_name(link->status));
      if (!link_target_stays_inside(path, link->target)) {
        co_return std::unexpected(fmt::format(
            "nfs origin: the link \"{}\" points outside the listed directory (target \"{}\")", entry_path,
            util::lossy_utf8(link->target)));
      }
      tree->links.push_back(OriginTreeLink{std::move(entry_path), util::lossy_utf8(link->target)});
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tlvn::nfs
