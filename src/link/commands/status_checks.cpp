#include "link/commands/status_checks.hpp"

#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "link/commands/command_router.hpp"

namespace tlvn::link {

namespace {

namespace asio = boost::asio;

// One job per key at a time; every caller that comes while it runs gets its
// result. The job is posted to the pool on its own rather than awaited by the
// first caller, so that caller can be aborted like the others. The callers'
// loops may go before the job ends (a connection's at its teardown, a test's,
// the daemon's at exit): the result reaches each caller only while its loop
// still exists (SharedBlockingResult).
template <class T>
class SingleFlight {
 public:
  asio::awaitable<T> run(std::string key, std::function<T()> job) {
    std::shared_ptr<SharedBlockingResult<T>> flight;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<SharedBlockingResult<T>>();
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
          flights_.erase(key);
        }
        flight->set(std::move(result));
      });
    }
    auto waiting = flight->wait();
    co_return co_await std::move(waiting);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedBlockingResult<T>>> flights_;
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
