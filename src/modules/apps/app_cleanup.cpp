// Undoing what a launch left: an app's network and its data directory.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "core/manifest_reading.hpp"
#include "modules/apps/app_commands.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/dir_names.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;

namespace {

// The names in the directory open at `dir` (without "." and ".."), read
// before anything is removed so the listing never runs over a changing folder.
std::expected<std::vector<std::string>, util::IoError> list_names_at(int dir) {
  auto names = util::dir_names_at(dir);
  if (!names) return std::unexpected(util::IoError::from_errno(names.error()));
  return std::move(*names);
}

// Empties the directory open at `dir`. Entries are looked at without
// following links, so a link inside goes as a link and what it names stays.
std::expected<void, util::IoError> remove_contents_at(int dir) {
  auto names = list_names_at(dir);
  if (!names) return std::unexpected(std::move(names).error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(util::IoError::last());
    }
    if (S_ISDIR(st.st_mode)) {
      const util::UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return std::unexpected(util::IoError::last());
      if (auto emptied = remove_contents_at(child.get()); !emptied) return emptied;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return std::unexpected(util::IoError::last());
    }
  }
  return {};
}

// Deletes the directory at the resolved `target` and all below it, working
// from descriptors opened without following a final link: a link swapped in
// after the caller's check cannot send the deletion elsewhere.
std::expected<void, util::IoError> remove_directory_tree(const std::filesystem::path& target) {
  const auto parent_path = target.parent_path();
  const auto name = target.filename();
  const util::UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(util::IoError::last());
  {
    const util::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(util::IoError::last());
    if (auto emptied = remove_contents_at(dir.get()); !emptied) return emptied;
  }
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::IoError::last());
  return {};
}

link::ModuleResult purge_data(const PurgePayload& payload, const std::filesystem::path& manifest_path) {
  auto manifest = read_manifest_or_message(manifest_path);
  if (!manifest) return std::unexpected(link::ModuleError::other(std::move(manifest).error()));
  const std::string data_root(util::trim(manifest->data_root));
  if (data_root.empty()) {
    return std::unexpected(link::ModuleError::other("the node manifest declares no dataRoot \u2014 nothing to purge"));
  }
  const std::filesystem::path root(data_root);
  const auto apps_root = root / "apps";
  const auto target = root / payload.data_subdir;

  link::Json out = link::Json::object();
  out["ok"] = true;
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(target, ec);
  if (ec) {
    out["removed"] = false;
    return out;
  }
  if (!path_within_roots(resolved, {apps_root})) {
    return std::unexpected(link::ModuleError::other(
        fmt::format("refusing to purge {}: it resolves outside {}", resolved.string(), apps_root.string())));
  }
  if (resolved == std::filesystem::canonical(apps_root, ec)) {
    return std::unexpected(link::ModuleError::other("refusing to purge the whole apps data root"));
  }
  if (auto removed = remove_directory_tree(resolved); !removed) {
    return std::unexpected(
        link::ModuleError::other(fmt::format("cannot purge {}: {}", resolved.string(), removed.error().display())));
  }
  out["removed"] = true;
  return out;
}

}  // namespace

bool path_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(root, ec);
    if (ec) continue;
    auto p = path.begin();
    auto r = resolved.begin();
    while (r != resolved.end() && p != path.end() && *r == *p) {
      ++r;
      ++p;
    }
    if (r == resolved.end()) return true;
  }
  return false;
}

asio::awaitable<link::ModuleResult> run_app_network_remove(NetworkPayload payload, AppsOptions options) {
  if (auto name = check_app_resource_name(payload.network); !name) co_return std::unexpected(name.error());
  auto client = connect_apps_docker(options);
  if (!client) co_return std::unexpected(std::move(client).error());
  // Whatever stops the removal (no such network, still in use, no answer)
  // is an answer, not a failure: the controller only needs to know whether
  // the network is gone.
  auto remove = client->remove_network(payload.network);
  const auto removed = co_await std::move(remove);
  link::Json out = link::Json::object();
  out["removed"] = removed.has_value();
  co_return out;
}

asio::awaitable<link::ModuleResult> run_app_purge_data(PurgePayload payload,
                                                       std::shared_ptr<const link::ModuleContext> ctx) {
  if (auto rule = validate_app_data_subdir(payload.data_subdir); !rule) co_return std::unexpected(rule.error());
  auto job = [payload = std::move(payload), manifest_path = ctx->manifest_path] {
    return purge_data(payload, manifest_path);
  };
  auto purge = spawn_blocking(std::move(job));
  co_return co_await std::move(purge);
}

}  // namespace tlvn::modules::apps
