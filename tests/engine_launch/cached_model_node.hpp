#pragma once
// The node an end-to-end launch runs on: the worker's primary cache, in its
// test folder, holds org/model at revision A, and the node manifest names it
// as the cache disk mounted at /models.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

// Returns the cache folder.
inline std::filesystem::path give_worker_cached_model(EnrolledWorker& worker) {
  const auto cache = worker.dir() / "cache";
  HubFixture hub(cache);
  hub.add_repo("org/model", kRevisionA, {{"config.json", "{}"}});
  write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
             nlohmann::ordered_json{{"image", ""},
                                    {"dataRoot", "/data"},
                                    {"cacheDisks", {{{"hostPath", cache.string()}, {"containerPath", "/models"}}}}}
                 .dump());
  return cache;
}

}  // namespace tlvn::testing
