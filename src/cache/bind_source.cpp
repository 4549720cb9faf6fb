/*
 * Turns a requested mount source into its canonical path or a typed refusal, which text() words as
 * a message.
 */
#include "cache/bind_source.hpp"

#include <filesystem>
#include <system_error>

#include "cache/folder_policy.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

std::string BindSourceError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "refusing an empty bind-mount source";
    case Kind::Unresolvable:
      return "refusing to bind-mount " + util::debug_quoted(path) + ": cannot resolve path (" + detail + ")";
    case Kind::Refused:
      return detail;
  }
  return detail;
}

std::expected<std::string, BindSourceError> policy_checked_host_path(std::string_view path) {
  const auto trimmed = util::trim(path);
  // A default BindSourceError already has kind Empty, so blank input sets no fields.
  if (trimmed.empty()) return std::unexpected(BindSourceError{});
  std::error_code ec;
  // canonical needs the whole path to exist, so a missing folder ends as Unresolvable.
  auto resolved = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  if (ec) {
    return std::unexpected(
        BindSourceError{BindSourceError::Kind::Unresolvable, std::string(trimmed), util::IoError(ec).display()});
  }
  // The policy judges the resolved path, so a link is accepted or refused by where it leads.
  auto verdict = evaluate_cache_folder_policy(resolved.string());
  if (verdict.outcome != CacheFolderPolicy::Allowed)
    return std::unexpected(BindSourceError{BindSourceError::Kind::Refused, {}, std::move(verdict.reason)});
  return resolved.string();
}

}  // namespace tlvn::cache
