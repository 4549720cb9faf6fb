#pragma once
// Whether this node can serve engine images from containerd: Docker keeps
// its images in containerd's store, and containerd's "moby" namespace reads.
// Every controller connection runs it before its registration, and enabling
// the LAN image registry runs it first.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

namespace tlvn::gateway {

// How long the images List may take: registration waits on the check, and a
// containerd busy with its metadata lock would otherwise hold it for ever.
inline constexpr std::chrono::milliseconds kReadinessListLimit{5000};

// The detail "containerd namespace moby is readable", or the first failing
// step's text: "Docker is not using the containerd image store", a containerd
// connect text, or "containerd namespace moby: " and the call's error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> lan_registry_readiness_check();

// The same check where only its outcome counts (the registration's
// `containerdImageStore`).
[[nodiscard]] boost::asio::awaitable<bool> lan_registry_ready();

}  // namespace tlvn::gateway
