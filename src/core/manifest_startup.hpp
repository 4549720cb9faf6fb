#pragma once
// The start-up job that reads the node manifest, settles and records the
// local models folder, and takes the GPU inventory the durable LED replay
// needs. It touches disk and the GPU driver: run it on the blocking pool.
#include <expected>
#include <filesystem>
#include <utility>

#include "util/io_error.hpp"

namespace tlvn {

// Two outcomes kept apart: start-up warns about each on its own and goes on.
template <class InventoryResult>
struct ManifestStartupResult {
  std::expected<void, util::IoError> local_models_folder;
  InventoryResult gpus;
};

// Reads the manifest at manifest_file (going on without one when it cannot be
// read; that error is dropped), resolves the cache roots from it, the
// environment and the worker state, and records the primary root's folder as
// the local models folder beside manifest_path().
[[nodiscard]] std::expected<void, util::IoError> record_local_models_folder(
    const std::filesystem::path& manifest_file);

// Backend: anything with inventory() (the process's GPU backend).
template <class Backend>
[[nodiscard]] auto load_host_manifest_task(const std::filesystem::path& manifest_file, const Backend& gpu) {
  auto stored = record_local_models_folder(manifest_file);
  return ManifestStartupResult<decltype(gpu.inventory())>{std::move(stored), gpu.inventory()};
}

}  // namespace tlvn
