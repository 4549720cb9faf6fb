/*
 * Runs the fake controller's public calls against state that two threads share. What the tests
 * read or set (frames, requests, routes, hooks, session counters) sits under mu, and cv wakes
 * waiters when a frame is recorded or a session ends. Scripted output takes no lock: it is posted
 * to the I/O thread, which owns the channels. Construction has to finish the TLS setup and the
 * listening socket before that thread starts, and destruction has to join it before taking
 * anything apart. SilentListener follows the same pattern with a bare TCP acceptor.
 */
#include "fake_controller/fake_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fake_controller/fake_controller_impl.hpp"

namespace tlvn::testing {

using namespace fake_controller_detail;

// With exceptions off, a failed parse yields a discarded value rather than a throw; it is turned
// into null here, so callers never meet the discarded state. The second parse runs only on text
// that has already parsed.
nlohmann::ordered_json ReceivedFrame::json() const {
  return nlohmann::ordered_json::parse(text, nullptr, false).is_discarded() ? nlohmann::ordered_json()
                                                                            : nlohmann::ordered_json::parse(text);
}

void FakeController::Impl::record(ReceivedFrame frame) {
  {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  // Notified after mu is released, so a woken waiter can take the lock at once; all are woken
  // because waiters may hold different predicates.
  cv.notify_all();
}

void FakeController::Impl::enqueue(Outgoing item) {
  // Posting makes the I/O thread the one that touches out and pending_out. The raw pointer stays
  // valid because the destructor stops and joins that thread, then destroys the context with its
  // leftover handlers, while Impl is still alive.
  asio::post(io, [self = this, item = std::move(item)]() mutable {
    if (self->out) {
      // The item is passed as a copy on purpose: when the channel is full or closed, try_send
      // returns false and the original is still whole to go into the backlog.
      if (!self->out->try_send(error_code{}, item)) self->pending_out.push_back(std::move(item));
    } else {
      self->pending_out.push_back(std::move(item));
    }
  });
}

void FakeController::Impl::enqueue_to(int session, Outgoing item) {
  asio::post(io, [self = this, session, item = std::move(item)]() mutable {
    const auto it = self->session_out.find(session);
    // Unlike enqueue there is no backlog, so a refused item is lost and can be moved straight in.
    if (it != self->session_out.end()) (void)it->second->try_send(error_code{}, std::move(item));
  });
}

void FakeController::Impl::end_session(int session_no) {
  {
    std::lock_guard lock(mu);
    open_set.erase(session_no);
    // An older session ending must not mark the newest one closed. With sessions at 2, ending
    // session 1 leaves open true, while ending session 2 clears it even if 1 is still running.
    if (session_no == sessions) open = false;
  }
  cv.notify_all();
}

FakeController::FakeController(const TestPki& pki, FakeControllerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->options = options;
  auto& tls = impl_->tls;
  const auto server = pki.issue_server();
  std::string chain = server.cert_pem;
  if (options.send_ca_in_chain) chain += pki.ca_pem();
  // The leaf has to come first in the chain text; the CA, when sent, is appended behind it.
  tls.use_certificate_chain(asio::buffer(chain));
  tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
  if (options.require_client_cert) {
    tls.add_certificate_authority(asio::buffer(pki.ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  } else if (options.accept_client_cert) {
    tls.add_certificate_authority(asio::buffer(pki.ca_pem()));
    // verify_peer alone lets a client without a certificate through but fails the handshake for
    // one that does not verify against the CA. The flag added in the branch above makes a missing
    // certificate fail too.
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// The join comes first because out and session_out are used on the I/O thread without a lock.
// Channels and acceptor are released before the context they were built on, and coroutines still
// suspended are destroyed with the context in the last step.
FakeController::~FakeController() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->out.reset();
  impl_->session_out.clear();
  impl_->acceptor_ptr.reset();
  impl_->io_ptr.reset();
}

std::uint16_t FakeController::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeController::url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws/worker"; }

void FakeController::on_http(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Registering the same method and path again replaces the earlier handler.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeController::on_text(TextHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->text_hook = std::move(hook);
  impl_->session_text_hook = nullptr;
}

void FakeController::on_session_text(SessionTextHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->session_text_hook = std::move(hook);
  impl_->text_hook = nullptr;
}

void FakeController::send_text_to(int session, std::string text) {
  impl_->enqueue_to(session, {Outgoing::Kind::Text, std::move(text)});
}
void FakeController::send_close_to(int session, std::uint16_t code, std::string reason) {
  // A Close carries its reason in the text field of Outgoing.
  impl_->enqueue_to(session, {Outgoing::Kind::Close, std::move(reason), code});
}
void FakeController::drop_connection_to(int session) { impl_->enqueue_to(session, {Outgoing::Kind::Drop}); }

std::vector<int> FakeController::open_sessions() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->open_set.begin(), impl_->open_set.end()};
}

void FakeController::send_text(std::string text) { impl_->enqueue({Outgoing::Kind::Text, std::move(text)}); }
void FakeController::send_close(std::uint16_t code, std::string reason) {
  impl_->enqueue({Outgoing::Kind::Close, std::move(reason), code});
}
void FakeController::send_close_without_code() { impl_->enqueue({Outgoing::Kind::CloseNoCode}); }
// The drop is queued behind frames sent earlier instead of touching the socket from the caller's
// thread.
void FakeController::drop_connection() { impl_->enqueue({Outgoing::Kind::Drop}); }
void FakeController::set_read_limit(std::size_t frames) {
  std::lock_guard lock(impl_->mu);
  impl_->read_limit = frames;
}

std::vector<ReceivedFrame> FakeController::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<ReceivedFrame> FakeController::texts() const {
  std::vector<ReceivedFrame> out;
  // frames() returns a copy, so moving elements out leaves the record intact.
  for (auto& f : frames())
    if (f.kind == ReceivedFrame::Kind::Text) out.push_back(std::move(f));
  return out;
}

std::optional<HttpRequestRecord> FakeController::upgrade_request() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrade;
}

std::vector<HttpRequestRecord> FakeController::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http_requests;
}

std::string FakeController::client_subject() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_subject;
}

int FakeController::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

std::chrono::steady_clock::time_point FakeController::session_started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

bool FakeController::session_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool FakeController::wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before the first wait, so frames already recorded count. It runs with
  // mu held and must not call methods that lock it, such as frames(), or it deadlocks.
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->frames); });
}

bool FakeController::wait_for_texts(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(
      [count](const std::vector<ReceivedFrame>& frames) {
        std::size_t n = 0;
        // Counts texts of all sessions since construction: Text, Ping, Text gives 2, so a count of
        // 3 keeps waiting.
        for (const auto& f : frames) n += f.kind == ReceivedFrame::Kind::Text;
        return n >= count;
      },
      timeout);
}

bool FakeController::wait_for_session_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // open starts out false, so without the sessions check a wait begun before the first session
  // would succeed immediately.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->sessions > 0 && !impl_->open; });
}

struct SilentListener::Impl {
  std::unique_ptr<asio::io_context> io_ptr = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_ptr;
  std::unique_ptr<tcp::acceptor> acceptor_ptr = std::make_unique<tcp::acceptor>(io);
  tcp::acceptor& acceptor = *acceptor_ptr;
  std::vector<tcp::socket> held;
  std::atomic<int> accepted{0};
  std::thread thread;

  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      // Destroying the socket would close the connection, so it is kept here to leave the peer
      // waiting.
      held.push_back(std::move(socket));
      ++accepted;
    }
  }
};

SilentListener::SilentListener() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

SilentListener::~SilentListener() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The loop appends to held without a lock, so it is cleared only after the join, and before the
  // context its sockets belong to.
  impl_->held.clear();
  impl_->acceptor_ptr.reset();
  impl_->io_ptr.reset();
}

std::uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }
int SilentListener::accepted() const { return impl_->accepted.load(); }

}  // namespace tlvn::testing
