/*
 * Runs a small Docker-like HTTP server on a Unix socket for tests, with one background thread
 * driving an io_context. Each accepted connection becomes a coroutine that reads a request,
 * records it, waits if requests are being held, and then forwards it to a proxied engine or
 * answers it from a registered route or the built-in defaults. Test code calls the public methods
 * from its own thread, so the containers, routes and recorded requests they share sit behind one
 * mutex, while sockets and timers belong to the loop. Replies can be delayed, gated, cut short,
 * trickled or streamed from a feed.
 */
#include "fake_docker/fake_docker_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace tlvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using local = asio::local::stream_protocol;

namespace {

// Makes asynchronous calls return their error code as a value instead of throwing it, so the
// coroutines below can end a connection with a plain co_return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEngineVersion = "26.1.0";

// A route is stored already split, so matching compares segment by segment; a segment of "*"
// accepts any single segment but never several.
struct Route {
  std::string method;
  std::vector<std::string> segments;
  FakeDockerServer::Handler handler;
};

// Empty segments are dropped, so "/containers//json/" and "containers/json" both give
// {"containers", "json"}, and "/" gives an empty list.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound includes path.size() so that the last segment, which has no slash after it, goes
  // through the same code; i then moves past the end and stops the loop.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which url_decode uses to tell a real escape
// from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes query text: "%7B" becomes 7 * 16 + 11 = 123, which is '{', and '+' becomes a space. A
// broken or truncated escape such as "%2" or "%zz" is kept literally rather than rejected.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "1.45" -> {1, 45}; anything else sorts first.
std::pair<int, int> version_pair(std::string_view v) {
  // The parts are compared as numbers, so 1.9 ranks below 1.45, where a string comparison would
  // put it above.
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return {-1, -1};
  try {
    // stoi throws when a part does not start with a number or does not fit an int, and the catch
    // below turns both into {-1, -1}.
    return {std::stoi(std::string(v.substr(0, dot))), std::stoi(std::string(v.substr(dot + 1)))};
  } catch (...) {
    return {-1, -1};
  }
}

// The engine's notion of a true query flag.
bool bool_value(const std::map<std::string, std::string>& q, const std::string& key) {
  // A missing key and an empty value both count as false, and case is ignored; any text outside
  // the list below, such as "2", counts as true.
  auto it = q.find(key);
  if (it == q.end()) return false;
  std::string v = it->second;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(v.empty() || v == "0" || v == "no" || v == "false" || v == "none");
}

// Splits the raw target into version, path and query. For "/v1.43/containers/json?all=1" the
// result is api_version "1.43", path "/containers/json" and query {all: "1"}, while target keeps
// the full original text, which forward() later relies on.
RecordedRequest record_of(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // These views point into r.target, so that string must not change until the path and query have
  // been copied out.
  std::string_view target = r.target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  // The "/v" prefix alone proves nothing: "/version" and "/volumes" start with it too. The text up
  // to the next slash has to parse as a version, otherwise the path is left whole.
  if (target.starts_with("/v")) {
    auto slash = target.find('/', 2);
    std::string_view v = target.substr(2, slash == std::string_view::npos ? target.npos : slash - 2);
    if (version_pair(v).first >= 0) {
      r.api_version = std::string(v);
      // A target that is only a version, such as "/v1.43", becomes the path "/".
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  r.path = std::string(target);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    auto eq = item.find('=');
    // Keys and values are decoded after the split, so an escaped '&' or '=' inside a value
    // survives. An item without '=' gets an empty value, and a repeated key keeps its last one.
    r.query[url_decode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Header names are case-insensitive in HTTP, so they are stored in lower case and must be
    // looked up that way; a repeated header keeps its last value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  return r;
}

std::string status_text(const FakeContainer& c) {
  if (c.state == "running") return "Up 5 minutes";
  if (c.state == "paused") return "Up 5 minutes (Paused)";
  if (c.state == "exited") return "Exited (0) 2 minutes ago";
  if (c.state == "created") return "Created";
  // Other states, such as "dead", are shown under their own name.
  return c.state;
}

json networks_json(const FakeContainer& c) {
  json n = json::object();
  for (const auto& [name, ip] : c.networks) {
    // A network without an address reports a prefix length of 0 to go with its empty IPAddress;
    // otherwise the length is 16.
    n[name] = {{"IPAMConfig", nullptr},    {"Links", nullptr},
               {"Aliases", nullptr},       {"NetworkID", ""},
               {"EndpointID", ""},         {"Gateway", ""},
               {"IPAddress", ip},          {"IPPrefixLen", ip.empty() ? 0 : 16},
               {"IPv6Gateway", ""},        {"GlobalIPv6Address", ""},
               {"GlobalIPv6PrefixLen", 0}, {"MacAddress", ""},
               {"DriverOpts", nullptr}};
  }
  return n;
}

// A container on Docker's host network lists it as its network mode.
std::string network_mode(const FakeContainer& c) { return c.networks.contains("host") ? "host" : "default"; }

json summary_json(const FakeContainer& c) {
  json ports = json::array();
  for (const auto& p : c.ports) {
    json e = {{"PrivatePort", p.private_port}, {"Type", p.type}};
    // An empty ip marks a port that is exposed but not published, so the entry leaves out both
    // host-side fields instead of sending them empty.
    if (!p.ip.empty()) {
      e["IP"] = p.ip;
      e["PublicPort"] = p.public_port;
    }
    ports.push_back(std::move(e));
  }
  // One-element lists are spelled with json::array so that nlohmann's brace rules cannot turn them
  // into something other than an array.
  return {{"Id", c.id},
          {"Names", json::array({"/" + c.name})},
          {"Image", c.image},
          {"ImageID", "sha256:" + std::string(64, 'e')},
          {"Command", "/entrypoint"},
          {"Created", 1700000000},
          {"Ports", std::move(ports)},
          {"Labels", c.labels},
          {"State", c.state},
          {"Status", status_text(c)},
          {"HostConfig", {{"NetworkMode", network_mode(c)}}},
          {"NetworkSettings", {{"Networks", networks_json(c)}}},
          {"Mounts", json::array()}};
}

json inspect_json(const FakeContainer& c) {
  // Stays null for a container without GPUs, so HostConfig.DeviceRequests is null there and not an
  // empty list.
  json device_requests = nullptr;
  if (!c.gpu_device_ids.empty()) {
    device_requests = json::array({{{"Driver", "nvidia"},
                                    {"Count", 0},
                                    {"DeviceIDs", c.gpu_device_ids},
                                    {"Capabilities", json::array({json::array({"gpu"})})},
                                    {"Options", nullptr}}});
  }
  // Keys have the form "80/tcp". A published port maps to a list holding its host address and
  // port, the port as a string, and an unpublished one maps to null.
  json port_map = json::object();
  for (const auto& p : c.ports) {
    const std::string key = std::to_string(p.private_port) + "/" + p.type;
    if (p.ip.empty()) {
      port_map[key] = nullptr;
    } else {
      port_map[key] = json::array({{{"HostIp", p.ip}, {"HostPort", std::to_string(p.public_port)}}});
    }
  }
  // A paused container still has its process, so it reports Running and Paused both true, along
  // with a nonzero Pid.
  const bool running = c.state == "running" || c.state == "paused";
  return {{"Id", c.id},
          {"Created", "2023-11-14T22:13:20.000000000Z"},
          {"Path", "/entrypoint"},
          {"Args", json::array()},
          {"State",
           {{"Status", c.state},
            {"Running", running},
            {"Paused", c.state == "paused"},
            {"Restarting", false},
            {"OOMKilled", false},
            {"Dead", false},
            {"Pid", running ? 4242 : 0},
            {"ExitCode", 0},
            {"Error", ""},
            {"StartedAt", "2023-11-14T22:13:21.000000000Z"},
            {"FinishedAt", "0001-01-01T00:00:00Z"}}},
          {"Image", "sha256:" + std::string(64, 'e')},
          {"Name", "/" + c.name},
          {"RestartCount", 0},
          {"HostConfig", {{"NetworkMode", network_mode(c)}, {"DeviceRequests", std::move(device_requests)}}},
          {"Config",
           {{"Image", c.image},
            {"Labels", c.labels},
            {"Env", c.env},
            {"Cmd", c.cmd.empty() ? json(nullptr) : json(c.cmd)}}},
          {"NetworkSettings", {{"Ports", std::move(port_map)}, {"Networks", networks_json(c)}}}};
}

// The engine accepts both {"k":["v"]} and the older {"k":{"v":true}}.
std::vector<std::string> filter_values(const json& v) {
  // In the older form only keys set to true count, so {"running": true, "exited": false} yields
  // just "running". Elements of an unexpected type are skipped without an error.
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v.is_object()) {
    for (const auto& [k, b] : v.items())
      if (b.is_boolean() && b.get<bool>()) out.push_back(k);
  }
  return out;
}

bool label_matches(const FakeContainer& c, const std::string& want) {
  // Without '=' the label only has to exist. With it the value must be equal, and the split is at
  // the first '=', so "opt=a=b" looks for label "opt" with value "a=b".
  auto eq = want.find('=');
  if (eq == std::string::npos) return c.labels.contains(want);
  auto it = c.labels.find(want.substr(0, eq));
  return it != c.labels.end() && it->second == want.substr(eq + 1);
}

}  // namespace

FakeReply FakeReply::json(unsigned status, const nlohmann::json& body) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Wraps the text as {"message": ...}, the error body that Docker clients read.
FakeReply FakeReply::error(unsigned status, std::string message) {
  return json(status, nlohmann::json{{"message", std::move(message)}});
}

// Feeds are filled from test code while stream_reply drains them on the loop thread, so every
// access goes through mu_.
void FakeStreamFeed::push(std::string bytes) {
  std::lock_guard lock(mu_);
  pending_ += bytes;
}

void FakeStreamFeed::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

// Hands over the pending bytes and the closed flag under one lock. Bytes pushed before close() are
// therefore returned no later than the flag, and the tail of a stream is not lost.
std::pair<std::string, bool> FakeStreamFeed::take() {
  std::lock_guard lock(mu_);
  return {std::exchange(pending_, {}), closed_};
}

// Builds the 8-byte header Docker puts before each chunk of multiplexed log output: the stream
// number, three zero bytes and the payload length in big-endian order. A payload of 300 bytes
// gives length bytes 0, 0, 1, 44, since 300 = 256 + 44.
std::string docker_log_frame(std::uint8_t stream, std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out{static_cast<char>(stream),
                  0,
                  0,
                  0,
                  static_cast<char>(n >> 24),
                  static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += bytes;
  return out;
}

FakeReply FakeReply::text(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

// Holds the state and the coroutines of the server. A single thread runs io, so sessions
// interleave only where they co_await, and their sockets and timers need no lock as long as other
// threads leave them alone.
struct FakeDockerServer::Impl {
  // Declared first so it is destroyed last: suspended sessions own sockets of it.
  asio::io_context io;
  std::filesystem::path path;
  local::acceptor acceptor{io};
  std::thread thread;

  // Guards all the fields below it. It is not recursive, so code that holds it must not call a
  // method that locks it again, such as max_api_version().
  mutable std::mutex mu;
  std::vector<FakeContainer> containers;
  std::vector<FakeImage> images;
  std::string max_version = "1.45";
  json info_patch;
  std::vector<Route> routes;
  std::optional<std::pair<std::filesystem::path, std::string>> proxy;
  std::vector<RecordedRequest> recorded;
  // While set, requests wait on it; answer_held() cancels it on the loop.
  std::shared_ptr<asio::steady_timer> held;
  std::vector<std::string> answered_while_held;

  ~Impl() {
    // The loop thread must be gone before any member is destroyed, because running sessions use
    // them. The joinable check covers a constructor that threw before the thread was started.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      // Each session runs on its own, so a held or delayed connection does not stop others from
      // being accepted and answered.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(local::socket socket) {
    // Lives across requests because a read may take in bytes of the next request on the same
    // connection. The parser, by contrast, handles one message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the limit on request bodies to 64 MiB; a larger body makes the read fail and ends
      // the session.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kUseTuple);
      if (ec) co_return;
      auto req = parser.release();
      RecordedRequest rec = record_of(req);
      std::optional<std::pair<std::filesystem::path, std::string>> proxied;
      std::shared_ptr<asio::steady_timer> hold;
      {
        std::lock_guard lock(mu);
        // Recorded before any waiting, so a test can see that a request has arrived while it is
        // still held or delayed.
        recorded.push_back(rec);
        // The proxy and hold settings are copied here, so later changes do not affect this
        // request. No lock may be kept across the co_await below, which would block the test
        // thread and the other sessions.
        proxied = proxy;
        hold = held;
        // The comparison uses the path without version prefix or query, so "/_ping" also lets
        // "/v1.43/_ping" through.
        if (std::find(answered_while_held.begin(), answered_while_held.end(), rec.path) != answered_while_held.end())
          hold = nullptr;
      }
      // Ends when answer_held() cancels the timer. The reply is worked out only afterwards, so it
      // reflects the containers and routes as they are at release, not at arrival.
      if (hold) co_await hold->async_wait(kUseTuple);
      std::string wire;
      std::optional<std::size_t> cut;
      if (proxied) {
        // The engine's answer goes through as it comes (log follows, event
        // streams), and the connection ends with it.
        co_await forward(socket, std::move(req), rec, proxied->first, proxied->second);
        co_return;
      } else {
        // Computed before the delay and the gate, so a reply that waits on them shows the state
        // from before that wait.
        FakeReply reply = answer(rec);
        if (reply.delay.count() > 0 || reply.never) {
          asio::steady_timer timer(io);
          if (reply.never) {
            // An expiry at the end of the clock's range leaves the session suspended until the
            // server is torn down.
            timer.expires_at(asio::steady_timer::time_point::max());
          } else {
            timer.expires_after(reply.delay);
          }
          co_await timer.async_wait(kUseTuple);
        }
        if (reply.gate) {
          asio::steady_timer tick(io);
          // Polling every 2 ms lets another thread open the gate without having to wake anything
          // on the loop.
          while (!reply.gate->is_open()) {
            tick.expires_after(std::chrono::milliseconds(2));
            co_await tick.async_wait(kUseTuple);
          }
        }
        // A feed takes over the connection here, so cut_after and trickle have no effect on such a
        // reply.
        if (reply.feed) {
          co_await stream_reply(socket, reply);
          co_return;
        }
        wire = serialise(reply, req.keep_alive());
        cut = reply.cut_after;
        if (reply.trickle) {
          // The cut counts bytes from the start of the whole response, head included: a cut of 10
          // sends just "HTTP/1.1 2". A cut beyond the end sends everything.
          const std::size_t len = cut ? std::min(*cut, wire.size()) : wire.size();
          asio::steady_timer tick(io);
          for (std::size_t i = 0; i < len; ++i) {
            // One byte per write with a pause after each, so the client sees the response arrive
            // in tiny pieces. The connection is closed afterwards even if the client asked to keep
            // it.
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wire.data() + i, 1), kUseTuple);
            if (wec) co_return;
            tick.expires_after(*reply.trickle);
            co_await tick.async_wait(kUseTuple);
          }
          boost::system::error_code ignored;
          socket.shutdown(local::socket::shutdown_both, ignored);
          co_return;
        }
      }
      const std::size_t len = cut ? std::min(*cut, wire.size()) : wire.size();
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wire.data(), len), kUseTuple);
      // After a cut the client must see the connection end, or it would go on waiting for the
      // remaining bytes. A cut as long as the response closes the connection as well.
      if (wec || cut || !req.keep_alive()) {
        boost::system::error_code ignored;
        socket.shutdown(local::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // The head, the body given so far, then the feed's bytes as they come
  // (looked at every 2 ms); the connection closes when the feed does or the
  // client goes.
  asio::awaitable<void> stream_reply(local::socket& socket, const FakeReply& reply) {
    // The head is written by hand and has no Content-Length, since the total is unknown; the
    // client takes the end of the connection as the end of the body.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type +
                       "\r\nApi-Version: " + max_api_version() + "\r\nConnection: close\r\n\r\n" + reply.body;
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), kUseTuple);
    if (hec) co_return;
    asio::steady_timer tick(io);
    for (;;) {
      auto [bytes, closed] = reply.feed->take();
      // Bytes are written before the closed flag is looked at, so what arrived together with the
      // close still goes out.
      if (!bytes.empty()) {
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple);
        if (wec) co_return;
      }
      if (closed) break;
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(kUseTuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
  }

  // Produces the response as one string so that the caller can cut or trickle it at any byte.
  std::string serialise(const FakeReply& reply, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    res.set("Api-Version", max_api_version());
    res.set("Docker-Experimental", "false");
    res.set("Ostype", "linux");
    res.set(http::field::server, "Docker/" + std::string(kEngineVersion) + " (linux)");
    // Applied after the standard headers, so a reply can replace one of them, for example Server.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so the body has to be set before this.
    res.prepare_payload();
    std::ostringstream os;
    os << res;
    return os.str();
  }

  std::string max_api_version() const {
    std::lock_guard lock(mu);
    return max_version;
  }

  // Finds the handler under the lock but runs it without, so a handler may itself call methods
  // such as set_containers() or requests(). It runs on the loop thread, and one that blocks stalls
  // all connections.
  FakeReply answer(const RecordedRequest& rec) {
    Handler handler;
    std::string max;
    {
      std::lock_guard lock(mu);
      max = max_version;
      const auto segments = split_path(rec.path);
      // Searched from the newest route back, so a later on() for the same path overrides an
      // earlier one.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        // Routes compare the method exactly, so one registered for GET does not answer HEAD; the
        // built-in defaults accept both.
        if (it->method != rec.method || it->segments.size() != segments.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
          match = it->segments[i] == "*" || it->segments[i] == segments[i];
        }
        if (match) {
          handler = it->handler;
          break;
        }
      }
    }
    // Checked before the handler is used, so a registered route cannot get past it. With a maximum
    // of 1.45, a request for 1.46 gets this 400 while 1.9 passes, and a request without a version
    // is not checked.
    if (rec.api_version && version_pair(*rec.api_version) > version_pair(max)) {
      return FakeReply::error(
          400, "client version " + *rec.api_version + " is too new. Maximum supported API version is " + max);
    }
    if (handler) return handler(rec);
    return default_answer(rec);
  }

  FakeReply default_answer(const RecordedRequest& rec) {
    const auto segments = split_path(rec.path);
    const bool get = rec.method == "GET" || rec.method == "HEAD";
    if (get && rec.path == "/_ping") {
      FakeReply r = FakeReply::text(200, "OK");
      r.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"}, {"Pragma", "no-cache"}};
      return r;
    }
    if (get && rec.path == "/version") return FakeReply::json(200, version_json());
    if (get && rec.path == "/info") return FakeReply::json(200, info_json());
    if (get && rec.path == "/images/json") return FakeReply::json(200, images_json());
    if (get && rec.path == "/containers/json") {
      json filters = json::object();
      if (auto it = rec.query.find("filters"); it != rec.query.end() && !it->second.empty()) {
        // The last argument turns exceptions off, so malformed JSON comes back as a discarded
        // value and gets an error reply like other values that are not objects.
        filters = json::parse(it->second, nullptr, false);
        if (filters.is_discarded() || !filters.is_object()) {
          return FakeReply::error(500, "invalid filters: the value is not a JSON object");
        }
      }
      // Unknown filter keys and status names are refused here, before the listing; the public
      // containers_json() skips these checks, and a key it does not know has no effect there.
      for (const auto& [key, value] : filters.items()) {
        if (key != "label" && key != "status" && key != "name" && key != "id") {
          return FakeReply::error(400, "Invalid filter '" + key + "'");
        }
        if (key == "status") {
          for (const auto& s : filter_values(value)) {
            static const std::vector<std::string> kStates = {"created",  "running", "paused", "restarting",
                                                             "removing", "exited",  "dead"};
            if (std::find(kStates.begin(), kStates.end(), s) == kStates.end()) {
              return FakeReply::error(400, "Invalid filter 'status=" + s + "'");
            }
          }
        }
      }
      return FakeReply::json(200, containers_json(bool_value(rec.query, "all"), filters));
    }
    if (get && segments.size() == 3 && segments[0] == "containers" && segments[2] == "json") {
      const std::string& key = segments[1];
      // The lock is held while the container is turned into JSON because c refers into the shared
      // list.
      std::lock_guard lock(mu);
      for (const auto& c : containers) {
        // Accepts a full id, a name, or an id prefix of at least three characters; shorter
        // prefixes do not match. The first container in list order that fits any of these is
        // returned.
        if (c.id == key || c.name == key || (key.size() >= 3 && c.id.starts_with(key))) {
          return FakeReply::json(200, inspect_json(c));
        }
      }
      return FakeReply::error(404, "No such container: " + key);
    }
    return FakeReply::error(404, "page not found");
  }

  json containers_json(bool all, const json& filters) const {
    std::vector<std::string> labels, states, names, ids;
    if (filters.is_object()) {
      // Each lookup is guarded by contains() because operator[] on a const json object must not be
      // used with a missing key.
      if (filters.contains("label")) labels = filter_values(filters["label"]);
      if (filters.contains("status")) states = filter_values(filters["status"]);
      if (filters.contains("name")) names = filter_values(filters["name"]);
      if (filters.contains("id")) ids = filter_values(filters["id"]);
    }
    // As in the engine, a status filter lists stopped containers too.
    if (!states.empty()) all = true;
    json out = json::array();
    std::lock_guard lock(mu);
    for (const auto& c : containers) {
      // Different filters must all hold. Labels must all match too, while one match is enough
      // among several statuses, names or ids. Names match anywhere in the text, so "web" finds
      // "my-web-1", but ids match from the start.
      if (!all && c.state != "running" && c.state != "paused") continue;
      if (!std::all_of(labels.begin(), labels.end(), [&](const auto& l) { return label_matches(c, l); })) continue;
      if (!states.empty() && std::find(states.begin(), states.end(), c.state) == states.end()) continue;
      if (!names.empty() &&
          std::none_of(names.begin(), names.end(), [&](const auto& n) { return c.name.find(n) != std::string::npos; }))
        continue;
      if (!ids.empty() && std::none_of(ids.begin(), ids.end(), [&](const auto& i) { return c.id.starts_with(i); }))
        continue;
      out.push_back(summary_json(c));
    }
    return out;
  }

  json version_json() const {
    // Read through max_api_version(), which takes and releases the lock itself, so this method
    // must not be called with mu held.
    const std::string api = max_api_version();
    const std::string version(kEngineVersion);
    return {{"Platform", {{"Name", "Docker Engine - Community"}}},
            {"Components", json::array({{{"Name", "Engine"},
                                         {"Version", version},
                                         {"Details",
                                          {{"ApiVersion", api},
                                           {"Arch", "amd64"},
                                           {"BuildTime", "2024-04-22T19:53:41.000000000+00:00"},
                                           {"Experimental", "false"},
                                           {"GitCommit", "c8af8eb"},
                                           {"GoVersion", "go1.21.9"},
                                           {"KernelVersion", "6.1.0-fake"},
                                           {"MinAPIVersion", "1.24"},
                                           {"Os", "linux"}}}}})},
            {"Version", version},
            {"ApiVersion", api},
            {"MinAPIVersion", "1.24"},
            {"GitCommit", "c8af8eb"},
            {"GoVersion", "go1.21.9"},
            {"Os", "linux"},
            {"Arch", "amd64"},
            {"KernelVersion", "6.1.0-fake"},
            {"BuildTime", "2024-04-22T19:53:41.000000000+00:00"}};
  }

  json info_json() const {
    std::lock_guard lock(mu);
    std::int64_t running = 0, paused = 0;
    for (const auto& c : containers) {
      running += c.state == "running";
      paused += c.state == "paused";
    }
    // Whatever is neither running nor paused counts as stopped, including created containers: with
    // 5 in total, 2 running and 1 paused, 2 are stopped.
    const auto total = static_cast<std::int64_t>(containers.size());
    // DriverStatus is a list of pairs and needs explicit json::array calls, because nlohmann reads
    // a braced list of string-first pairs as an object.
    json info = {{"ID", "FAKE:DOCK:ERAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA"},
                 {"Containers", total},
                 {"ContainersRunning", running},
                 {"ContainersPaused", paused},
                 {"ContainersStopped", total - running - paused},
                 {"Images", images.size()},
                 {"Driver", "overlay2"},
                 {"DriverStatus", json::array({json::array({"Backing Filesystem", "extfs"}),
                                               json::array({"Supports d_type", "true"})})},
                 {"MemoryLimit", true},
                 {"SwapLimit", true},
                 {"Debug", false},
                 {"NFd", 24},
                 {"NGoroutines", 40},
                 {"SystemTime", "2024-05-01T12:00:00.000000000Z"},
                 {"LoggingDriver", "json-file"},
                 {"CgroupDriver", "cgroupfs"},
                 {"KernelVersion", "6.1.0-fake"},
                 {"OperatingSystem", "Debian GNU/Linux 12 (bookworm)"},
                 {"OSVersion", "12"},
                 {"OSType", "linux"},
                 {"Architecture", "x86_64"},
                 {"NCPU", 8},
                 {"MemTotal", 33554432000},
                 {"DockerRootDir", "/var/lib/docker"},
                 {"Name", "fake-node"},
                 {"Labels", json::array()},
                 {"ServerVersion", std::string(kEngineVersion)},
                 {"Runtimes", {{"runc", {{"path", "runc"}}}}},
                 {"DefaultRuntime", "runc"},
                 {"Warnings", nullptr}};
    // A merge patch overwrites the keys it names, merges nested objects and removes keys set to
    // null. A null patch would replace the whole document, hence the check.
    if (!info_patch.is_null()) info.merge_patch(info_patch);
    return info;
  }

  json images_json() const {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& i : images) {
      // An image without digests reports null for RepoDigests, while missing tags give an empty
      // list.
      out.push_back({{"Containers", -1},
                     {"Created", i.created},
                     {"Id", i.id},
                     {"Labels", nullptr},
                     {"ParentId", ""},
                     {"RepoDigests", i.repo_digests.empty() ? json(nullptr) : json(i.repo_digests)},
                     {"RepoTags", i.repo_tags},
                     {"SharedSize", -1},
                     {"Size", i.size}});
    }
    return out;
  }

  asio::awaitable<void> forward(local::socket& client, http::request<http::string_body> req, RecordedRequest rec,
                                std::filesystem::path upstream, std::string version) {
    // Swaps the client's version for the upstream one and keeps the rest, query included. For
    // "/v1.43/info" the cut is at 2 + 4 = 6, so with version "1.45" the target becomes
    // "/v1.45/info". A target without a version is passed on as it is.
    std::string target = rec.api_version ? "/v" + version + rec.target.substr(2 + rec.api_version->size()) : rec.target;
    req.target(target);
    req.keep_alive(false);
    boost::system::error_code ignored;
    // Each forwarded request gets its own upstream connection, which closes when this coroutine
    // ends.
    local::socket up(io);
    auto [cec] = co_await up.async_connect(local::endpoint(upstream.string()), kUseTuple);
    if (cec) {
      // The client still gets a proper HTTP reply when the upstream cannot be reached, so it sees
      // a 502 and not a dropped connection.
      const std::string wire = serialise(FakeReply::error(502, "upstream engine unreachable: " + cec.message()), false);
      co_await asio::async_write(client, asio::buffer(wire), kUseTuple);
      client.shutdown(local::socket::shutdown_both, ignored);
      co_return;
    }
    auto [wec, wn] = co_await http::async_write(up, req, kUseTuple);
    if (wec) {
      const std::string wire = serialise(FakeReply::error(502, "upstream engine failed"), false);
      co_await asio::async_write(client, asio::buffer(wire), kUseTuple);
      client.shutdown(local::socket::shutdown_both, ignored);
      co_return;
    }
    // The request asked the engine to close after its answer, so the answer
    // ends where the engine's connection does; the client sees the same.
    std::array<char, 16384> chunk{};
    for (;;) {
      auto [rec_ec, n] = co_await up.async_read_some(asio::buffer(chunk), kUseTuple);
      // Data is passed on before the error is checked, so bytes delivered along with the end of
      // the stream are not dropped.
      if (n > 0) {
        auto [w_ec, wn2] = co_await asio::async_write(client, asio::buffer(chunk.data(), n), kUseTuple);
        if (w_ec) break;
      }
      if (rec_ec) break;
    }
    client.shutdown(local::socket::shutdown_both, ignored);
  }
};

FakeDockerServer::FakeDockerServer(std::filesystem::path socket_path) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(socket_path);
  std::error_code ec;
  // Binding fails if the path already exists, so a socket file left by an earlier run is removed
  // first. The error code is ignored because the file is usually absent.
  std::filesystem::remove(impl_->path, ec);
  local::endpoint ep(impl_->path.string());
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client can connect at once; its
  // connection queues until the loop accepts it.
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread gets a raw pointer on purpose: a shared_ptr here would keep the Impl alive, so its
  // destructor, which stops the loop, would not run.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeDockerServer::~FakeDockerServer() {
  // Copied first because the reset below destroys the Impl that owns the path. The file is removed
  // last, once nothing is serving on it.
  auto path = impl_->path;
  impl_.reset();
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Needs no lock, since the path is set in the constructor and does not change afterwards.
const std::filesystem::path& FakeDockerServer::socket_path() const { return impl_->path; }

void FakeDockerServer::set_containers(std::vector<FakeContainer> containers) {
  std::lock_guard lock(impl_->mu);
  impl_->containers = std::move(containers);
}

void FakeDockerServer::set_images(std::vector<FakeImage> images) {
  std::lock_guard lock(impl_->mu);
  impl_->images = std::move(images);
}

void FakeDockerServer::set_max_api_version(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->max_version = std::move(version);
}

void FakeDockerServer::set_info_patch(nlohmann::json patch) {
  std::lock_guard lock(impl_->mu);
  impl_->info_patch = std::move(patch);
}

void FakeDockerServer::on(std::string method, std::string path, FakeReply reply) {
  // The reply is kept inside the handler and copied out for each matching request, so it can be
  // served any number of times.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeDockerServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // The path is given without a version prefix, because matching uses the path after record_of has
  // stripped it.
  impl_->routes.push_back({std::move(method), split_path(path), std::move(handler)});
}

void FakeDockerServer::proxy_to(std::filesystem::path upstream_socket, std::string upstream_version) {
  std::lock_guard lock(impl_->mu);
  // Applies to requests read from now on. They are still recorded and can still be held, but
  // routes and built-in answers are bypassed.
  impl_->proxy.emplace(std::move(upstream_socket), std::move(upstream_version));
}

void FakeDockerServer::hold_requests(std::vector<std::string> answered) {
  // The timer is not meant to expire by itself; waiting requests share ownership of it and leave
  // when answer_held() cancels it.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, asio::steady_timer::time_point::max());
  std::lock_guard lock(impl_->mu);
  impl_->held = std::move(timer);
  impl_->answered_while_held = std::move(answered);
}

void FakeDockerServer::answer_held() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(impl_->mu);
    timer = std::exchange(impl_->held, nullptr);
  }
  // Timers are not thread-safe, so the cancel is posted to the loop. A session that copied the
  // timer starts its wait without returning to the loop in between, so the cancel cannot slip in
  // before that wait. Calling this with nothing held does nothing.
  if (timer) asio::post(impl_->io, [timer] { timer->cancel(); });
}

std::vector<RecordedRequest> FakeDockerServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can inspect it while the loop goes on recording. Requests that
  // are still waiting for a reply are included.
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeDockerServer::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeDockerServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

nlohmann::json FakeDockerServer::version_json() const { return impl_->version_json(); }

nlohmann::json FakeDockerServer::info_json() const { return impl_->info_json(); }

// Gives the same JSON the server would send for a listing, so a test can compare a client's view
// against it.
nlohmann::json FakeDockerServer::containers_json(bool all, const nlohmann::json& filters) const {
  return impl_->containers_json(all, filters);
}

nlohmann::json FakeDockerServer::images_json() const { return impl_->images_json(); }

}  // namespace tlvn::testing
