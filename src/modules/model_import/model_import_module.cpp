#include "modules/model_import/model_import_module.hpp"
#include "core/race.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "import/manifest_reading.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/model_import/import_engine.hpp"
#include "modules/model_import/import_operation.hpp"
#include "modules/model_import/import_payloads.hpp"
#include "modules/model_import/import_source.hpp"
#include "modules/model_import/request_validation.hpp"
#include "modules/model_import/source_cleanup.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::ModuleError;
using link::ModuleResult;

namespace {

// A probe is never cancelled: it runs to its end.
const model_import::CancelCheck kProbeGoesOn = [] { return model_import::WalkResult{}; };

ModuleResult probe_folder(const std::filesystem::path& manifest_path, const std::string& path) {
  // An unreadable manifest counts as none: the roots come from the worker state and defaults.
  const auto manifest = import::manifest_result_discard_error(import::read_manifest_or_message(manifest_path));
  auto plan = model_import::inspect_import_source(manifest, path, kProbeGoesOn);
  if (!plan) return std::unexpected(std::move(plan).error());
  try {
    return link::Json(plan->response());
  } catch (const std::exception& e) {
    return std::unexpected(ModuleError::other(std::string("cannot serialize preflight: ") + e.what()));
  }
}

// Runs on the blocking pool with the clean-up lock held; building the reply
// is part of the job, so the lock goes only once the reply exists.
ModuleResult run_cleanup_job(const std::filesystem::path& manifest_path,
                             const model_import::DeleteModelFolderUnitsPayload& request) {
  const auto manifest = import::manifest_result_discard_error(import::read_manifest_or_message(manifest_path));
  auto reply = model_import::run_source_cleanup(request, manifest);
  if (!reply) return std::unexpected(std::move(reply).error());
  try {
    return link::Json(*reply);
  } catch (const std::exception& e) {
    return std::unexpected(
        ModuleError::other(std::string("cannot serialize model-folder source cleanup: ") + e.what()));
  }
}

}  // namespace

struct ModelImportModule::CleanupLock {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{asio::system_executor(), 1};
};

namespace {

// Owns the held clean-up lock; moved into the job, it is released where the
// job ends, also when the command's task is gone by then.
class HeldCleanupLock {
 public:
  explicit HeldCleanupLock(std::shared_ptr<ModelImportModule::CleanupLock> lock) : lock_(std::move(lock)) {}
  HeldCleanupLock(HeldCleanupLock&&) noexcept = default;
  HeldCleanupLock& operator=(HeldCleanupLock&&) = delete;
  ~HeldCleanupLock() {
    if (lock_) lock_->slot.try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<ModelImportModule::CleanupLock> lock_;
};

}  // namespace

ModelImportModule::ModelImportModule()
    : cleanup_lock_(std::make_shared<CleanupLock>()),
      registry_(std::make_shared<model_import::ModelImportOperationRegistry>()) {}

std::vector<link::TaskHandle> ModelImportModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  clock_ = ctx->clock;
  return {};
}

asio::awaitable<ModuleResult> ModelImportModule::import_folder(link::CommandPayload payload,
                                                               std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<model_import::ImportModelFolderPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto valid = model_import::validate_import_payload(*request); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  auto registered = registry_->register_request(*request);
  if (!registered) co_return std::unexpected(ModuleError::other(std::move(registered).error()));
  if (registered->started_here) {
    // The import outlives this command's task: only cancellation stops it.
    const std::string operation_id = request->operation_id;
    asio::co_spawn(ctx->executor, model_import::run_model_import_operation(ctx, registered->operation, registry_),
                   [operation_id](const std::exception_ptr& e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       log::error("model import task failed", {{"operationId", operation_id}, {"error", error.what()}});
                     } catch (...) {
                       log::error("model import task failed", {{"operationId", operation_id}});
                     }
                   });
  }
  auto waiting = model_import::wait_import_result(registered->operation);
  auto result = co_await std::move(waiting);
  if (!result) co_return std::unexpected(ModuleError::other(result.error()->display()));
  co_return std::move(*result);
}

asio::awaitable<ModuleResult> ModelImportModule::cancel_import(link::CommandPayload payload) {
  auto request = link::read_payload<model_import::CancelModelImportPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto valid = model_import::validate_cancel_payload(*request); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  auto cancelling = model_import::cancel_import_by_id(registry_, request->operation_id);
  const bool stopped = co_await std::move(cancelling);
  try {
    co_return link::Json(model_import::CancelModelImportResponse{request->operation_id, stopped});
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(std::string("cannot serialize model import cancellation: ") + e.what()));
  }
}

asio::awaitable<void> ModelImportModule::on_disconnect() {
  using namespace asio::experimental::awaitable_operators;
  const auto running = registry_->all();
  for (const auto& operation : running) model_import::cancel_import_operation(*operation);
  const auto deadline = clock_->steady_now() + kDisconnectBound;
  for (const auto& operation : running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->steady_now());
    if (left.count() > 0) {
      auto waiting = model_import::wait_import_result(operation);
      auto bound = clock_->sleep(left);
      auto race = tlvn::race(std::move(waiting), std::move(bound));
      auto raced = co_await std::move(race);
      if (raced.index() == 0) continue;
    } else {
      const std::lock_guard hold(operation->result_mutex);
      if (operation->result) continue;
    }
    // It ends as cancelled at its next cancellation point; its closing
    // record then finds the channel closed.
    log::warn("model import did not end within the disconnect bound; reconnecting without it",
              {{"operationId", operation->request.operation_id}});
  }
}

asio::awaitable<ModuleResult> ModelImportModule::delete_units(link::CommandPayload payload,
                                                              std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<model_import::DeleteModelFolderUnitsPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto valid = model_import::validate_cleanup_payload(*request); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  auto wait = cleanup_lock_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(wait);
  HeldCleanupLock held(cleanup_lock_);
  // A large tree or a hung mount must not hold a thread of the controller link.
  auto job = spawn_blocking([held = std::move(held), manifest_path = ctx->manifest_path,
                             request = std::move(*request)] { return run_cleanup_job(manifest_path, request); });
  co_return co_await std::move(job);
}

asio::awaitable<ModuleResult> ModelImportModule::handle(std::string kind, link::Json payload,
                                                        std::shared_ptr<const link::ModuleContext> ctx) {
  return handle_payload(std::move(kind), link::CommandPayload(std::move(payload)), std::move(ctx));
}

asio::awaitable<ModuleResult> ModelImportModule::handle_payload(std::string kind, link::CommandPayload payload,
                                                                std::shared_ptr<const link::ModuleContext> ctx) {
  if (kind == kCommands[0]) {
    auto request = link::read_payload<model_import::ProbeModelFolderPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    // The walk is blocking file-system work of unbounded length (a large tree,
    // a hung network mount): it runs on the blocking pool, never on the
    // threads that keep the controller link alive.
    auto job = spawn_blocking([manifest_path = ctx->manifest_path, path = std::move(request->path)] {
      return probe_folder(manifest_path, path);
    });
    co_return co_await std::move(job);
  }
  if (kind == kCommands[1]) {
    auto importing = import_folder(std::move(payload), std::move(ctx));
    co_return co_await std::move(importing);
  }
  if (kind == kCommands[2]) {
    auto cleanup = delete_units(std::move(payload), std::move(ctx));
    co_return co_await std::move(cleanup);
  }
  if (kind == kCommands[3]) {
    auto cancelling = cancel_import(std::move(payload));
    co_return co_await std::move(cancelling);
  }
  co_return std::unexpected(ModuleError::capability_unavailable("model_import owns no command " + kind));
}

link::ModuleStatus ModelImportModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "local model import unavailable in process runtime"};
  return {kName, true, "local model-folder import available"};
}

}  // namespace tlvn::modules
