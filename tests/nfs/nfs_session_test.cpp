// The NFS origin session against a real server: the portmapper and the
// configured ports, the subpath walk, transfer sizes, the open's texts, and
// the deadlines of connect, calls and unmount on a manual clock.
#include "nfs/nfs_session.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs_fixture.hpp"

namespace tlvn::nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SessionPtr = std::unique_ptr<NfsOriginSession>;
using Opened = std::expected<SessionPtr, std::string>;

// The tests use NfsOriginSession only from outside: open() and close() turn its coroutines into
// blocking calls, and root_names() shows which directory the session ended up rooted at. Results
// are judged by label, listing and error text, so the wording of the errors is part of what is
// checked. Cases with a silent or paused peer pass a ManualClock to run_advancing and compare the
// virtual time it needed, so 20 s of deadline do not cost 20 s of test. Tests also change the
// server as they go, which makes the order of steps inside each one matter.
constexpr std::string_view kHint =
    " (the server offers no NFSv3 service \u2014 it may be NFSv4-only; declare an already-mounted path instead)";

class NfsSessionTest : public testing::NfsServerTest {
 protected:
  Opened open(NfsOrigin origin, ClockPtr clock = real_clock()) {
    return run(NfsOriginSession::open(std::move(origin), std::move(clock)));
  }
  // The session travels as a coroutine parameter, so the coroutine's frame owns it until the
  // unmount has ended. The bool exists only to give run() a value to return.
  void close(SessionPtr session) {
    run([](SessionPtr s) -> asio::awaitable<bool> {
      co_await NfsOriginSession::close(std::move(s));
      co_return true;
    }(std::move(session)));
  }
  // The names of the origin root's entries.
  std::vector<std::string> root_names(NfsOriginSession& session) {
    // A failed listing is recorded by EXPECT and yields an empty list, because ASSERT cannot be
    // used in a function that returns a value.
    auto entries = run(nfs_readdir_all(session, session.root()));
    EXPECT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    if (entries)
      for (const auto& e : *entries) names.push_back(e.name);
    // A directory listing comes in no promised order, so the names are sorted before a caller
    // compares them.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(NfsSessionTest, OpensThroughThePortmapperOrTheConfiguredPortsAndCapsTransferSizesAt1MiB) {
  const auto dir = case_dir("ports");
  testing::write_file(dir / "marker", "x");
  NfsOrigin origin = origin_at("ports");
  {
    auto session = open(origin);
    ASSERT_TRUE(session) << session.error();
    // ganesha offers 64 MiB transfers.
    EXPECT_EQ((*session)->read_size(), 1048576u);
    EXPECT_EQ((*session)->write_size(), 1048576u);
    EXPECT_EQ((*session)->label(), "nfs://127.0.0.1/" + server().export_dir().string().substr(1) + "/ports");
    EXPECT_EQ(root_names(**session), std::vector<std::string>{"marker"});
    close(std::move(*session));
  }
  // With the portmapper gone, the next open can succeed only through the two ports written into
  // the origin.
  server().stop_rpcbind();
  origin.nfs_port = testing::NfsServer::kNfsPort;
  origin.mount_port = testing::NfsServer::kMountPort;
  {
    auto session = open(origin);
    ASSERT_TRUE(session) << "both ports set: no portmapper needed: " << session.error();
    EXPECT_EQ(root_names(**session), std::vector<std::string>{"marker"});
    close(std::move(*session));
  }
  // One port set: the portmapper is asked for the other, and it is gone.
  for (const bool nfs_port_only : {true, false}) {
    // A copy, so the shared origin keeps both ports for the next round; the reset below then drops
    // exactly one of them.
    NfsOrigin one = origin;
    (nfs_port_only ? one.mount_port : one.nfs_port).reset();
    const auto session = open(one);
    ASSERT_FALSE(session) << "nfs port only: " << nfs_port_only;
    EXPECT_TRUE(session.error().starts_with("nfs origin: mount nfs://127.0.0.1/")) << session.error();
  }
  // With the portmapper back, the same two half-configured origins that were refused above must
  // now open.
  ASSERT_TRUE(server().ensure_running());
  for (const bool nfs_port_only : {true, false}) {
    NfsOrigin one = origin;
    (nfs_port_only ? one.mount_port : one.nfs_port).reset();
    auto session = open(one);
    ASSERT_TRUE(session) << "nfs port only: " << nfs_port_only << ": " << session.error();
    close(std::move(*session));
  }
}

TEST_F(NfsSessionTest, TheSubpathWalksItsPiecesInOrderAndRefusesAPieceThatIsNoDirectory) {
  const auto dir = case_dir("sub");
  fs::create_directories(dir / "a" / "b");
  // This name exists only in the innermost directory, so listing it alone proves that the walk
  // went through sub, a and b.
  testing::write_file(dir / "a" / "b" / "inside-b", "x");
  testing::write_file(dir / "a" / "file", "x");
  auto session = open(origin_at("/sub//a/b/"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(root_names(**session), std::vector<std::string>{"inside-b"});
  // The pieces are walked without the empty ones, but the label keeps the inner double slash and
  // loses only the outer ones: /sub//a/b/ is shown as sub//a/b.
  EXPECT_EQ((*session)->label(), "nfs://127.0.0.1/" + server().export_dir().string().substr(1) + "/sub//a/b");

  // One piece exists as a regular file and the other does not exist at all; both must be refused
  // with the same text, naming the piece and the full label.
  for (const std::string piece : {"file", "missing"}) {
    const auto refused = open(origin_at("sub/a/" + piece));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nfs origin: subpath component \"" + piece + "\" not found under nfs://127.0.0.1/" +
                                   server().export_dir().string().substr(1) + "/sub/a/" + piece);
  }
}

TEST_F(NfsSessionTest, WithoutAnNfsv3ServiceTheMountFailsWithTheHintAndAnUnknownHostCannotResolve) {
  ASSERT_TRUE(server().start_rpcbind_only());
  const auto refused = open(server().origin());
  ASSERT_FALSE(refused);
  // Only the start and the end of the error are pinned down; the cause between them is left open.
  const std::string prefix =
      "nfs origin: mount nfs://127.0.0.1/" + server().export_dir().string().substr(1) + " failed: ";
  EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(kHint)) << refused.error();

  NfsOrigin unknown = server().origin();
  // The .invalid domain is reserved and never resolves, so this fails at name resolution, before a
  // mount is tried.
  unknown.host = "no-such-host.invalid";
  const auto unresolved = open(unknown);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("nfs origin: resolve host no-such-host.invalid: ")) << unresolved.error();
}

// A loopback listener that is never accepted from; with `fill`, its accept
// queue is full, so further connections never complete their handshake.
struct SilentListener {
  // -1 marks a socket that was not opened; the destructor relies on it to skip the filler when the
  // queue was not filled.
  int fd = -1;
  int filler = -1;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a free port, and getsockname then writes it into
  // addr. That has to come before the filler connects, because the filler uses the same addr. With
  // a backlog of 0 this one connection fills the queue on Linux.
  explicit SilentListener(bool fill) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, fill ? 0 : 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (fill) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~SilentListener() {
    if (filler >= 0) ::close(filler);
    ::close(fd);
  }
};

TEST_F(NfsSessionTest, AServerThatNeverAnswersFailsEachOfTwoAttemptsAfter8Seconds) {
  for (const bool handshake_stalls : {false, true}) {
    const SilentListener listener(handshake_stalls);
    NfsOrigin silent{.host = "127.0.0.1", .export_path = "/silent/"};
    // Both ports point at the listener, so no portmapper is asked. Without fill the kernel
    // completes the handshake and the first call goes unanswered; with fill the connect itself
    // hangs.
    silent.nfs_port = silent.mount_port = listener.port;
    auto clock = std::make_shared<testing::ManualClock>();
    std::chrono::milliseconds advanced{0};
    // Each step is as long as one attempt's deadline, so two attempts take two steps, 16 s in all.
    const auto opened = run_advancing(NfsOriginSession::open(silent, clock), clock.get(), 8s, &advanced);
    ASSERT_FALSE(opened) << handshake_stalls;
    EXPECT_EQ(opened.error(), "nfs origin: nfs://127.0.0.1/silent did not answer after 8s") << handshake_stalls;
    EXPECT_EQ(advanced, 16s) << "two attempts of 8 s each; handshake stalls: " << handshake_stalls;
  }
}

TEST_F(NfsSessionTest, AReadOfAStoppedServerEndsAfter20SecondsAndCloseAfter2) {
  const auto dir = case_dir("stopped");
  testing::write_file(dir / "f", std::string(4096, 'x'));
  auto clock = std::make_shared<testing::ManualClock>();
  auto session = open(origin_at("stopped"), clock);
  ASSERT_TRUE(session) << session.error();
  auto entries = run(nfs_readdir_all(**session, (*session)->root()));
  ASSERT_TRUE(entries && entries->size() == 1 && (*entries)[0].handle);
  // The handle is copied while the server still answers; after the pause no lookup could supply
  // it.
  const FileHandle file = *(*entries)[0].handle;

  server().pause_ganesha();
  std::chrono::milliseconds advanced{0};
  const auto read = run_advancing(nfs_read_file_into(**session, file, 0, 4096), clock.get(), 20s, &advanced);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "nfs origin read: no answer after 20s");
  EXPECT_EQ(advanced, 20s);

  advanced = 0s;
  // Steps of 1 s are half the deadline, so a close that ended after one step or needed a third
  // would change the sum.
  run_advancing(
      [](SessionPtr s) -> asio::awaitable<bool> {
        co_await NfsOriginSession::close(std::move(s));
        co_return true;
      }(std::move(*session)),
      clock.get(), 1s, &advanced);
  EXPECT_EQ(advanced, 2s) << "close waits out its own 2 s deadline and reports nothing";
}

TEST(NfsCredential, TheAuthUnixBodyCarriesTheStampTheProgramNameAndTheIds) {
  const std::string body = auth_unix_body(1000, 1001);
  // The fields are big-endian words: the 4-byte stamp, the length 0x0e = 14, the 14 characters of
  // the name, two zero bytes to pad them to 16, then 1000 = 0x3e8, 1001 = 0x3e9 and a zero count
  // of further groups. The explicit lengths are needed because a plain literal would end at its
  // first zero byte.
  const std::string expected = std::string("tlvn") + std::string("\0\0\0\x0e", 4) + "tolvane-worker" +
                               std::string("\0\0", 2) + std::string("\0\0\x03\xe8", 4) +
                               std::string("\0\0\x03\xe9", 4) + std::string(4, '\0');
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace tlvn::nfs
