#pragma once
// The HTTPS client of enrollment and renewal: one JSON POST over the pinned
// TLS configuration, no redirects followed, connect within 10 s, the whole
// request within 30 s, and the reply (head and body together) read under a
// budget of 1 MiB.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "core/worker_error.hpp"
#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {

inline constexpr std::size_t kEnrollReplyBudget = 1'048'576;
inline constexpr std::string_view kReplyTooLarge = "enrollment HTTPS response exceeds 1 MiB";

struct EnrollHttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

// Any status is a success; the caller decides what it means.
struct JsonPostReply {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};

// One failed request as the client saw it: its own message and the chain of
// causes below it, outermost first.
struct HttpClientError {
  enum class CauseKind : std::uint8_t { Timeout, TooLarge, Tls, Io, Other };
  struct Cause {
    CauseKind kind = CauseKind::Other;
    std::string message;
    std::error_code io;  // the I/O error's kind, for CauseKind::Io
  };
  bool while_building = false;
  std::string message;
  std::vector<Cause> causes;

  // The message, then ": " and each cause's message in order.
  [[nodiscard]] std::string composed_text() const;
};

// In this order: a timeout anywhere -> Io (timed out); a head too large ->
// Io "enrollment HTTPS response exceeds 1 MiB"; a build failure or a TLS
// cause -> Tls; the pin refusal text -> Tls; an I/O cause -> Io of the last
// such cause's kind; anything else -> WebSocket. Texts are composed_text().
[[nodiscard]] WorkerError classify_http_client_error(const HttpClientError& error);

// POST https://host:port/path with content-type application/json.
[[nodiscard]] boost::asio::awaitable<WorkerResult<JsonPostReply>> enroll_post_json(PinnedTlsConfigPtr tls,
                                                                                   std::string host, std::uint16_t port,
                                                                                   std::string path, std::string body,
                                                                                   EnrollHttpTimeouts timeouts = {});

}  // namespace tlvn::link
