#pragma once
// The event loops a listener's connections live on: a few io_contexts, each
// run by one thread of its own, and a connection stays on the loop it was
// given from its accept to its end. Its reads, TLS records, engine reads and
// timers then complete on the thread that waits in that loop's poll: no
// strand, no hand-over of a ready handler to another thread and no wake-up
// of one per read or write, as in a server of one event loop per worker.
//
// The loops belong to the execution context that runs the listener (a
// service of it): made on first use, one at a time as connections need
// them, at most one per two processors, and stopped with that context, which
// destroys the connections still on them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tlvn::gateway {

class ConnectionLoops;

// One connection's place on a loop: the loop counts it until it goes.
class LoopLease {
 public:
  LoopLease() = default;
  LoopLease(LoopLease&& o) noexcept;
  LoopLease& operator=(LoopLease&& o) noexcept;
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;
  ~LoopLease();

  // False once the loops' owner has shut down.
  explicit operator bool() const { return loop_ != nullptr; }
  // The loop's own executor, where the connection's task and I/O objects go.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

 private:
  friend class ConnectionLoops;
  struct Loop;
  explicit LoopLease(Loop* loop) : loop_(loop) {}
  Loop* loop_ = nullptr;
};

class ConnectionLoops final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ConnectionLoops(boost::asio::execution_context& owner);
  ~ConnectionLoops() override;

  // A place on the loop with the fewest connections, or on a new loop when
  // every running one already holds a few and more may run. Empty once the
  // owner has shut down.
  [[nodiscard]] LoopLease lease();

  [[nodiscard]] std::size_t loops_running();

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::unique_ptr<LoopLease::Loop>> loops_;
  std::size_t max_loops_;
  bool shut_ = false;
};

// The loops of the context that runs `ex`.
[[nodiscard]] ConnectionLoops& connection_loops(const boost::asio::any_io_executor& ex);

// Moves a socket that `acceptor` accepted onto the reactor of the lease's
// loop, so that its I/O completes there. Empty when the descriptor could not
// be moved; it is closed then.
[[nodiscard]] std::optional<boost::asio::ip::tcp::socket> move_onto_loop(boost::asio::ip::tcp::socket& accepted,
                                                                         const boost::asio::ip::tcp::acceptor& acceptor,
                                                                         const LoopLease& lease);

}  // namespace tlvn::gateway
