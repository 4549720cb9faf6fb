/*
 * Forwards HTTP requests to approved hosts and polls the health URL of a local port, both with
 * blocking libcurl transfers run off the coroutine's thread. A URL passes two stages before a
 * connection is made: check_forward_target judges its scheme, host and port, then
 * pin_forward_target looks the host up and judges the addresses. HopPin then ties the transfer to
 * exactly those addresses. Redirects are followed by the loops here rather than by libcurl, so
 * that each new URL goes through both stages again. Cancelling the coroutine raises a shared flag
 * that stops the transfer.
 */
#include "docker/http_forward.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "util/curl_easy.hpp"
#include "util/text.hpp"

namespace tlvn::docker {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using util::CurlEasy;
using util::CurlList;
using util::CurlString;
using util::CurlUrl;

// Covers the whole redirect chain, not each request: the deadline is set once before the first
// one.
constexpr std::chrono::milliseconds kForwardTimeLimit = 300s;
// Also for a whole chain, here that of a single probe.
constexpr std::chrono::milliseconds kProbeTimeLimit = 5s;
constexpr std::chrono::milliseconds kProbePause = 5s;
// A health probe reads no more of a body than this; only the status counts.
constexpr std::size_t kProbeBodyLimit = 64u << 10;
// What libcurl follows for a health probe, as HTTP clients do by default.
constexpr long kProbeMaxRedirects = 10;

// A missing part and a libcurl error both read as absent. CurlString takes over the text libcurl
// allocated, so it is freed even if making the copy throws.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

// The characters HTTP allows in a token, which is the form of methods and header names. The
// comparison is done unsigned, since a plain char may be negative for bytes from 0x80 up.
bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// An empty text is no token. "GET" and "x-id" pass; "GE T" and "a:b" do not.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// A request header value: visible characters, space, tab and bytes above 0x7f;
// never a control character (which could end the header early).
bool is_header_value(std::string_view s) {
  // CR and LF lie below 0x20, so a value such as "a\r\nb: c", which would add a header line of its
  // own, is refused.
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// A response header value kept in the reply: printable ASCII and tabs only.
bool is_printable_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The detail is the transfer's error buffer, which libcurl may leave empty; then the general text
// for the code stands alone.
std::string curl_failure(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text += ": ";
    text += d;
  }
  return text;
}

// Only an IPv6 address holds a colon. In libcurl's colon-separated entries the brackets keep its
// colons apart from the one before the port: ::1 becomes [::1].
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// An IPv4-mapped IPv6 address reaches the IPv4 address it carries.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool is_link_local(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  const auto b = a.to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_loopback(const asio::ip::address& address) {
  const auto a = unmapped(address);
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6().is_loopback();
}

// The connection of one hop goes to the approved host and port, and that
// host's name to the addresses approved for it, whatever else reads the URL.
struct HopPin {
  // An entry has the form host:port:new-host:new-port. The first two are left empty, which libcurl
  // takes as a match for any, so each connection of the transfer goes to the target.
  CurlList connect_to;
  CurlList resolve;
  explicit HopPin(const ForwardTarget& target)
      : connect_to(curl_slist_append(nullptr, fmt::format("::{}:{}", bracketed(target.host), target.port).c_str())) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(target.host, ec);
    if (!ec || target.addresses.empty()) return;  // a literal address is not looked up
    // Gives libcurl the finished lookup, so it does not ask the resolver again and perhaps get
    // other addresses than the ones judged. For host h, port 8000, an IPv4 address A and an IPv6
    // address B the entry is h:8000:A,[B].
    std::string entry = fmt::format("{}:{}:", target.host, target.port);
    for (std::size_t i = 0; i < target.addresses.size(); ++i) {
      if (i != 0) entry += ',';
      entry += bracketed(target.addresses[i].to_string());
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  // libcurl keeps pointers to these lists and does not copy them, so the HopPin must live until
  // curl_easy_perform has returned.
  void apply(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }
};

// ---- blocking transfers --------------------------------------------------

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Runs `job` (given the abort flag) on the blocking pool. When the caller is
// cancelled, the flag is raised so the transfer stops within about a second
// instead of running out its own time limit.
template <class Job>
asio::awaitable<std::invoke_result_t<Job, AbortFlag>> run_transfer(Job job) {
  // Owned jointly by the transfer and the watcher, as the two run on different threads and either
  // may end last.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Binds the flag to the job, since the blocking pool calls its work without arguments.
  struct Bound {
    Job job;
    AbortFlag flag;
    auto operator()() { return job(flag); }
  };
  // The timer has no reachable end, so the wait ends only by cancellation. use_tuple delivers that
  // as a value instead of an exception, and so the line that raises the flag is reached. The flag
  // is a parameter and not a capture because parameters are kept in the coroutine's own frame.
  auto watch = [](AbortFlag raised) -> asio::awaitable<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(use_tuple);
    raised->store(true);
  };
  auto work = spawn_blocking(Bound{std::move(job), flag});
  auto watcher = watch(flag);
  auto first = co_await tlvn::race(std::move(work), std::move(watcher));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // Cancelled: the transfer has ended too (the group waits for it); the caller is going away.
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The request as the next hop will send it; redirects change it on the way. send_body is separate
// from body because a POST with an empty body still has to announce a length of 0.
struct PreparedRequest {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // one per lower-case name
  std::string body;
  bool send_body = false;
};

// Refusals of the first target are the request's fault; every later failure is not.
HttpForwardFailure failure(std::string text, bool bad_request = false) {
  return HttpForwardFailure{std::move(text), bad_request};
}

// One request/response of a redirect chain.
struct Hop {
  // State of one request, filled by the two callbacks below while curl_easy_perform runs and read
  // by perform_forward afterwards. The handle lets the header callback ask for the status. As the
  // headers are a map, a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  bool headers_done = false;
  bool redirect = false;  // a redirect status with a Location: its body is dropped
  bool too_large = false;
  CURL* handle = nullptr;
};

// Other 3xx answers, such as 304, are not followed and go back to the caller as they are.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a block. Returning anything but len makes libcurl abort the transfer.
std::size_t on_forward_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx came before): its headers start afresh.
    hop.headers.clear();
    hop.headers_done = false;
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 ends with a blank line too. It must not count as the end of
    // the headers, as the real answer is still to come.
    if (status < 200) return len;
    hop.headers_done = true;
    // Without a Location there is nowhere to go, so such a 302 is treated as an ordinary answer
    // and its body is kept.
    hop.redirect = is_redirect_status(status) && hop.headers.contains("location");
    curl_off_t announced = -1;
    curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Refuses an oversized answer before its body is read. The length is -1 when the server
    // announced none; the count in on_forward_body then applies the cap.
    if (!hop.redirect && announced > static_cast<curl_off_t>(kForwardBodyCap)) {
      hop.too_large = true;
      return 0;
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string name = util::to_lower_ascii(util::trim(line.substr(0, colon)));
  const std::string_view value = util::trim(line.substr(colon + 1));
  // A value with control or non-ASCII bytes is left out of the reply, without failing the
  // transfer.
  if (!name.empty() && is_printable_value(value)) hop.headers[name] = std::string(value);
  return len;
}

std::size_t on_forward_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t len = size * n;
  // The bytes are reported as taken but not stored, so the transfer can end normally and the
  // redirect is followed. They do not count against the cap.
  if (hop.redirect) return len;
  // Tested before appending, so the stored body stays within the cap; one of exactly
  // kForwardBodyCap bytes still passes.
  if (hop.body.size() + len > kForwardBodyCap) {
    hop.too_large = true;
    return 0;
  }
  hop.body.append(data, len);
  return len;
}

std::string cap_text() { return fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap); }

// Runs the whole chain on a blocking thread, one request per turn of the loop, until an answer is
// no redirect or something fails. The target must already have passed check_forward_target; it is
// pinned here because the lookup may block.
std::expected<HttpForwardReply, HttpForwardFailure> perform_forward(ForwardTarget target, PreparedRequest request,
                                                                    std::vector<HttpForwardAllowEntry> allow,
                                                                    HostResolver resolve, AbortFlag abort) {
  if (auto pinned = pin_forward_target(target, resolve); !pinned) {
    return std::unexpected(failure(pinned.error().text, pinned.error().refused));
  }
  CurlEasy handle = util::make_curl_easy();
  if (!handle) return std::unexpected(failure("http client: libcurl could not make a transfer handle"));
  const auto deadline = std::chrono::steady_clock::now() + kForwardTimeLimit;
  int requested = 0;
  for (;;) {
    ++requested;
    CURL* h = handle.get();
    // Drops the options of the previous hop, among them its method, its body and pointers to lists
    // and a Hop that no longer exist. Open connections stay with the handle and can be used again.
    curl_easy_reset(h);
    Hop hop;
    hop.handle = h;
    char error[CURL_ERROR_SIZE] = {};
    const HopPin pin(target);
    CurlList headers;
    auto add_header = [&headers](const std::string& line) {
      // curl_slist_append returns the head of the extended list, so the old head is released
      // first; otherwise reset would free nodes that are still in use.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      // libcurl drops a header written "Name:"; "Name;" sends it empty.
      add_header(value.empty() ? name + ";" : name + ": " + value);
      has_content_type = has_content_type || util::iequals_ascii(name, "content-type");
    }
    // A name with nothing after the colon removes a header libcurl would add by itself. Here that
    // is Expect: 100-continue, with which a larger body would wait for an interim answer. The next
    // line does the same to the form content type that libcurl gives to posted data.
    add_header("Expect:");
    if (request.send_body && !has_content_type) add_header("Content-Type:");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    pin.apply(h);
    // At least 1 ms, because libcurl reads a time limit of 0 as no limit. If the deadline has
    // passed, the transfer thus fails almost at once.
    util::set_curl_transfer_options(h, {.time_limit_ms = static_cast<long>(std::max<std::int64_t>(left.count(), 1)),
                                        .abort = abort.get(),
                                        .error_buffer = error});
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_forward_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_forward_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // This replaces only the method word on the request line, not the way libcurl handles the
      // transfer. HEAD therefore needs NOBODY as well, or libcurl would wait for a body.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // A HEAD answer has no body, whatever length it announces.
      if (util::iequals_ascii(request.method, "HEAD")) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (request.send_body) {
      // The explicit size lets a body contain NUL bytes. libcurl does not copy the data, so
      // request.body must stay unchanged until the transfer has ended.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    const CURLcode rc = curl_easy_perform(h);
    // The order of these tests matters. A cancelled transfer and one stopped at the cap both also
    // return an error code from libcurl, whose text would hide the actual reason.
    if (abort->load()) return std::unexpected(failure("http_forward: the request was cancelled"));
    if (hop.too_large) return std::unexpected(failure(cap_text()));
    if (rc != CURLE_OK) {
      // Once the final headers are in, the failure is reported as one of the body; before that it
      // is one of the request as a whole.
      if (hop.headers_done && !hop.redirect) return std::unexpected(failure("http_forward body: " + curl_failure(rc, error)));
      return std::unexpected(failure("http_forward: " + curl_failure(rc, error)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next_url = nullptr;
    if (hop.redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_url);
    // A redirect for which libcurl gives no next URL is returned as the answer, with an empty body
    // since the callback dropped it.
    if (!hop.redirect || next_url == nullptr) {
      HttpForwardReply reply;
      reply.status = status;
      reply.headers = std::move(hop.headers);
      reply.body = std::move(hop.body);
      return reply;
    }
    // libcurl has already made a relative Location absolute against the current URL. The text
    // belongs to the handle, so it is copied before the handle is used again.
    const std::string next(next_url);
    const std::string following = "http_forward: error following redirect for url (" + next + "): ";
    // The count includes the first request, hence the greater-than: with a limit of 3, the
    // redirects from requests 1 to 3 are followed and one from request 4 fails.
    if (requested > kMaxForwardRedirects) {
      return std::unexpected(failure(following + fmt::format("http_forward: more than {} redirects", kMaxForwardRedirects)));
    }
    // The new URL has to pass the same rules as the first, so an allowed host cannot lead the
    // request to one that is not. A refusal here is not marked as a bad request, since the
    // caller's own URL was acceptable.
    auto checked = check_forward_target(next, allow);
    if (!checked) return std::unexpected(failure(following + "redirect refused: " + checked.error()));
    if (auto pinned = pin_forward_target(*checked, resolve); !pinned) {
      return std::unexpected(failure(following + (pinned.error().refused ? "redirect refused: " : "") + pinned.error().text));
    }
    // As browsers do: 301, 302 and 303 turn into a GET without body (HEAD
    // stays), 307 and 308 repeat the request as it was.
    if (status == 301 || status == 302 || status == 303) {
      if (!util::iequals_ascii(request.method, "HEAD")) request.method = "GET";
      request.send_body = false;
      request.body.clear();
      // These describe the body that was just dropped; a Content-Length left behind would announce
      // bytes that are not sent.
      std::erase_if(request.headers, [](const auto& hdr) {
        return hdr.first == "content-type" || hdr.first == "content-length" || hdr.first == "transfer-encoding" ||
               hdr.first == "content-encoding";
      });
    }
    // Credentials never follow a request to another origin.
    if (checked->host != target.host || checked->port != target.port || checked->scheme != target.scheme) {
      // Exact comparison is enough, as forward_http stored the names in lower case. A change of
      // port or scheme alone counts as another origin. Once removed, the headers stay away, even
      // if a later hop returns to the first host.
      std::erase_if(request.headers, [](const auto& hdr) {
        return hdr.first == "authorization" || hdr.first == "cookie" || hdr.first == "proxy-authorization" ||
               hdr.first == "www-authenticate";
      });
    }
    // Replaced only now, because the origin test above needs the target of the hop just made.
    target = std::move(*checked);
  }
}

std::size_t on_probe_body(char*, std::size_t size, std::size_t n, void* user) {
  auto& seen = *static_cast<std::size_t*>(user);
  seen += size * n;
  return seen > kProbeBodyLimit ? 0 : size * n;
}

// One GET of the health URL; true on a 2xx final answer. The probe runs as
// root against whatever listens on the port, so its redirects are followed
// here, each to a target that forwarding would allow, never to one it
// refuses (the cloud metadata address, another host of the LAN).
bool probe_health(ForwardTarget target, std::vector<HttpForwardAllowEntry> allow, HostResolver resolve,
                  AbortFlag abort) {
  CurlEasy handle = util::make_curl_easy();
  if (!handle) return false;
  // As in forwarding, one deadline for the chain: if the first request takes 3 s, the redirects
  // after it share the remaining 2 s.
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeLimit;
  for (long redirects = 0;; ++redirects) {
    CURL* h = handle.get();
    curl_easy_reset(h);
    const HopPin pin(target);
    std::size_t seen = 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Ends here instead of handing on a limit of 0, which libcurl would take as none.
    if (left.count() <= 0) return false;
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    pin.apply(h);
    util::set_curl_transfer_options(h, {.time_limit_ms = static_cast<long>(left.count()), .abort = abort.get()});
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_probe_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &seen);
    if (curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next_url = nullptr;
    if (is_redirect_status(status)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_url);
    // No next URL means the final answer. A redirect status without a Location also ends here, and
    // as it is not 2xx the probe fails.
    if (next_url == nullptr) return status >= 200 && status <= 299;
    // The count starts at 0, so ten redirects are followed and an eleventh fails the probe.
    if (redirects >= kProbeMaxRedirects) return false;
    auto checked = check_forward_target(next_url, allow);
    // A refused URL, a failed lookup and a link-local address all come out alike, as a failed
    // probe that run_health_check may repeat.
    if (!checked || !pin_forward_target(*checked, resolve)) return false;
    target = std::move(*checked);
  }
}

}  // namespace

void prepare_http_client() { util::curl_global_once(); }

// Judges a URL by its text alone, without a lookup, and returns it split into parts with the
// addresses still empty. pin_forward_target has to fill those before a transfer. Loopback hosts
// pass on any port; other hosts need an entry in allow.
std::expected<ForwardTarget, std::string> check_forward_target(std::string_view url,
                                                               std::span<const HttpForwardAllowEntry> allow) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("http_forward: invalid URL {}: {}", util::debug_quoted(url), why));
  };
  // libcurl takes a C string and would stop reading at the NUL, so only the front of the URL would
  // be judged.
  if (url.find('\0') != std::string_view::npos) return invalid("the URL holds a NUL character");
  CurlUrl u = util::make_curl_url();
  if (!u) return std::unexpected(std::string("http_forward: libcurl could not make a URL handle"));
  const std::string text(url);
  // The flag lets schemes libcurl does not support through the parser, so that they get the
  // clearer refusal below instead of a parse error.
  if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  const std::string scheme = util::to_lower_ascii(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fmt::format("http_forward: scheme {} is not allowed (http/https only)", util::debug_quoted(scheme)));
  }
  auto host_text = url_part(u.get(), CURLUPART_HOST);
  if (!host_text || host_text->empty()) return std::unexpected(std::string("http_forward: URL has no host"));
  std::string host = *host_text;
  // libcurl returns an IPv6 host in brackets. make_address and the comparison with the allow list
  // need it without them: [::1] becomes ::1.
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  host = util::to_lower_ascii(host);
  // The flag makes libcurl fill in the scheme's default when the URL names no port, so the allow
  // list is compared with the port that will be used.
  const auto port_text = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::uint16_t port = scheme == "https" ? 443 : 80;
  // The parser has already refused ports above 65535, so the cast loses nothing.
  if (port_text) port = static_cast<std::uint16_t>(std::stoul(*port_text));
  // The transfer uses the URL as the parser writes it back, so what is fetched is what was judged
  // and not another reading of the original text.
  auto full = url_part(u.get(), CURLUPART_URL);
  if (!full) return invalid("libcurl could not write the URL back");
  ForwardTarget target{std::move(*full), scheme, host, port};

  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // Comes before the allow list, so an entry there cannot open a link-local address.
    if (is_link_local(address)) {
      return std::unexpected(fmt::format("http_forward: link-local address {} is never an allowed target", host));
    }
    if (is_loopback(address)) return target;
  }
  if (host == "localhost") return target;
  for (const auto& entry : allow) {
    // An entry without a port allows all ports of its host. The host is compared in lower case and
    // without brackets, so an entry written in another form does not match.
    if (entry.host == host && (!entry.port || *entry.port == port)) return target;
  }
  return std::unexpected(fmt::format(
      "http_forward: host {} is not allowed \u2014 add it to TLVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
      util::debug_quoted(host)));
}

HostResolver system_host_resolver() {
  return [](const std::string& host) -> std::expected<std::vector<asio::ip::address>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists each address once per type, as stream, datagram and
    // raw.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
      return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      asio::ip::address a;
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        // Copied into a struct of the right type instead of casting the pointer, which avoids
        // relying on the alignment and type of the generic sockaddr.
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        // The socket API holds the address in network byte order, while asio's constructor takes
        // the number in host order.
        a = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
      } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
        a = asio::ip::address_v6(bytes, sin6.sin6_scope_id);
      } else {
        continue;
      }
      // Repeated addresses are dropped, but the order in which getaddrinfo prefers them is kept.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  };
}

// Fixes the addresses a host may be reached at. Judging the name alone is not enough, as an
// allowed name can resolve to a link-local address, and a second lookup could give another result
// than the first. The refused flag tells such a refusal from a lookup that failed.
std::expected<void, PinFailure> pin_forward_target(ForwardTarget& target, const HostResolver& resolve) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    // Needs no further test, as check_forward_target has already judged a literal address.
    target.addresses = {literal};
    return {};
  }
  if (target.host == "localhost") {
    // Set without a lookup, so that localhost means loopback whatever the resolver would say. Both
    // families are given, since a server may listen on only one.
    target.addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    return {};
  }
  auto found = resolve(target.host);
  if (!found || found->empty()) {
    return std::unexpected(
        PinFailure{fmt::format("http_forward: could not resolve host {}: {}", util::debug_quoted(target.host),
                               found ? std::string("no address") : found.error()),
                   false});
  }
  for (const auto& a : *found) {
    // One link-local address refuses the host as a whole; it is not merely left out of the list.
    if (is_link_local(a)) {
      return std::unexpected(PinFailure{
          fmt::format("http_forward: host {} resolves to link-local address {}, which is never an allowed target",
                      util::debug_quoted(target.host), unmapped(a).to_string()),
          true});
    }
  }
  target.addresses = std::move(*found);
  return {};
}

// Checks the request in full before any blocking work starts, and marks each refusal made here as
// the request's own fault. The transfer then runs on the blocking pool with everything it needs
// moved into the job.
asio::awaitable<std::expected<HttpForwardReply, HttpForwardFailure>> forward_http(
    HttpForwardRequest request, std::vector<HttpForwardAllowEntry> allow, HostResolver resolve) {
  auto target = check_forward_target(request.url, allow);
  if (!target) co_return std::unexpected(failure(target.error(), true));
  if (!is_token(request.method)) co_return std::unexpected(failure("method: invalid HTTP method", true));
  PreparedRequest forward;
  forward.method = request.method;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      co_return std::unexpected(failure(fmt::format("header name {}: invalid HTTP header name", name), true));
    }
    if (!is_header_value(value)) {
      co_return std::unexpected(failure(fmt::format("header value {}: failed to parse header value", name), true));
    }
    // Names are case-insensitive and each is sent once.
    const std::string lower = util::to_lower_ascii(name);
    // With both "Accept" and "accept" in the request, the one that comes later in the iteration
    // replaces the earlier.
    std::erase_if(forward.headers, [&](const auto& hdr) { return hdr.first == lower; });
    forward.headers.emplace_back(lower, value);
  }
  // For other methods a given body is ignored. The comparison is case-sensitive, as HTTP methods
  // are.
  forward.send_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (forward.send_body) forward.body = std::move(request.body);

  struct Job {
    ForwardTarget target;
    PreparedRequest request;
    std::vector<HttpForwardAllowEntry> allow;
    HostResolver resolve;
    std::expected<HttpForwardReply, HttpForwardFailure> operator()(AbortFlag abort) {
      // Moves the members out, so a Job can be called only once.
      return perform_forward(std::move(target), std::move(request), std::move(allow), std::move(resolve),
                             std::move(abort));
    }
  };
  auto transfer = run_transfer(Job{std::move(*target), std::move(forward), std::move(allow), std::move(resolve)});
  co_return co_await std::move(transfer);
}

asio::awaitable<std::expected<void, std::string>> run_health_check(HealthCheckRequest request, ClockPtr clock,
                                                                   std::vector<HttpForwardAllowEntry> allow,
                                                                   HostResolver resolve) {
  // Only a path can follow the fixed authority: anything else (such as
  // "@host:port/x") would turn the authority into user information and send
  // the probe elsewhere.
  const bool probeable = request.path.starts_with('/');
  // The URL is built here and skips check_forward_target, with its address already pinned to IPv4
  // loopback. Redirects from it do go through both stages.
  const ForwardTarget first{fmt::format("http://127.0.0.1:{}{}", request.port, request.path),
                            "http",
                            "127.0.0.1",
                            request.port,
                            {asio::ip::address_v4::loopback()}};
  // Elapsed time against the limit, so a limit near the 64-bit maximum cannot overflow.
  const auto started = clock->steady_now();
  // Probes first and looks at the time afterwards, so even a limit of 0 gets one probe. A path
  // that does not begin with "/" is not probed and simply runs into the timeout.
  for (;;) {
    if (probeable) {
      struct Probe {
        ForwardTarget target;
        std::vector<HttpForwardAllowEntry> allow;
        HostResolver resolve;
        bool operator()(AbortFlag abort) {
          return probe_health(std::move(target), std::move(allow), std::move(resolve), std::move(abort));
        }
      };
      // Passes copies, because each probe moves its members away and the next turn needs them
      // again.
      auto probe = run_transfer(Probe{first, allow, resolve});
      if (co_await std::move(probe)) co_return std::expected<void, std::string>{};
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started).count();
    // The test for a negative value comes before the cast, which would turn it into a huge number
    // and end the check at once.
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= request.timeout_ms) {
      co_return std::unexpected(fmt::format("health check on port {}{} timed out after {}ms", request.port,
                                            request.path, request.timeout_ms));
    }
    // The limit is tested only between probes, so the error can come later than asked. With a
    // limit of 12000 ms and probes that fail at once, they run at about 0, 5, 10 and 15 s, and the
    // last is followed by the timeout.
    auto pause = clock->sleep(kProbePause);
    co_await std::move(pause);
  }
}

}  // namespace tlvn::docker
