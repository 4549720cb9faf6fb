#pragma once
// One controller connection as the cache's reports, events and eviction
// requests see it: a module context on the test's io_context with a manual
// clock, the receiving end of its outbound channel, and a node manifest
// naming the cache roots.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_clock/manual_clock.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/session/ws_message.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

// A manifest with one writable cache disk (plus `extra` members of the
// top-level object, e.g. R"(,"sharedOrigin":{...})").
inline std::filesystem::path write_cache_manifest(const std::filesystem::path& dir,
                                                  const std::filesystem::path& primary, const std::string& extra = "") {
  const auto path = dir / "manifest.json";
  nlohmann::json disk{{"hostPath", primary.string()}, {"readOnly", false}};
  write_text(path, R"({"image":"i","dataRoot":"/data","cacheDisks":[)" + disk.dump() + "]" + extra + "}");
  return path;
}

struct CacheLink {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  link::OutboundReceiver receiver;
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();

  explicit CacheLink(std::filesystem::path manifest = {}, std::size_t capacity = 64) {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), capacity);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io.get_executor();
    ctx->clock = clock;
    ctx->manifest_path = std::move(manifest);
  }

  // Runs the context until `done()` holds, at most `cap` of real time.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_until_ready(io, std::move(task));
  }
  std::vector<link::WsMessage> take() {
    std::vector<link::WsMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

template <class T>
bool is_ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace tlvn::testing
