#pragma once
// The work of the apps module's five commands, each a self-contained pass
// that keeps no state between commands. The module reads the payload and
// hands the record here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "modules/apps/app_payloads.hpp"

namespace tlvn::modules::apps {

// The name resolution of the proxy check: the addresses of `host` on `port`.
using HostResolver =
    std::function<boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>>(
        std::string host, std::uint16_t port)>;
// The system resolver (getaddrinfo on Asio's resolver thread).
[[nodiscard]] HostResolver system_host_resolver();

// The platform edges of the commands; tests point them at fixtures.
struct AppsOptions {
  // One Docker connection per command; its error is the display text of
  // connect_docker ("docker socket unavailable: ...").
  std::function<std::expected<docker::DockerClient, std::string>()> connect = [] { return docker::connect_docker(); };
  // Where "/proc/meminfo" and "/proc/sys/kernel/osrelease" are read.
  std::filesystem::path proc_root = "/";
  HostResolver resolve = system_host_resolver();
  std::chrono::milliseconds proxy_deadline = std::chrono::seconds(3);
};

// connect() as the module error the commands answer with.
[[nodiscard]] std::expected<docker::DockerClient, link::ModuleError> connect_apps_docker(const AppsOptions& options);

boost::asio::awaitable<link::ModuleResult> run_app_preflight(PreflightPayload payload,
                                                             std::shared_ptr<const link::ModuleContext> ctx,
                                                             AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_pull(PullPayload payload,
                                                        std::shared_ptr<const link::ModuleContext> ctx,
                                                        AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_launch(LaunchPayload payload,
                                                          std::shared_ptr<const link::ModuleContext> ctx,
                                                          AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_network_remove(NetworkPayload payload, AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_purge_data(PurgePayload payload,
                                                              std::shared_ptr<const link::ModuleContext> ctx);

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

// True when `path` is a resolved root of `roots` or lies below it (whole
// components compared); roots that cannot be resolved are skipped. `path` is
// taken as given: pass a resolved path.
[[nodiscard]] bool path_within_roots(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& roots);

}  // namespace tlvn::modules::apps
