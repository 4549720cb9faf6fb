// Cache walks against `du -sb` on the same synthetic hub, page cache warm: an
// inventory rebuild (every repository's size and GGUF selections) and one
// size walk of the whole hub, which follows each snapshot link to its blob and
// counts each file once. du walks the same tree without following links.
//
//   cache_scan [repositories = 800] [files per repository = 6]
// Prints the times and byte counts and, last, the ratio ours / du for the walk.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache_inventory.hpp"
#include "cache/directory_size.hpp"
#include "cache/inventory_events.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRev = "0123456789abcdef0123456789abcdef01234567";

// models--org--mNNNN/{blobs/bK, snapshots/REV/fK -> ../../blobs/bK, refs/main}
void make_hub(const fs::path& hub, int repos, int files) {
  for (int r = 0; r < repos; ++r) {
    const fs::path repo = hub / ("models--org--m" + std::to_string(r));
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / kRev);
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs/main") << kRev;
    for (int f = 0; f < files; ++f) {
      const std::string blob = "b" + std::to_string(f);
      std::ofstream(repo / "blobs" / blob) << std::string(static_cast<std::size_t>(1000 + r + f * 4096), 'x');
      const std::string name = f == 0 ? "model-Q4_K_M.gguf" : "file" + std::to_string(f) + ".bin";
      fs::create_symlink("../../blobs/" + blob, repo / "snapshots" / kRev / name);
    }
  }
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repos = argc > 1 ? std::atoi(argv[1]) : 800;
  const int files = argc > 2 ? std::atoi(argv[2]) : 6;
  tlvn::testing::TempDir dir;
  const fs::path root = dir / "cache";
  make_hub(root / "hub", repos, files);
  const fs::path manifest = dir / "manifest.json";
  std::ofstream(manifest) << R"({"image":"i","dataRoot":"/data","cacheDisks":[{"hostPath":")" << root.string()
                          << R"(","readOnly":false}]})";

  boost::asio::io_context io;
  auto ctx = std::make_shared<tlvn::link::ModuleContext>();
  ctx->node_id = "bench";
  ctx->manifest_path = manifest;
  ctx->executor = io.get_executor();
  const auto rebuild = [&] {
    auto done = boost::asio::co_spawn(io, tlvn::cache::connection_inventory_baseline(ctx), boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
  };
  rebuild();  // page cache warm
  const double inventory_s = seconds_of(rebuild);
  const auto inventory = tlvn::cache::build_cache_inventory_snapshot(*ctx->state);

  std::uint64_t ours_bytes = 0;
  (void)tlvn::cache::directory_size_bytes(root / "hub");
  const double ours_s = seconds_of([&] { ours_bytes = tlvn::cache::directory_size_bytes(root / "hub"); });

  tlvn::testing::ProcessResult du;
  (void)tlvn::testing::run_process({"du", "-sb", (root / "hub").string()});
  const double du_s = seconds_of([&] { du = tlvn::testing::run_process({"du", "-sb", (root / "hub").string()}); });

  std::printf("hub: %d repositories, %d files each\n", repos, files);
  std::printf("inventory rebuild: %.4f s (%zu entries, truncated %s)\n", inventory_s, inventory.entries.size(),
              inventory.truncated ? "true" : "false");
  std::printf("directory_size_bytes: %.4f s (%llu bytes)\n", ours_s, static_cast<unsigned long long>(ours_bytes));
  std::printf("du -sb: %.4f s (%s)\n", du_s, du.out.substr(0, du.out.find('\t')).c_str());
  std::printf("ratio ours/du: %.2f\n", ours_s / du_s);
  return 0;
}
