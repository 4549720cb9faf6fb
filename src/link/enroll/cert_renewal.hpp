#pragma once
// Renewal of the node's client certificate. One process-wide watchdog waits
// until two thirds of the certificate's remaining life have passed, asks the
// controller for a new certificate for the same key, retries while the
// failure looks temporary, and stores the new certificate. When the
// controller refuses, or the identity cannot be read or stored, it ends the
// process with status 1: the node cannot go on without a valid identity and
// must be enrolled again.
//
//   POST https://<controller host>:<port>/renew   (mutual TLS, pinned CA)
//     {"csr":"<PEM request for the key in key.pem>"}
//   200 {"certificate":"<PEM>","not_after":"YYYY-MM-DDTHH:MM:SS[.SSS]Z"}
//
// Only "cert.pem" and the record's not_after change; "key.pem" and "ca.pem"
// stay as they are. The running connection keeps the certificate it loaded;
// the next connection loads the new one.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "core/clock.hpp"

namespace tlvn::link {

inline constexpr std::string_view kNotAfterPattern = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

struct RenewResponse {
  std::string certificate;
  std::string not_after;
};

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.sssZ"
// (UTC, a real calendar date, the fraction ignored); none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_not_after(std::string_view text);

// How long the watchdog sleeps before renewing: two thirds of the remaining
// life (none when already expired), in whole seconds, at least one second.
[[nodiscard]] std::chrono::seconds renewal_wait(std::int64_t now_secs, std::int64_t expiry_secs);

// 30 s doubled per attempt after the first: 30, 60, 120, 240, 480, then 600.
[[nodiscard]] std::chrono::seconds renewal_retry_delay(std::uint32_t attempt);

// Io, Tls, WebSocket, and EnrollHttp outside 400-499 or 408 or 429 are worth
// another try; everything else is the controller's or the node's final word.
[[nodiscard]] bool is_transient_renewal_failure(const WorkerError& error);

// One renewal request for the identity now on disk (loaded afresh). Errors:
// the identity store's, Config (controller_url), IdentityStore ("persisted CA
// has no SPKI", "persisted key not PKCS#8", "renew response: ..."), Tls,
// CertGeneration ("load key: ..."), the transport's, EnrollHttp for any status
// other than 200.
[[nodiscard]] boost::asio::awaitable<WorkerResult<RenewResponse>> renew_client_cert_once(
    std::filesystem::path identity_dir);

struct RenewalWatchdogOptions {
  ClockPtr clock = real_clock();
  // Ends the process at once with the status, draining nothing. Tests
  // replace it; when it returns, the watchdog ends.
  std::function<void(int status)> exit_process;  // empty: flush and _Exit
};

// The watchdog task: started once, detached, by the connection manager after
// enrollment, with its own copy of the identity directory path. It never
// returns normally; its three ways out all end the process with status 1 (log
// records at ERROR): "renewal watchdog: cannot load identity", "cert renewal
// refused — exiting, re-enroll required", "failed to persist renewed cert".
// Temporary failures are retried without limit (WARN "cert renewal failed
// transiently — retrying" with error, attempt, retry_in_secs); a success logs
// INFO "client cert renewed" (not_after).
[[nodiscard]] boost::asio::awaitable<void> client_cert_renewal_watchdog(std::filesystem::path identity_dir,
                                                                        RenewalWatchdogOptions options = {});

}  // namespace tlvn::link
