// A ranged download in a process of its own, for the test that kills it
// mid-transfer: chunked_fetch_child URL DEST SIZE CONNECTIONS BYTES_PER_SECOND
// Prints the digest (or "-") and exits 0 on success, 1 on failure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <string>

#include "transfer/fetch/chunked_download.hpp"

int main(int argc, char** argv) {
  using namespace tlvn::transfer;
  if (argc != 6) {
    std::cerr << "usage: chunked_fetch_child URL DEST SIZE CONNECTIONS BYTES_PER_SECOND\n";
    return 2;
  }
  DownloadRequest r;
  auto client = PeerHttpClient::create();
  if (!client) return 2;
  r.client = *client;
  r.url = argv[1];
  r.destination = argv[2];
  r.size = std::stoull(argv[3]);
  r.connections = std::make_shared<tlvn::staging::ConnectionLimit>(std::stoull(argv[4]));
  r.limiter = new_bandwidth_limiter(std::stoull(argv[5]));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, download_ranged_parts(r), boost::asio::use_future);
  io.run();
  auto got = done.get();
  if (!got) {
    std::cerr << got.error().display() << "\n";
    return 1;
  }
  std::cout << got->value_or("-") << "\n";
  return 0;
}
