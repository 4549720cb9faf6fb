#include "gateway/serve/caller_socket_reads.hpp"

#ifdef TLVN_NEXT_READABLE_IN_REACTOR
namespace tlvn::gateway::caller_reads_detail {
namespace {

// asio keeps the socket's flags of its reactor private. An explicit
// instantiation may name a private member, and hands out its pointer here:
// the one place that reaches it.
using Flags = bool (DescriptorState::*)[Reactor::max_ops];
Flags speculative_flags();
template <Flags Member>
struct Reach {
  friend Flags speculative_flags() { return Member; }
};
template struct Reach<&DescriptorState::try_speculative_>;

}  // namespace

// The reactor sets the out-of-band queue's flag whenever a report carries
// an error, a hang-up or urgent data, and reads it only to start an
// out-of-band wait, which nothing starts on a caller's socket.
bool& exceptional_reported(DescriptorState& state) noexcept { return (state.*speculative_flags())[Reactor::except_op]; }

bool ask_bytes_left(int socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

}  // namespace tlvn::gateway::caller_reads_detail
#endif
