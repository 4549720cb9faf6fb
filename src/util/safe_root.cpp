#include "util/safe_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/unique_fd.hpp"

namespace tlvn::util {

namespace fs = std::filesystem;

namespace {

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool owner_trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

bool others_may_move(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0; }

std::string fix_for(const fs::path& folder, uid_t owner, mode_t mode) {
  const std::string dir = folder.string();
  const std::string chmod = fmt::format("chmod +t {0}` or `chmod go-w {0}", dir);
  if (!owner_trusted(owner) && others_may_move(mode)) return fmt::format("chown root {}` and `{}", dir, chmod);
  if (!owner_trusted(owner)) return fmt::format("chown root {}", dir);
  return chmod;
}

// The folder `at` (open at `fd`) against the rule.
std::expected<void, IoError> check_folder(int fd, const fs::path& target, const fs::path& at) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (owner_trusted(st.st_uid) && !others_may_move(st.st_mode)) return {};
  return std::unexpected(IoError(std::make_error_code(std::errc::operation_not_permitted),
                                 unsafe_root_message(target, at, st.st_uid, st.st_mode)));
}

}  // namespace

std::string unsafe_root_message(const fs::path& target, const fs::path& folder, uid_t owner, mode_t mode) {
  return fmt::format(
      "Not writing in \"{}\": the folder \"{}\" (owner uid {}, mode {:04o}) lets users other than root and the "
      "worker move entries in it, so nothing the worker writes there is safe; fix it with `{}`.",
      target.string(), folder.string(), owner, mode & 07777, fix_for(folder, owner, mode));
}

std::expected<void, IoError> check_safe_root(const fs::path& target) {
  // Links the operator configured on the way (a mount point reached through
  // one) lead where they lead; what is checked is where they lead, each
  // folder then opened without following anything planted since.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (ec) return std::unexpected(IoError(ec));
  UniqueFd dir(::open("/", kStepFlags));
  if (!dir.valid()) return std::unexpected(IoError::last());
  fs::path at = "/";
  if (auto checked = check_folder(dir.get(), target, at); !checked) return checked;
  for (const auto& part : real.relative_path()) {
    if (part.empty() || part == ".") continue;
    UniqueFd next(::openat(dir.get(), part.c_str(), kStepFlags));
    // The rest is still to be made, by the node, under folders just checked.
    if (!next.valid() && errno == ENOENT) return {};
    if (!next.valid()) return std::unexpected(IoError::last());
    at /= part;
    if (auto checked = check_folder(next.get(), target, at); !checked) return checked;
    dir = std::move(next);
  }
  return {};
}

}  // namespace tlvn::util
