#pragma once
// The node's durable files, one row each: the node's own writer of an old
// (0) and a new (1) version, and its own reader. Shared by the kill test and
// the writer it kills (tlvn_durable_writer).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tlvn::testing {

using Written = std::expected<void, std::string>;
// What the reader found, as text to compare; the reader's error otherwise.
using Read = std::expected<std::string, std::string>;

struct DurableFile {
  std::string name;
  std::function<Written(const std::filesystem::path& dir, int version)> write;
  std::function<Read(const std::filesystem::path& dir)> read;
  // Called once before the first write.
  std::function<Written(const std::filesystem::path& dir)> setup = [](const std::filesystem::path&) -> Written {
    return {};
  };
};

[[nodiscard]] const std::vector<DurableFile>& durable_files();

}  // namespace tlvn::testing
