#include "link/commands/status_checks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "link/commands/command_router.hpp"

namespace tlvn::link {

namespace {

namespace asio = boost::asio;

// One job per key at a time; every caller that comes while it runs gets its
// result. The job is posted to the pool on its own rather than awaited by the
// first caller, so that caller can be aborted like the others.
template <class T>
class SingleFlight {
 public:
  asio::awaitable<T> run(std::string key, std::function<T()> job) {
    std::shared_ptr<Flight> flight;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        start = true;
      }
      flight = slot;
    }
    if (start) {
      asio::post(blocking_pool(), [this, key, flight, job = std::move(job)]() mutable {
        T result = job();
        // What the job holds (the connection's context) goes before any
        // waiter resumes: the connection may end as soon as they do.
        job = nullptr;
        {
          std::lock_guard lock(mutex_);
          flight->result = std::move(result);
          flights_.erase(key);
        }
        // Wakes every waiter; later ones find the result at once.
        flight->done.close();
      });
    }
    auto [ec] = co_await flight->done.async_receive(use_tuple);
    (void)ec;
    {
      std::lock_guard lock(mutex_);
      if (!flight->result) throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Written once, before the channel closed: every waiter copies it at the
    // same time, outside the lock.
    co_return *flight->result;
  }

 private:
  struct Flight {
    // On the pool's executor, which lives as long as the process: the check
    // may finish after the connection that asked for it is gone.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done{blocking_pool().get_executor(), 0};
    std::optional<T> result;  // set under the owner's mutex, then only read
  };
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Process-wide: a hung check keeps its slot across reconnects too.
SingleFlight<ModuleStatus>& status_flights() {
  static auto* flights = new SingleFlight<ModuleStatus>;  // never destroyed: a hung job may outlive main
  return *flights;
}

SingleFlight<std::shared_ptr<const std::string>>& host_status_flights() {
  static auto* flights = new SingleFlight<std::shared_ptr<const std::string>>;
  return *flights;
}

}  // namespace

asio::awaitable<ModuleStatus> shared_status_check(std::shared_ptr<Module> module,
                                                  std::shared_ptr<const ModuleContext> ctx) {
  std::string key(module->name());
  auto job = [module, ctx] { return module->status(*ctx); };
  auto op = status_flights().run(std::move(key), std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<const std::string>> shared_host_status(std::shared_ptr<const ModuleRegistry> registry,
                                                                       std::shared_ptr<const ModuleContext> ctx) {
  auto job = [registry, ctx] {
    return std::make_shared<const std::string>(compact_json(build_host_status(*registry, *ctx)));
  };
  // Keyed by the registry: the job holds it, so its address is not reused
  // while the build runs.
  auto key = std::to_string(reinterpret_cast<std::uintptr_t>(registry.get()));
  auto op = host_status_flights().run(std::move(key), std::move(job));
  co_return co_await std::move(op);
}

}  // namespace tlvn::link
