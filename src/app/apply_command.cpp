#include <boost/asio/this_coro.hpp>
#include <iostream>

#include "app/subcommands.hpp"
#include "core/manifest.hpp"
#include "core/runtime.hpp"
#include "handover/handover_store.hpp"
#include "handover/self_update.hpp"
#include "hostapp/app_container.hpp"
#include "link/json_dom.hpp"
#include "util/text.hpp"

namespace tlvn::app {

namespace {

struct ApplyReconcileJob {
  Manifest manifest;
  std::filesystem::path runtime;
  std::expected<nlohmann::ordered_json, std::string> operator()() const {
    return hostapp::reconcile_app_container(manifest, runtime);
  }
};

}  // namespace

// Brings the node's application container in line with the manifest, from a
// shell: prints the reconciliation's result as one line of JSON.
boost::asio::awaitable<WorkerResult<int>> apply_command(std::vector<std::string> /*args*/) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!handover::recover_from_crash_loop(executor)) co_return 70;
  const auto manifest_file = manifest_path();
  const auto runtime = handover::runtime_dir();
  auto manifest = load_manifest(manifest_file);
  if (!manifest) co_return std::unexpected(WorkerError::config("cannot read manifest: " + manifest.error().display()));
  if (util::trim(manifest->image).empty()) {
    co_return std::unexpected(
        WorkerError::config("manifest declares no app container \xE2\x80\x94 this is a worker node, nothing to apply"));
  }
  // Docker runs and the health wait block for up to minutes: off the I/O threads.
  auto job = spawn_blocking(ApplyReconcileJob{std::move(*manifest), runtime});
  auto reconciled = co_await std::move(job);
  if (!reconciled) co_return std::unexpected(WorkerError::config(std::move(reconciled).error()));
  std::cout << link::compact_json(*reconciled) << std::endl;
  co_return 0;
}

}  // namespace tlvn::app
