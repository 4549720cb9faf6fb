// What a dead node left on the shared origin, as the built worker sweeps it:
// a node's marked staging folder of a repository that no one seeds,
// publishes or deletes again goes once the worker has seen it unchanged for
// an hour, counted across the worker's restarts from what it keeps in its
// state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "enrolled_worker/cache_node.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::origin_sweep_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kTwoHoursMs = 2 * 3'600'000;

// The book's sightings made two hours earlier: both their times moved back,
// as two hours of the node's being down would have left them.
std::string aged_book(const std::string& text) {
  std::string out;
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (++line_no > 2) {
      std::vector<std::string> fields;
      for (std::size_t f = 0; f <= line.size();) {
        const auto cut = std::min(line.find(' ', f), line.size());
        fields.push_back(line.substr(f, cut - f));
        f = cut + 1;
      }
      for (std::size_t i = 3; i < fields.size(); ++i) {
        std::int64_t ms = 0;
        std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), ms);
        fields[i] = std::to_string(ms - kTwoHoursMs);
      }
      line.clear();
      for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
    }
    out += line + "\n";
  }
  return out;
}

TEST(OriginSweepE2e, ADeadNodesStagingOnTheMountedOriginGoesAcrossARestartWithNoSeed) {
  testing::TempDir dir;
  const fs::path origin = dir / "origin";
  const fs::path state = dir / "state";
  const fs::path book = state / "origin-sightings";
  // A dead node's staging folder of a repository, marked as the node marks
  // it (its identity file bound to the folder).
  const fs::path staging = origin / "hub" /
                           "models--org--model.staging-tmp-0123456789abcdef0123456789abcdef01234567.node-b.machine-b."
                           "0123456789abcdef.staging-tmp";
  fs::create_directories(staging);
  fs::create_directories(state);
  ::chmod(staging.c_str(), 0700);
  testing::write_file(staging / "partial.bin", std::string(1 << 20, 'p'));
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  testing::write_file(staging / ".tlvn-staging-revision",
                      "0123456789abcdef0123456789abcdef01234567\nbound " + std::to_string(st.st_dev) + " " +
                          std::to_string(st.st_ino) + "\n");

  const std::vector<std::string> env = {"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string(),
                                        "TLVN_MANIFEST_PATH=" + (state / "manifest.json").string()};
  testing::CacheNode node(env);
  // The worker's first pass, at its start, notes the folder.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string text = fs::exists(book) ? testing::read_text(book) : std::string();
        return std::count(text.begin(), text.end(), '\n') >= 3;
      },
      60s))
      << node.log();
  node.worker().kill();
  EXPECT_TRUE(fs::exists(staging / "partial.bin")) << "seen once, not yet an hour";

  testing::write_file(book, aged_book(testing::read_text(book)));
  std::vector<std::string> restart = env;
  restart.push_back("TLVN_CACHE_HOST_PATH=" + node.primary().string());
  ASSERT_TRUE(node.worker().start(restart)) << node.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(staging); }, 60s))
      << "seen unchanged two hours ago by the worker before its restart\n"
      << node.log();
}

// A FIFO at the book's name, which no writer ever opens, neither holds the
// worker's sweep of the origin nor stays: the worker sets it aside with a
// warning, notes the dead node's folder and keeps its book in its place.
TEST(OriginSweepE2e, AFifoAtTheBooksNameNeitherHoldsTheSweepNorStays) {
  testing::TempDir dir;
  const fs::path origin = dir / "origin";
  const fs::path state = dir / "state";
  const fs::path book = state / "origin-sightings";
  const fs::path staging = origin / "hub" /
                           "models--org--model.staging-tmp-0123456789abcdef0123456789abcdef01234567.node-b.machine-b."
                           "0123456789abcdef.staging-tmp";
  fs::create_directories(staging);
  fs::create_directories(state);
  ::chmod(staging.c_str(), 0700);
  testing::write_file(staging / "partial.bin", "p");
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  testing::write_file(staging / ".tlvn-staging-revision", "0123456789abcdef0123456789abcdef01234567\nbound " +
                                                              std::to_string(st.st_dev) + " " +
                                                              std::to_string(st.st_ino) + "\n");
  ASSERT_EQ(::mkfifo(book.c_str(), 0600), 0);

  testing::CacheNode node({"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string(),
                           "TLVN_MANIFEST_PATH=" + (state / "manifest.json").string()});
  ASSERT_TRUE(testing::eventually(
      [&] {
        struct stat at {};
        if (::lstat(book.c_str(), &at) != 0 || !S_ISREG(at.st_mode)) return false;
        const std::string text = testing::read_text(book);
        return std::count(text.begin(), text.end(), '\n') >= 3;
      },
      60s))
      << node.log();
  EXPECT_TRUE(testing::eventually([&] { return node.log().find("it is not a regular file") != std::string::npos; }))
      << node.log();
}

}  // namespace
}  // namespace tlvn::origin_sweep_e2e
