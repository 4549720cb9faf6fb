/*
 * Lifts the process's soft descriptor limit to the hard one and scales two listener caps to fit a
 * given limit. The limit is process-wide state kept by the kernel, so a read after the raise sees
 * the new value. Failures here are never returned to the caller: the raise logs a warning, and the
 * read falls back to 1024.
 */
#include "core/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.hpp"

namespace tlvn {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::warn("cannot read the open file limit", {{"error", std::strerror(errno)}});
    return;
  }
  const auto before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log::warn("cannot raise the open file limit",
                {{"soft", static_cast<std::uint64_t>(before)}, {"hard", static_cast<std::uint64_t>(limit.rlim_max)},
                 {"error", std::strerror(errno)}});
      return;
    }
  }
  log::info("open file limit", {{"soft", static_cast<std::uint64_t>(limit.rlim_cur)},
                                {"was", static_cast<std::uint64_t>(before)},
                                {"hard", static_cast<std::uint64_t>(limit.rlim_max)}});
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

ListenerCaps fit_listener_caps(ListenerCaps configured, std::uint64_t open_file_limit) {
  const std::uint64_t wanted = configured.data_gateway + configured.model_transfer;
  const std::uint64_t room = open_file_limit > kOpenFileReserve ? (open_file_limit - kOpenFileReserve) / 2 : 0;
  // Leaving here also protects the division below: past this point wanted exceeds room, so it is
  // at least 1.
  if (wanted <= room) return configured;
  // Shares in proportion, rounded down, each at least one: what a limit too
  // small for even that leaves is still a listener that answers.
  ListenerCaps fitted;
  // For a limit of 1024, room is (1024 - 128) / 2 = 448. Caps of 600 and 300 then become 448 * 600
  // / 900 = 298 and 448 - 298 = 150.
  fitted.data_gateway = std::max<std::uint64_t>(1, room * configured.data_gateway / wanted);
  fitted.model_transfer = std::max<std::uint64_t>(1, room > fitted.data_gateway ? room - fitted.data_gateway : 0);
  // A model_transfer configured as 0 stays 0, although the line above raised it to 1.
  fitted.model_transfer = std::min(fitted.model_transfer, configured.model_transfer);
  return fitted;
}

}  // namespace tlvn
