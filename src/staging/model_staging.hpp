#pragma once
// Model staging as the engine launch uses it: the model's repository in the
// primary cache, and where the host and an engine container see that cache.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/model_ref.hpp"

namespace tlvn::staging {

struct StagedModel {
  std::string host_path;       // the cache root on the host (a bind-mount source)
  std::string container_path;  // the same cache as an engine container sees it
  bool operator==(const StagedModel&) const = default;
};

// The cache roots of a model whose snapshot is complete in the primary cache
// (its revision ref names a snapshot folder). Fetching a model from its
// sources is not part of this build yet: an absent model is refused with a
// text saying so. A repository id that would not name its own folder is a bad
// payload, checked before anything touches the disk.
boost::asio::awaitable<std::expected<StagedModel, link::ModuleError>> stage_model(
    std::shared_ptr<const link::ModuleContext> ctx, ModelRef model, std::optional<std::string> hf_token,
    std::optional<ModelSourcePlan> source_plan);

}  // namespace tlvn::staging
