/*
 * Serves HTTP on loopback with blocking calls: an accept thread hands each connection to a thread
 * of its own, which loops over requests and picks the answer from the start of the target. Test
 * calls and connection threads meet in Impl, where one mutex guards the queues, flags and records,
 * and one condition variable wakes streams, holds and answers parked behind strays. Setting
 * `stopping` ends all of those waits. The threads share ownership of Impl, and the destructor
 * stops the engine before it joins them.
 */
#include "gateway_fixture/stand_in_engine.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

namespace tlvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Compares exactly, so `lower_name` has to be lower-case already. Records of /hold requests carry
// no headers and give false for any name.
bool EngineRequest::has_header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return true;
  return false;
}

// The io_context is never run: sockets and acceptor are used through blocking calls only, each on
// the thread that needs it.
struct StandInEngine::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<EngineRequest> requests;
  // One queue for all open streams: an entry goes to whichever stream takes it first, so ending
  // two streams takes two end markers.
  std::deque<std::optional<std::string>> chunks;  // nullopt: end of stream
  std::size_t holding = 0;
  // Atomic because drain_body() adds to it without taking `mu`.
  std::atomic<std::uint64_t> held_bytes{0};
  // Stays true once set, so a /hold request that comes after the release does not wait.
  bool holds_released = false;
  // Entries are never removed: the size is the count of connections accepted, and stop() can reach
  // each of them.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connection_threads;
  bool stopping = false;
  // The connection of the latest JSON report, and the strays due on each
  // connection with the answer that waits behind them.
  std::shared_ptr<tcp::socket> last_answered;
  struct Due {
    std::size_t strays = 0;
    std::optional<std::string> answer;  // waiting for the strays to go first
  };
  // Keyed by address, which stays unique because `sockets` keeps each socket object alive and so
  // no address is used again.
  std::map<const tcp::socket*, Due> due;
  std::vector<std::thread> stray_threads;
  std::size_t strays_sent = 0;
  // Targets of the JSON reports that have gone, in their order.
  std::vector<std::string> answered;

  // Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test process. A failure is
  // dropped silently, so callers cannot tell it from success.
  static void send_all(tcp::socket& socket, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::send(socket.native_handle(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Writes an answer on `socket`, behind the strays due there.
  // Its caller may have it before this returns: the connection is the
  // latest answered from the start.
  void answer_after_strays(const std::shared_ptr<tcp::socket>& socket, std::string bytes) {
    std::unique_lock lock(mu);
    last_answered = socket;
    auto& d = due[socket.get()];
    if (d.strays > 0) {
      d.answer = std::move(bytes);
      // The stray thread that takes the answer resets it, and that reset is the signal that it has
      // been sent. The wait releases `mu`, which that thread needs.
      cv.wait(lock, [&] { return stopping || !due[socket.get()].answer; });
      return;
    }
    // A send to a slow reader can block, and must not keep the other connections from `mu`
    // meanwhile.
    lock.unlock();
    send_all(*socket, bytes);
  }

  // The next released chunk, or nothing at the end of the stream.
  std::optional<std::string> next_chunk() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || !chunks.empty(); });
    // Stopping goes before the queue: chunks still waiting are left there and the stream is told
    // to end.
    if (stopping) return std::nullopt;
    auto c = std::move(chunks.front());
    chunks.pop_front();
    return c;
  }

  // Waits for release_holds(); false when the engine stops first.
  bool hold() {
    std::unique_lock lock(mu);
    ++holding;
    cv.wait(lock, [&] { return stopping || holds_released; });
    --holding;
    return !stopping;
  }

  // Reads a held request's body piece by piece; its size, or none on error.
  std::optional<std::uint64_t> drain_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>& head) {
    // Takes over the parsed head and goes on with the body. Bytes that arrived along with the head
    // are still in `buffer`, so the same buffer must be used.
    http::request_parser<http::buffer_body> p(std::move(head));
    // Beast's default limit would otherwise fail a large body.
    p.body_limit(boost::none);
    std::vector<char> piece(64 * 1024);
    std::uint64_t total = 0;
    beast::error_code ec;
    while (!p.is_done()) {
      // The parser moves the pointer on and lowers the size as it fills the piece, so both are set
      // anew for each read.
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      http::read_some(socket, buffer, p, ec);
      // need_buffer only says that the piece is full; the next round offers it again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return std::nullopt;
      // `size` now holds the room left over: with 61440 of 65536 bytes left, 4096 were read.
      total += piece.size() - p.get().body().size;
      held_bytes.fetch_add(piece.size() - p.get().body().size);
    }
    return total;
  }

  // Reads the head alone first, because the target decides whether the body may be read yet. The
  // buffer outlives each request, as it can already hold the start of the next one on this
  // connection.
  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // else a large body comes in 512-byte reads
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::empty_body> head;
      head.body_limit(boost::none);
      http::read_header(*socket, buffer, head, ec);
      if (ec) return;
      if (std::string_view(head.get().target()).starts_with("/hold")) {
        EngineRequest record;
        record.method = std::string(head.get().method_string());
        record.target = std::string(head.get().target());
        // The body waits in the socket meanwhile, so a sender with a large one is eventually
        // stopped by flow control. The record is added only after the body has been read: until
        // then the request shows in held() but not in requests().
        if (!hold()) return;
        auto size = drain_body(*socket, buffer, head);
        if (!size) return;
        record.body_size = *size;
        {
          std::lock_guard lock(mu);
          requests.push_back(record);
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = nlohmann::json{{"bodySize", *size}}.dump();
        res.prepare_payload();
        // Written directly: this report does not wait for strays, does not become the latest
        // answered and is not seen by answered().
        http::write(*socket, res, ec);
        if (ec) return;
        continue;
      }
      http::request_parser<http::string_body> whole(std::move(head));
      whole.body_limit(boost::none);
      http::read(*socket, buffer, whole, ec);
      if (ec) return;
      auto req = whole.release();
      EngineRequest record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast matters: tolower() is undefined for a negative char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        record.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      record.body = req.body();
      record.body_size = record.body.size();
      {
        std::lock_guard lock(mu);
        // Recorded before anything is answered, so a test that has its answer will find the
        // request here.
        requests.push_back(record);
      }
      const std::string target(req.target());
      if (target.starts_with("/close")) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
        return;
      }
      if (target.starts_with("/stream")) {
        http::response<http::buffer_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/event-stream");
        res.chunked(true);
        res.body().data = nullptr;
        // No data but more to come: the head goes out at once, before any chunk is released.
        res.body().more = true;
        http::response_serializer<http::buffer_body> sr{res};
        http::write_header(*socket, sr, ec);
        if (ec) return;
        for (;;) {
          auto chunk = next_chunk();
          if (!chunk) {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
          } else {
            res.body().data = chunk->data();
            res.body().size = chunk->size();
            res.body().more = true;
          }
          http::write(*socket, sr, ec);
          // Here need_buffer means that the chunk has been written and the serializer wants the
          // next one.
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return;
          if (!chunk) break;
        }
        continue;
      }
      nlohmann::ordered_json report;
      report["method"] = record.method;
      report["target"] = record.target;
      report["bodySize"] = record.body.size();
      auto headers = nlohmann::ordered_json::array();
      // An array of pairs keeps the order and repeated names, which an object keyed by name would
      // lose.
      for (const auto& [n, v] : record.headers) headers.push_back({n, v});
      report["headers"] = headers;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.set("x-engine", "stand-in");
      res.set(http::field::connection, "x-engine-private");
      res.set("x-engine-private", "1");
      res.set("keep-alive", "timeout=5");
      res.body() = report.dump();
      res.prepare_payload();
      // Serialized to bytes first, so that a stray thread can append the whole answer to its own
      // send.
      std::ostringstream wire;
      wire << res;
      answer_after_strays(socket, wire.str());
      std::lock_guard lock(mu);
      answered.push_back(record.target);
    }
  }
};

StandInEngine::StandInEngine() : impl_(std::make_shared<Impl>()) {
  auto& a = impl_->acceptor;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen();
  // Bound to port 0, so the real port is known only now. The socket already listens, and clients
  // may connect as soon as the constructor returns.
  port_ = a.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl->mu);
      // Checked under the mutex that stop() sets the flag with: after that no connection thread is
      // added, and the destructor's list is complete.
      if (impl->stopping) return;
      // A connection its caller gave up before it was taken, or a moment
      // short of descriptors, costs that connection only: an accept thread
      // that ended here would leave every later relay waiting unread.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == EPROTO || ec.value() == ENFILE) {
        continue;
      }
      if (ec) return;
      impl->sockets.push_back(socket);
      impl->connection_threads.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

std::size_t StandInEngine::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sockets.size();
}

StandInEngine::~StandInEngine() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out under the lock but joined without it, since threads that are finishing may still
    // need `mu`.
    threads.swap(impl_->connection_threads);
    for (auto& t : impl_->stray_threads) threads.push_back(std::move(t));
    impl_->stray_threads.clear();
  }
  for (auto& t : threads) t.join();
}

std::vector<EngineRequest> StandInEngine::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void StandInEngine::release_chunk(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->chunks.emplace_back(std::move(text));
  // Wakes all, as the waiters differ in what they wait for: a single wake-up could go to a hold
  // and be lost to the stream.
  impl_->cv.notify_all();
}

void StandInEngine::end_stream() {
  std::lock_guard lock(impl_->mu);
  impl_->chunks.emplace_back(std::nullopt);
  impl_->cv.notify_all();
}

std::size_t StandInEngine::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

std::uint64_t StandInEngine::held_bytes_read() const { return impl_->held_bytes.load(); }

void StandInEngine::release_holds() {
  std::lock_guard lock(impl_->mu);
  impl_->holds_released = true;
  impl_->cv.notify_all();
}

// The connection is fixed now, not when the delay ends, and the call does nothing before the first
// report. The count goes up before the thread starts, so an answer that comes during the delay is
// parked.
void StandInEngine::stray_after(std::string bytes, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  auto socket = impl_->last_answered;
  if (!socket) return;
  ++impl_->due[socket.get()].strays;
  impl_->stray_threads.emplace_back([impl = impl_, socket, bytes = std::move(bytes), delay] {
    std::unique_lock lock(impl->mu);
    // Other wake-ups do not shorten the delay; only stopping does, and the bytes are then sent
    // early.
    impl->cv.wait_for(lock, delay, [&] { return impl->stopping; });
    auto& d = impl->due[socket.get()];
    // One send: the answer that waited lands with the stray.
    std::string wire = bytes;
    --d.strays;
    // Only the last stray takes the answer: with two due, the first goes alone (2 to 1) and the
    // second carries it (1 to 0).
    if (d.strays == 0 && d.answer) {
      wire += *d.answer;
      d.answer.reset();
    }
    ++impl->strays_sent;
    // Sent with `mu` held: an answer that finds no strays due can only follow these bytes, and
    // whoever reads the new count knows the send was made.
    Impl::send_all(*socket, wire);
    impl->cv.notify_all();
  });
}

bool StandInEngine::answered(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  return std::find(impl_->answered.begin(), impl_->answered.end(), target) != impl_->answered.end();
}

std::size_t StandInEngine::strays_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->strays_sent;
}

void StandInEngine::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Wakes the blocked accept.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  }
  // Joined without the lock, which the accept thread takes after each accept, and before the
  // acceptor is closed, so that no thread still uses its descriptor.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard lock(impl_->mu);
  // Ends reads and writes that block in serve(). The sockets are shut down but not closed, as
  // their threads may still be using them.
  for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace tlvn::testing
