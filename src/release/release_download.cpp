/*
 * Works out where releases come from and fetches one file into memory with a single libcurl
 * transfer. The header and body callbacks note in a Transfer why they stopped it, and after the
 * transfer those notes are read before libcurl's own result, which would only speak of a failed
 * write. If the URL names the controller's host, a callback puts the pinned CA and the client
 * certificate into the TLS context. The coroutine form runs the same blocking function on the
 * pool, racing it against a wait that ends on cancellation and then raises a flag the transfer is
 * given.
 */
#include "release/release_download.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/identity_store.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/controller_url.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/pinned_tls.hpp"
#include "link/trust/spki_pin.hpp"
#include "util/curl_easy.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::release {
namespace {

void strip_trailing_slashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// What one transfer saw, filled in by libcurl's callbacks.
struct Transfer {
  std::uint64_t cap = 0;
  std::string body;
  long status = 0;  // of the response whose headers are being read or were read last
  // The Content-Length of the current response, if it had a readable one.
  std::optional<std::uint64_t> announced;
  bool final_headers = false;  // the headers of the answer itself (not a redirect) are complete
  bool over_cap = false;
  std::optional<std::uint64_t> refused_length;
  std::optional<long> refused_status;
};

bool is_success(long status) { return status >= 200 && status <= 299; }
bool is_redirect(long status) { return status >= 300 && status <= 399; }

// Called by libcurl once for each header line of each response, redirects included. Returning
// anything but the line's length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (auto status = util::http_status_of_line(line)) {
    t.status = *status;
    // A new status line starts a new response. With a 302 announcing 154 bytes and then a 200
    // announcing 5000, the value goes from 154 to none to 5000, so the redirect's length is never
    // held against the cap.
    t.announced.reset();
    return line.size();
  }
  const auto trimmed = util::trim(line);
  if (!trimmed.empty()) {
    if (auto value = util::http_header_value(trimmed, "content-length")) {
      std::uint64_t length = 0;
      // A length that is not a number or overflows 64 bits counts as not announced; on_body then
      // enforces the cap alone.
      if (std::from_chars(value->data(), value->data() + value->size(), length).ec == std::errc()) t.announced = length;
    }
    return line.size();
  }
  // The blank line: one response's headers are complete. Interim answers and
  // redirects that libcurl follows carry no body for us.
  if (t.status < 200 || is_redirect(t.status)) return line.size();
  // From here on a failure is reported as one of reading the body, not of reaching the server.
  t.final_headers = true;
  if (!is_success(t.status)) {
    t.refused_status = t.status;
    return 0;
  }
  // Exactly `cap` bytes are allowed: with a cap of 1000, an announced 1000 passes and 1001 is
  // refused.
  if (t.announced && *t.announced > t.cap) {
    t.refused_length = *t.announced;
    return 0;
  }
  // The test above bounds this, so an announced length cannot make us reserve more than the cap.
  if (t.announced) t.body.reserve(*t.announced);
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // on_header lets every 3xx pass. One that libcurl does not follow, such as a 304 or a redirect
  // without a Location, would have its body, if any, delivered here.
  if (!is_success(t.status)) {
    t.refused_status = t.status;
    return CURL_WRITEFUNC_ERROR;
  }
  // Tested before appending, so the body never holds more than the cap. With a cap of 1000 and 900
  // bytes held, a chunk of 100 fits and one of 101 ends the transfer.
  if (t.body.size() + n > t.cap) {
    t.over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.body.append(data, n);
  return n;
}

// The GET of `url` on `client`. A URL that does not parse (or has no scheme:
// nothing is guessed) is returned as the error the send then reports.
std::optional<std::string> http_client_get(CURL* client, const std::string& url,
                                           util::CurlUrl& parsed) {
  parsed = util::make_curl_url();
  if (!parsed) return std::string("out of memory");
  if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::string(curl_url_strerror(rc));
  }
  // libcurl works from this handle without copying it, so `parsed` must outlive the transfer. The
  // caller also takes the host from it, which makes the trust decision rest on the same parse as
  // the request.
  curl_easy_setopt(client, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(client, CURLOPT_HTTPGET, 1L);
  return std::nullopt;
}

// Brings both sides of the host comparison into one form: "[FD00::1]" becomes "fd00::1".
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string out(host);
  // tolower is undefined for negative values, which a plain char can have, hence the detour
  // through unsigned char.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// What the link trusts, read from the enrollment for one transfer.
struct PinnedClient {
  std::string pin;
  link::ClientIdentity identity;
  std::string failure;  // why libcurl's context could not take it
};

// A CA without a pin or a key that does not parse is an error. The caller then ends the download;
// it does not fall back to the system's roots.
std::expected<PinnedClient, std::string> load_pinned_client(const std::filesystem::path& identity_dir) {
  auto identity = load_identity(identity_dir);
  if (!identity) return std::unexpected(identity.error().display());
  const auto pin = link::pem_first_cert_spki_pin(identity->ca_pem);
  if (!pin) return std::unexpected(std::string("persisted CA has no SPKI"));
  auto key = link::parse_pem_private_key(identity->key_pem);
  if (!key) return std::unexpected(std::string("persisted key not PKCS#8"));
  return PinnedClient{*pin, {link::parse_pem_certificates(identity->cert_pem), std::move(*key)}, {}};
}

// Runs inside curl_easy_perform, once libcurl has set up its own TLS context and before the
// handshake.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto& client = *static_cast<PinnedClient*>(user);
  auto applied = link::apply_pinned_tls_client(static_cast<SSL_CTX*>(ssl_ctx), client.pin, client.identity);
  if (applied) return CURLE_OK;
  // libcurl passes on only the code returned below, so the text is kept here for the caller to
  // report.
  client.failure = applied.error().display();
  return CURLE_SSL_CERTPROBLEM;
}

}  // namespace

// Looks at the same first URL that release_endpoint_from derives the default endpoint from, so
// that endpoint's host matches the one trusted here.
std::optional<ControllerTrust> controller_trust(const link::ModuleContext& ctx) {
  if (ctx.settings.controller_urls.empty()) return std::nullopt;
  auto endpoint = link::parse_controller_url(ctx.settings.controller_urls.front());
  if (!endpoint) return std::nullopt;
  return ControllerTrust{bare_host(endpoint->host), identity_dir()};
}

std::optional<std::string> release_endpoint_from(const std::optional<std::string>& variable,
                                                 const std::optional<std::string>& announced_base,
                                                 const std::vector<std::string>& controller_urls) {
  // A variable that is set but empty counts as not set.
  if (variable && !variable->empty()) {
    std::string endpoint = *variable;
    strip_trailing_slashes(endpoint);
    return endpoint;
  }
  if (announced_base) return announced_base;
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  std::string url = controller_urls.front();
  replace_all(url, "wss://", "https://");
  replace_all(url, "ws://", "http://");
  if (const auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  strip_trailing_slashes(url);
  return url + "/api/releases";
}

std::optional<std::string> release_endpoint_url(const link::ModuleContext& ctx) {
  return release_endpoint_from(util::env_var("TLVN_CONTROLLER_RELEASE_URL"), ctx.state->part<link::LinkState>().release_base.get(),
                               ctx.settings.controller_urls);
}

namespace {

// Everything is set up first, then one blocking transfer runs, then the outcome is sorted from the
// most specific cause to the most general. `abandoned` may be null when nobody can cancel.
std::expected<std::string, std::string> download_into_memory(const std::string& url, std::uint64_t cap,
                                                             const std::optional<ControllerTrust>& trust,
                                                             const std::atomic<bool>* abandoned) {
  util::CurlEasy client = util::make_curl_easy();
  if (!client) return std::unexpected(std::string("cannot build http client: curl_easy_init failed"));
  CURL* c = client.get();
  std::array<char, CURL_ERROR_SIZE> error{};
  // Both callbacks get a pointer to this object, so it must stay in place until the transfer has
  // ended.
  Transfer t{.cap = cap};
  // The URLs are the controller's word: the shared options speak http and
  // https only, also after a redirect.
  util::set_curl_transfer_options(c, {.time_limit_ms = static_cast<long>(kDownloadTimeLimitMs),
                                      .max_redirects = 10,
                                      .abort = abandoned,
                                      .error_buffer = error.data()});
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  util::CurlUrl parsed;
  if (auto bad_url = http_client_get(c, url, parsed))
    return std::unexpected(fmt::format("download {}: {}", url, *bad_url));

  // The controller's own host chains to the pinned controller CA, which no
  // system root knows.
  std::optional<PinnedClient> pinned;
  char* host_part = nullptr;
  if (trust && curl_url_get(parsed.get(), CURLUPART_HOST, &host_part, 0) == CURLUE_OK) {
    // The stored host went through bare_host too, so a plain comparison ignores case and brackets.
    const bool controller_host = bare_host(host_part) == trust->host;
    // curl_url_get allocated the string; it is freed here, before any of the returns below.
    curl_free(host_part);
    if (controller_host) {
      auto client = load_pinned_client(trust->identity_dir);
      if (!client) return std::unexpected(fmt::format("download {}: controller trust: {}", url, client.error()));
      // Moved into the outer variable before its address is given to libcurl: the callback reads
      // it during the transfer, after this block has ended.
      pinned = std::move(*client);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*pinned);
      // The pin is the anchor, as on the link: the name is never compared.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  const CURLcode rc = curl_easy_perform(c);
  // Comes first because libcurl's own text would name only a certificate problem, not why the pin
  // or identity could not be applied.
  if (pinned && !pinned->failure.empty()) {
    return std::unexpected(fmt::format("download {}: controller trust: {}", url, pinned->failure));
  }

  // The callbacks' reasons go before `rc`. A 404 stopped in on_header also leaves a write error in
  // `rc`, but the message should say HTTP 404.
  if (t.refused_status) return std::unexpected(fmt::format("download {}: HTTP {}", url, *t.refused_status));
  if (t.refused_length) {
    return std::unexpected(fmt::format("download {}: body announces {} bytes, cap is {}", url, *t.refused_length, cap));
  }
  if (t.over_cap) return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty first byte means libcurl wrote no detail and the
    // general text for the code is used.
    const std::string why = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
    if (t.final_headers) return std::unexpected(fmt::format("read body {}: {}", url, why));
    return std::unexpected(fmt::format("download {}: {}", url, why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Catches what the callbacks let through without error, such as a redirect that was not followed
  // and had no body.
  if (!is_success(status)) return std::unexpected(fmt::format("download {}: HTTP {}", url, status));
  return std::move(t.body);
}

}  // namespace

std::expected<std::string, std::string> download_release_artifact_blocking(
    const std::string& url, std::uint64_t cap, const std::optional<ControllerTrust>& trust) {
  // Without a flag nothing can stop the transfer early; it ends by itself or at the time limit.
  return download_into_memory(url, cap, trust, nullptr);
}

namespace {

// Ends when the caller is cancelled (or the transfer ended first and the
// group cancels this side), and tells the transfer to stop.
boost::asio::awaitable<void> abandon_on_cancel(std::shared_ptr<std::atomic<bool>> abandoned) {
  // The expiry is the latest time the clock can express, so in practice only a cancellation ends
  // the wait.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  auto wait = never.async_wait(use_tuple);
  co_await std::move(wait);
  // Harmless when the transfer has already finished, since nothing reads the flag any more.
  abandoned->store(true);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> download_release_artifact(
    std::string url, std::uint64_t cap, std::optional<ControllerTrust> trust) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The blocking job does not see its caller's cancellation; without this, a
  // command aborted with its connection would hold the teardown until the
  // transfer ended on its own (up to the 600-second limit).
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Copies `url` instead of moving it, because the message at the end still needs it.
  auto job = [url, cap, trust = std::move(trust), abandoned] {
    return download_into_memory(url, cap, trust, abandoned.get());
  };
  auto transfer = spawn_blocking(std::move(job));
  auto watch = abandon_on_cancel(abandoned);
  auto op = tlvn::race(std::move(transfer), std::move(watch));
  auto result = co_await std::move(op);
  // Index 0 is the transfer, the first argument of the race, with its own errors included. The
  // other index means the watcher ended first, so the caller was cancelled.
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::unexpected(fmt::format("download {}: abandoned", url));
}

}  // namespace tlvn::release
