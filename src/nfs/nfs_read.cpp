/*
 * Reads byte ranges of an origin file by repeating READ calls until the range is full, and probes
 * an origin by listing its root once. The allocating read is a wrapper around the one that fills a
 * caller's span.
 */
#include "nfs/nfs_read.hpp"

#include "nfs/nfs_walk.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> nfs_read_range_into(NfsOriginSession& session, FileHandle file,
                                                                      std::uint64_t offset, std::span<char> into) {
  const std::uint64_t count = into.size();
  std::uint64_t done = 0;
  while (done < count) {
    // With a read size of 4 and 10 bytes wanted, full replies lead to asks of 4, 4 and 2.
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(session.read_size(), count - done));
    auto reading = nfs_read_call(session, file, offset + done, into.subspan(done, ask));
    auto reply = co_await std::move(reading);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin read: " + nfs_status_name(reply->status));
    // An empty reply makes no progress, so going on would loop forever.
    if (reply->count == 0) co_return std::unexpected(std::string(kOriginFileEndedEarly));
    // Advances by what arrived, not by what was asked, so a short reply is continued where it
    // stopped.
    done += reply->count;
    // End of file together with the last wanted byte is fine.
    if (reply->eof && done < count) co_return std::unexpected(std::string(kOriginFileEndedEarly));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<char>, std::string>> nfs_read_file_into(NfsOriginSession& session,
                                                                                  FileHandle file, std::uint64_t offset,
                                                                                  std::uint64_t count) {
  // A count of 0 gives an empty buffer without a call.
  std::vector<char> buffer(count);
  auto reading = nfs_read_range_into(session, std::move(file), offset, std::span<char>(buffer));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  co_return buffer;
}

asio::awaitable<std::optional<std::string>> nfs_probe_origin(NfsOrigin origin, ClockPtr clock) {
  auto opening = NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return session.error();
  // Cookie 0 with a blank verifier starts the listing at its beginning.
  auto reading = nfs_readdirplus_page(**session, (*session)->root(), 0, NfsCookieVerifier{});
  auto page = co_await std::move(reading);
  if (!page) co_return page.error();
  auto closing = NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return std::nullopt;
}

}  // namespace tlvn::nfs
