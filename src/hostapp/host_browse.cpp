#include "hostapp/host_browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::hostapp {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Json shown(const fs::path& p) { return util::lossy_utf8(p.string()); }

// The parent as the reply shows it; "/" has none.
Json parent_or_null(const fs::path& p) {
  if (!p.has_relative_path()) return nullptr;
  return shown(p.parent_path());
}

// Whether the entry `name` of the listed folder could itself be opened for
// listing. A folder is opened below the listed folder's descriptor without
// following a link, so a folder swapped for a link since the listing is
// refused, never opened where the link leads. An entry that is a link is
// never opened at all: the kernel's permission check on its target answers
// the same question without reaching into that target.
bool can_list(const util::DirFd& dir, const std::string& name, const struct stat& own) {
  if (S_ISLNK(own.st_mode)) return ::faccessat(dir.get(), name.c_str(), R_OK, AT_EACCESS) == 0;
  return dir.open_dir(name).has_value();
}

Json listed_entry(const util::DirFd& dir, const fs::path& dir_path, const std::string& name) {
  const auto path = (dir_path / name).string();
  struct stat own {};
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  // What the entry is, a link followed (a stat reads no folder).
  if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const auto verdict = cache::evaluate_cache_folder_policy(path);
  if (verdict.outcome == cache::CacheFolderPolicy::SystemDirectory) return nullptr;
  Json entry = {{"name", util::lossy_utf8(name)}, {"path", util::lossy_utf8(path)}};
  policy_verdict_fields(entry, verdict);
  if (!can_list(dir, name, own)) entry["error"] = "permission denied";
  return entry;
}

}  // namespace

Json browse_scope() {
  return {{"root", "/"}, {"reason", "Sensitive system trees are excluded by the fixed node policy."}};
}

Json browse_error_reply(std::string_view text) { return {{"error", std::string(text)}, {"scope", browse_scope()}}; }

Json browse_host_directory(std::string_view requested) {
  const std::string path = util::trim(requested).empty() ? std::string("/") : std::string(requested);
  if (auto valid = validate_host_path_input(path); !valid) return browse_error_reply(valid.error().display());
  auto at = resolve_absolute_ancestor(path);
  if (!at) return browse_error_reply(at.error());
  const auto resolved = at->resolved();
  const auto resolved_verdict = cache::evaluate_cache_folder_policy(resolved.string());
  if (resolved_verdict.outcome == cache::CacheFolderPolicy::SystemDirectory)
    return browse_error_reply(resolved_verdict.reason);

  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  if (ec) {
    Json reply = {{"path", shown(resolved)},
                  {"exists", false},
                  {"parent", parent_or_null(resolved)},
                  {"dirs", Json::array()},
                  {"scope", browse_scope()}};
    policy_verdict_fields(reply, resolved_verdict);
    return reply;
  }
  const auto verdict = cache::evaluate_cache_folder_policy(canonical.string());
  if (verdict.outcome == cache::CacheFolderPolicy::SystemDirectory) return browse_error_reply(verdict.reason);

  // Listed from the canonical path opened one step at a time without
  // following a link: a folder swapped for a link since it was resolved and
  // judged is refused, and what the link leads to is never listed.
  auto top = util::DirFd::open_trusted("/");
  if (!top) return browse_error_reply("cannot read directory: " + top.error().display());
  auto opened = top->open_dir(canonical.relative_path().string());
  if (!opened) return browse_error_reply("cannot read directory: " + opened.error().display());
  const int listing_fd = ::fcntl(opened->get(), F_DUPFD_CLOEXEC, 0);
  DirHandle dir(listing_fd < 0 ? nullptr : ::fdopendir(listing_fd));
  if (!dir) {
    const auto error = util::IoError::last();
    if (listing_fd >= 0) ::close(listing_fd);
    return browse_error_reply("cannot read directory: " + error.display());
  }
  std::vector<std::pair<std::string, Json>> entries;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.starts_with('.') && name != ".cache") continue;
    auto entry = listed_entry(*opened, canonical, name);
    if (!entry.is_null()) entries.emplace_back(std::move(name), std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json dirs = Json::array();
  for (auto& [name, entry] : entries) dirs.push_back(std::move(entry));
  Json reply = {{"path", shown(canonical)},
                {"exists", true},
                {"parent", parent_or_null(canonical)},
                {"dirs", std::move(dirs)},
                {"scope", browse_scope()}};
  policy_verdict_fields(reply, verdict);
  return reply;
}

std::expected<Json, HostPathError> make_host_directory(std::string_view path_text) {
  if (auto valid = validate_host_path_input(path_text); !valid) return std::unexpected(valid.error());
  const std::string path(path_text);
  auto at = resolve_absolute_ancestor(path);
  if (!at) return std::unexpected(HostPathError{HostPathError::Kind::Plain, at.error()});
  auto verdict = cache::evaluate_cache_folder_policy(at->resolved().string());
  if (verdict.outcome != cache::CacheFolderPolicy::Allowed)
    return std::unexpected(HostPathError{HostPathError::Kind::Plain, std::move(verdict.reason)});
  // Below the ancestor just checked, never through the path as received: a
  // link put in its way meanwhile must not carry new folders elsewhere.
  if (auto made = create_missing_directories(*at); !made) {
    return std::unexpected(HostPathError{HostPathError::Kind::Plain,
                                         "cannot create " + util::lossy_utf8(path) + ": " + made.error().display()});
  }
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(
        HostPathError{HostPathError::Kind::Plain,
                      "created but cannot verify " + util::lossy_utf8(path) + ": " + util::IoError(ec).display()});
  }
  auto final_verdict = cache::evaluate_cache_folder_policy(canonical.string());
  if (final_verdict.outcome != cache::CacheFolderPolicy::Allowed)
    return std::unexpected(HostPathError{HostPathError::Kind::Plain, std::move(final_verdict.reason)});
  return Json{{"ok", true}, {"path", shown(canonical)}, {"exists", true}};
}

}  // namespace tlvn::hostapp
