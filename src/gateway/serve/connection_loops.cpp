#include "gateway/serve/connection_loops.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <thread>

namespace tlvn::gateway {

namespace asio = boost::asio;

struct LoopLease::Loop {
  // Counted before the context goes: its connections let go of their
  // leases as the context destroys them.
  std::atomic<std::size_t> connections{0};
  // Told to expect the one thread that runs it: a handler it posts stays
  // with it and nothing wakes another thread.
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

LoopLease::LoopLease(LoopLease&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)) {}

LoopLease& LoopLease::operator=(LoopLease&& o) noexcept {
  if (this != &o) {
    if (loop_ != nullptr) loop_->connections.fetch_sub(1, std::memory_order_relaxed);
    loop_ = std::exchange(o.loop_, nullptr);
  }
  return *this;
}

LoopLease::~LoopLease() {
  if (loop_ != nullptr) loop_->connections.fetch_sub(1, std::memory_order_relaxed);
}

asio::any_io_executor LoopLease::executor() const { return loop_->io->get_executor(); }

namespace {

std::size_t processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One loop relays thousands of requests a second; the processors are
// wanted more by the engines the gateway fronts (and, on a busy node, by
// the callers' own traffic). Half of them, at least one, and fewer, busier
// loops find more ready work in each wait: under load a loop per processor
// slept and was woken twice as often per request, and each switch costs
// more than the request's own work on the loop.
std::size_t loops_for(std::size_t processors) { return (processors + 1) / 2; }
constexpr std::size_t kMostLoops = 16;
constexpr std::size_t kFillBeforeNewLoop = 2;

}  // namespace

ConnectionLoops::ConnectionLoops(asio::execution_context& owner)
    : service(owner), max_loops_(std::clamp<std::size_t>(loops_for(processors()), 1, kMostLoops)) {}

ConnectionLoops::~ConnectionLoops() { shutdown(); }

LoopLease ConnectionLoops::lease() {
  std::lock_guard lock(mutex_);
  if (shut_) return LoopLease{};
  LoopLease::Loop* best = nullptr;
  std::size_t fewest = 0;
  for (const auto& loop : loops_) {
    const auto n = loop->connections.load(std::memory_order_relaxed);
    if (best == nullptr || n < fewest) {
      best = loop.get();
      fewest = n;
    }
  }
  // A loop takes a few connections before another thread starts: callers
  // one after the other (a connection often outlives its caller's last
  // request by a moment) stay on one loop and reuse its kept engine
  // connections, and a quiet node runs one loop thread, not one per core.
  if ((best == nullptr || fewest >= kFillBeforeNewLoop) && loops_.size() < max_loops_) {
    auto loop = std::make_unique<LoopLease::Loop>();
    loop->work.emplace(loop->io->get_executor());
    auto* io = &*loop->io;
    const auto index = loops_.size();
    loop->thread = std::thread([io, index] {
      const auto name = "tlvn-gw-" + std::to_string(index);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      io->run();
    });
    best = loop.get();
    loops_.push_back(std::move(loop));
  }
  best->connections.fetch_add(1, std::memory_order_relaxed);
  return LoopLease(best);
}

std::size_t ConnectionLoops::loops_running() {
  std::lock_guard lock(mutex_);
  return loops_.size();
}

void ConnectionLoops::shutdown() {
  std::vector<std::unique_ptr<LoopLease::Loop>> loops;
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    loops.swap(loops_);
  }
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io->stop();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // The connections still on a loop are destroyed with it, on this thread,
  // now that none of the loops runs.
  for (auto& loop : loops) loop->io.reset();
}

ConnectionLoops& connection_loops(const asio::any_io_executor& ex) {
  return asio::use_service<ConnectionLoops>(asio::query(ex, asio::execution::context_as<asio::execution_context&>));
}

std::optional<asio::ip::tcp::socket> move_onto_loop(asio::ip::tcp::socket& accepted, const asio::ip::tcp::acceptor& acceptor,
                                                    const LoopLease& lease) {
  asio::ip::tcp::socket socket(lease.executor());
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  const int fd = ec ? -1 : accepted.release(ec);
  if (fd < 0 || ec) return std::nullopt;  // closed with `accepted`
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

}  // namespace tlvn::gateway
