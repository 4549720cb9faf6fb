#include "modules/appcontainer/self_update_command.hpp"
#include "core/race.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <exception>

#include "core/build_info.hpp"
#include "core/command_state.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "core/runtime.hpp"
#include "core/wake_signal.hpp"
#include "gateway/serve/data_gateway_listener.hpp"
#include "gateway/serve/drain_state.hpp"
#include "handover/handover_prepare.hpp"
#include "handover/handover_store.hpp"
#include "handover/old_side.hpp"
#include "handover/self_update_install.hpp"
#include "handover/systemd_notify.hpp"
#include "handover/update_marker.hpp"
#include "handover/update_marker_wait.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/registration.hpp"
#include "modules/common/payload_member.hpp"
#include "release/release_download.hpp"
#include "release/release_signature.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::modules {

namespace {

namespace fs = std::filesystem;

constexpr log::Logger kSelfUpdateCmdLog{"tolvane_worker::appcontainer::self_update"};
constexpr std::uint64_t kExecutableCap = 536'870'912;
constexpr std::uint64_t kSignatureCap = 8192;
constexpr const char* kIncomingName = "tolvane-worker.incoming";
constexpr const char* kIncomingSignatureName = "tolvane-worker.incoming.minisig";

// One self-update at a time in this process, refused rather than queued:
// the gate is a part of the command state, so an update started on one
// connection still holds it when the next connection's update arrives.
struct UpdatePrepareGate {
  std::atomic<bool> held{false};
};

class UpdatePreparePermit {
 public:
  static std::optional<UpdatePreparePermit> try_take(CommandState& state) {
    auto gate = state.shared_part<UpdatePrepareGate>();
    bool expected = false;
    if (!gate->held.compare_exchange_strong(expected, true)) return std::nullopt;
    return UpdatePreparePermit(std::move(gate));
  }
  UpdatePreparePermit(UpdatePreparePermit&& o) noexcept = default;
  UpdatePreparePermit& operator=(UpdatePreparePermit&&) = delete;
  ~UpdatePreparePermit() {
    if (gate_) gate_->held.store(false);
  }

 private:
  explicit UpdatePreparePermit(std::shared_ptr<UpdatePrepareGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<UpdatePrepareGate> gate_;  // empty once moved from
};

link::ModuleResult update_failure(std::string text) {
  return std::unexpected(link::ModuleError::other(std::move(text)));
}

struct StagedFiles {
  fs::path binary;
  fs::path signature;
};

struct Artifact {
  std::string bytes;
  std::string signature;
};

// A staged file the controller named: a regular file only, and no more of it
// than a download may bring. A FIFO would block the read, and with it every
// later update, for ever; a device would never end.
std::expected<std::string, util::IoError> read_staged_file(const fs::path& path, std::uint64_t cap) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(util::IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::IoError(std::string("not a regular file")));
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(util::IoError(fmt::format("larger than {} bytes", cap)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) return std::unexpected(util::IoError(fmt::format("larger than {} bytes", cap)));
  }
  return out;
}

struct StagedReadJob {
  StagedFiles files;
  std::expected<Artifact, link::ModuleError> operator()() const {
    auto bytes = read_staged_file(files.binary, kExecutableCap);
    if (!bytes) {
      return std::unexpected(link::ModuleError::bad_payload(
          fmt::format("cannot read new binary {}: {}", files.binary.string(), bytes.error().display())));
    }
    auto signature = read_staged_file(files.signature, kSignatureCap);
    if (!signature) {
      return std::unexpected(link::ModuleError::bad_payload(
          fmt::format("cannot read signature {}: {}", files.signature.string(), signature.error().display())));
    }
    return Artifact{std::move(*bytes), std::move(*signature)};
  }
};

struct BothExistJob {
  StagedFiles files;
  bool operator()() const {
    std::error_code ec1;
    std::error_code ec2;
    return fs::exists(files.binary, ec1) && fs::exists(files.signature, ec2);
  }
};

boost::asio::awaitable<std::expected<std::string, std::string>> download_signature(
    std::string url, std::optional<release::ControllerTrust> trust) {
  auto fetched = release::download_release_artifact(std::move(url), kSignatureCap, std::move(trust));
  auto text = co_await std::move(fetched);
  if (!text) co_return text;
  if (!util::is_valid_utf8(*text))
    co_return std::unexpected(std::string("signature not UTF-8: invalid UTF-8 sequence"));
  co_return text;
}

// The executable and its signature from a URL (signature inline, from its own
// URL, or beside the executable).
boost::asio::awaitable<std::expected<Artifact, std::string>> download_artifact(
    std::string url, std::optional<std::string> inline_signature, std::optional<std::string> signature_url,
    std::optional<release::ControllerTrust> trust) {
  auto fetched = release::download_release_artifact(url, kExecutableCap, trust);
  auto bytes = co_await std::move(fetched);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (inline_signature) co_return Artifact{std::move(*bytes), std::move(*inline_signature)};
  auto fetched_signature = download_signature(signature_url.value_or(url + ".minisig"), std::move(trust));
  auto signature = co_await std::move(fetched_signature);
  if (!signature) co_return std::unexpected(std::move(signature).error());
  co_return Artifact{std::move(*bytes), std::move(*signature)};
}

struct VerifyJob {
  std::string public_key;
  std::shared_ptr<const Artifact> artifact;
  std::optional<std::string> version;
  std::expected<std::string, std::string> operator()() const {
    auto signed_release = release::verify_release_signature(public_key, artifact->bytes, artifact->signature,
                                                            "tolvane-worker", build_id());
    if (!signed_release) return std::unexpected(std::move(signed_release).error());
    if (version && *version != signed_release->build_id) {
      return std::unexpected(
          fmt::format("signed worker build {} is not the requested {}", signed_release->build_id, *version));
    }
    return std::move(signed_release->build_id);
  }
};

// Owns the marker lock that the command took (let go on the pool as the job
// ends) and the bytes.
struct InstallJob {
  std::shared_ptr<const Artifact> artifact;
  std::string signed_build;
  std::expected<util::UniqueFd, util::IoError> locked;
  std::expected<handover::InstalledExecutable, std::string> operator()() {
    return handover::SelfUpdateSite().install_signed_executable(artifact->bytes, signed_build, std::move(locked));
  }
};

// Ends the process once the reply is on the wire, or after the bound when
// it never gets there (no receipt, a dropped or stalled link).
boost::asio::awaitable<void> restart_after_reply(std::shared_ptr<WakeSignal> reply_written) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kRestartReplyBound);
  if (reply_written) {
    auto written = reply_written->wait();
    auto bound = timer.async_wait(boost::asio::use_awaitable);
    co_await tlvn::race(std::move(written), std::move(bound));
  } else {
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  exit_process_now(kRestartOntoNewExecutable);
}

void log_task_failure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kSelfUpdateCmdLog.error(what, {{"error", ex.what()}});
  }
}

handover::GatewayAdmission process_gateway_admission() {
  return {&gateway::begin_gateway_drain, &gateway::resume_gateway_streams,
          [] { return static_cast<std::uint64_t>(gateway_active_stream_count()); }};
}

// The failure of a handover that could not start, naming a new executable
// that could not be taken back (it stays on disk under probation). The
// marker lock is awaited on the command's clock, never in flock on this
// thread: a holder that never lets go costs this command an answer that
// names it, not the connection its heartbeats and every other command.
boost::asio::awaitable<link::ModuleResult> take_back_install(handover::InstalledExecutable installed,
                                                             std::string failure, ClockPtr clock) {
  auto undo = handover::await_undo_install(installed.executable, installed.marker, std::move(clock));
  if (auto undone = co_await std::move(undo)) {
    failure += "; the new executable stays installed under probation: " + *undone;
  }
  co_return update_failure(std::move(failure));
}

}  // namespace

SelfUpdateRequest parse_self_update_request(const link::Json& payload) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = payload_member(payload, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  return {text("url"),    text("binaryUrl"),     text("signature"), text("signatureUrl"),
          text("binary"), text("signaturePath"), text("version")};
}

boost::asio::awaitable<link::ModuleResult> run_self_update(SelfUpdateRequest request,
                                                           std::optional<std::string> update_key,
                                                           std::shared_ptr<link::ReplyReceipt> receipt,
                                                           std::shared_ptr<const link::ModuleContext> ctx) {
  auto permit = UpdatePreparePermit::try_take(*ctx->state);
  if (!permit) co_return update_failure("a worker self-update is already being prepared");
  if (!update_key) {
    co_return std::unexpected(
        link::ModuleError::capability_unavailable("self-update is not configured (no signing key embedded)"));
  }
  const fs::path runtime_dir = ctx->runtime_dir;
  // Refusals 3 to 5: a live handover, no node lock, a MainPID transfer that
  // systemd would not allow.
  auto refusal_job = spawn_blocking(
      [runtime_dir] { return handover::self_update_refusal(runtime_dir, &gateway::read_data_gateway_switch); });
  if (auto refused = co_await std::move(refusal_job)) co_return update_failure(std::move(*refused));

  // The source: a URL, else staged files, else the release endpoint.
  Artifact artifact;
  std::optional<StagedFiles> staged_source;
  if (const auto& url = request.url ? request.url : request.binary_url) {
    auto fetched = download_artifact(*url, request.signature, request.signature_url, release::controller_trust(*ctx));
    auto got = co_await std::move(fetched);
    if (!got) co_return update_failure(std::move(got).error());
    artifact = std::move(*got);
  } else {
    StagedFiles files{
        request.binary ? fs::path(*request.binary) : runtime_dir / kIncomingName,
        request.signature_path ? fs::path(*request.signature_path) : runtime_dir / kIncomingSignatureName};
    auto exist = spawn_blocking(BothExistJob{files});
    if (co_await std::move(exist)) {
      auto read = spawn_blocking(StagedReadJob{files});
      auto got = co_await std::move(read);
      if (!got) co_return std::unexpected(std::move(got).error());
      artifact = std::move(*got);
      staged_source = files;
    } else {
      const auto endpoint = release::release_endpoint_url(*ctx);
      if (!endpoint)
        co_return update_failure("no update source: no url/staged binary and no controller release endpoint");
      auto fetched =
          download_artifact(*endpoint + "/tolvane-worker", std::nullopt, std::nullopt, release::controller_trust(*ctx));
      auto got = co_await std::move(fetched);
      if (!got) co_return update_failure(std::move(got).error());
      artifact = std::move(*got);
    }
  }

  auto signed_artifact = std::make_shared<const Artifact>(std::move(artifact));
  auto verify_job = spawn_blocking(VerifyJob{*update_key, signed_artifact, request.version});
  auto verified = co_await std::move(verify_job);
  if (!verified) co_return update_failure(std::move(verified).error());
  const std::string signed_build = std::move(*verified);
  // The marker lock for the install, awaited here rather than in flock on the
  // pool: past its patience the command answers who holds it.
  const auto marker = handover::SelfUpdateSite().marker_path();
  auto locking = handover::await_update_marker_lock(marker, false, ctx->clock);
  auto locked = co_await std::move(locking);
  if (!locked && locked.error().timed_out()) {
    co_return update_failure("cannot persist update probation marker: " + locked.error().display(marker) +
                             "; nothing was installed: stop process " + locked.error().holder +
                             " and send the update again");
  }
  std::expected<util::UniqueFd, util::IoError> install_lock =
      locked ? std::expected<util::UniqueFd, util::IoError>(std::move(*locked))
             : std::expected<util::UniqueFd, util::IoError>(std::unexpect, std::move(locked).error().error);
  auto install_job = spawn_blocking(InstallJob{std::move(signed_artifact), signed_build, std::move(install_lock)});
  auto installed = co_await std::move(install_job);
  if (!installed) co_return update_failure(std::move(installed).error());
  const handover::InstalledExecutable install = std::move(*installed);
  // The install is on disk: the command now finishes what it began (the
  // restart, the handover or the take-back, each bounded) even when its
  // connection ends meanwhile. A cancellation would stop it at its next
  // wait, e.g. before the take-back of a handover that could not start.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());

  if (!gateway::read_data_gateway_switch()) {
    // The marker stays: the restarted process starts in probation.
    std::shared_ptr<WakeSignal> reply_written;
    if (receipt) {
      reply_written = std::make_shared<WakeSignal>();
      receipt->written = reply_written;
    }
    boost::asio::co_spawn(ctx->executor, restart_after_reply(std::move(reply_written)),
                          [](std::exception_ptr e) { log_task_failure("self-update restart task failed", e); });
    link::Json reply = {{"ok", true}, {"handover", false}, {"restart", true}, {"version", signed_build}};
    co_return reply;
  }

  // The handover. Until the replacement runs, every failure undoes the install.
  const std::uint16_t bound = gateway_bound_port();
  const std::uint16_t old_port = bound != 0 ? bound : gateway::handover_gateway_port();
  auto prepare_job = spawn_blocking([preparation = handover::HandoverPreparation{
                                         runtime_dir, install.sha256_hex, old_port, link::default_data_gateway_port(),
                                         handover::handover_data_port()}] {
    return handover::prepare_handover_record(preparation);
  });
  auto prepared = co_await std::move(prepare_job);
  if (!prepared) {
    auto undo = take_back_install(install, handover::handover_error_to_string(prepared.error()), ctx->clock);
    co_return co_await std::move(undo);
  }
  auto context = handover::handover_old_context(runtime_dir, *prepared);
  set_handover_active(true);

  auto child = handover::spawn_replacement_worker(install.executable, *prepared);
  if (!child) {
    handover::remove_aborted_handover(context);
    auto undo = take_back_install(install, "cannot start replacement worker: " + child.error(), ctx->clock);
    co_return co_await std::move(undo);
  }
  // Only files that were the source are the node's to delete: a URL update
  // never removes what `binary` names.
  if (staged_source && request.binary) {
    std::error_code ignored;
    fs::remove(staged_source->binary, ignored);
  }
  if (staged_source && request.signature_path) {
    std::error_code ignored;
    fs::remove(staged_source->signature, ignored);
  }

  handover::OldSideInputs inputs{.context = context,
                                 .replacement = *child,
                                 .executable = install.executable,
                                 .marker_path = install.marker,
                                 .admission = process_gateway_admission(),
                                 .clock = real_clock(),
                                 .exit_process = {},
                                 .transfer_main_pid = {},
                                 .close_link = &handover::close_link_for_commit};
  // Outlives the command and the connection: the handover follows the record.
  auto strand = boost::asio::make_strand(ctx->executor);
  boost::asio::co_spawn(strand, handover::drive_old_side_handover(std::move(inputs)),
                        [](std::exception_ptr e) { log_task_failure("worker handover task failed", e); });
  link::Json reply = {{"ok", true},
                      {"handover", true},
                      {"version", signed_build},
                      {"generation", prepared->generation},
                      {"gatewayPort", prepared->gateway_port}};
  co_return reply;
}

}  // namespace tlvn::modules
