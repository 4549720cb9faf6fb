// Reads 1 GiB from a real NFSv3 export (ganesha on loopback, in namespaces
// of this process's own; the file's pages cached) into /dev/shm: with
// nfs_read_file_into over one session, with the striped reader, and with
// nfs-cp, in one run; then the striped reader and nfs-cp again through a
// relay that holds every RPC record about 1 ms in each direction on both the
// NFS and the MOUNT port. Prints the cores, each rate in MiB/s, the readers
// the striped reader reached and, last, the ratio striped / nfs-cp under
// latency.
//
//   nfs_read [MiB] [only]  (default 1024; needs root)
//   only: "striped" or "plain" runs that one read once, without a peer or a
//   relay, and prints its rate (for a profiler attached to this process).
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_stripe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs_server/nfs_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tlvn;

int fail(const std::string& what) {
  std::fprintf(stderr, "nfs_read: %s\n", what.c_str());
  return 1;
}

// Reads the file through one session and writes it to `out`; the error text or nothing.
asio::awaitable<std::string> read_ours(NfsOrigin origin, std::string name, std::uint64_t size, std::string out) {
  auto opening = nfs::NfsOriginSession::open(origin, real_clock());
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  auto& session = **opened;
  auto looking = nfs::nfs_lookup_path(session, session.root(), name);
  auto found = co_await std::move(looking);
  // The result has two levels: the lookup itself can fail, or it can succeed and hold nothing.
  // Both end with the same text.
  if (!found || !*found) co_return "lookup of the file failed";
  auto reading = nfs::nfs_read_file_into(session, (*found)->handle, 0, size);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return bytes.error();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return "cannot create " + out;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so `done` moves on by what was taken and the next
  // call starts there. An error or a zero leaves the loop early, and the comparison of `done` with
  // the bytes read, after the close, turns that into the error text.
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto closing = nfs::NfsOriginSession::close(std::move(*opened));
  co_await std::move(closing);
  co_return done == bytes->size() ? "" : "short write to " + out;
}


// Reads the file with the striped reader into `out`; the error text or nothing.
asio::awaitable<std::string> read_striped(NfsOrigin origin, std::string name, std::uint64_t size, std::string out) {
  nfs::FileHandle handle;
  {
    auto opening = nfs::NfsOriginSession::open(origin, real_clock());
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened.error();
    auto looking = nfs::nfs_lookup_path(**opened, (*opened)->root(), name);
    auto found = co_await std::move(looking);
    if (!found || !*found) co_return "lookup of the file failed";
    handle = (*found)->handle;
    auto closing = nfs::NfsOriginSession::close(std::move(*opened));
    co_await std::move(closing);
  }
  auto reading = nfs::read_file_striped(out, nullptr, 0, size, std::nullopt, origin, handle);
  auto done = co_await std::move(reading);
  co_return done ? "" : done.error();
}

// Holds each RPC record (record marking: 4-byte header, then the fragment)
// for `delay` before passing it on; records keep their order and overlap in
// flight, so the delay adds latency, not a rate.
using RelayQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Clock::time_point, std::string)>;

// Reads one direction of a connection and queues each record with the time it falls due. End of
// stream, a read error and a closed queue all arrive as exceptions and end the loop; closing the
// queue then tells relay_out that no more will come, while records already queued can still be
// taken out.
asio::awaitable<void> relay_in(asio::ip::tcp::socket& from, RelayQueue& queue, std::chrono::microseconds delay) {
  try {
    for (;;) {
      std::string record(4, '\0');
      co_await asio::async_read(from, asio::buffer(record), asio::use_awaitable);
      // The header is big-endian and its top bit flags the last fragment, so it is masked off to
      // get the length. Bytes 80 00 00 64 give marker 0x80000064 and length 100, and the record
      // passed on is 104 bytes, header included.
      const std::uint32_t marker = (std::uint32_t(std::uint8_t(record[0])) << 24) |
                                   (std::uint32_t(std::uint8_t(record[1])) << 16) |
                                   (std::uint32_t(std::uint8_t(record[2])) << 8) | std::uint8_t(record[3]);
      const std::size_t length = marker & 0x7fffffffu;
      record.resize(4 + length);
      co_await asio::async_read(from, asio::buffer(record.data() + 4, length), asio::use_awaitable);
      // The due time is taken once the whole fragment has arrived, and the reader goes straight on
      // to the next record instead of sleeping here. That is what lets the delays of successive
      // records overlap.
      co_await queue.async_send(boost::system::error_code{}, Clock::now() + delay, std::move(record),
                                asio::use_awaitable);
    }
  } catch (...) {
  }
  queue.close();
}

asio::awaitable<void> relay_out(asio::ip::tcp::socket& to, RelayQueue& queue) {
  try {
    asio::steady_timer timer(to.get_executor());
    for (;;) {
      auto [due, record] = co_await queue.async_receive(asio::use_awaitable);
      // The wait is until an absolute time, and one already past completes at once. Two records
      // that arrive at 0 and 0.1 ms with a 1 ms delay leave at about 1.0 and 1.1 ms; a fresh 1 ms
      // wait per record would send the second at 2 ms and cap the rate.
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(to, asio::buffer(record), asio::use_awaitable);
    }
  } catch (...) {
  }
  boost::system::error_code ignored;
  // Closes the sending half alone, so the receiver sees end of stream while the opposite direction
  // can still finish. The error code overload keeps an already broken socket from throwing out of
  // the coroutine.
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Joins one accepted client to the server with two independent pipelines, client to server and
// server to client, each a relay_in and a relay_out around a queue. If the server can't be
// reached, returning destroys the client socket and so closes its connection.
asio::awaitable<void> relay_connection(asio::ip::tcp::socket client, std::uint16_t upstream_port,
                                       std::chrono::microseconds delay) {
  auto executor = client.get_executor();
  asio::ip::tcp::socket server(executor);
  try {
    co_await server.async_connect({asio::ip::make_address("127.0.0.1"), upstream_port}, asio::use_awaitable);
  } catch (...) {
    co_return;
  }
  // The bound is in records, not bytes. When 4096 are waiting, async_send suspends relay_in, which
  // stops reading its socket, so TCP flow control slows the sender.
  RelayQueue up(executor, 4096);
  RelayQueue down(executor, 4096);
  std::atomic<int> left{4};
  auto end = [&left](std::exception_ptr) { --left; };
  asio::co_spawn(executor, relay_in(client, up, delay), end);
  asio::co_spawn(executor, relay_out(server, up), end);
  asio::co_spawn(executor, relay_in(server, down, delay), end);
  asio::co_spawn(executor, relay_out(client, down), end);
  asio::steady_timer poll(executor);
  // The four coroutines hold references to the sockets, the queues and `left`, all of which live
  // in this frame. It must therefore stay alive until each has counted itself out, and the timer
  // checks for that every 20 ms without blocking the relay's thread.
  while (left > 0) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> relay_listen(asio::ip::tcp::acceptor& acceptor, std::uint16_t upstream_port,
                                   std::chrono::microseconds delay) {
  for (;;) {
    auto client = co_await acceptor.async_accept(asio::use_awaitable);
    // Nagle's algorithm could otherwise hold back small records for longer than the delay being
    // simulated.
    client.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), relay_connection(std::move(client), upstream_port, delay), asio::detached);
  }
}

// The relay's two ports on 127.0.0.1, run on a thread of their own.
class LatencyRelay {
 public:
  // Port 0 lets the system choose free ports, which nfs_port() and mount_port() read back. Both
  // acceptors are already listening when the constructor returns, so a client may connect at once.
  // The acceptors are built from io_, which therefore has to be declared before them.
  explicit LatencyRelay(std::chrono::microseconds delay)
      : nfs_(io_, {asio::ip::make_address("127.0.0.1"), 0}), mount_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, relay_listen(nfs_, testing::NfsServer::kNfsPort, delay), asio::detached);
    asio::co_spawn(io_, relay_listen(mount_, testing::NfsServer::kMountPort, delay), asio::detached);
    threads_.emplace_back([this] { io_.run(); });
  }
  ~LatencyRelay() {
    // The accept loops never run out of work, so run() would not return by itself. Stopping the
    // loop has to come before the join, or the join would wait forever.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t nfs_port() const { return nfs_.local_endpoint().port(); }
  std::uint16_t mount_port() const { return mount_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor nfs_;
  asio::ip::tcp::acceptor mount_;
  std::vector<std::thread> threads_;
};

// Seconds one run of `task` takes on a loop of `threads` threads; fails the bench on an error.
double timed(std::function<asio::awaitable<std::string>()> task, unsigned threads, std::string* error) {
  asio::io_context io;
  *error = "did not finish";
  const auto start = Clock::now();
  asio::co_spawn(io, task(), [&](std::exception_ptr e, std::string text) { *error = e ? "exception" : text; });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time covers starting the process as well as the copy. A non-zero exit code puts the
// program's error output into `error`.
double nfs_cp_seconds(const std::string& url, const std::string& out, std::string* error) {
  const auto start = Clock::now();
  const auto run = testing::run_process({"nfs-cp", url, out}, {.timeout = std::chrono::minutes(10)});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *error = run.exit_code == 0 ? "" : "nfs-cp failed: " + run.err;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::string only = argc > 2 ? argv[2] : "";
  // Done before the server, the test file and any thread of this function exist, so that they are
  // all created inside the namespaces.
  if (auto inside = testing::enter_nfs_namespaces(std::vector<std::string>(argv, argv + argc)); !inside) {
    return fail(inside.error());
  }
  // The striped reader's ramp events tell how many readers it reached.
  std::atomic<int> grown{0};
  std::atomic<int> retired{0};
  log::init_logging_with("info", false);
  // The counts depend on the exact wording of these two log messages and on their passing the
  // "info" level. If either text changes, the reads still work but the reader counts printed below
  // are wrong. The counters are atomic because the striped read runs on several threads.
  log::set_capture([&](std::string_view line) {
    if (line.find("growing the fan-out") != std::string_view::npos) ++grown;
    if (line.find("newcomer bought no gain") != std::string_view::npos) ++retired;
  });
  testing::TempDir dir;
  auto server = testing::NfsServer::start(dir.path());
  if (!server) return fail(server.error());
  const fs::path file = (*server)->export_dir() / "f";
  const std::uint64_t size = mib << 20;
  {
    std::vector<char> block(1 << 20);
    std::ofstream out(file, std::ios::binary);
    // Each MiB is filled with the low byte of its index, so neighbouring blocks differ and cmp can
    // notice swapped ones; the values repeat after 256 blocks.
    for (std::uint64_t i = 0; i < mib; ++i) {
      std::memset(block.data(), static_cast<int>(i), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Warm the page cache; the output goes nowhere (captured, it would show in
  // a profile of this process).
  testing::run_process({"sh", "-c", "cat \"$0\" >/dev/null", file.string()}, {.timeout = std::chrono::minutes(5)});

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string ours_out = "/dev/shm/tlvn-nfs-read-ours";
  const std::string striped_out = "/dev/shm/tlvn-nfs-read-striped";
  const std::string peer_out = "/dev/shm/tlvn-nfs-read-peer";
  // These paths lie outside the TempDir, so nothing else here removes them, and in /dev/shm each
  // copy takes up memory. Unlinking one that was not written does no harm.
  const auto cleanup = [&] {
    ::unlink(ours_out.c_str());
    ::unlink(striped_out.c_str());
    ::unlink(peer_out.c_str());
  };
  const NfsOrigin origin = (*server)->origin();
  std::string error;

  if (!only.empty()) {
    // Any second argument other than "striped" selects the one-session read, and the text is
    // printed as the label just as it was given.
    const bool striped_only = only == "striped";
    const std::string out = striped_only ? striped_out : ours_out;
    const double seconds =
        striped_only ? timed([&] { return read_striped(origin, "f", size, out); }, cores, &error)
                     : timed([&] { return read_ours(origin, "f", size, out); }, 1, &error);
    cleanup();
    if (!error.empty()) return fail(error);
    std::printf("%s: %.1f MiB/s (readers reached %d, at most %d)\n", only.c_str(),
                static_cast<double>(mib) / seconds, 1 + grown.load() - retired.load(), 1 + grown.load());
    return 0;
  }

  const double plain = timed([&] { return read_ours(origin, "f", size, ours_out); }, 1, &error);
  if (!error.empty()) return fail(error);
  ::unlink(ours_out.c_str());
  // Reset before each striped run, so that its counts hold that run's events alone.
  grown = 0;
  retired = 0;
  const double striped = timed([&] { return read_striped(origin, "f", size, striped_out); }, cores, &error);
  if (!error.empty()) return fail(error);
  // One reader is there from the start. With 5 grown and 2 retired, 1 + 5 - 2 = 4 were reached and
  // at most 1 + 5 = 6 ran.
  const int reached = 1 + grown.load() - retired.load();
  const int peak = 1 + grown.load();

  const auto url = [&](std::uint16_t nfs_port, std::uint16_t mount_port) {
    return "nfs://127.0.0.1" + (*server)->export_dir().string() + "/f?nfsport=" + std::to_string(nfs_port) +
           "&mountport=" + std::to_string(mount_port);
  };
  const double peer =
      nfs_cp_seconds(url(testing::NfsServer::kNfsPort, testing::NfsServer::kMountPort), peer_out, &error);
  if (!error.empty()) return fail(error);
  // Both copies must still exist here. Rates are compared only once the two outputs are byte for
  // byte equal, and cleanup() runs before the verdict so that a mismatch leaves no files either.
  const bool same = testing::run_process({"cmp", striped_out, peer_out}).exit_code == 0;
  cleanup();
  if (!same) return fail("the striped copy differs from nfs-cp's");

  LatencyRelay relay(std::chrono::microseconds(1000));
  // Same export, with only the ports changed, so the reads differ from the direct ones in their
  // path through the relay alone.
  NfsOrigin relayed = origin;
  relayed.nfs_port = relay.nfs_port();
  relayed.mount_port = relay.mount_port();
  grown = 0;
  retired = 0;
  const double striped_slow = timed([&] { return read_striped(relayed, "f", size, striped_out); }, cores, &error);
  if (!error.empty()) return fail("through the relay: " + error);
  const int reached_slow = 1 + grown.load() - retired.load();
  const double peer_slow = nfs_cp_seconds(url(relay.nfs_port(), relay.mount_port()), peer_out, &error);
  if (!error.empty()) return fail("through the relay: " + error);
  const bool same_slow = testing::run_process({"cmp", striped_out, peer_out}).exit_code == 0;
  cleanup();
  log::set_capture(nullptr);
  if (!same_slow) return fail("through the relay the copies differ");

  const auto rate = [&](double seconds) { return static_cast<double>(mib) / seconds; };
  std::printf("cores: %u, file: %llu MiB\n", cores, static_cast<unsigned long long>(mib));
  std::printf("direct:    plain loop %.1f MiB/s, striped %.1f MiB/s (readers reached %d, at most %d), nfs-cp %.1f MiB/s\n",
              rate(plain), rate(striped), reached, peak, rate(peer));
  // A ratio of rates over the same size is the inverse ratio of times: striped at 0.5 s against
  // nfs-cp at 1 s prints 2.00, so above 1 the striped reader is faster.
  std::printf("ratio striped/nfs-cp direct: %.2f, plain/nfs-cp: %.2f\n", rate(striped) / rate(peer),
              rate(plain) / rate(peer));
  std::printf("1 ms each way: striped %.1f MiB/s (readers reached %d), nfs-cp %.1f MiB/s\n", rate(striped_slow),
              reached_slow, rate(peer_slow));
  std::printf("ratio striped/nfs-cp under latency (MiB/s): %.2f\n", rate(striped_slow) / rate(peer_slow));
  return 0;
}
