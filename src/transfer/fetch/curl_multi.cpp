/*
 * Drives many libcurl transfers on one thread, with an Asio loop doing the waiting that libcurl's
 * multi interface asks for. start() and resume() only post to that loop, so the state in Impl
 * needs no lock: it is touched there, or by the owner before the thread starts and after it is
 * joined. Socket readiness and libcurl's timer feed action(), while a periodic sweep stops
 * transfers that ask for it. A transfer that was added leaves through end(), which takes it out of
 * libcurl before reporting its result.
 */
#include "transfer/fetch/curl_multi.hpp"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "util/curl_easy.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kMultiLog{"tolvane_worker::staging::http"};

}  // namespace

struct CurlMulti::Impl {
  asio::io_context io{1};
  // Keeps io.run() from returning while no transfer is active.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  CURLM* multi = nullptr;
  asio::steady_timer timeout{io};
  asio::steady_timer tick{io};
  bool ticking = false;

  // A socket libcurl asked us to watch. Waits hold it, so one that libcurl
  // dropped (and whose number it may already reuse) is recognised as gone.
  struct Socket {
    explicit Socket(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    // The directions libcurl wants now. reading and writing mark waits already pending, so each
    // direction has at most one.
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  // Holds each running transfer alive until end() takes it out.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;

  // Runs before the members are destroyed, so a close callback made during the cleanup still finds
  // the sockets map.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& self = *static_cast<Impl*>(user);
    auto it = self.sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self.sockets.end()) self.forget(it->second);
      return 0;
    }
    if (it == self.sockets.end()) {
      auto socket = std::make_shared<Socket>(self.io);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) {
        kMultiLog.warn("cannot watch a transfer socket", {{"error", ec.message()}});
        return -1;
      }
      socket->fd = fd;
      it = self.sockets.emplace(fd, std::move(socket)).first;
    }
    // Only waits that are missing get added. If the mask goes from in to out, a pending read wait
    // stays, is reported once if it fires, and is then not renewed.
    it->second->what = what;
    self.arm(it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self.timeout.cancel();
      return 0;
    }
    // Never acted on inside the callback: libcurl forbids re-entering it.
    self.timeout.expires_after(std::chrono::milliseconds(timeout_ms));
    // Setting a new expiry cancels the earlier wait, which then returns with an error and does
    // nothing, so one timeout is live at a time.
    self.timeout.async_wait([&self](const boost::system::error_code& ec) {
      if (!ec) self.action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // libcurl may close a cached connection's socket without asking us to stop
  // watching it first; the watch goes before the number can be reused.
  static int on_close(void* user, curl_socket_t fd) {
    auto& self = *static_cast<Impl*>(user);
    if (auto it = self.sockets.find(fd); it != self.sockets.end()) self.forget(it->second);
    return ::close(fd);
  }

  void forget(const std::shared_ptr<Socket>& socket) {
    socket->removed = true;
    // libcurl closes its own sockets: the descriptor lets go without closing.
    (void)socket->descriptor.release();
    // The reference passed in may be the map's own pointer, so the socket must not be used after
    // this line.
    sockets.erase(socket->fd);
  }

  // Waits are one-shot, so each handler arms again after action(). That call may have made libcurl
  // drop the socket, hence the check on entry.
  void arm(const std::shared_ptr<Socket>& socket) {
    if (socket->removed) return;
    if ((socket->what & CURL_POLL_IN) != 0 && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, socket](const boost::system::error_code& ec) {
                                      socket->reading = false;
                                      if (ec || socket->removed) return;
                                      action(socket->fd, CURL_CSELECT_IN);
                                      arm(socket);
                                    });
    }
    if ((socket->what & CURL_POLL_OUT) != 0 && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [this, socket](const boost::system::error_code& ec) {
                                      socket->writing = false;
                                      if (ec || socket->removed) return;
                                      action(socket->fd, CURL_CSELECT_OUT);
                                      arm(socket);
                                    });
    }
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    drain();
  }

  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      // Both values are copied into the call, because removing the handle invalidates the message.
      if (m->msg == CURLMSG_DONE) end(m->easy_handle, m->data.result);
    }
  }

  // The lookup makes a second end for the same handle harmless. The transfer is moved out of the
  // map first, so it lives through finished(), and the handle has left libcurl by then.
  void end(CURL* easy, CURLcode code) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    auto transfer = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, easy);
    transfer->finished(code);
  }

  void add(std::shared_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // start() returns nothing, so a handle that cannot be added is reported through finished() and
    // never enters the map. Adding one makes libcurl set its timer, which gets the transfer going.
    if (const CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      kMultiLog.warn("cannot start a transfer", {{"error", curl_multi_strerror(rc)}});
      transfer->finished(CURLE_FAILED_INIT);
      return;
    }
    transfers.emplace(easy, std::move(transfer));
    start_ticking();
  }

  void start_ticking() {
    if (ticking) return;
    ticking = true;
    tick.expires_after(kTick);
    tick.async_wait([this](const boost::system::error_code& ec) {
      ticking = false;
      if (ec) return;
      sweep();
      // The tick runs only while there are transfers; add() starts it again after an idle spell.
      if (!transfers.empty()) start_ticking();
    });
  }

  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    // Collected first, because end() erases from the map being walked.
    std::vector<CURL*> stopping;
    for (auto& [easy, transfer] : transfers) {
      if (transfer->should_stop(now)) stopping.push_back(easy);
    }
    for (CURL* easy : stopping) end(easy, CURLE_ABORTED_BY_CALLBACK);
  }

  // A transfer that has ended, or is no longer owned by anyone, is skipped without running step.
  // The step comes before unpausing, since curl_easy_pause may deliver held data within the call.
  void resume(const std::weak_ptr<Transfer>& weak, const std::function<void(Transfer&)>& step) {
    auto transfer = weak.lock();
    if (!transfer || !transfers.contains(transfer->easy())) return;
    if (step) step(*transfer);
    curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
    drain();
  }

  void shut_down() {
    // After the loop has stopped: what still runs ends here, reported as
    // stopped, so no caller waits for ever.
    std::vector<CURL*> running;
    for (auto& [easy, _] : transfers) running.push_back(easy);
    for (CURL* easy : running) end(easy, CURLE_ABORTED_BY_CALLBACK);
    // Taken only after the transfers have ended, because removing their handles can still call
    // back into the map.
    auto left = std::move(sockets);
    for (auto& [_, socket] : left) {
      socket->removed = true;
      (void)socket->descriptor.release();
    }
  }
};

std::expected<std::shared_ptr<CurlMulti>, std::string> CurlMulti::create() {
  util::curl_global_once();
  // On the heap, so the pointer given to the callbacks stays valid when ownership moves. They are
  // set before the constructor starts the thread.
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  return std::shared_ptr<CurlMulti>(new CurlMulti(std::move(impl)));
}

CurlMulti::CurlMulti(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  thread_ = std::thread([impl = impl_.get()] {
    for (;;) {
      // An exception from a handler leaves the context able to run again without a restart; a
      // normal return means it was stopped.
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        kMultiLog.error("transfer loop failed; continuing", {{"error", e.what()}});
      }
    }
  });
}

// The order matters: the loop stops, the thread is joined, and only then is its state touched from
// here. This must not run on the loop's own thread, which cannot join itself.
CurlMulti::~CurlMulti() {
  impl_->work.reset();
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  impl_->shut_down();
}

void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
  asio::post(impl_->io, [impl = impl_.get(), transfer = std::move(transfer)]() mutable { impl->add(std::move(transfer)); });
}

void CurlMulti::resume(std::weak_ptr<Transfer> transfer, std::function<void(Transfer&)> step) {
  asio::post(impl_->io, [impl = impl_.get(), transfer = std::move(transfer), step = std::move(step)] {
    impl->resume(transfer, step);
  });
}

}  // namespace tlvn::transfer
