// cmd:app_preflight through controller frames: fixture /proc files, a real
// temporary data root, the fake engine, loopback listeners and a resolver
// seam (no DNS query leaves the test).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "apps_frames.hpp"
#include "core/disk_reservation.hpp"
#include "core/use_tuple.hpp"
#include "fake_docker/fake_docker_server.hpp"

namespace tlvn::modules {
namespace {

using link::Json;
using testing::AppsFrames;
using testing::FakeDockerServer;
using testing::FakeReply;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint64_t kGiB = 1073741824;

// Values that pass on an ordinary machine: no disk space is asked for, 1 GiB of memory is below
// the fixture's 8 GiB, and port 0 lets the system choose a free port. A test then changes the
// field it is about.
Json preflight(std::uint16_t port, const std::string& proxy) {
  return Json{{"dataSubdir", "apps/a"},
              {"hostPort", port},
              {"minFreeBytes", 0},
              {"minMemoryBytes", kGiB},
              {"proxyBaseUrl", proxy}};
}

// "id verdict: detail | fix" per check.
std::vector<std::string> verdicts(const Json& reply) {
  std::vector<std::string> out;
  // A command that failed as a whole has no checks, so its outcome becomes the single line; the
  // size checks in the tests then fail instead of reading past the end.
  if (!reply.value("success", false)) return {testing::DockerFrames::outcome(reply)};
  for (const auto& c : reply["data"]["checks"]) {
    std::string line =
        c["id"].get<std::string>() + " " + c["verdict"].get<std::string>() + ": " + c["detail"].get<std::string>();
    // The fix is left out when empty, so the lines of passing and unknown checks end with the
    // detail.
    if (!c["fix"].get<std::string>().empty()) line += " | " + c["fix"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// A loopback listener on a free port, held open for the test.
struct Listener {
  // Never run: the system completes connections to a listening socket by itself, so a connect
  // succeeds without an accept. It must be declared before the acceptor that uses it.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The listener closes on return, which leaves a port that was free a moment ago and should refuse
// connections.
std::uint16_t closed_port() {
  Listener l;
  return l.port();
}

// Resolves only numeric addresses and the names of the table.
apps::HostResolver table_resolver(std::map<std::string, std::vector<std::string>> names) {
  // The table is copied into the closure. The coroutine reads it from there after suspending, so
  // the closure must outlive each lookup it starts.
  return [names](std::string host,
                 std::uint16_t port) -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> {
    std::vector<tcp::endpoint> out;
    // A name listed with no addresses resolves successfully to an empty list, which is a different
    // case from the error for an unknown name below.
    if (const auto it = names.find(host); it != names.end()) {
      for (const auto& a : it->second) out.emplace_back(asio::ip::make_address(a), port);
      co_return out;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    out.emplace_back(address, port);
    co_return out;
  };
}

// A missing Docker socket fails the first check but must not stop the rest, and the checks keep a
// fixed order that other tests rely on by index.
TEST(AppPreflight, WithoutDockerEveryLaterCheckStillRunsInOrder) {
  apps::AppsOptions options;
  options.resolve = table_resolver({});
  AppsFrames c({}, options);
  // The disk is shared with whatever else runs: its free space may move
  // between the check's read and ours, so either side's figure will do.
  const auto space_before = *tlvn::statvfs_available_bytes(c.data_root);
  const auto reply = c.send("cmd:app_preflight", preflight(0, "http://host.docker.internal:8080/v1"));
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  // Keys in order: id, verdict, detail, fix.
  EXPECT_EQ(reply["data"]["checks"][0].dump().substr(0, 30), R"({"id":"docker","verdict":"fail)");
  const std::string no_socket =
      "capability unavailable: docker socket unavailable: Socket not found: /nonexistent/docker.sock";
  auto space = *tlvn::statvfs_available_bytes(c.data_root);
  const auto disk_line = [&](std::uint64_t bytes) {
    return "disk pass: " + apps::gib_text(bytes) + " free on " + c.data_root.string() + ", 0.0 GiB needed";
  };
  // Takes the earlier figure if the reply shows it, otherwise the later one stands. The size is
  // tested first because a failed command gives a single line.
  if (const auto lines = verdicts(reply); lines.size() > 1 && lines[1] == disk_line(space_before)) space = space_before;
  EXPECT_EQ(verdicts(reply),
            (std::vector<std::string>{
                "docker fail: no Docker socket on this node: " + no_socket +
                    " | Install Docker on this node, or pick another one.",
                "disk pass: " + apps::gib_text(space) + " free on " + c.data_root.string() + ", 0.0 GiB needed",
                "port pass: port 0 is free",
                "memory pass: 8.0 GiB available, 1.0 GiB needed",
                "proxy unknown: the host gateway could not be resolved without Docker: " + no_socket,
            }));
}

TEST(AppPreflight, ChecksFindTheirFailures) {
  testing::TempDir sockets;
  FakeDockerServer fake(sockets / "d.sock");
  // The daemon is reachable but answers with an error, which has another text and another fix than
  // a missing socket.
  fake.on("GET", "/_ping", FakeReply::error(500, "daemon is shutting down"));
  apps::AppsOptions options;
  options.resolve = table_resolver({{"empty.example", {}}});
  AppsFrames c(fake.socket_path().string(), options);
  c.write_proc("proc/meminfo", "MemFree: 1 kB\nMemAvailable: 1048576\nMemAvailable: 99999999 kB\n");
  Listener held;
  // A port held by a listener, more room than any disk has, 1 GiB + 1 byte of memory.
  Json p = preflight(held.port(), "https://empty.example");
  // The largest 64-bit number can never be free, so the disk check fails on any machine.
  p["minFreeBytes"] = std::numeric_limits<std::uint64_t>::max();
  // The fixture's 1048576 kB make exactly 1 GiB, one byte too little. Both figures print as 1.0
  // GiB, so the check must compare bytes and not the rounded text.
  p["minMemoryBytes"] = kGiB + 1;
  // A bare "6" counts as 6.0, so the fixture's 6.8 kernel is affected. With a reason given as
  // well, a sixth check appears.
  p["kernelIncompatibleFrom"] = "6";
  p["kernelIncompatibleReason"] = "io_uring is broken there";
  const auto lines = verdicts(c.send("cmd:app_preflight", p));
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "docker fail: the Docker daemon did not answer: Docker responded with status code 500: daemon is shutting "
            "down | Start Docker on this node, then try again.");
  // The free space differs between machines, so the line is tested at both ends and not in the
  // middle.
  EXPECT_TRUE(lines[1].starts_with("disk fail: only ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" needed | Free disk space on this node, or install on a node with more room."));
  EXPECT_TRUE(lines[2].starts_with("port fail: port " + std::to_string(held.port()) +
                                   " is already in use (Address already in use"))
      << lines[2];
  // The first MemAvailable line counts, without its unit.
  EXPECT_EQ(lines[3],
            "memory fail: only 1.0 GiB available, 1.0 GiB needed | Free memory on this node, or install on a node "
            "with more.");
  // The URL has no port, so https gives 443. An empty answer from the resolver is unknown, not a
  // failed proxy.
  EXPECT_EQ(lines[4], "proxy unknown: empty.example:443 could not be resolved from this node");
  EXPECT_EQ(lines[5],
            "kernel fail: this node runs Linux 6.8, and io_uring is broken there | Install this application on a node "
            "with an older kernel, or wait for a compatible image upstream.");
}

TEST(AppPreflight, ProxyThroughTheBridgeGatewayAndKernelWithoutReason) {
  testing::TempDir sockets;
  FakeDockerServer fake(sockets / "d.sock");
  // The first address range has no Gateway and the second has one, so the search must go on past
  // an entry without it.
  fake.on(
      "GET", "/networks/bridge",
      FakeReply::json(
          200,
          Json{{"Name", "bridge"},
               {"IPAM", {{"Config", Json::array({Json{{"Subnet", "10.0.0.0/8"}}, Json{{"Gateway", "127.0.0.1"}}})}}}}));
  AppsFrames c(fake.socket_path().string());
  Listener proxy;
  Json p = preflight(0, "http://host.docker.internal:" + std::to_string(proxy.port()) + "/v1");
  p["kernelIncompatibleFrom"] = "6.11";  // no reason: no kernel check
  auto lines = verdicts(c.send("cmd:app_preflight", p));
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "docker pass: the Docker daemon answers");
  EXPECT_EQ(lines[4],
            "proxy pass: the proxy answers at host.docker.internal (127.0.0.1:" + std::to_string(proxy.port()) + ")");
  // One lookup of the bridge network is enough for one preflight.
  EXPECT_EQ(fake.requests_for("/networks/bridge").size(), 1u);

  // Same gateway but a port without a listener: the address is known, so this is a failure with a
  // fix and not an unknown.
  const auto closed = closed_port();
  lines = verdicts(c.send("cmd:app_preflight", preflight(0, "http://host.docker.internal:" + std::to_string(closed))));
  EXPECT_EQ(lines[4], "proxy fail: the application would not reach the proxy at host.docker.internal (127.0.0.1:" +
                          std::to_string(closed) +
                          ") | Publish the proxy port on an address this node can reach, or the application will "
                          "start and serve nothing.");
}

// In order: no scheme, no host, an IPv6 address in brackets, a port that is not a number, and a
// port above 65535. Each gives an unknown verdict that quotes the URL, and the preflight still
// answers.
TEST(AppPreflight, ProxyAddressesThatCannotBeRead) {
  AppsFrames c;
  for (const std::string url :
       {"127.0.0.1:8080", "http://:8080/x", "http://[::1]:8080/", "http://proxy:http/", "http://proxy:70000"}) {
    const auto lines = verdicts(c.send("cmd:app_preflight", preflight(0, url)));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "proxy unknown: " + url + " is not an address this check can parse");
  }
}

TEST(AppPreflight, DefaultPortsAndTheDeadline) {
  // The resolver answers with an address nobody listens on; what is asked shows the port.
  auto asked = std::make_shared<std::vector<std::string>>();
  apps::AppsOptions options;
  options.resolve =
      [asked](std::string host,
              std::uint16_t port) -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> {
    asked->push_back(host + ":" + std::to_string(port));
    // Waits an hour, so within the test nothing but the proxy deadline can end this lookup.
    if (host == "slow") {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(use_tuple);
    }
    if (host == "lost") co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    // The endpoint carries a closed port of its own, not the one asked for, so the connection is
    // refused whatever the URL says.
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.1"), closed_port())};
  };
  options.proxy_deadline = std::chrono::milliseconds(200);
  AppsFrames c({}, options);
  // The lower-case https scheme gives 443; "HTTPS" and "ftp" both get 80. A refused connection, a
  // lookup past the deadline and a failed lookup all end as "proxy fail".
  for (const std::string url : {"https://a/x", "HTTPS://b", "ftp://c", "http://slow:1", "http://lost:2"}) {
    const auto lines = verdicts(c.send("cmd:app_preflight", preflight(0, url)));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[4].starts_with("proxy fail: the application would not reach the proxy at ")) << lines[4];
  }
  // One lookup per URL in the order sent, so neither the deadline nor a failure leads to a second
  // try.
  EXPECT_EQ(*asked, (std::vector<std::string>{"a:443", "b:80", "c:80", "slow:1", "lost:2"}));
}

TEST(AppPreflight, TheDeadlineHoldsWhileTheResolverIgnoresCancellation) {
  // Like getaddrinfo behind Asio's resolver: no cancellation reaches it.
  apps::AppsOptions options;
  options.resolve = [](std::string,
                       std::uint16_t) -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> {
    asio::steady_timer stuck(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // Binding an empty slot cuts the wait off from cancellation, so it runs its full 30 seconds
    // whatever the deadline does.
    co_await stuck.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::vector<tcp::endpoint>{};
  };
  options.proxy_deadline = std::chrono::milliseconds(200);
  AppsFrames c({}, options);
  const auto began = std::chrono::steady_clock::now();
  const auto lines = verdicts(c.send("cmd:app_preflight", preflight(0, "http://stuck:1")));
  // The deadline is 200 ms and the resolver takes 30 seconds, so staying under 20 shows that the
  // reply did not wait for it, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[4].starts_with("proxy fail: the application would not reach the proxy at stuck:1")) << lines[4];
}

TEST(AppPreflight, DiskAndMemoryCornerCases) {
  AppsFrames c;
  // A root of blanks is an unknown disk and not a failed command, unlike the launch, which needs
  // the folder.
  c.set_data_root("   ");
  // MemTotal alone is not used as a substitute: without a MemAvailable line the verdict is
  // unknown.
  c.write_proc("proc/meminfo", "MemTotal: 5 kB\n");
  auto lines = verdicts(c.send("cmd:app_preflight", preflight(0, "x")));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "disk unknown: this node's manifest declares no data root, so free space cannot be measured");
  EXPECT_EQ(lines[3], "memory unknown: available memory could not be read on this node");

  // A data root still to be made counts on the folder it goes into; the
  // shared disk moves, so half of its free space is asked.
  c.set_data_root((c.data_root / "not-yet").string());
  Json p = preflight(0, "x");
  p["minFreeBytes"] = *tlvn::statvfs_available_bytes(c.data_root) / 2;
  lines = verdicts(c.send("cmd:app_preflight", p));
  EXPECT_TRUE(lines[1].starts_with("disk pass: ")) << lines[1];

  // With no manifest at all the whole command fails, whereas a manifest without a data root costs
  // just the disk check.
  std::filesystem::remove(c.dir / "manifest.json");
  EXPECT_TRUE(c.outcome("cmd:app_preflight", preflight(0, "x")).starts_with("cannot read manifest: "));
}

// Only the first two numbers of each version count, compared as numbers: 6.8 is below 6.11 because
// 8 < 11, though as text it would sort after it. A missing second number is 0, so "5" equals
// "5.0", and an equal version is already affected; "5.4.1" is read as 5.4.
TEST(AppPreflight, KernelVerdicts) {
  struct Case {
    std::string release, from, verdict;
  };
  AppsFrames c;
  // Too large a second number is read as 0, so 7.99999999999 becomes 7.0 and passes. Too large a
  // first number leaves nothing to compare and gives unknown.
  for (const auto& k : std::vector<Case>{
           {"6.8.0-45-generic", "6.11", "kernel pass: Linux 6.8 is below the 6.11 this install refuses"},
           {"6.8.0-45-generic", "6", "kernel fail: this node runs Linux 6.8, and why"},
           {"6.8.0-45-generic", "latest", "kernel unknown: cannot compare kernel 6.8.0-45-generic with latest"},
           {"  5.4  ", "5.4.1", "kernel fail: this node runs Linux 5.4, and why"},
           {"5", "5.0", "kernel fail: this node runs Linux 5.0, and why"},
           {"7.99999999999", "7.1", "kernel pass: Linux 7.0 is below the 7.1 this install refuses"},
           {"99999999999.1", "7.1", "kernel unknown: cannot compare kernel 99999999999.1 with 7.1"},
       }) {
    c.write_proc("proc/sys/kernel/osrelease", k.release);
    Json p = preflight(0, "x");
    p["kernelIncompatibleFrom"] = k.from;
    p["kernelIncompatibleReason"] = "why";
    const auto lines = verdicts(c.send("cmd:app_preflight", p));
    ASSERT_EQ(lines.size(), 6u);
    // Cuts off the fix, which failing verdicts carry. Without " | " find returns npos, and substr
    // then keeps the whole line.
    EXPECT_EQ(lines[5].substr(0, lines[5].find(" | ")), k.verdict) << k.release << " vs " << k.from;
  }
  // An unreadable kernel file makes this one check unknown and leaves the command successful.
  std::filesystem::remove(c.proc_root / "proc/sys/kernel/osrelease");
  Json p = preflight(0, "x");
  p["kernelIncompatibleFrom"] = "6";
  p["kernelIncompatibleReason"] = "why";
  EXPECT_EQ(verdicts(c.send("cmd:app_preflight", p))[5],
            "kernel unknown: cannot read the kernel version: No such file or directory (os error 2)");
}

TEST(AppSizes, GibTextRoundsToTheNearestTenthWithTiesToEven) {
  EXPECT_EQ(apps::gib_text(50 * kGiB), "50.0 GiB");
  EXPECT_EQ(apps::gib_text(0), "0.0 GiB");
  EXPECT_EQ(apps::gib_text(kGiB / 4), "0.2 GiB");      // 0.25: half-way, to the even 2
  EXPECT_EQ(apps::gib_text(kGiB * 3 / 4), "0.8 GiB");  // 0.75: half-way, to the even 8
  EXPECT_EQ(apps::gib_text(kGiB / 4 + 1), "0.3 GiB");  // just above half-way
  // 1.25 is half-way again and goes down to the even 2, so the rule also holds above one GiB.
  EXPECT_EQ(apps::gib_text(kGiB + kGiB / 4), "1.2 GiB");
  // One byte short of 2^64, and 2^64 / 2^30 is 2^34 = 17179869184, so the text rounds up to it;
  // the rounding must not overflow at the top of the range.
  EXPECT_EQ(apps::gib_text(std::numeric_limits<std::uint64_t>::max()), "17179869184.0 GiB");
}

}  // namespace
}  // namespace tlvn::modules
