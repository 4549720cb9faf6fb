#pragma once
// The completion token of an awaited operation whose error comes back as a
// value instead of an exception, for the paths where a failure is expected
// (a peer gone, a timer cancelled):
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tlvn {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tlvn
