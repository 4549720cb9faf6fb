// Reads 1 GiB from a real NFSv3 export (ganesha on loopback, in namespaces
// of this process's own; the file's pages cached) into /dev/shm, once with
// nfs_read_file_into over one session and once with nfs-cp, in one run.
// Prints each rate in MiB/s and, last, the ratio of the rates ours / nfs-cp.
//
//   nfs_read [MiB]      (default 1024; needs root)
#include "nfs/nfs_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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
  auto opening = nfs::NfsOriginSession::open(origin, link::system_link_clock());
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  auto& session = **opened;
  auto looking = nfs::nfs_lookup_path(session, session.root(), name);
  auto found = co_await std::move(looking);
  if (!found || !*found) co_return "lookup of the file failed";
  auto reading = nfs::nfs_read_file_into(session, (*found)->handle, 0, size);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return bytes.error();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return "cannot create " + out;
  std::size_t done = 0;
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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  if (auto inside = testing::enter_nfs_namespaces(std::vector<std::string>(argv, argv + argc)); !inside) {
    return fail(inside.error());
  }
  testing::TempDir dir;
  auto server = testing::NfsServer::start(dir.path());
  if (!server) return fail(server.error());
  const fs::path file = (*server)->export_dir() / "f";
  const std::uint64_t size = mib << 20;
  {
    std::vector<char> block(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i) {
      std::memset(block.data(), static_cast<int>(i), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  testing::run_process({"cat", file.string()}, {.timeout = std::chrono::minutes(5)});  // warm the page cache

  const std::string ours_out = "/dev/shm/tlvn-nfs-read-ours";
  const std::string peer_out = "/dev/shm/tlvn-nfs-read-peer";
  asio::io_context io;
  std::string error = "did not finish";
  auto start = Clock::now();
  asio::co_spawn(io, read_ours((*server)->origin(), "f", size, ours_out),
                 [&](std::exception_ptr e, std::string text) { error = e ? "exception" : text; });
  io.run();
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error.empty()) return fail(error);

  const std::string url = "nfs://127.0.0.1" + (*server)->export_dir().string() +
                          "/f?nfsport=" + std::to_string(testing::NfsServer::kNfsPort) +
                          "&mountport=" + std::to_string(testing::NfsServer::kMountPort);
  start = Clock::now();
  const auto peer_run = testing::run_process({"nfs-cp", url, peer_out}, {.timeout = std::chrono::minutes(10)});
  const double peer = std::chrono::duration<double>(Clock::now() - start).count();
  if (peer_run.exit_code != 0) return fail("nfs-cp failed: " + peer_run.err);
  const bool same = testing::run_process({"cmp", ours_out, peer_out}).exit_code == 0;
  ::unlink(ours_out.c_str());
  ::unlink(peer_out.c_str());
  if (!same) return fail("the two copies differ");

  const double ours_rate = static_cast<double>(mib) / ours;
  const double peer_rate = static_cast<double>(mib) / peer;
  std::printf("%llu MiB: nfs_read_file_into %.1f MiB/s (%.2f s), nfs-cp %.1f MiB/s (%.2f s)\n",
              static_cast<unsigned long long>(mib), ours_rate, ours, peer_rate, peer);
  std::printf("ratio ours/nfs-cp (MiB/s): %.2f\n", ours_rate / peer_rate);
  return 0;
}
