#include "import/model_imports.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/manifest_reading.hpp"
#include "core/model_target_lock.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "import/import_engine.hpp"
#include "import/import_source.hpp"
#include "import/source_cleanup.hpp"

namespace tlvn::import {

namespace asio = boost::asio;

// Waiters wait on their own executors; the held guard keeps the lock alive.
struct ModelImports::CleanupLock {
  ModelTargetLock lock = new_unregistered_target_lock();
};

namespace {

const CancelCheck kProbeGoesOn = [] { return WalkResult{}; };

std::optional<Manifest> manifest_or_none(const std::filesystem::path& path) {
  // An unreadable manifest counts as none: the roots come from the worker state and defaults.
  return manifest_result_discard_error(read_manifest_or_message(path));
}

}  // namespace

ModelImports::ModelImports()
    : cleanup_lock_(std::make_shared<CleanupLock>()), registry_(std::make_shared<ModelImportOperationRegistry>()) {}

asio::awaitable<std::expected<ProbeModelFolderResponse, ImportError>> ModelImports::probe(ProbeRequest request,
                                                                                          ImportEnvironmentPtr env) {
  // The walk is blocking file-system work of unbounded length (a large tree,
  // a hung network mount): it runs on the blocking pool, never on the
  // threads that keep the controller link alive.
  auto job = spawn_blocking([manifest_path = env->manifest_path,
                             path = std::move(request.path)]() -> std::expected<ProbeModelFolderResponse, ImportError> {
    auto plan = inspect_import_source(manifest_or_none(manifest_path), path, kProbeGoesOn);
    if (!plan) return std::unexpected(std::move(plan).error());
    return plan->response();
  });
  co_return co_await std::move(job);
}

asio::awaitable<std::expected<ImportOutcome, std::string>> ModelImports::run(ImportRequest request,
                                                                            ImportEnvironmentPtr env) {
  auto registered = registry_->register_request(request);
  if (!registered) co_return std::unexpected(std::move(registered).error());
  if (registered->started_here) {
    // The import outlives the caller's task: only cancellation stops it.
    const std::string operation_id = request.operation_id;
    asio::co_spawn(env->executor, run_model_import_operation(env, registered->operation, registry_),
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
  auto waiting = wait_import_result(registered->operation);
  auto result = co_await std::move(waiting);
  if (!result) co_return std::unexpected(result.error()->display());
  co_return std::move(*result);
}

asio::awaitable<CancelImportResult> ModelImports::cancel(CancelImportRequest request) {
  auto cancelling = cancel_import_by_id(registry_, request.operation_id);
  const bool stopped = co_await std::move(cancelling);
  co_return CancelImportResult{std::move(request.operation_id), stopped};
}

asio::awaitable<CleanupResult> ModelImports::clean_up(CleanupRequest request,
                                                                                       ImportEnvironmentPtr env) {
  auto wait = acquire_model_target_lock_async(cleanup_lock_->lock);
  auto taken = co_await std::move(wait);
  if (!taken) throw boost::system::system_error(asio::error::operation_aborted);
  // Moved into the job, the lock is released where the job ends, also when
  // the caller's task is gone by then.
  ModelTargetGuard held = std::move(*taken);
  // A large tree or a hung mount must not hold a thread of the controller link.
  auto job = spawn_blocking([held = std::move(held), manifest_path = env->manifest_path,
                             request = std::move(request)] {
    return run_source_cleanup(request, manifest_or_none(manifest_path));
  });
  co_return co_await std::move(job);
}

asio::awaitable<void> ModelImports::stop_all(ClockPtr clock, std::chrono::milliseconds bound) {
  const auto running = registry_->all();
  for (const auto& operation : running) cancel_import_operation(*operation);
  const auto deadline = clock->steady_now() + bound;
  for (const auto& operation : running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->steady_now());
    if (left.count() > 0) {
      auto waiting = wait_import_result(operation);
      auto sleeping = clock->sleep(left);
      auto race = tlvn::race(std::move(waiting), std::move(sleeping));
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

}  // namespace tlvn::import
