#include "modules/model_import/model_import_module.hpp"

#include <algorithm>

#include "core/engine_runtime.hpp"
#include "core/runtime.hpp"
#include "import/manifest_reading.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/unbuilt_module.hpp"
#include "modules/model_import/import_payloads.hpp"
#include "modules/model_import/import_source.hpp"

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

}  // namespace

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
