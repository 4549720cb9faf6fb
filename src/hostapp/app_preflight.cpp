// The preflight: a list of checks, each appending one verdict whatever came
// before, so the controller sees every reason a node cannot host an app at
// once.
#include "hostapp/app_preflight.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/disk_reservation.hpp"
#include "core/manifest_reading.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "util/atomic_file.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::hostapp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Docker's name for the host as its containers reach it.
constexpr std::string_view kHostGatewayName = "host.docker.internal";
// Shared by each way the connection attempt can fail, be it a refusal, a lookup error or the
// deadline.
constexpr std::string_view kProxyFix =
    "Publish the proxy port on an address this node can reach, or the application will start and serve nothing.";

// Only a failed verdict carries a fix; the other two leave that member empty.
PreflightCheck passed(std::string_view id, std::string detail) { return {id, "pass", std::move(detail), {}}; }
PreflightCheck failed(std::string_view id, std::string detail, std::string_view fix) {
  return {id, "fail", std::move(detail), std::string(fix)};
}
// For a question that could not be answered, as opposed to one answered with no: an unreadable
// value must not look like a shortage.
PreflightCheck unknown(std::string_view id, std::string detail) { return {id, "unknown", std::move(detail), {}}; }

// Connecting to the socket and getting an answer are tested apart, because the remedies differ:
// installing Docker or starting its daemon. The platform is held by reference across the wait, so
// the caller must keep it alive until this task ends.
asio::awaitable<PreflightCheck> docker_check(const AppsPlatform& platform) {
  auto client = platform.connect();
  if (!client) {
    co_return failed("docker", "no Docker socket on this node: " + app_docker_unavailable_text(client.error()),
                     "Install Docker on this node, or pick another one.");
  }
  auto ping = client->ping();
  auto answer = co_await std::move(ping);
  if (!answer) {
    co_return failed("docker", "the Docker daemon did not answer: " + answer.error().display(),
                     "Start Docker on this node, then try again.");
  }
  co_return passed("docker", "the Docker daemon answers");
}

// Measures the file system that holds the manifest's data root. A missing root or a failed
// measurement gives "unknown", and having exactly the needed amount passes.
PreflightCheck disk_check(const Manifest& manifest, std::uint64_t needed) {
  const std::string root(util::trim(manifest.data_root));
  if (root.empty()) {
    return unknown("disk", "this node's manifest declares no data root, so free space cannot be measured");
  }
  const auto available = tlvn::statvfs_available_bytes(root);
  if (!available) return unknown("disk", fmt::format("free space on {} could not be read", root));
  if (*available >= needed) {
    return passed("disk", fmt::format("{} free on {}, {} needed", gib_text(*available), root, gib_text(needed)));
  }
  return failed("disk", fmt::format("only {} free on {}, {} needed", gib_text(*available), root, gib_text(needed)),
                "Free disk space on this node, or install on a node with more room.");
}

// Tests the port by really taking it for a moment: bind and listen on all IPv4 interfaces, the
// same scope launch_app_container publishes on. The socket is closed again before returning, so
// the container can have the port afterwards.
PreflightCheck port_check(std::uint16_t port) {
  // Reads the last system error, so it has to be called directly after the failing call.
  auto refused = [port] {
    return failed("port", fmt::format("port {} is already in use ({})", port, util::IoError::last().display()),
                  "Stop whatever holds that port on this node, or uninstall the application that took it.");
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused();
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // On Linux SO_REUSEADDR lets the bind succeed over old connections still in TIME_WAIT, while a
  // listening socket on the port still makes it fail. Without it, a recently stopped server could
  // make a free port look taken.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Built before the close, which could overwrite the errno that the text reports.
    auto check = refused();
    ::close(fd);
    return check;
  }
  ::close(fd);
  return passed("port", fmt::format("port {} is free", port));
}

// Compares the kernel's estimate of available memory with the need; an exact match passes, and an
// unreadable figure is "unknown" instead of a failure.
PreflightCheck memory_check(const std::filesystem::path& proc_root, std::uint64_t needed) {
  const auto available = read_mem_available_bytes(proc_root);
  if (!available) return unknown("memory", "available memory could not be read on this node");
  if (*available >= needed) {
    return passed("memory", fmt::format("{} available, {} needed", gib_text(*available), gib_text(needed)));
  }
  return failed("memory", fmt::format("only {} available, {} needed", gib_text(*available), gib_text(needed)),
                "Free memory on this node, or install on a node with more.");
}

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Accepts the whole text or nothing: empty text, a sign, trailing characters such as "80a" and
// values above 65535 all give no port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// The host and port of a proxy URL; nothing when the check cannot read it.
std::optional<ProxyAddress> parse_proxy_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // Text from a second "://" onwards is ignored before the authority is cut out.
  if (const auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  // The authority ends at the first '/', or at the end of the text when there is none. From
  // "proxy:8080/v1" it is "proxy:8080", which gives host "proxy" and port 8080.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  ProxyAddress out;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    const auto port = parse_port(authority.substr(colon + 1));
    // A colon promises a port, so an unreadable one rejects the URL instead of falling back to the
    // default.
    if (!port) return std::nullopt;
    out.port = *port;
  } else {
    out.host = std::string(authority);
    // Without a port the scheme decides: 443 for https, otherwise 80.
    out.port = url.starts_with("https") ? 443 : 80;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The gateway of Docker's "bridge" network: the first IPAM Config entry that
// has a Gateway. Nothing when there is none or it is empty.
std::optional<std::string> bridge_gateway(const std::string& network_json) {
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // so ends at the next line.
  const auto doc = nlohmann::ordered_json::parse(network_json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto ipam = doc.find("IPAM");
  if (ipam == doc.end() || !ipam->is_object()) return std::nullopt;
  const auto config = ipam->find("Config");
  if (config == ipam->end() || !config->is_array()) return std::nullopt;
  for (const auto& entry : *config) {
    if (!entry.is_object()) continue;
    const auto gateway = entry.find("Gateway");
    // An entry without the key is passed over, but the first one that has it decides, even when
    // its value is empty or not a string.
    if (gateway == entry.end()) continue;
    if (!gateway->is_string() || gateway->get_ref<const std::string&>().empty()) return std::nullopt;
    return gateway->get<std::string>();
  }
  return std::nullopt;
}

// Unresolvable means the lookup succeeded with no addresses; an error from the lookup counts as
// Failed.
enum class ReachOutcome { Connected, Unresolvable, Failed };

// One resolution and a connection to each address in turn.
asio::awaitable<ReachOutcome> reach(AppHostResolver resolve, std::string host, std::uint16_t port) {
  auto lookup = resolve(std::move(host), port);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return ReachOutcome::Failed;
  if (endpoints->empty()) co_return ReachOutcome::Unresolvable;
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the endpoints in order until one accepts, and reports an error only when none did.
  auto connect = asio::async_connect(socket, *endpoints, use_tuple);
  auto [ec, endpoint] = co_await std::move(connect);
  if (ec) co_return ReachOutcome::Failed;
  // An accepted connection is the whole answer. Nothing is sent, and an error while closing does
  // not change the outcome.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return ReachOutcome::Connected;
}

// The attempt under a deadline that holds even while the system resolver
// is still inside getaddrinfo (which no cancellation reaches): the attempt
// runs as a task of its own on a strand, is told to stop when the deadline
// passes and ends by itself after that. Nothing when the deadline came first.
asio::awaitable<std::optional<ReachOutcome>> reach_within(AppHostResolver resolve, std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds deadline) {
  using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ReachOutcome)>;
  const auto executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  // Room for one result lets the attempt deliver without a waiting receiver, so an attempt that
  // ends after the deadline neither blocks nor fails.
  auto channel = std::make_shared<OutcomeChannel>(executor, 1);
  auto stop = std::make_shared<asio::cancellation_signal>();
  // The handler owns a share of the channel and of the signal. Both therefore outlive this
  // coroutine when it returns at the deadline while the attempt is still running. An exception
  // from the attempt is turned into Failed here.
  auto finished = [channel, stop](std::exception_ptr failure, ReachOutcome outcome) {
    (void)channel->try_send(boost::system::error_code{}, failure ? ReachOutcome::Failed : outcome);
  };
  // Arguments are moved into the attempt because it may go on after this coroutine's frame is
  // gone; references into the frame would dangle.
  asio::co_spawn(strand, reach(std::move(resolve), std::move(host), port),
                 asio::bind_cancellation_slot(stop->slot(), std::move(finished)));

  asio::steady_timer timer(executor, deadline);
  auto received = channel->async_receive(use_tuple);
  auto expiry = timer.async_wait(use_tuple);
  // Index 0 is the channel and index 1 the timer, following the argument order.
  auto first = co_await tlvn::race(std::move(received), std::move(expiry));
  if (first.index() == 0) {
    const auto [ec, outcome] = std::get<0>(first);
    if (!ec) co_return outcome;
  }
  // The attempt's slot lives on its strand: the stop is given there.
  asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
  co_return std::nullopt;
}

// Parses the URL, replaces Docker's host name by an address the node can use, then tries a
// connection under the deadline. What prevents the test itself gives "unknown"; a test that ran
// and did not connect gives "fail".
asio::awaitable<PreflightCheck> proxy_check(std::string url, const AppsPlatform& platform) {
  auto address = parse_proxy_url(url);
  if (!address) co_return unknown("proxy", fmt::format("{} is not an address this check can parse", url));
  std::string label = fmt::format("{}:{}", address->host, address->port);
  // This name is meant for use inside containers, and the node itself may not resolve it. The
  // gateway of the "bridge" network stands for the host there, so that address is tried instead.
  if (address->host == kHostGatewayName) {
    auto client = platform.connect();
    if (!client) {
      co_return unknown("proxy",
                        "the host gateway could not be resolved without Docker: " + app_docker_unavailable_text(client.error()));
    }
    auto inspect = client->inspect_network("bridge");
    auto network = co_await std::move(inspect);
    std::optional<std::string> gateway;
    // A failed inspection and a network without a usable gateway both leave this empty and end in
    // the same verdict.
    if (network) gateway = bridge_gateway(*network);
    if (!gateway) {
      co_return unknown("proxy", fmt::format("the address {} resolves to on this node is unknown", kHostGatewayName));
    }
    // The label shows both the name from the URL and the address actually tried. It must be made
    // before the gateway is moved away on the next line.
    label = fmt::format("{} ({}:{})", kHostGatewayName, *gateway, address->port);
    address->host = std::move(*gateway);
  }
  auto outcome = co_await reach_within(platform.resolve, address->host, address->port, platform.proxy_deadline);
  // An empty outcome means the deadline passed first; it skips the switch and ends in the same
  // failure as Failed.
  if (outcome) {
    switch (*outcome) {
      case ReachOutcome::Connected:
        co_return passed("proxy", fmt::format("the proxy answers at {}", label));
      case ReachOutcome::Unresolvable:
        co_return unknown("proxy", fmt::format("{} could not be resolved from this node", label));
      case ReachOutcome::Failed:
        break;
    }
  }
  co_return failed("proxy", fmt::format("the application would not reach the proxy at {}", label), kProxyFix);
}

PreflightCheck kernel_check(const std::filesystem::path& proc_root, const std::string& from,
                            const std::string& reason) {
  // The relative path matters: with a leading slash, the path operator would discard proc_root.
  auto text = util::read_file(proc_root / "proc/sys/kernel/osrelease");
  if (!text) return unknown("kernel", "cannot read the kernel version: " + text.error().display());
  const std::string running_text(util::trim(*text));
  const auto running = parse_kernel_version(running_text);
  const auto refused_from = parse_kernel_version(from);
  // Either side may be unreadable, the file's text or the version in the request, and no
  // comparison is made then.
  if (!running || !refused_from) {
    return unknown("kernel", fmt::format("cannot compare kernel {} with {}", running_text, from));
  }
  if (*running < *refused_from) {
    return passed("kernel", fmt::format("Linux {}.{} is below the {} this install refuses", running->major,
                                        running->minor, from));
  }
  return failed("kernel", fmt::format("this node runs Linux {}.{}, and {}", running->major, running->minor, reason),
                "Install this application on a node with an older kernel, or wait for a compatible image upstream.");
}

}  // namespace

// Formats bytes with one decimal, working in whole tenths: 1610612736 bytes are 1.5 GiB, so 15
// tenths, printed "1.5 GiB". A tie goes to the even tenth: 1342177280 bytes are 12.5 tenths and
// print as "1.2 GiB".
std::string gib_text(std::uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / 1073741824.0;
  // nearbyint rounds to nearest with ties to even in the default mode.
  const double tenths = std::nearbyint(gib * 10.0);
  if (tenths >= 1e18) return fmt::format("{:.1f} GiB", tenths / 10.0);
  const auto whole = static_cast<std::uint64_t>(tenths);
  return fmt::format("{}.{} GiB", whole / 10, whole % 10);
}

// Walks /proc/meminfo line by line below proc_root, and the first MemAvailable line decides.
// "MemAvailable:    2048 kB" yields 2048 * 1024 = 2097152. A missing line or a malformed number
// yields nothing, never zero.
std::optional<std::uint64_t> read_mem_available_bytes(const std::filesystem::path& proc_root) {
  auto text = util::read_file(proc_root / "proc/meminfo");
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "MemAvailable:";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a line feed is still examined; the rest then becomes empty and ends the
    // loop.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = util::trim(line.substr(kKey.size()));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    value = util::trim(value);
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // The number must fill the whole value, so any unit other than the removed " kB" is refused
    // instead of being misread.
    if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
    // A product that would not fit in 64 bits is capped at the maximum instead of wrapping to a
    // small number.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
    return kib * 1024;
  }
  return std::nullopt;
}

// Takes the first two runs of digits as major and minor, whatever stands between them.
// "6.8.0-45-generic" gives the runs "6" and "8", so 6.8; "6" alone gives 6.0.
std::optional<KernelVersion> parse_kernel_version(std::string_view text) {
  text = util::trim(text);
  std::vector<std::string_view> runs;
  // Stops after two runs, so patch level and build numbers play no part.
  for (std::size_t i = 0; i < text.size() && runs.size() < 2;) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    runs.push_back(text.substr(start, i - start));
  }
  // A run holds only digits, so the conversion fails just when the number exceeds 32 bits.
  auto number = [](std::string_view run) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
    if (ec != std::errc{} || end != run.data() + run.size()) return std::nullopt;
    return n;
  };
  if (runs.empty()) return std::nullopt;
  const auto major = number(runs[0]);
  if (!major) return std::nullopt;
  KernelVersion out{*major, 0};
  // An oversized minor falls back to 0, while an oversized major above rejects the version.
  if (runs.size() > 1) out.minor = number(runs[1]).value_or(0);
  return out;
}

// Runs the checks one after another and returns the verdicts in that order: docker, disk, port,
// memory, proxy and, when asked for, kernel. Request and platform are taken by value, so they live
// in this coroutine's frame while the awaited checks refer to them.
asio::awaitable<std::expected<std::vector<PreflightCheck>, std::string>> run_app_preflight(
    AppPreflightRequest request, AppsPlatform platform) {
  std::vector<PreflightCheck> checks;
  auto docker = docker_check(platform);
  checks.push_back(co_await std::move(docker));

  // An unreadable manifest is an error of the whole preflight, not a verdict: the docker result
  // already collected is dropped with it.
  auto manifest = read_manifest_or_message(request.manifest_path);
  if (!manifest) co_return std::unexpected(std::move(manifest).error());

  checks.push_back(disk_check(*manifest, request.min_free_bytes));
  checks.push_back(port_check(request.host_port));
  checks.push_back(memory_check(platform.proc_root, request.min_memory_bytes));
  auto proxy = proxy_check(request.proxy_base_url, platform);
  checks.push_back(co_await std::move(proxy));
  // Both the version and the reason are required, since the failure text quotes the reason. With
  // one missing, no kernel verdict is added at all.
  if (request.kernel_incompatible_from && request.kernel_incompatible_reason) {
    checks.push_back(
        kernel_check(platform.proc_root, *request.kernel_incompatible_from, *request.kernel_incompatible_reason));
  }
  co_return checks;
}

std::string app_docker_unavailable_text(const std::string& text) { return "capability unavailable: " + text; }

// The resolver used against the real system: it runs on the executor of the awaiting coroutine and
// returns the endpoints in the order the lookup gave them, which is the order reach tries.
AppHostResolver system_app_host_resolver() {
  return [](std::string host,
            std::uint16_t port) -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is passed as text but flagged numeric, so no service name lookup takes place.
    auto lookup = resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    auto [ec, results] = co_await std::move(lookup);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
  };
}

}  // namespace tlvn::hostapp
