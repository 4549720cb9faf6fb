/*
 * Turns host path text into the absolute, link-free path a bind mount can name, with blank or
 * unresolvable input refused as a message rather than an exception.
 */
#include "core/bind_source.hpp"

#include <filesystem>
#include <system_error>

#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn {

std::expected<std::string, std::string> policy_checked_host_path(std::string_view path) {
  const auto trimmed = util::trim(path);
  if (trimmed.empty()) return std::unexpected(std::string("refusing an empty bind-mount source"));
  std::error_code ec;
  // Every component must exist for this to succeed, so a missing source is refused here.
  auto resolved = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  if (ec) {
    return std::unexpected("refusing to bind-mount " + util::debug_quoted(trimmed) + ": cannot resolve path (" +
                           util::IoError(ec).display() + ")");
  }
  return resolved.string();
}

}  // namespace tlvn
