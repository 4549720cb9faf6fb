#pragma once
// How often the discovery responder answers one source address. A query is a
// small UDP datagram whose source anyone on the LAN can forge, and the answer
// is larger: without a limit the responder would reflect a flood at whichever
// host the sender names. Each address may have a few answers at once and then
// one every `interval`; the source port does not count, since a forger picks
// it freely.
//
// Memory is fixed when the limiter is built: a table of sets of a few entries
// each, the set chosen by a hash keyed with a random seed (so a sender cannot
// aim many addresses at one set). An entry whose budget is full again carries
// no information and may be taken by another address; while every entry of a
// set still holds a recent source, a new address of that set is not answered
// until one of them goes quiet. A flood from many forged addresses therefore
// neither grows memory nor clears the budget of an address it aims at.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlvn::link {

class SourceRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWays = 4;

  // `sets` * kWays addresses are remembered; `burst` answers at once, then
  // one every `interval`.
  SourceRateLimit(std::size_t sets, unsigned burst, std::chrono::milliseconds interval);

  // Whether `source` may have an answer at `now`; counts it when so.
  [[nodiscard]] bool allow(const boost::asio::ip::address& source, Clock::time_point now);

  // How many addresses the table can hold (fixed).
  [[nodiscard]] std::size_t capacity() const { return entries_.size(); }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Entry {
    Key key{};
    // When the address's budget is full again (the theoretical arrival time
    // of its next answer); at or before now, the entry is free.
    Clock::time_point full_at{};
  };
  [[nodiscard]] std::size_t set_of(const Key& key) const;

  std::vector<Entry> entries_;
  Clock::duration interval_;
  Clock::duration tolerance_;
  std::uint64_t seed_[2] = {};
};

}  // namespace tlvn::link
