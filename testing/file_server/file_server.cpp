/*
 * Serves in-memory files over HTTP on a loopback port and plays scripted faults into the answers.
 * One thread accepts connections and gives each its own worker, which reads a request, has it
 * answered and loops until the client stops or an answer asks for a close. The public methods
 * share state with these threads through Impl and its one mutex. A worker copies the content and
 * scripts it needs under the mutex and sends file bodies without it, so a slow or held answer
 * doesn't block the rest.
 */
#include "file_server/file_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>

namespace tlvn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FileServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Guards the fields below. It isn't recursive, so nothing that holds it may call hold() or
  // answer_counted(), which lock it themselves.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::map<std::string, FileScript> scripts;
  std::optional<std::string> bearer;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::vector<RangeScript>> range_scripts;
  std::condition_variable released_cv;
  // A count and not a flag: each held answer compares it with the value it saw on entry, so one
  // release() frees them all and nothing needs resetting.
  std::uint64_t release_count = 0;
  std::size_t in_progress = 0;
  std::size_t holding = 0;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> workers;
  bool stopping = false;

  struct Range {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive
  };

  // Splits at the first dash: "bytes=4-" gives start 4 and no end, "bytes=4-9" gives 4 and 9.
  // "bytes=-5" gives nothing, as there are no digits before the dash, and so does a number beyond
  // 64 bits.
  static std::optional<Range> parse_range(std::string_view v) {
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    Range r;
    if (std::from_chars(v.data(), v.data() + dash, r.start).ec != std::errc()) return std::nullopt;
    if (dash + 1 < v.size()) {
      std::uint64_t end = 0;
      if (std::from_chars(v.data() + dash + 1, v.data() + v.size(), end).ec != std::errc()) return std::nullopt;
      r.end = end;
    }
    return r;
  }

  static void send(tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
  }

  static std::string head(int status, std::string_view reason, std::uint64_t length, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  }

  // True once the client has closed its end.
  static bool peer_closed(tcp::socket& s) {
    char byte = 0;
    // The peek leaves a waiting byte for the next request's read, and not waiting matters because
    // hold() calls this with the mutex held. Zero is an orderly close, EAGAIN only a quiet client.
    const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Waits for release(); false when the client went away first.
  bool hold(tcp::socket& s) {
    std::unique_lock lock(mutex);
    const std::uint64_t seen_release = release_count;
    ++holding;
    bool alive = true;
    while (release_count == seen_release && !stopping) {
      // Waiting frees the mutex for release() and the other workers. The 20 ms limit is there
      // because a closing client doesn't signal the condition variable and has to be polled for.
      released_cv.wait_for(lock, std::chrono::milliseconds(20));
      if (peer_closed(s)) {
        alive = false;
        break;
      }
    }
    --holding;
    return alive && !stopping;
  }

  // False: the connection is to be closed.
  bool answer(tcp::socket& s, const http::request<http::string_body>& req) {
    {
      std::lock_guard lock(mutex);
      ++in_progress;
    }
    const bool keep = answer_counted(s, req);
    std::lock_guard lock(mutex);
    --in_progress;
    return keep;
  }

  bool answer_counted(tcp::socket& s, const http::request<http::string_body>& req) {
    SeenRequest seen_req;
    seen_req.target = std::string(req.target());
    if (auto it = req.find(http::field::range); it != req.end()) seen_req.range = std::string(it->value());
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      seen_req.authorization = std::string(it->value());
    }
    std::shared_ptr<const std::string> content;
    FileScript script;
    std::optional<RangeScript> shaped;
    bool cut = false;
    {
      std::lock_guard lock(mutex);
      seen.push_back(seen_req);
      // A missing header is an empty optional, unequal to any string, so it gets 401 as well. A
      // refused request is already recorded but uses up no script.
      if (bearer && seen_req.authorization != "Bearer " + *bearer) {
        send(s, head(401, "Unauthorized", 0));
        return true;
      }
      if (auto it = files.find(seen_req.target); it != files.end()) content = it->second;
      if (auto it = scripts.find(seen_req.target); it != scripts.end()) {
        script = it->second;
        // script was copied before the count drops, so cut carries the decision for this answer.
        // With cut_times at 2, two answers are cut and the third is not.
        if (script.cut_after && it->second.cut_times > 0) {
          cut = true;
          it->second.cut_times -= 1;
        }
      }
      const auto range = seen_req.range ? parse_range(*seen_req.range) : std::nullopt;
      if (auto it = range_scripts.find(seen_req.target); it != range_scripts.end()) {
        for (auto& rs : it->second) {
          if (rs.times == 0 || rs.unranged == seen_req.range.has_value()) continue;
          // A Range that can't be parsed has no start to compare and so passes any window.
          if (range && (range->start < rs.from || range->start >= rs.below)) continue;
          if (rs.times > 0) rs.times -= 1;
          shaped = rs;
          break;
        }
      }
    }
    // Range scripts go before the file's script, and both before the 404, so a status can be
    // scripted for a target that was never put.
    if (shaped && shaped->close_before_head) return false;
    if (shaped && shaped->status) {
      const std::string extra = shaped->retry_after ? "Retry-After: " + *shaped->retry_after + "\r\n" : "";
      send(s, head(*shaped->status, "Scripted", 0, extra));
      return true;
    }
    if (script.status) {
      send(s, head(*script.status, "Scripted", 0));
      return true;
    }
    if (!content) {
      send(s, head(404, "Not Found", 0));
      return true;
    }
    std::uint64_t start = 0;
    std::uint64_t end = content->size();  // exclusive
    int status = 200;
    std::string extra;
    if (seen_req.range && !script.ignore_range) {
      auto range = parse_range(*seen_req.range);
      const std::string total = script.no_content_range ? "*" : std::to_string(content->size());
      if (!range || range->start >= content->size()) {
        send(s, head(416, "Range Not Satisfiable", 0, "Content-Range: bytes */" + total + "\r\n"));
        return true;
      }
      start = range->start;
      // The range's end is inclusive, end is not: for 10 bytes, "bytes=2-5" gives end 6, a length
      // of 4 and "bytes 2-5/10", while "bytes=2-99" leaves end at 10.
      if (range->end && *range->end + 1 < end) end = *range->end + 1;
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + total + "\r\n";
    }
    std::string body = content->substr(start, end - start);
    if (script.extra_byte) body += 'X';
    if (shaped) body.append(shaped->surplus, 'X');
    // States the full body length even if a cut follows, which is how the client can tell that
    // bytes are lacking.
    send(s, head(status, status == 206 ? "Partial Content" : "OK", body.size(), extra));
    if (shaped && shaped->cut_after) {
      send(s, body.substr(0, std::min(*shaped->cut_after, body.size())));
      return false;
    }
    if (shaped && shaped->hold_after) {
      const std::size_t first = std::min(*shaped->hold_after, body.size());
      send(s, body.substr(0, first));
      if (!hold(s)) return false;
      send(s, body.substr(first));
      return true;
    }
    if (cut) {
      send(s, body.substr(0, std::min(*script.cut_after, body.size())));
      return false;
    }
    send(s, body);
    return true;
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    // Outlives each request because a read may already take in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*socket, buffer, req, ec);
      if (ec) break;
      if (!answer(*socket, req) || !req.keep_alive()) break;
    }
    // Under the lock: the destructor shuts every listed socket down, and a
    // close beside that shutdown would race on the socket's descriptor.
    std::lock_guard lock(mutex);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // Checking stopping and adding to both lists under one lock means the destructor either
      // finds this socket to shut down or no worker starts for it.
      std::lock_guard lock(mutex);
      if (ec || stopping) return;
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(socket); });
    }
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FileServer::~FileServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->released_cv.notify_all();
    boost::system::error_code ignored;
    // Unblocks workers that sit in a read or write. Sockets of finished workers are still listed;
    // their error is ignored.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Wakes the blocking accept.
  {
    boost::system::error_code ignored;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
  }
  // After this join no worker can be added, so the list is walked without the mutex. It must be
  // free by then, since workers lock it on their way out.
  impl_->accept_thread.join();
  for (auto& w : impl_->workers) w.join();
}

std::uint16_t FileServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FileServer::put(const std::string& target, std::string content) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[target] = std::make_shared<const std::string>(std::move(content));
}

void FileServer::require_bearer(std::optional<std::string> grant) {
  std::lock_guard lock(impl_->mutex);
  impl_->bearer = std::move(grant);
}

// Replaces the target's earlier script and its remaining cuts; script_range() adds to a list
// instead.
void FileServer::script(const std::string& target, FileScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[target] = script;
}

std::vector<SeenRequest> FileServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void FileServer::script_range(const std::string& target, RangeScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->range_scripts[target].push_back(std::move(script));
}

void FileServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->release_count += 1;
  impl_->released_cv.notify_all();
}

std::size_t FileServer::answers_in_progress() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_progress;
}

std::size_t FileServer::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->holding;
}

}  // namespace tlvn::testing
