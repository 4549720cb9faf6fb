#pragma once
// Where signed releases come from and how one is fetched.
//
// Artifacts are "<endpoint>/tolvane-worker", "<endpoint>/tolvane-bench", each
// with "<artifact url>.minisig" beside it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::release {

// Every download gives up after this long.
inline constexpr long kDownloadTimeLimitMs = 600'000;

// First match: TLVN_CONTROLLER_RELEASE_URL; the release base the controller
// announced; the first controller URL made http(s) and pointed at
// /api/releases. No trailing "/". Nothing when none is configured.
[[nodiscard]] std::optional<std::string> release_endpoint_url(const link::ModuleContext& ctx);
// The same from its three inputs (the variable's value as stored, or nothing).
[[nodiscard]] std::optional<std::string> release_endpoint_from(const std::optional<std::string>& variable,
                                                               const std::optional<std::string>& announced_base,
                                                               const std::vector<std::string>& controller_urls);

// The controller's host and where the node's enrollment is kept. Downloads
// from that host (the default release endpoint is there) are trusted as the
// link trusts the controller: the pinned controller CA, the node's client
// certificate, no host-name comparison. Every other host is checked against
// the system's roots.
struct ControllerTrust {
  std::string host;  // no brackets, compared without regard to case
  std::filesystem::path identity_dir;
};
// From the first controller URL and the identity folder; nothing when the
// URL does not parse.
[[nodiscard]] std::optional<ControllerTrust> controller_trust(const link::ModuleContext& ctx);

// GET `url` whole into memory, refusing a body above `cap` bytes: an
// announced length above it before any body byte is read, an unannounced one
// at the chunk that crosses it. Only http and https are fetched, redirects
// included (URLs come from the controller). Blocks: one transfer, one client.
[[nodiscard]] std::expected<std::string, std::string> download_release_artifact_blocking(
    const std::string& url, std::uint64_t cap, const std::optional<ControllerTrust>& trust = std::nullopt);
// The same as a job on the blocking pool. A cancelled caller abandons the
// transfer (within about a second) and gets an error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> download_release_artifact(
    std::string url, std::uint64_t cap, std::optional<ControllerTrust> trust = std::nullopt);

}  // namespace tlvn::release
