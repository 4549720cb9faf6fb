// The verification job under a stage operation, on the blocking pool.
#include "staging/verification_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "fake_clock/manual_clock.hpp"
#include "support/test_support.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A one-file snapshot of 5 MiB with a manifest that truly describes it, so verification fails only
// for reasons a test brings in.
struct Staged {
  tlvn::testing::TempDir dir;
  fs::path repo = dir.path() / "models--org--model";
  fs::path files = repo / "snapshots" / "rev";
  cache::WeightsManifest manifest;
  Staged() {
    fs::create_directories(files);
    // The unnamed stream closes at the end of the statement, so all bytes are written out before
    // sha256sum reads the file.
    std::ofstream(files / "w.bin", std::ios::binary) << std::string(5 << 20, 'x');
    // The expected hash comes from a separate program, not from the code under test. Its output
    // starts with the 64 hex digits, followed by the file name.
    const auto r = tlvn::testing::run_process({"sha256sum", (files / "w.bin").string()});
    manifest.files.push_back({"w.bin", r.out.substr(0, 64), 5u << 20});
    manifest.total_size = 5u << 20;
    // The root hash is computed from the file list, so the list must be complete first.
    manifest.root_sha256 = cache::compute_weights_root_sha256(manifest.files);
  }
};

// Runs the job on a context of its own. io.run returns once the job has ended, so get does not
// block.
std::expected<void, cache::WeightsError> run(VerificationJob job) {
  asio::io_context io;
  auto result = asio::co_spawn(io, verify_weights_manifest_task(std::move(job)), asio::use_future);
  io.run();
  return result.get();
}

TEST(VerificationJob, ReportsProgressAndGivesThePermitBack) {
  Staged s;
  asio::io_context io;
  auto clock = std::make_shared<tlvn::testing::ManualClock>();
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto activity = new_activity_progress_handle("node-1", sender, clock, "op-1", "model", "org/model");
  clock->advance(2000ms);  // the first progress may go out at once
  auto op =
      StageOperation::create({"org/model", TargetStorage::Primary}, transfer::new_bandwidth_limiter(std::nullopt), 0);
  // The permit counts as active work on the operation. It moves into the job, and the count of 0
  // afterwards shows that the job let it go.
  auto permit = check_transfer_cancelled(op);
  ASSERT_TRUE(permit);
  auto verified =
      run({s.repo, s.files, s.manifest, "node-1", activity, std::move(*permit), s.manifest.total_size, false});
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(op->active_work(), 0u);
  EXPECT_TRUE(cache::weights_marker_matches(s.repo, s.files, s.manifest));
  auto sent = receiver.try_receive();
  ASSERT_TRUE(sent);
  const auto& a = sent->payload["activity"];
  EXPECT_EQ(a["detail"], "verifying weights");
  EXPECT_EQ(a["totalBytes"], 5u << 20);
  // 1,048,576 of 5,242,880 bytes. The manual clock stands still while the job runs, so this first
  // message is due to the earlier advance.
  EXPECT_EQ(a["transferredBytes"], 1u << 20);  // the first chunk
}

TEST(VerificationJob, ACancelledOperationEndsTheJobWithoutAMarker) {
  Staged s;
  auto op =
      StageOperation::create({"org/model", TargetStorage::Primary}, transfer::new_bandwidth_limiter(std::nullopt), 0);
  auto permit = check_transfer_cancelled(op);
  ASSERT_TRUE(permit);
  // Cancelled after the permit was granted, so the refusal has to come from the job itself and not
  // from check_transfer_cancelled.
  mark_stage_operation_cancelled(*op);
  auto verified = run({s.repo, s.files, s.manifest, "node-1", std::nullopt, std::move(*permit), 0, true});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), cache::WeightsError::Kind::Cancelled);
  EXPECT_EQ(op->active_work(), 0u);
  // The marker records a successful check. Left by a cancelled job, it would vouch for weights
  // that were not fully read.
  EXPECT_FALSE(fs::exists(cache::manifest_ok_marker_path(s.repo)));
}

}  // namespace
}  // namespace tlvn::staging
