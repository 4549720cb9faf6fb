/*
 * Keeps the client certificate fresh: a watchdog sleeps for about two thirds of the remaining
 * lifetime, asks the controller for a new certificate, stores it and starts over. Each round reads
 * the identity from disk, so the expiry stored by one round sets the wait of the next. Transient
 * failures are retried with growing delays; a refusal, an identity that cannot be loaded or a
 * failed store leads to process exit.
 */
#include "link/enroll/cert_renewal.hpp"

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "core/runtime.hpp"
#include "link/enroll/enroll_http_client.hpp"
#include "link/enroll/enrollment_replies.hpp"
#include "link/session/controller_url.hpp"
#include "link/trust/client_key.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/pinned_tls.hpp"
#include "link/trust/spki_pin.hpp"
#include "util/state_write.hpp"
#include "util/strict_json.hpp"

namespace tlvn::link {
namespace {

constexpr log::Logger kCertRenewalLog{"tolvane_worker::renewal"};

// The order matters: read_json takes field 0 as the certificate and the other as the expiry.
constexpr util::JsonField kRenewFields[] = {{"certificate", true}, {"not_after", true}};
constexpr util::JsonRecord kRenew{"struct RenewResponse", kRenewFields, util::UnknownKeys::Skip};

bool digits(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Needs a range that digits() accepted; the callers pass at most four digits, so the int cannot
// overflow.
int number(std::string_view text, std::size_t from, std::size_t to) {
  int value = 0;
  for (std::size_t i = from; i < to; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Replaces the certificate, then the record with the new expiry; the key and
// the CA are not touched.
WorkerResult<void> store_renewal(const std::filesystem::path& dir, const RenewResponse& renewed) {
  const util::StateWriteGuard in_flight;  // the record follows the certificate even at an exit
  if (auto written = write_secret_file(dir / "cert.pem", renewed.certificate); !written) return written;
  // The record is loaded again so that its other fields are written back as they were and only the
  // expiry differs.
  TLVN_TRY(identity, load_identity(dir));
  identity.meta.not_after = renewed.not_after;
  TLVN_TRY(record, serialize_identity_record(identity.meta));
  return write_secret_file(dir / "identity.json", record);
}

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, RenewResponse& v) {
  return r.record(kRenew, [&](std::size_t f, util::JsonReader& r) -> util::JsonResult<void> {
    return r.read(f == 0 ? v.certificate : v.not_after);
  });
}

std::optional<std::int64_t> parse_not_after(std::string_view t) {
  // Two lengths pass: 20 for YYYY-MM-DDTHH:MM:SSZ and 24 with a point and three fraction digits
  // before the Z. The fixed indexes below rely on this check.
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
    return std::nullopt;
  if (t.size() == 24 && (t[19] != '.' || !digits(t, 20, 23))) return std::nullopt;
  if (!digits(t, 0, 4) || !digits(t, 5, 7) || !digits(t, 8, 10) || !digits(t, 11, 13) || !digits(t, 14, 16) ||
      !digits(t, 17, 19))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year(number(t, 0, 4)), month(static_cast<unsigned>(number(t, 5, 7))),
                            day(static_cast<unsigned>(number(t, 8, 10)))};
  const int hour = number(t, 11, 13), minute = number(t, 14, 16), second = number(t, 17, 19);
  // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Days since 1970 become seconds and the time of day is added: day 1 at 00:01:10 gives 86400 +
  // 60 + 10 = 86470. A fraction is dropped.
  return sys_days(date).time_since_epoch().count() * std::int64_t{86'400} + hour * 3'600 + minute * 60 + second;
}

// Gives two thirds of the time left, rounded down: with 101 seconds left, 33 * 2 = 66 plus 2 * 2 /
// 3 = 1 makes 67. A passed expiry leaves 0, which is raised to one second.
std::chrono::seconds renewal_wait(std::int64_t now_secs, std::int64_t expiry_secs) {
  const std::int64_t remaining = expiry_secs > now_secs ? expiry_secs - now_secs : 0;
  // remaining / 3 * 2 plus the rounded part, so that huge values cannot overflow.
  const std::int64_t wait = remaining / 3 * 2 + (remaining % 3) * 2 / 3;
  return std::chrono::seconds(std::max<std::int64_t>(wait, 1));
}

// Doubles from 30 seconds up to 600: attempts 1 to 5 give 30, 60, 120, 240 and 480, and attempt 6
// is cut from 960 to 600. Attempt 0 counts as 1, and the shift stops at 10, so a large count
// cannot overflow.
std::chrono::seconds renewal_retry_delay(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 10);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << shift, 600));
}

bool is_transient_renewal_failure(const WorkerError& error) {
  switch (error.kind()) {
    case WorkerError::Kind::Io:
    case WorkerError::Kind::Tls:
    case WorkerError::Kind::WebSocket:
      return true;
    case WorkerError::Kind::EnrollHttp: {
      const auto status = error.http_status();
      // A 4xx reply refuses the request itself, so repeating it is no use, save for 408 (timeout)
      // and 429 (too many requests). A 503 is retried, a 403 is not.
      return status < 400 || status > 499 || status == 408 || status == 429;
    }
    default:
      return false;
  }
}

// Makes one attempt and stores nothing. The connection is pinned to the persisted CA and presents
// the current certificate; the request is built from the same key, so the new certificate fits the
// key already on disk.
boost::asio::awaitable<WorkerResult<RenewResponse>> renew_client_cert_once(std::filesystem::path identity_dir) {
  auto load_job = [dir = identity_dir] { return load_identity(dir); };
  auto identity = co_await spawn_blocking(std::move(load_job));
  if (!identity) co_return std::unexpected(identity.error());

  auto endpoint = parse_controller_url(identity->meta.controller_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const auto pin = pem_first_cert_spki_pin(identity->ca_pem);
  if (!pin) co_return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
  auto chain = parse_pem_certificates(identity->cert_pem);
  auto key = parse_pem_private_key(identity->key_pem);
  if (!key) co_return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  auto tls = build_pinned_tls_client_config(*pin, ClientIdentity{std::move(chain), std::move(*key)});
  if (!tls) co_return std::unexpected(tls.error());

  auto csr_job = [key_pem = identity->key_pem] { return csr_from_key_pem(key_pem); };
  auto csr = co_await spawn_blocking(std::move(csr_job));
  if (!csr) co_return std::unexpected(csr.error());
  nlohmann::ordered_json body;
  body["csr"] = *csr;

  auto reply = co_await enroll_post_json(*tls, endpoint->host, endpoint->port, "/renew", body.dump());
  if (!reply) co_return std::unexpected(reply.error());
  // The status goes into the error because the watchdog's choice to retry depends on it.
  if (reply->status != 200)
    co_return std::unexpected(WorkerError::enroll_http(reply->status, redact_reply_body(reply->body)));
  auto renewed = util::read_json_text<RenewResponse>(reply->body);
  if (!renewed) co_return std::unexpected(WorkerError::identity_store("renew response: " + renewed.error().display()));
  co_return std::move(*renewed);
}

boost::asio::awaitable<void> client_cert_renewal_watchdog(std::filesystem::path identity_dir,
                                                          RenewalWatchdogOptions options) {
  for (;;) {
    auto load_job = [dir = identity_dir] { return load_identity(dir); };
    auto identity = co_await spawn_blocking(std::move(load_job));
    if (!identity) {
      kCertRenewalLog.error("renewal watchdog: cannot load identity", {{"error", identity.error().display()}});
      exit_process_now(1, options.exit_process);
      co_return;
    }

    const std::int64_t now = options.clock->unix_millis() / 1000;
    auto expiry = parse_not_after(identity->meta.not_after);
    if (!expiry) {
      kCertRenewalLog.warn("invalid certificate expiry from controller; renewing immediately",
                           {{"not_after", identity->meta.not_after}, {"expected", kNotAfterPattern}});
      // Counts as expired now, so renewal_wait gives one second.
      expiry = now;
    }
    co_await options.clock->sleep(renewal_wait(now, *expiry));

    std::uint32_t attempt = 0;
    std::optional<RenewResponse> renewed;
    while (!renewed) {
      auto result = co_await renew_client_cert_once(identity_dir);
      if (result) {
        renewed = std::move(*result);
        break;
      }
      if (!is_transient_renewal_failure(result.error())) {
        kCertRenewalLog.error("cert renewal refused \xE2\x80\x94 exiting, re-enroll required",
                              {{"error", result.error().display()}});
        exit_process_now(1, options.exit_process);
        co_return;
      }
      // Stops at the largest value: wrapping to 0 would bring the delay back to 30 seconds.
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      const auto delay = renewal_retry_delay(attempt);
      kCertRenewalLog.warn(
          "cert renewal failed transiently \xE2\x80\x94 retrying",
          {{"error", result.error().display()}, {"attempt", attempt}, {"retry_in_secs", delay.count()}});
      co_await options.clock->sleep(delay);
    }

    auto store_job = [dir = identity_dir, renewal = *renewed] { return store_renewal(dir, renewal); };
    // Without the stored expiry the next round would wait by the old record, so a failed store
    // ends the watchdog.
    if (auto stored = co_await spawn_blocking(std::move(store_job)); !stored) {
      kCertRenewalLog.error("failed to persist renewed cert", {{"error", stored.error().display()}});
      exit_process_now(1, options.exit_process);
      co_return;
    }
    kCertRenewalLog.info("client cert renewed", {{"not_after", renewed->not_after}});
  }
}

}  // namespace tlvn::link
