#include "util/safe_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

#include "util/unique_fd.hpp"

namespace tlvn::util {

namespace fs = std::filesystem;

namespace {

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As the kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinks = 40;

bool owner_trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

bool others_may_move(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0; }

IoError refusal(std::string text) {
  return IoError(std::make_error_code(std::errc::operation_not_permitted), std::move(text));
}

std::string fix_for(const fs::path& folder, uid_t owner, mode_t mode) {
  const std::string dir = folder.string();
  const std::string chmod = fmt::format("chmod +t {0}` or `chmod go-w {0}", dir);
  if (!owner_trusted(owner) && others_may_move(mode)) return fmt::format("chown root {}` and `{}", dir, chmod);
  if (!owner_trusted(owner)) return fmt::format("chown root {}", dir);
  return chmod;
}

std::string untrusted_link_message(const fs::path& target, const fs::path& link, uid_t owner) {
  return fmt::format(
      "Not writing in \"{}\": the link \"{}\" (owner uid {}) lets a user other than root and the worker choose "
      "where the worker writes, so nothing the worker writes there is safe; fix it with `chown -h root {}`.",
      target.string(), link.string(), owner, link.string());
}

std::string parent_step_message(const fs::path& target) {
  return fmt::format(
      "Not writing in \"{}\": the path holds \"..\", which links on the way may take somewhere other than "
      "where it reads, so nothing the worker writes there is safe; fix it with `realpath -m {}` and configure "
      "the path it prints.",
      target.string(), target.string());
}

// The folder `at` (open at `fd`) against the rule.
std::expected<void, IoError> check_folder(int fd, const fs::path& target, const fs::path& at) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (owner_trusted(st.st_uid) && !others_may_move(st.st_mode)) return {};
  return std::unexpected(refusal(unsafe_root_message(target, at, st.st_uid, st.st_mode)));
}

void push_front_parts(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::expected<std::string, IoError> read_link_at(int dir, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  if (n < 0) return std::unexpected(IoError::last());
  if (n == 0 || static_cast<std::size_t>(n) >= text.size())
    return std::unexpected(IoError(std::make_error_code(std::errc::no_such_file_or_directory)));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

struct Walk {
  UniqueFd dir;
  fs::path at;
};

std::expected<Walk, IoError> start_at_root(const fs::path& target) {
  UniqueFd root(::open("/", kStepFlags));
  if (!root.valid()) return std::unexpected(IoError::last());
  if (auto checked = check_folder(root.get(), target, "/"); !checked) return std::unexpected(checked.error());
  return Walk{std::move(root), "/"};
}

// Resolves `target` as the kernel would, one component at a time from "/"
// through descriptors, so that every folder the resolution passes through
// (those a link leads to as well as the one holding the link) meets the
// rule, and every link on the way is root's or the node's. A missing
// component ends a report; when `make` is set the node makes it itself
// (0755) in the folder just checked and goes on, judging whatever stands
// there then, its own folder or one another user made first.
std::expected<void, IoError> walk_root(const fs::path& target, bool make) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  if (ec) return std::unexpected(IoError(ec));
  auto walk = start_at_root(target);
  if (!walk) return std::unexpected(walk.error());
  std::deque<std::string> pending;
  push_front_parts(pending, absolute);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only a link's target brings one here: the folder above, as the
      // kernel takes it, checked again.
      UniqueFd up(::openat(walk->dir.get(), "..", kStepFlags));
      if (!up.valid()) return std::unexpected(IoError::last());
      walk->at = walk->at.has_relative_path() ? walk->at.parent_path() : walk->at;
      if (auto checked = check_folder(up.get(), target, walk->at); !checked) return checked;
      walk->dir = std::move(up);
      continue;
    }
    struct stat st {};
    if (::fstatat(walk->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(IoError::last());
      if (!make) return {};
      if (::mkdirat(walk->dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last());
      pending.push_front(name);
      continue;
    }
    const fs::path here = walk->at / name;
    if (S_ISLNK(st.st_mode)) {
      if (!owner_trusted(st.st_uid)) return std::unexpected(refusal(untrusted_link_message(target, here, st.st_uid)));
      if (++links > kMaxLinks) return std::unexpected(IoError(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
      auto text = read_link_at(walk->dir.get(), name);
      if (!text) return std::unexpected(text.error());
      const fs::path leads(*text);
      if (leads.is_absolute()) {
        walk = start_at_root(target);
        if (!walk) return std::unexpected(walk.error());
      }
      push_front_parts(pending, leads);
      continue;
    }
    UniqueFd next(::openat(walk->dir.get(), name.c_str(), kStepFlags));
    if (!next.valid()) return std::unexpected(IoError::last());
    if (auto checked = check_folder(next.get(), target, here); !checked) return checked;
    walk->dir = std::move(next);
    walk->at = here;
  }
  return {};
}

std::expected<void, IoError> refuse_parent_steps(const fs::path& target) {
  const bool stepped = std::any_of(target.begin(), target.end(), [](const fs::path& part) { return part == ".."; });
  if (stepped) return std::unexpected(refusal(parent_step_message(target)));
  return {};
}

}  // namespace

std::string unsafe_root_message(const fs::path& target, const fs::path& folder, uid_t owner, mode_t mode) {
  return fmt::format(
      "Not writing in \"{}\": the folder \"{}\" (owner uid {}, mode {:04o}) lets users other than root and the "
      "worker move entries in it, so nothing the worker writes there is safe; fix it with `{}`.",
      target.string(), folder.string(), owner, mode & 07777, fix_for(folder, owner, mode));
}

bool is_safe_root_refusal(const IoError& error) { return error.code() == std::errc::operation_not_permitted; }

std::expected<void, IoError> check_safe_root(const fs::path& target) {
  // The writers open the configured text again by name; a ".." in it could
  // be collapsed by them where the kernel here climbs out of a link.
  if (auto plain = refuse_parent_steps(target); !plain) return plain;
  return walk_root(target, false);
}

std::expected<void, IoError> ensure_safe_root(const fs::path& target) {
  if (auto plain = refuse_parent_steps(target); !plain) return plain;
  if (auto made = walk_root(target, true); !made) return made;
  // The writers open the path again by name: judged once more whole, as it
  // stands now that nothing of it is missing.
  return walk_root(target, false);
}

}  // namespace tlvn::util
