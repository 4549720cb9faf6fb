/*
 * Refuses each launch with a fixed text, and separately checks that a requested engine image
 * equals the one named by TLVN_ENGINE_IMAGE_DIGEST.
 */
#include "staging/launch/process_runtime.hpp"

#include <fmt/format.h>

#include "util/env.hpp"

namespace tlvn::staging {

boost::asio::awaitable<LaunchOutcome> ProcessRuntime::launch(LaunchRequest,
                                                             std::shared_ptr<const link::ModuleContext>) {
  co_return std::unexpected(EngineLaunchError::failed(std::string(kProcessRuntimeUnavailable)));
}

std::expected<void, std::string> require_engine_image_digest(std::string_view image) {
  const auto baked = util::env_var_nonempty("TLVN_ENGINE_IMAGE_DIGEST");
  if (!baked) return std::unexpected(std::string("TLVN_ENGINE_IMAGE_DIGEST is required for process runtime"));
  // This comparison folds no case, so "sha256:AB" and "sha256:ab" count as a mismatch.
  if (*baked != image) return std::unexpected(fmt::format("engine mismatch: baked={}, requested={}", *baked, image));
  return {};
}

}  // namespace tlvn::staging
