/*
 * Answers the model-folder commands through one ModelImports object that all handlers share. A
 * handler reads its payload into a typed request, awaits the import's work and turns the result
 * into JSON; the import, cancel and delete requests are validated in between. A failure at any of
 * these stages is returned as a ModuleError. start must run before on_disconnect for the
 * connection's clock to be the one used when the running imports are stopped.
 */
#include "modules/model_import/model_import_module.hpp"

#include "cache/inventory_events.hpp"
#include "core/engine_runtime.hpp"
#include "import/import_payloads.hpp"
#include "import/model_imports.hpp"
#include "import/request_validation.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::ModuleError;
using link::ModuleResult;

namespace {

// A malformed request stays a bad payload; every other failure is its text.
ModuleError module_error(const import::ImportError& error) {
  return error.kind() == import::ImportError::Kind::BadRequest ? ModuleError::bad_payload(error.text())
                                                               : ModuleError::other(error.text());
}

}  // namespace

import::ImportEnvironmentPtr import_environment(std::shared_ptr<const link::ModuleContext> ctx) {
  auto env = std::make_shared<import::ImportEnvironment>();
  env->node_id = ctx->node_id;
  env->manifest_path = ctx->manifest_path;
  env->clock = ctx->clock;
  env->activity = ctx->outbound;
  env->executor = ctx->executor;
  env->state = ctx->state;
  // Both registries are taken from the command state rather than made here: with a lock registry
  // of its own, each call would not see the target locks held by another.
  env->reservations = ctx->state->part<DiskReservationRegistry>();
  env->target_locks = ctx->state->part<ModelTargetLockRegistry>();
  // The lambda holds its own reference to the context, so the context lives at least as long as
  // the environment and the event can still be sent late in an import.
  env->announce_imported = [ctx] { return cache::send_models_event(ctx, std::string(cache::kModelsImported)); };
  return env;
}

ModelImportModule::ModelImportModule() : imports_(std::make_shared<import::ModelImports>()) {}

std::vector<link::TaskHandle> ModelImportModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  // on_disconnect receives no context, so the clock has to be kept here; until then clock_ is the
  // real clock.
  clock_ = ctx->clock;
  return {};
}

asio::awaitable<ModuleResult> ModelImportModule::probe_folder(link::CommandPayload payload,
                                                              std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<import::ProbeRequest>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto probing = imports_->probe(std::move(*request), import_environment(ctx));
  // An asio awaitable can be moved but not copied, hence the move into co_await, here and in the
  // other handlers.
  auto plan = co_await std::move(probing);
  if (!plan) co_return std::unexpected(module_error(plan.error()));
  // An exception thrown while the reply is built becomes an error result instead of leaving the
  // coroutine.
  try {
    co_return link::Json(*plan);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(std::string("cannot serialize preflight: ") + e.what()));
  }
}

asio::awaitable<ModuleResult> ModelImportModule::import_folder(link::CommandPayload payload,
                                                               std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<import::ImportRequest>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  // Checked before run is called, so a refused request never reaches the import.
  if (auto valid = import::validate_import_payload(*request); !valid) {
    co_return std::unexpected(module_error(valid.error()));
  }
  auto running = imports_->run(std::move(*request), import_environment(ctx));
  auto outcome = co_await std::move(running);
  // Unlike the probe and the clean-up, a failed run does not go through module_error: its error is
  // passed on as it is and is never reported as a bad payload.
  if (!outcome) co_return std::unexpected(ModuleError::other(std::move(outcome).error()));
  try {
    co_return import::import_outcome_json(*outcome);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(import::ModelImportError::serialisation(e.what()).display()));
  }
}

asio::awaitable<ModuleResult> ModelImportModule::cancel_import(link::CommandPayload payload,
                                                               std::shared_ptr<const link::ModuleContext>) {
  auto request = link::read_payload<import::CancelImportRequest>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto valid = import::validate_cancel_payload(*request); !valid) {
    co_return std::unexpected(module_error(valid.error()));
  }
  // Needs no environment: the cancel reaches a running import through imports_, the same object
  // import_folder runs it on. The result has no error branch, so whatever cancel returns becomes
  // the reply.
  auto cancelling = imports_->cancel(std::move(*request));
  const auto cancelled = co_await std::move(cancelling);
  try {
    co_return link::Json(cancelled);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(std::string("cannot serialize model import cancellation: ") + e.what()));
  }
}

asio::awaitable<void> ModelImportModule::on_disconnect() {
  // stop_all takes its bound in milliseconds, so the 10 seconds of kDisconnectBound are passed as
  // 10000.
  auto stopping = imports_->stop_all(clock_, std::chrono::duration_cast<std::chrono::milliseconds>(kDisconnectBound));
  co_await std::move(stopping);
}

asio::awaitable<ModuleResult> ModelImportModule::delete_units(link::CommandPayload payload,
                                                              std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<import::CleanupRequest>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto valid = import::validate_cleanup_payload(*request); !valid) {
    co_return std::unexpected(module_error(valid.error()));
  }
  auto cleaning = imports_->clean_up(std::move(*request), import_environment(ctx));
  auto cleaned = co_await std::move(cleaning);
  // Mapped by kind, so a request found to be bad only during the clean-up is still answered as a
  // bad payload, just like one refused by the validation above.
  if (!cleaned) co_return std::unexpected(module_error(cleaned.error()));
  try {
    co_return link::Json(*cleaned);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ModuleError::other(std::string("cannot serialize model-folder source cleanup: ") + e.what()));
  }
}

link::ModuleStatus ModelImportModule::status(const link::ModuleContext&) const {
  // Depends on the runtime alone: neither the context nor the running imports are consulted, so a
  // busy or failed import does not change the status.
  if (is_process_runtime()) return {kName, false, "local model import unavailable in process runtime"};
  return {kName, true, "local model-folder import available"};
}

}  // namespace tlvn::modules
