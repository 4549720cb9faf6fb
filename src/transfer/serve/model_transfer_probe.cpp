/*
 * Checks whether a peer answers its model-transfer probe path, and turns every outcome it meets
 * into a reply with a code and a readable detail. probe_model_transfer cleans and checks the host,
 * then races probe_steps against a sleep on the given clock and stamps the elapsed time on
 * whichever reply results. probe_steps resolves, connects, writes one GET and reads until the
 * header ends, leaving at the first step that fails. Only a 204 status counts as available, so
 * another HTTP server on the same port is reported as unexpected_http.
 */
#include "transfer/serve/model_transfer_probe.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <limits>

#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kProbeTarget = "/__tlvn_model_transfer_probe__";
constexpr std::size_t kProbeHeaderLimit = 4096;

// A field's position here is the index that the switch in read_json receives, so reordering this
// list means reordering those cases too.
constexpr util::JsonField kProbeRequestFields[] = {{"host", true}, {"port", true}, {"timeoutMs", true}};
constexpr util::JsonRecord kProbeRequestRecord{"struct ProbeRequest", kProbeRequestFields, util::UnknownKeys::Deny};

// Takes the host after brackets are stripped. Colons pass, which lets a bare IPv6 address through,
// while a slash, question mark or hash refuses anything shaped like a URL with a path or query.
bool valid_probe_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find_first_of(" \t\n\v\f\r/?#") != std::string_view::npos) return false;
  if (host.find("://") != std::string_view::npos) return false;
  // Multi-byte white space (a no-break space and the like) counts too: a
  // suffix that trimming shortens at its front starts with white space.
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto suffix = host.substr(i);
    if (util::trim(suffix).data() != suffix.data()) return false;
  }
  return true;
}

// Leaves latency_ms at 0; probe_model_transfer fills it in once for all outcomes.
ModelTransferProbeReply probe_outcome(std::string code, std::string detail, std::optional<std::uint16_t> status = {}) {
  return {std::move(code), std::move(detail), 0, status};
}

// The status of the answer's first line, decoded leniently.
std::optional<std::uint16_t> probe_status_of(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  // The views below point into this string, so it has to outlive them.
  const std::string text = util::lossy_utf8(line);
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < rest.size() && util::is_ascii_space(rest[i])) ++i;
  };
  const auto word = [&] {
    skip_space();
    const auto from = i;
    while (i < rest.size() && !util::is_ascii_space(rest[i])) ++i;
    return rest.substr(from, i - from);
  };
  (void)word();
  // The second word of the line is the status: "HTTP/1.1 204 No Content" gives 204, and a line
  // with one word gives nothing.
  const auto code = word();
  if (code.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "204x". The 65535
  // bound keeps the cast below from wrapping; a number such as 7 still passes, as no narrower
  // status range is applied.
  if (ec != std::errc() || end != code.data() + code.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The strings are taken by value because the coroutine uses them after its suspensions.
asio::awaitable<ModelTransferProbeReply> probe_steps(std::string host, std::uint16_t port, std::string target) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // numeric_service makes the resolver take the port text as a number instead of looking it up as
  // a service name.
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return probe_outcome("dns_error", "cannot resolve " + target + ": " + rec.message());
  if (results.empty()) co_return probe_outcome("dns_error", target + " resolved to no address");

  tcp::socket socket(ex);
  boost::system::error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open for that address's protocol. Closing it lets
    // async_connect open it afresh, so an IPv4 address can follow an IPv6 one.
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) {
    // With several addresses only the last failure decides the code: a refusal followed by a
    // timeout is reported as timeout.
    std::string code = "network_error";
    if (last == asio::error::timed_out) code = "timeout";
    if (last == asio::error::connection_refused) code = "connection_refused";
    co_return probe_outcome(std::move(code), "cannot connect to " + target + ": " + last.message());
  }

  const std::string request =
      "GET " + std::string(kProbeTarget) + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (wec) co_return probe_outcome("network_error", "cannot write to " + target + ": " + wec.message());

  std::string answer;
  std::vector<char> buffer(256);
  for (;;) {
    // Checked before each read, so an unfinished header of 4095 bytes may still grow and one of
    // 4096 is refused. A read that passes the limit but brings the end of the header is accepted,
    // since the loop breaks before coming back here.
    if (answer.size() > kProbeHeaderLimit - 1) {
      co_return probe_outcome("unexpected_http", "HTTP response header from " + target + " exceeds " +
                                                     std::to_string(kProbeHeaderLimit) + " bytes");
    }
    // Lets reads grow with the answer: full reads bring it from 256 to 512, 1024 and so on. As the
    // answer is at most 4095 bytes here, the buffer never exceeds that size either.
    if (buffer.size() < answer.size()) buffer.resize(answer.size());
    auto [rec2, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    // A peer that closes early is no network error: whatever arrived is judged below, and an empty
    // answer ends as an invalid HTTP response.
    if (rec2 == asio::error::eof) break;
    if (rec2) co_return probe_outcome("network_error", "cannot read from " + target + ": " + rec2.message());
    if (n == 0) break;
    answer.append(buffer.data(), n);
    // Searches the whole answer, not just the new bytes, because the blank line may be split
    // between two reads.
    if (answer.find("\r\n\r\n") != std::string::npos) break;
  }
  const auto status = probe_status_of(answer);
  if (status == 204) {
    co_return probe_outcome("available", target + " returned the model-transfer probe response", status);
  }
  const std::string shown = status ? std::to_string(*status) : std::string("an invalid HTTP response");
  co_return probe_outcome("unexpected_http", target + " returned " + shown + " instead of HTTP 204", status);
}

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, ModelTransferProbeRequest& out) {
  return r.record(kProbeRequestRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0:
        return r.read(out.host);
      case 1:
        return r.read(out.port);
      default:
        return r.read(out.timeout_ms);
    }
  });
}

asio::awaitable<ModelTransferProbeReply> probe_model_transfer(ModelTransferProbeRequest request,
                                                              ClockPtr clock) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before the host check, so the latency covers name resolution, connecting and the
  // exchange together.
  const auto started = clock->steady_now();
  std::string host(util::trim(request.host));
  // The resolver needs the bare address: "[::1]" becomes "::1" here, and target puts the brackets
  // back for the Host header and the messages.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  ModelTransferProbeReply reply;
  if (!valid_probe_host(host)) {
    reply = probe_outcome("invalid_address", "host must be a bare IP address or DNS name");
  } else {
    // One budget covers all the steps together, not each of them: a request for 0 ms gets 100, and
    // one for 60000 gets 10000.
    const auto budget = std::clamp<std::uint64_t>(request.timeout_ms, 100, 10'000);
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(request.port)
                                                                   : host + ":" + std::to_string(request.port);
    auto steps = probe_steps(host, request.port, target);
    auto deadline = clock->sleep(std::chrono::milliseconds(budget));
    auto raced = co_await tlvn::race(std::move(steps), std::move(deadline));
    // Index 0 means the steps finished first, with success or with their own failure; otherwise
    // the deadline won and the reply is built here.
    if (raced.index() == 0) {
      reply = std::move(std::get<0>(raced));
    } else {
      reply = probe_outcome("timeout", target + " did not answer within " + std::to_string(budget) + " ms");
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started).count();
  reply.latency_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  co_return reply;
}

}  // namespace tlvn::transfer
