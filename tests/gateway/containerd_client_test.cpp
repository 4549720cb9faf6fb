// The containerd client against a real containerd: the namespace it reads,
// the four calls, and how it picks among socket candidates (run in a private
// mount namespace with a tmpfs over /run, so the fixed paths are the test's).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "containerd/containerd_server.hpp"
#include "containerd/oci_image.hpp"
#include "gateway/containerd/containerd_client.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::gateway {
namespace {

namespace fs = std::filesystem;

// Tests the containerd client end to end: against a containerd the test starts and fills with
// images, against bare socket files that refuse or never answer, and against the fixed socket
// paths. A blocking helper drives each client coroutine to its end, so the tests read as plain
// sequential code. Which socket is tried first comes from TLVN_CONTAINERD_SOCKET, which is
// process-wide and stays set, so each test sets it before its first connect. The walk over the
// fixed paths is a disabled test that the last test runs in a second process, where /run is a
// fresh tmpfs.
template <class T>
T run_ctrd(boost::asio::awaitable<T> task) {
  // The loop lasts for this call only, while a client connected in one call is used in later ones,
  // so a client must stay usable after the loop it was connected on is gone.
  boost::asio::io_context io;
  // Optional, so T needs no default constructor; the coroutine fills it before run() comes back.
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A Unix socket file: listening (the kernel completes connects, nobody ever
// answers) or left behind by a closed listener (connects are refused).
class CtrdSocketFile {
 public:
  CtrdSocketFile(const fs::path& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so the path copied in below ends in a NUL although only its own characters are
    // copied.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto p = path.string();
    std::copy(p.begin(), p.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << p;
    if (listening) {
      // Nothing calls accept: a connect completes by waiting in this backlog.
      EXPECT_EQ(::listen(fd_, 16), 0);
    } else {
      ::close(fd_);
      // Keeps the destructor from closing a number the process may have given to another file
      // since.
      fd_ = -1;
    }
  }
  // Closing does not unlink the path, so a test that needs it free again removes the file itself.
  ~CtrdSocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CtrdSocketFile(const CtrdSocketFile&) = delete;
  CtrdSocketFile& operator=(const CtrdSocketFile&) = delete;

 private:
  int fd_ = -1;
};

// Boils one connect down to comparable text: the connect error itself, or the result of a list
// call, which shows that the peer really answers.
std::string connect_outcome() {
  auto connected = run_ctrd(connect_containerd());
  if (!connected) return connected.error();
  auto listed = run_ctrd(connected->list_images(std::chrono::seconds(5)));
  return listed ? "connected" : "list failed: " + listed.error().text;
}

TEST(ContainerdClient, ReadsImagesAndContentOfTheMobyNamespaceOnly) {
  testing::ContainerdServer containerd;
  ASSERT_TRUE(containerd.running()) << containerd.log();
  testing::TempDir work;
  fs::create_directories(work / "tiny");
  fs::create_directories(work / "other");
  const auto tiny = testing::build_oci_image(work / "tiny");
  testing::OciImageOptions other_options;
  other_options.name = "docker.io/local/other:1";
  // Different file content gives this layer a digest of its own; with the same bytes, the last
  // check of this test would find tiny's layer and fail.
  other_options.file_content = "elsewhere\n";
  const auto other = testing::build_oci_image(work / "other", other_options);
  ASSERT_TRUE(containerd.import_image(tiny.tarball));
  ASSERT_TRUE(containerd.import_image(other.tarball, "elsewhere"));
  ::setenv("TLVN_CONTAINERD_SOCKET", containerd.socket().c_str(), 1);

  auto client = run_ctrd(connect_containerd());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(run_ctrd(client->list_images(std::chrono::seconds(5))).has_value());

  const auto target = run_ctrd(client->image_target_digest("docker.io/local/tiny:1"));
  ASSERT_TRUE(target.has_value()) << target.error().text;
  EXPECT_EQ(*target, tiny.manifest_digest);
  const auto elsewhere = run_ctrd(client->image_target_digest("docker.io/local/other:1"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().code, 5) << elsewhere.error().text;  // not found

  const auto size = run_ctrd(client->content_size(tiny.layer_digest));
  ASSERT_TRUE(size.has_value()) << size.error().text;
  // The size is an optional inside the result, so an absent one becomes -1 and fails the
  // comparison instead of being dereferenced.
  EXPECT_EQ(size->value_or(-1), static_cast<std::int64_t>(tiny.layer_size));

  // The bytes as they arrive, chunk by chunk, are the layer's.
  auto read_all = [](ContainerdClient c, std::string digest) -> boost::asio::awaitable<ContainerdResult<std::string>> {
    // The client is a by-value parameter, so it lives in the coroutine frame as long as the stream
    // read from it.
    auto stream = c.read_content(std::move(digest));
    std::string all;
    for (;;) {
      auto next = stream.next();
      auto chunk = co_await std::move(next);
      if (!chunk) co_return std::unexpected(chunk.error());
      // An empty optional marks the end of the content; an error, even after some chunks, drops
      // what was gathered.
      if (!*chunk) co_return all;
      (*chunk)->append_to(all);
    }
  };
  const auto bytes = run_ctrd(read_all(*client, tiny.layer_digest));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  // Skips the seven characters of "sha256:" to compare bare hex with bare hex.
  EXPECT_EQ(util::sha256_hex(*bytes), tiny.layer_digest.substr(7));
  const auto manifest = run_ctrd(read_all(*client, tiny.manifest_digest));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest, tiny.manifest);

  const auto missing = run_ctrd(read_all(*client, "sha256:" + std::string(64, '0')));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 5) << missing.error().text;
  // The other namespace's content is not this one's.
  EXPECT_FALSE(run_ctrd(client->content_size(other.layer_digest)).has_value());
}

TEST(ContainerdClient, ASocketThatNeverSpeaksFailsWithinTheBound) {
  testing::TempDir dir;
  CtrdSocketFile silent(dir / "silent.sock", true);
  ::setenv("TLVN_CONTAINERD_SOCKET", (dir / "silent.sock").c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  ContainerdConnectOptions options;
  // The connect itself succeeds at once, so only this limit can end the wait.
  options.connect_limit = std::chrono::milliseconds(700);
  const auto connected = run_ctrd(connect_containerd(options));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connected.has_value());
  EXPECT_TRUE(connected.error().starts_with("containerd socket unavailable (" + (dir / "silent.sock").string() + ": "))
      << connected.error();
  // Far above the 700 ms limit, so a slow machine passes while an endless wait does not.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Runs in the private namespace only (started by the test below).
TEST(ContainerdCandidatesInside, DISABLED_WalksTheCandidatesInOrder) {
  testing::TempDir dir;
  const fs::path fixed_a = "/run/containerd/containerd.sock";
  const fs::path fixed_b = "/run/docker/containerd/containerd.sock";
  const auto dead_env = dir / "dead-env.sock";
  // Stays on disk for the whole test, so the variable can point at it again in later steps.
  CtrdSocketFile dead(dead_env, false);

  // Nothing at any path: a blank variable is no candidate and a missing path
  // adds no failure.
  ::setenv("TLVN_CONTAINERD_SOCKET", "   ", 1);
  EXPECT_EQ(connect_outcome(), "containerd socket not found");
  ::setenv("TLVN_CONTAINERD_SOCKET", (dir / "missing.sock").c_str(), 1);
  EXPECT_EQ(connect_outcome(), "containerd socket not found");

  // Two dead candidates: both, in order.
  fs::create_directories(fixed_a.parent_path());
  {
    CtrdSocketFile dead_a(fixed_a, false);
    ::setenv("TLVN_CONTAINERD_SOCKET", dead_env.c_str(), 1);
    const auto both = connect_outcome();
    EXPECT_TRUE(both.starts_with("containerd socket unavailable (" + dead_env.string() + ": ")) << both;
    // The failures share one pair of parentheses, as in "(<dead_env>: reason;
    // /run/containerd/containerd.sock: reason)", so the "; " before the second path also proves
    // the order.
    EXPECT_NE(both.find("; " + fixed_a.string() + ": "), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with(")")) << both;
    fs::remove(fixed_a);
  }

  // A refusing candidate followed by a working one: the working one, quietly.
  {
    // The variable still names the dead socket here, so the connect must get past that refusal to
    // reach this server.
    testing::ContainerdServer containerd(fixed_a);
    ASSERT_TRUE(containerd.running()) << containerd.log();
    EXPECT_EQ(connect_outcome(), "connected");
  }
  // Clears the first fixed path if the server left its file; remove() does not throw when there is
  // none.
  fs::remove(fixed_a);

  // A blank variable still leaves the fixed paths.
  testing::ContainerdServer docker_owned(fixed_b);
  ASSERT_TRUE(docker_owned.running()) << docker_owned.log();
  ::setenv("TLVN_CONTAINERD_SOCKET", " \t", 1);
  EXPECT_EQ(connect_outcome(), "connected");
}

TEST(ContainerdClient, SocketCandidatesAtTheFixedPaths) {
  // Resolved here because /proc/self/exe read inside the shell would name the shell.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // Private propagation keeps the tmpfs from showing up outside the new mount namespace. The
  // binary's path arrives as $0 of the shell, and exec replaces the shell, so the exit code is the
  // test's own.
  const auto r = testing::run_process(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs tlvn-test /run && exec \"$0\" --gtest_also_run_disabled_tests "
       "--gtest_filter=ContainerdCandidatesInside.DISABLED_WalksTheCandidatesInOrder",
       self});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matches nothing also exits with 0, so renaming the inner test would go unnoticed
  // without this check.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tlvn::gateway
