/*
 * Plays a discovery responder over two loopback UDP sockets served by one background thread. The
 * thread polls the main socket, records each loopback query and picks its reply under the mutex,
 * then wakes waiters and sends with the mutex released. Script, fallback reply and query list are
 * shared between that thread and the test's calls. Set the script before the first query goes out:
 * until then a query is recorded but gets no answer.
 */
#include "fake_controller/discovery_announcer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tlvn::testing {
namespace {

int bind_loopback_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide; port_of() reads the
  // choice back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

nlohmann::ordered_json ReceivedQuery::json() const {
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  return value.is_discarded() ? nlohmann::ordered_json() : value;
}

struct DiscoveryAnnouncer::Impl {
  int main_fd = -1;
  int other_fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::optional<AnnouncerReply>> script;
  std::optional<AnnouncerReply> then;
  std::vector<ReceivedQuery> queries;

  void loop() {
    char buf[65536];
    while (!stop.load()) {
      pollfd pfd{main_fd, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for the loop to notice the stop flag.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(main_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Loopback only: a query from anywhere else is not answered.
      if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      std::optional<AnnouncerReply> reply;
      {
        std::lock_guard lock(mu);
        queries.push_back(
            {std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port), std::chrono::steady_clock::now()});
        // With a script of A, none and a fallback B, the queries get A, silence, B, B and so on:
        // an empty entry uses up its turn.
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        } else {
          reply = then;
        }
      }
      // The query is listed before its reply leaves, so a test woken here may run while the answer
      // is still unsent.
      cv.notify_all();
      if (reply) {
        const int fd = reply->from_other_port ? other_fd : main_fd;
        (void)::sendto(fd, reply->datagram.data(), reply->datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
};

DiscoveryAnnouncer::DiscoveryAnnouncer() : impl_(std::make_shared<Impl>()) {
  impl_->main_fd = bind_loopback_udp();
  impl_->other_fd = bind_loopback_udp();
  impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

DiscoveryAnnouncer::~DiscoveryAnnouncer() {
  impl_->stop = true;
  // Join before closing: a running loop could otherwise poll a descriptor number the process has
  // already reused.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->main_fd);
  ::close(impl_->other_fd);
}

std::uint16_t DiscoveryAnnouncer::port() const { return port_of(impl_->main_fd); }

// Replaces what is left of an earlier script and its fallback; recorded queries stay.
void DiscoveryAnnouncer::script(std::vector<std::optional<AnnouncerReply>> replies,
                                std::optional<AnnouncerReply> then) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(replies.begin(), replies.end());
  impl_->then = std::move(then);
}

std::vector<ReceivedQuery> DiscoveryAnnouncer::queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

// Counts queries since construction, not since this call; false on timeout.
bool DiscoveryAnnouncer::wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->queries.size() >= count; });
}

std::string DiscoveryAnnouncer::announce(const std::string& cluster, const std::string& host, std::uint16_t mtls_port,
                                         const std::string& spki_pin, const std::string& mode,
                                         std::optional<std::string> expires_at) {
  nlohmann::ordered_json j;
  j["v"] = 2;
  j["kind"] = "tolvane.announce";
  j["cluster"] = cluster;
  j["host"] = host;
  j["mtls_port"] = mtls_port;
  j["spki_pin"] = spki_pin;
  j["enrollment_mode"] = mode;
  j["enrollment_expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json();
  j["managerVersion"] = "fake";
  j["ts"] = 0;
  return j.dump();
}

}  // namespace tlvn::testing
