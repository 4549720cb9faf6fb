// The Docker daemon's multiplexed log stream (8-byte frame heads, then the
// payload) on arbitrary bytes, cut into blocks where the input's first byte
// says, as socket reads cut it: the frame splitter must hand out the same
// items whatever the cuts, and the batches of text made from them must hold
// the same text as the items read whole (no character decoded in halves).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker/container_log_stream.hpp"
#include "util/text.hpp"

namespace {

std::vector<std::string> split(std::string_view body, std::size_t block) {
  tlvn::docker::LogFrameSplitter splitter;
  std::vector<std::string> items;
  for (std::size_t pos = 0; pos < body.size(); pos += block) {
    (void)splitter.split(body.substr(pos, block), [&](std::string_view item) {
      items.emplace_back(item);
      return true;
    });
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = split(body, body.size() + 1);
  const auto cut = split(body, block);
  if (whole != cut) __builtin_trap();

  tlvn::docker::LogBatch batch;
  std::string batched;
  std::string all;
  const auto now = std::chrono::steady_clock::time_point{};
  for (std::size_t i = 0; i < cut.size(); ++i) {
    all += cut[i];
    batch.buffer += cut[i];
    batched += tlvn::docker::take_log_batch(batch, now, i + 1 == cut.size()).second;
  }
  if (!cut.empty() && batched != tlvn::util::lossy_utf8(all)) __builtin_trap();
  return 0;
}
