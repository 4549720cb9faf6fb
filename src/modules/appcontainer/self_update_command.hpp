#pragma once
// cmd:host_update on a node without an application container: the signed
// self-update of the worker's executable, ending in a restart (data gateway
// off) or a handover to a replacement process (data gateway on).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "link/commands/module.hpp"

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::modules {

// The payload's keys; each present only when it is a JSON string.
struct SelfUpdateRequest {
  std::optional<std::string> url;
  std::optional<std::string> binary_url;
  std::optional<std::string> signature;
  std::optional<std::string> signature_url;
  std::optional<std::string> binary;
  std::optional<std::string> signature_path;
  std::optional<std::string> version;
};
[[nodiscard]] SelfUpdateRequest parse_self_update_request(const link::Json& payload);

// The exit status of a restart onto the newly installed executable: the
// service manager restarts a failed service (Restart=on-failure), not one
// that ended with 0.
inline constexpr int kRestartOntoNewExecutable = 70;
// How long a restart waits for its reply to be written before it ends the
// process anyway (a stalled link must not keep the old build running).
inline constexpr std::chrono::seconds kRestartReplyBound{5};

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> run_self_update(
    SelfUpdateRequest request, std::optional<std::string> update_key, std::shared_ptr<link::ReplyReceipt> receipt,
    std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::modules
