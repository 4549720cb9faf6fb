#include "modules/model_import/model_import_module.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/engine_runtime.hpp"
#include "core/runtime.hpp"
#include "import/manifest_reading.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/unbuilt_module.hpp"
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

ModelImportModule::ModelImportModule() : cleanup_lock_(std::make_shared<CleanupLock>()) {}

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
  if (kind == kCommands[2]) {
    auto cleanup = delete_units(std::move(payload), std::move(ctx));
    co_return co_await std::move(cleanup);
  }
  if (std::ranges::find(kCommands, kind) != kCommands.end()) {
    co_return std::unexpected(ModuleError::other(not_built_yet_text(kind)));
  }
  co_return std::unexpected(ModuleError::capability_unavailable("model_import owns no command " + kind));
}

link::ModuleStatus ModelImportModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "local model import unavailable in process runtime"};
  return {kName, true, "local model-folder import available"};
}

}  // namespace tlvn::modules
