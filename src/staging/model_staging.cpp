#include "staging/model_staging.hpp"

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "core/cache_roots.hpp"

namespace tlvn::staging {

boost::asio::awaitable<std::expected<StagedModel, link::ModuleError>> stage_model(
    std::shared_ptr<const link::ModuleContext> ctx, ModelRef model, std::optional<std::string>,
    std::optional<ModelSourcePlan>) {
  if (auto checked = cache::check_repo_id(model.hf_repo, "model.hfRepo"); !checked)
    co_return std::unexpected(link::ModuleError::bad_payload(std::move(checked).error()));
  const CacheRoots roots = load_cache_roots(ctx->manifest_path);
  const auto repo_dir = cache::join_hub_dir(roots.primary.host_path) / cache::hf_repo_dir_name(model.hf_repo);
  if (!cache::repo_snapshot_complete(repo_dir))
    co_return std::unexpected(link::ModuleError::other(
        fmt::format("model {} is not staged in the local cache, and this node cannot fetch models yet: stage it "
                    "onto the node first",
                    model.hf_repo)));
  co_return StagedModel{roots.primary.host_path, roots.primary.container_path};
}

}  // namespace tlvn::staging
