#include "link/enroll/source_rate_limit.hpp"

#include <algorithm>
#include <cstring>

#include "util/random.hpp"

namespace tlvn::link {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

SourceRateLimit::SourceRateLimit(std::size_t sets, unsigned burst, std::chrono::milliseconds interval)
    : entries_(std::max<std::size_t>(sets, 1) * kWays),
      interval_(interval),
      tolerance_(interval * (std::max(burst, 1u) - 1)) {
  // Without a seed the sets are still bounded, only predictable.
  (void)util::random_bytes(seed_, sizeof seed_);
}

std::size_t SourceRateLimit::set_of(const Key& key) const {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, key.data(), 8);
  std::memcpy(&hi, key.data() + 8, 8);
  const std::uint64_t h = mix(mix(lo ^ seed_[0]) ^ hi ^ seed_[1]);
  return static_cast<std::size_t>(h % (entries_.size() / kWays));
}

bool SourceRateLimit::allow(const boost::asio::ip::address& source, Clock::time_point now) {
  // IPv4 as its mapped IPv6 form, so both families share one key space.
  const Key key = source.is_v4()
                      ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, source.to_v4()).to_bytes()
                      : source.to_v6().to_bytes();
  Entry* set = &entries_[set_of(key) * kWays];
  Entry* entry = nullptr;
  for (std::size_t i = 0; i < kWays && entry == nullptr; ++i) {
    if (set[i].full_at > now && set[i].key == key) entry = &set[i];
  }
  if (entry == nullptr) {
    for (std::size_t i = 0; i < kWays && entry == nullptr; ++i) {
      if (set[i].full_at <= now) entry = &set[i];
    }
    if (entry == nullptr) return false;  // every entry holds a recent source
    entry->key = key;
    entry->full_at = now;
  }
  // Generic cell rate: at most `burst` answers ahead of the steady pace.
  const auto next = std::max(entry->full_at, now);
  if (next - now > tolerance_) return false;
  entry->full_at = next + interval_;
  return true;
}

}  // namespace tlvn::link
