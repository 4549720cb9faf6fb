#pragma once
// The preflight of a companion application container: a list of checks
// (Docker, disk, port, memory, proxy, kernel), each giving one verdict
// whatever came before, so the controller sees every reason a node cannot
// host an app at once. Also the platform edges every apps command shares.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "docker/docker_client.hpp"

namespace tlvn::hostapp {

// The name resolution of the proxy check: the addresses of `host` on `port`.
using AppHostResolver =
    std::function<boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>>(
        std::string host, std::uint16_t port)>;
// The system resolver (getaddrinfo on Asio's resolver thread).
[[nodiscard]] AppHostResolver system_app_host_resolver();

// The platform edges of the apps commands; tests point them at fixtures.
struct AppsPlatform {
  // One Docker connection per command; its error is the display text of
  // connect_docker ("docker socket unavailable: ...").
  std::function<std::expected<docker::DockerClient, std::string>()> connect = [] { return docker::connect_docker(); };
  // Where "/proc/meminfo" and "/proc/sys/kernel/osrelease" are read.
  std::filesystem::path proc_root = "/";
  AppHostResolver resolve = system_app_host_resolver();
  std::chrono::milliseconds proxy_deadline = std::chrono::seconds(3);
};

// A Docker connection that could not be made, as the apps commands word it
// ("capability unavailable: " and connect's text).
[[nodiscard]] std::string app_docker_unavailable_text(const std::string& text);

// {id, verdict ("pass" | "fail" | "unknown"), detail, fix ("" unless "fail")}.
struct PreflightCheck {
  std::string_view id;
  std::string_view verdict;
  std::string detail;
  std::string fix;
};

struct AppPreflightRequest {
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
  std::filesystem::path manifest_path;  // the node manifest, whose data root the disk check measures
};

// The checks in their fixed order, or the text of a manifest that cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<PreflightCheck>, std::string>> run_app_preflight(
    AppPreflightRequest request, AppsPlatform platform);

// Pieces with rules of their own, open to tests.

// Bytes as GiB with one digit after the point, an exact half to the even digit: "50.0 GiB".
[[nodiscard]] std::string gib_text(std::uint64_t bytes);

// The first "MemAvailable:" line of <proc_root>/proc/meminfo, in bytes.
[[nodiscard]] std::optional<std::uint64_t> read_mem_available_bytes(const std::filesystem::path& proc_root);

struct KernelVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const KernelVersion&) const = default;
};
// The first two runs of ASCII digits; a missing or too long minor reads as 0.
[[nodiscard]] std::optional<KernelVersion> parse_kernel_version(std::string_view text);

}  // namespace tlvn::hostapp
