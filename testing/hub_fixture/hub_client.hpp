#pragma once
// The Hugging Face hub's own JavaScript client (@huggingface/hub), reading a
// cache the node wrote as a user's tools would. It is installed from the npm
// registry into the build folder on first use, once for every test process.
//
//   const auto scan = hub_js_scan(node.primary() / "hub");
//   EXPECT_EQ(scan.repos, expected);
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tlvn::testing {

// The client's package folder, installed on first use; empty (with a test
// failure) when it cannot be installed.
std::filesystem::path hub_js_client();

// What the client's scanCacheDir finds in a hub folder.
struct HubScan {
  // Sorted by name, each
  //   {"name", "type", "revisions": [{"commit", "refs", "files": [[path, size], ...]}]}
  // with the files of a snapshot's top level (the client lists no deeper),
  // sorted by path. Null when the scan failed (and the test failed with it).
  nlohmann::ordered_json repos;
  // The client's warnings about folders it skipped, as text.
  std::vector<std::string> warnings;

  // The repositories' names in order; {"<scan failed>"} when the scan failed.
  [[nodiscard]] std::vector<std::string> names() const;
};

HubScan hub_js_scan(const std::filesystem::path& hub);

}  // namespace tlvn::testing
