#pragma once
// One libcurl multi handle driven by an Asio loop on a thread of its own:
// every request of a plan's HTTP client runs on it, so a download of sixteen
// parallel parts costs sixteen sockets, not sixteen blocked threads.
//
// Transfers run their callbacks (and the file writes in them) on the
// driver's thread, never on the runtime's. A transfer that must wait (the
// bandwidth limiter) pauses itself and is resumed with `resume`.
//
//   auto multi = CurlMulti::create();
//   multi->start(transfer);            // transfer->easy() set up by the caller
//   ... transfer->finished(code) runs on the driver's thread once it ends
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tlvn::transfer {

class CurlMulti {
 public:
  // One request. The driver keeps it alive from `start` until `finished`
  // has returned; its easy handle is the transfer's own.
  class Transfer {
   public:
    virtual ~Transfer() = default;
    [[nodiscard]] virtual CURL* easy() const = 0;
    // Polled on the driver's thread every tick: true ends the request at
    // once, with CURLE_ABORTED_BY_CALLBACK.
    [[nodiscard]] virtual bool should_stop(std::chrono::steady_clock::time_point now) = 0;
    // On the driver's thread, exactly once.
    virtual void finished(CURLcode code) = 0;
  };

  [[nodiscard]] static std::expected<std::shared_ptr<CurlMulti>, std::string> create();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // From any thread.
  void start(std::shared_ptr<Transfer> transfer);
  // Runs `step` on the driver's thread if the transfer is still running,
  // then unpauses it (libcurl delivers what it held back).
  void resume(std::weak_ptr<Transfer> transfer, std::function<void(Transfer&)> step);
  // How often should_stop is asked.
  static constexpr std::chrono::milliseconds kTick{100};

 private:
  struct Impl;
  explicit CurlMulti(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tlvn::transfer
