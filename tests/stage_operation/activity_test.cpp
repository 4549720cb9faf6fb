// Activity reports on a hand-moved clock, read back from the outbound channel.
#include "stage_operation/activity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_clock/manual_clock.hpp"
#include "link/commands/module_context.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives activity and transfer handles on a clock that stands still until a test moves it, then
// checks the messages they queue. Outbound owns both ends of the channel: the handles get the
// sending end, and take() empties the receiving end, so each call returns what was queued since
// the one before. Nothing runs the io_context; it only lends its executor to the channel. Some
// helpers skip the reporting functions and work on the handle's table under its mutex, which lets
// a test set up files or build a snapshot without queueing a message.
struct Outbound {
  asio::io_context io;
  std::shared_ptr<tlvn::testing::ManualClock> clock = std::make_shared<tlvn::testing::ManualClock>();
  std::pair<link::OutboundSender, link::OutboundReceiver> channel;
  // The channel is built from the executor of io, so io has to stay declared before it; members
  // are initialised in that order and destroyed in reverse.
  explicit Outbound(std::size_t capacity = 64) : channel(link::make_outbound_channel(io.get_executor(), capacity)) {}

  std::vector<link::WsMessage> take() {
    std::vector<link::WsMessage> out;
    while (auto m = channel.second.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // The payload texts of every queued message.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& m : take()) out.push_back(m.payload.dump());
    return out;
  }
  // The byte total is fixed at 1000 whatever sizes add_file enters later, so a report's totalBytes
  // comes from here and not from a sum over the files. With no detail given, the report works out
  // its own "n/m files transferred" text from total_files.
  TransferProgressHandle transfer(std::uint64_t total_files, std::optional<std::string> detail = std::nullopt) {
    return new_transfer_progress_handle("node-1", channel.first, clock, "org/model", std::move(detail), "op-1", 1000,
                                        total_files);
  }
  ActivityProgressHandle progress() {
    return new_activity_progress_handle("node-1", channel.first, clock, "op-1", "model", "org/model");
  }
};

// Taking an entry creates it when the path is new. Only the size is set, so the file counts as
// pending until bytes or a source are recorded for it.
void add_file(const TransferProgressHandle& h, const std::string& path, std::uint64_t size) {
  std::lock_guard hold(*h.mutex);
  activity_table_take_entry(*h.table, path).size_bytes = size;
}

// Marks a file done by writing the fields directly, which neither queues a message nor touches the
// pacing.
void complete(const TransferProgressHandle& h, const std::string& path, const std::string& label) {
  std::lock_guard hold(*h.mutex);
  auto& e = activity_table_take_entry(*h.table, path);
  // The post-increment gives the first completed file order 0 and leaves completed_count at the
  // number done; the order later decides which completions are listed first.
  e.completed_order = h.table->completed_count++;
  e.completed_by = label;
  e.received_bytes = e.size_bytes;
  // The whole size is credited to one label, so the per-source sums agree with received_bytes.
  e.bytes_by_source[label] = e.size_bytes;
}

// Gives nullopt when pacing holds the snapshot back; forced skips that check. The lock is held
// across the call because the builder reads the table.
std::optional<Activity> snapshot(const TransferProgressHandle& h, bool forced) {
  std::lock_guard hold(*h.mutex);
  return build_activity_snapshot(h, *h.table, forced);
}

// Bytes are counted on each call even when no message goes out, so the 100 bytes of the silent
// first call appear in the first report: 200 bytes over one second.
TEST(ActivityReports, ProgressSendsAtMostOneSnapshotASecondWithTheSum) {
  Outbound out;
  auto h = out.progress();
  activity_add_progress(h, "copying", 100, 10'000);
  EXPECT_TRUE(out.take().empty());  // the first one only after a second
  out.clock->advance(1000ms);
  activity_add_progress(h, "copying", 100, 10'000);
  auto first = out.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, "worker:activity");
  EXPECT_EQ(first[0].timestamp, out.clock->unix_millis());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(first[0].payload.dump(),
            "{\"nodeId\":\"node-1\",\"operationId\":\"op-1\",\"activity\":{\"kind\":\"model\",\"name\":\"org/"
            "model\",\"detail\":\"copying\",\"totalBytes\":10000,\"transferredBytes\":200,\"bytesPerSecond\":200,"
            "\"updatedAt\":" +
                std::to_string(out.clock->unix_millis()) + "}}");

  // Ten steps of 50 ms reach only 500 ms after the last report, so all ten stay silent while
  // adding 10,000 bytes.
  for (int i = 0; i < 10; ++i) {
    out.clock->advance(50ms);
    activity_add_progress(h, "copying", 1000, 10'000);
  }
  EXPECT_TRUE(out.take().empty());
  // Another 500 ms completes the second. The rate window then holds 10,000 + 1,000 bytes, giving
  // 11,000 per second; the cap on transferredBytes does not apply to the rate.
  out.clock->advance(500ms);
  activity_add_progress(h, "copying", 1000, 10'000);
  auto next = out.take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].payload["activity"]["transferredBytes"], 10'000);  // 11,200 counted, held at the total
  EXPECT_EQ(next[0].payload["activity"]["bytesPerSecond"], 11'000);
  activity_add_progress(h, "copying", 0, 10'000);
  // A phase text goes out at once although the clock has not moved since the last report, and it
  // carries no byte counts or rate.
  import_engine_progress_update(h, "pulling from registry");
  auto phase = out.take();
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_EQ(phase[0].payload["activity"].dump(),
            "{\"kind\":\"model\",\"name\":\"org/model\",\"detail\":\"pulling from "
            "registry\",\"updatedAt\":" +
                std::to_string(out.clock->unix_millis()) + "}");
}

TEST(ActivityReports, AHundredPendingFilesShowFortyInPathOrder) {
  Outbound out;
  auto h = out.transfer(100);
  // Files are added from f99 down to f00, so the expected order can only come from sorting by
  // path. The leading zero keeps f09 ahead of f10 in text order.
  for (int i = 99; i >= 0; --i) add_file(h, "f" + std::string(i < 10 ? "0" : "") + std::to_string(i), 10);
  auto a = snapshot(h, false);  // the first snapshot of a transfer is never held back
  ASSERT_TRUE(a);
  EXPECT_EQ(a->detail, "0/100 files transferred");
  ASSERT_TRUE(a->sources);
  // The list of sources is present but empty while no file has received bytes from anyone.
  EXPECT_TRUE(a->sources->empty());
  ASSERT_EQ(a->files->size(), 40u);
  EXPECT_EQ(a->files->front().path, "f00");
  EXPECT_EQ(a->files->back().path, "f39");
  for (const auto& f : *a->files) EXPECT_EQ(f.state, "pending");
  nlohmann::ordered_json j = *a;
  EXPECT_TRUE(
      j.dump().starts_with("{\"kind\":\"model\",\"name\":\"org/model\",\"detail\":\"0/100 files "
                           "transferred\",\"sources\":[],\"totalBytes\":1000,\"transferredBytes\":0,\"files\":[{"
                           "\"path\":\"f00\",\"sizeBytes\":10,\"receivedBytes\":0,\"state\":\"pending\"}"))
      << j.dump();
  EXPECT_FALSE(snapshot(h, false));  // now paced
  EXPECT_TRUE(snapshot(h, true));
}

// The 63 files are 50 done, 10 pending and 3 running. The list holds 40, so the 3 running files
// leave room for 37 completions, done/49 down to done/13, and none for the pending ones.
TEST(ActivityReports, InProgressFilesComeFirstThenTheLatestCompletions) {
  Outbound out;
  auto h = out.transfer(63);
  for (int i = 0; i < 50; ++i) {
    const auto p = "done/" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    add_file(h, p, 4);
    // Odd numbers go to peer-a and even ones to shared, so each gets 25 files of 4 bytes, 100
    // bytes in all.
    complete(h, p, i % 2 ? "peer-a" : "shared");
  }
  for (int i = 0; i < 10; ++i) add_file(h, "pending/" + std::to_string(i), 4);
  for (const auto* p : {"run/c", "run/a", "run/b"}) {
    add_file(h, p, 100);
    track_resumed_transfer(h, p, "peer-b", TransferBytesMode::Add, 10);
  }
  // With false the file is not finished but moves to verifying; it still sorts among the files in
  // progress.
  record_file_progress(h, "run/b", false);
  out.take();
  // The calls above have already used up the unpaced first report, so the snapshot must be forced.
  auto a = snapshot(h, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->detail, "50/63 files transferred \u00b7 verifying 1");
  ASSERT_EQ(a->files->size(), 40u);
  EXPECT_EQ((*a->files)[0], (ActivityFile{"run/a", 100, 10, "peer-b", "transferring"}));
  EXPECT_EQ((*a->files)[1].state, "verifying");
  EXPECT_EQ((*a->files)[2].path, "run/c");
  EXPECT_EQ((*a->files)[3], (ActivityFile{"done/49", 4, 4, "peer-a", "done"}));
  EXPECT_EQ((*a->files)[39].path, "done/13");
  for (const auto& f : *a->files) EXPECT_NE(f.state, "pending");
  ASSERT_EQ(a->sources->size(), 3u);
  EXPECT_EQ((*a->sources)[0], (ActivitySource{"peer-a", 25, 100}));
  // A source's file count covers completed files only, so peer-b shows 0 files beside its three
  // times 10 bytes.
  EXPECT_EQ((*a->sources)[1], (ActivitySource{"peer-b", 0, 30}));
  EXPECT_EQ((*a->sources)[2], (ActivitySource{"shared", 25, 100}));
  // 100 from peer-a, 30 from peer-b and 100 from shared.
  EXPECT_EQ(a->transferred_bytes, 230u);
}

// A detail given at creation replaces the computed file count text and leaves out the file list,
// while the sources are still reported.
TEST(ActivityReports, AFixedDetailCarriesSourcesAndNoFiles) {
  Outbound out;
  auto h = out.transfer(1, "copying from shared cache");
  add_file(h, "whole", 1000);
  track_resumed_transfer(h, "whole", "shared", TransferBytesMode::Add, 400);
  auto sent = out.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto& a = sent[0].payload["activity"];
  EXPECT_EQ(a["detail"], "copying from shared cache");
  EXPECT_EQ(a["sources"].dump(), "[{\"source\":\"shared\",\"files\":0,\"bytes\":400}]");
  EXPECT_FALSE(a.contains("files"));
}

TEST(ActivityReports, AWindowShorterThanAQuarterSecondHasNoRateAndStaysOpen) {
  Outbound out;
  auto h = out.transfer(1);
  add_file(h, "f", 10'000);
  // The rate window has been open since the handle was made, so it is 100 ms long at the first
  // report, which goes out anyway because a transfer's first report is not paced.
  out.clock->advance(100ms);
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Add, 1000);
  auto first = out.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].payload["activity"].contains("bytesPerSecond"));
  out.clock->advance(1000ms);
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Add, 1000);
  auto second = out.take();
  ASSERT_EQ(second.size(), 1u);
  // Had the first report closed the window, only the last 1,000 bytes over 1.0 s would count and
  // the rate would be 1000.
  EXPECT_EQ(second[0].payload["activity"]["bytesPerSecond"], 1818);  // 2,000 bytes over the whole 1.1 s
}

TEST(ActivityReports, AFullChannelDropsTheEventWithAWarningAndTheNextCarriesTheTotals) {
  Outbound out(1);
  tlvn::testing::LogCapture logs;
  auto h = out.transfer(2);
  add_file(h, "a", 100);
  add_file(h, "b", 100);
  track_resumed_transfer(h, "a", "peer", TransferBytesMode::Add, 10);  // fills the channel
  // A change of source tries to send even though the clock has not moved. Were it paced, no
  // message would be built and the warning expected below would not appear.
  activity_set_file_source(h, "b", "upstream");                        // dropped
  EXPECT_EQ(logs.count("outbound WS channel full \u2014 dropping worker:activity event"), 1u) << logs.all();
  // Emptying the channel makes room, so the silence after the next call is due to pacing and not
  // to a full queue.
  out.take();
  track_resumed_transfer(h, "b", "upstream", TransferBytesMode::Add, 20);
  EXPECT_TRUE(out.take().empty());  // paced
  out.clock->advance(1000ms);
  track_resumed_transfer(h, "b", "upstream", TransferBytesMode::Add, 5);
  auto sent = out.take();
  ASSERT_EQ(sent.size(), 1u);
  // 10 + 20 + 5: reports are built from the table's totals, so neither the dropped event nor the
  // paced one loses bytes.
  EXPECT_EQ(sent[0].payload["activity"]["transferredBytes"], 35);
}

TEST(ActivityReports, ByteAccountingModes) {
  Outbound out;
  auto h = out.transfer(1);
  add_file(h, "f", 20);
  // Resumed bytes are credited to the fixed source "resumed", whatever label the caller passes.
  track_resumed_transfer(h, "f", "ignored", TransferBytesMode::Resume, 3);
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Add, 10);
  // Received bytes fall from 13 to 8. The 3 resumed bytes go entirely and peer gives up the other
  // 2, leaving it 8; the emptied source keeps its entry at 0.
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::TakeBack, 5);
  {
    std::lock_guard hold(*h.mutex);
    const auto& e = h.table->files.at("f");
    EXPECT_EQ(e.received_bytes, 8u);
    EXPECT_EQ(e.bytes_by_source.at("resumed"), 0u);
    EXPECT_EQ(e.bytes_by_source.at("peer"), 8u);
  }
  // Takes the mutex for each reading only, so it is free again when the tracking calls in between
  // run.
  const auto window = [&] {
    std::lock_guard hold(*h.mutex);
    return h.table->window_bytes;
  };
  const auto before = window();
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Add, 50);  // 12 fit
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Add, 7);   // nothing fits
  {
    std::lock_guard hold(*h.mutex);
    EXPECT_EQ(h.table->files.at("f").received_bytes, 20u);
    EXPECT_EQ(h.table->files.at("f").bytes_by_source.at("peer"), 20u);
  }
  // The window counts all 50 + 7 bytes that arrived, though the file had room for only 12 of them:
  // the rate measures traffic, the file's count measures content.
  EXPECT_EQ(window(), before + 57);
  activity_update_progress(h, "f");
  // Reset drops the count, the split by source and the verifying mark together, so a retry starts
  // from a blank entry.
  track_resumed_transfer(h, "f", "peer", TransferBytesMode::Reset, 0);
  std::lock_guard hold(*h.mutex);
  const auto& e = h.table->files.at("f");
  EXPECT_EQ(e.received_bytes, 0u);
  EXPECT_TRUE(e.bytes_by_source.empty());
  EXPECT_FALSE(e.verifying);
}

// A transfer's disk claim shrinks by the bytes that land, so the free space
// the node reports falls with the data; bytes resumed or taken back for a
// retry give nothing back and take nothing more.
TEST(ActivityReports, LandedBytesConsumeTheTransfersDiskClaim) {
  tlvn::testing::TempDir dir;
  Outbound out;
  const DiskReservationRegistry reservations;
  const auto device = resolve_reservation_path(dir.path())->device;
  // The claims are measured as a difference from this reading, so only what this test reserves is
  // counted.
  const auto before = disk_reservation_lookup(reservations, device);
  auto reserved = reserve_disk_space(reservations, dir.path(), 1000);
  ASSERT_TRUE(reserved) << reserved.error().message();
  auto claim = std::make_shared<DiskReservation>(std::move(*reserved));
  auto h = out.transfer(2);
  // The handle does not keep the reservation alive: dropping the test's own pointer further down
  // is enough to release it.
  h.claim = claim;
  add_file(h, "a", 600);
  add_file(h, "b", 400);
  const auto claimed = [&] { return disk_reservation_lookup(reservations, device) - before; };
  ASSERT_EQ(claimed(), 1000u);

  track_resumed_transfer(h, "a", "peer", TransferBytesMode::Resume, 100);
  EXPECT_EQ(claimed(), 1000u);
  track_resumed_transfer(h, "a", "peer", TransferBytesMode::Add, 250);
  EXPECT_EQ(claimed(), 750u);
  // File a already has 100 resumed and 250 landed bytes, so 250 of the 900 fit, and the claim
  // falls from 750 to 500 by just those.
  track_resumed_transfer(h, "a", "peer", TransferBytesMode::Add, 900);  // capped at the file's 600
  EXPECT_EQ(claimed(), 500u);
  track_resumed_transfer(h, "b", "peer", TransferBytesMode::Add, 100);
  EXPECT_EQ(claimed(), 400u);
  // Finishing b lands its missing 300 bytes and takes them off the claim. The 100 bytes left over
  // are the resumed ones of a, which never reduced it.
  activity_file_done(h, "b", "peer");
  EXPECT_EQ(claimed(), 100u);
  EXPECT_EQ(claim->bytes(), 100u);

  // The staging's end drops the claim; a handle that outlives it consumes nothing.
  claim.reset();
  EXPECT_EQ(claimed(), 0u);
  track_resumed_transfer(h, "b", "peer", TransferBytesMode::Reset, 0);
  track_resumed_transfer(h, "b", "peer", TransferBytesMode::Add, 10);
  EXPECT_EQ(disk_reservation_lookup(reservations, device), before);
}

TEST(ActivityReports, TheEndRecordHasThreeKeys) {
  Outbound out;
  link::ModuleContext ctx;
  ctx.node_id = "node-1";
  ctx.outbound = out.channel.first;
  ctx.clock = out.clock;
  // The end of an operation is an activity of null under the same ids, with the key kept in the
  // record.
  send_named_worker_event(ctx, "op-9");
  auto sent = out.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.dump(), "{\"nodeId\":\"node-1\",\"operationId\":\"op-9\",\"activity\":null}");
  // Without an operation id there is no handle at all, unlike a transfer, which reports without
  // one.
  EXPECT_FALSE(new_model_activity_handle(ctx, std::nullopt, "org/model"));
  auto model = new_model_activity_handle(ctx, "op-9", "org/model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->kind, "model");
  // Without an operation id a transfer's record has no operationId.
  auto h = new_transfer_progress_handle("node-1", out.channel.first, out.clock, "org/model", std::nullopt, std::nullopt,
                                        0, 0);
  // The first report of a new transfer handle needs no clock movement, even with totals of zero
  // and a path that was not added before.
  record_file_progress(h, "x", true);
  sent = out.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload.dump().starts_with("{\"nodeId\":\"node-1\",\"activity\":{"));
}

}  // namespace
}  // namespace tlvn::staging
