/*
 * Carries out the host commands, each refused first in the process runtime. Apply and update read
 * the manifest anew, so a patch made by an earlier command counts at once. Docker and patch work
 * is packed into a job object that run_app_job sends to the blocking pool, turning its error text
 * or exception into a ModuleError. The presence of an image in the manifest decides whether an
 * update concerns the container or the worker itself.
 */
#include "modules/appcontainer/appcontainer_module.hpp"

#include <exception>

#include "cache/inventory_events.hpp"
#include "core/cache_roots.hpp"
#include "core/engine_runtime.hpp"
#include "core/runtime.hpp"
#include "hostapp/app_container.hpp"
#include "hostapp/docker_cli.hpp"
#include "hostapp/manifest_patch.hpp"
#include "core/manifest_reading.hpp"
#include "link/commands/module_context.hpp"
#include "modules/appcontainer/self_update_command.hpp"
#include "modules/common/payload_member.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

using AppJobResult = std::expected<link::Json, std::string>;

// A manifest that could not be read counts as having no container, just like an image that trims
// to nothing.
bool has_app_container(const std::optional<Manifest>& manifest) {
  return manifest && util::trim_or_none(manifest->image).has_value();
}

// Owns copies of the manifest and path, because it runs on a pool thread and must not depend on
// the handler's locals.
struct ReconcileJob {
  Manifest manifest;
  std::filesystem::path runtime_dir;
  bool pull_first = false;
  AppJobResult operator()() const {
    if (pull_first) {
      // A failed pull ends the job here, before reconciliation is attempted.
      if (auto pulled = hostapp::pull_app_image(manifest.image); !pulled) return std::unexpected(pulled.error());
    }
    return hostapp::reconcile_app_container(manifest, runtime_dir);
  }
};

struct ManifestPatchJob {
  std::filesystem::path manifest_path;
  link::Json patch;
  AppJobResult operator()() const { return hostapp::persist_manifest_and_models_path(manifest_path, patch); }
};

// A job's error is a plain error; a job that threw fails with "apply task
// panicked: " and what it threw.
template <class Job>
boost::asio::awaitable<link::ModuleResult> run_app_job(Job job) {
  AppJobResult result;
  // Covers both the hand-over to the pool and the wait for the result. Only exceptions derived
  // from std::exception become a reply; others pass on to the awaiting handler.
  try {
    auto running = spawn_blocking(std::move(job));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    co_return std::unexpected(link::ModuleError::other(std::string("apply task panicked: ") + e.what()));
  }
  if (!result) co_return std::unexpected(link::ModuleError::other(std::move(result).error()));
  co_return std::move(*result);
}

// Every command of the module is refused in the process runtime.
link::ModuleError process_runtime_refusal() {
  return link::ModuleError::capability_unavailable("host application and self-update unavailable in process runtime");
}

// The reason for a failed read is dropped, so callers cannot tell a missing manifest from a
// malformed one.
std::optional<Manifest> read_manifest(const link::ModuleContext& ctx) {
  return manifest_result_discard_error(read_manifest_or_message(ctx.manifest_path));
}

}  // namespace

boost::asio::awaitable<link::ModuleResult> AppContainerModule::host_apply(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  if (is_process_runtime()) co_return std::unexpected(process_runtime_refusal());
  const auto manifest = read_manifest(*ctx);
  if (!has_app_container(manifest)) {
    co_return std::unexpected(
        link::ModuleError::other("no app container in manifest (this node runs GPU workloads only)"));
  }
  // pull_first stays false here: apply reconciles without the explicit pull that host_update asks
  // for.
  auto applied = run_app_job(ReconcileJob{*manifest, ctx->runtime_dir});
  co_return co_await std::move(applied);
}

boost::asio::awaitable<link::ModuleResult> AppContainerModule::host_update(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  if (is_process_runtime()) co_return std::unexpected(process_runtime_refusal());
  const auto manifest = read_manifest(*ctx);
  // A true result also proves that the optional holds a manifest, which the dereference below
  // relies on.
  if (has_app_container(manifest)) {
    auto updated = run_app_job(ReconcileJob{*manifest, ctx->runtime_dir, true});
    co_return co_await std::move(updated);
  }
  // The request is parsed from payload.value while payload.receipt is moved; they are separate
  // members, so the order in which the arguments are evaluated does not matter.
  auto self_update =
      run_self_update(parse_self_update_request(payload.value), update_key_, std::move(payload.receipt), ctx);
  co_return co_await std::move(self_update);
}

boost::asio::awaitable<link::ModuleResult> AppContainerModule::host_manifest(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  if (is_process_runtime()) co_return std::unexpected(process_runtime_refusal());
  const auto* patch = payload_member(payload.value, "patch");
  if (patch == nullptr) {
    co_return std::unexpected(link::ModuleError::other("cmd:host_manifest requires a 'patch' object"));
  }
  // patch points into the payload, so the job takes its own copy of the JSON.
  auto patched = run_app_job(ManifestPatchJob{ctx->manifest_path, *patch});
  auto reply = co_await std::move(patched);
  // A failed patch skips the refresh. The roots are loaded only after the patch is on disk,
  // otherwise the poll would still use the old models folder, and the reply waits until the poll
  // has ended.
  if (reply) {
    // Models under a new models folder show up in the inventory at once.
    auto refresh = cache::poll_cache_inventory(load_cache_roots(ctx->manifest_path), ctx);
    co_await std::move(refresh);
  }
  co_return reply;
}

// A node without a container still reports true, since host_update can then update the worker
// itself; only the process runtime gives false.
link::ModuleStatus AppContainerModule::status(const link::ModuleContext& ctx) const {
  if (is_process_runtime()) return {kName, false, "host application controls unavailable in process runtime"};
  const auto manifest = manifest_result_discard_error(read_manifest_or_message(ctx.manifest_path));
  if (has_app_container(manifest)) return {kName, true, "app container configured"};
  return {kName, true, "inert (no app container in manifest)"};
}

}  // namespace tlvn::modules
