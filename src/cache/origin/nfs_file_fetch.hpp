#pragma once
// One planned file of a snapshot of an NFS origin fetched into its partial
// file over a session of its own (unmounted whatever the outcome): the file
// is found through the session (links inside the repository followed), must
// be a regular file of the planned size, and its missing range is read in
// READs of the session's size, or by the striped reader when the range is
// large.
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "cache/origin/model_origin.hpp"

namespace tlvn::cache {

[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginFailure>> fetch_nfs_file(NfsOrigin origin,
                                                                                        OriginFileFetch request,
                                                                                        ClockPtr clock);

}  // namespace tlvn::cache
