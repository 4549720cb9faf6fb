// The planned fetch of one file against a loopback peer whose grants the
// test rotates, with the controller's renewal answered by the test through
// the link's pending replies, and the checks made before anything is created.
#include "transfer/fetch/planned_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_clock/manual_clock.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/test_support.hpp"
#include "transfer/fetch/chunked_download.hpp"
#include "util/digest.hpp"
#include "util/sha1_stream.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tlvn::testing::FileServer;
using tlvn::testing::kRevisionA;
using tlvn::testing::read_text;
using tlvn::testing::run_process;
using tlvn::testing::TempDir;
using tlvn::testing::write_file;

using Outcome = std::expected<FetchedFile, PeerFetchError>;

// A peer serving files under /files/, a fetch context whose peer grants have
// one refresh record, and a loop on its own thread so the test can play the
// controller while fetches wait.
struct RenewalFetch {
  // Declared first and so destroyed last: the staging folder and the samples outlive the server
  // and the loop that use them.
  TempDir tmp;
  FileServer peer;
  asio::io_context io;
  // The loop starts before any fetch is spawned. Without this guard io.run() would find no work
  // and return at once, and later fetches would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop;
  std::shared_ptr<tlvn::testing::ManualClock> clock = std::make_shared<tlvn::testing::ManualClock>();
  // The far end of the channel on which renewals are sent. Nothing else reads it, so a request
  // stays queued until the test takes it out.
  link::OutboundReceiver receiver;
  std::shared_ptr<PlannedFetchContext> ctx = std::make_shared<PlannedFetchContext>();
  // The node, kind, repository and revision given here are what a renewal request has to name, and
  // "g-old" is the grant in use until a renewal replaces it.
  std::shared_ptr<PeerGrantStore> store =
      std::make_shared<PeerGrantStore>("node-a", "models", "org/model", std::string(kRevisionA), "g-old");

  // The renewals waiting for the controller's answer.
  auto& pending() { return ctx->refresh_link->state->part<link::LinkState>().grant_refreshes; }
  // Everything the fetches read is set up before the loop thread starts. Tests that change the
  // context keep to the same order and do it before calling start().
  RenewalFetch() {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 64);
    receiver = rx;
    auto client = PeerHttpClient::create();
    EXPECT_TRUE(client);
    ctx->client = *client;
    ctx->staging_dir = tmp.path() / "staging";
    ctx->repo_id = "org/model";
    ctx->revision = std::string(kRevisionA);
    // The renewal's time limit runs on the manual clock, so it passes only when a test advances
    // that clock, however slow the machine is.
    ctx->refresh_link = GrantRefreshLink{"node-b", sender, clock};
    // The key is the grant text carried by the planned source, which is how a rejected grant is
    // matched to its refresh record. It must equal the grant that file() puts into the plan.
    ctx->grant_stores.emplace("g-old", store);
    // The peer's token was rotated after the plan's grants were signed.
    peer.require_bearer("g-new");
    loop = std::thread([this] { io.run(); });
  }
  // Dropping the guard and stopping the context makes run() return even if a fetch is still
  // waiting. The join has to come before the members are destroyed, since handlers on the loop use
  // them, and destroying a joinable std::thread ends the process.
  ~RenewalFetch() {
    work.reset();
    io.stop();
    loop.join();
  }

  // Publishes the content on the peer and returns a plan entry for it. A non-empty base replaces
  // the source URL in the plan only; the peer still serves the file, so a test can show that it
  // was not asked.
  staging::ModelSourcePlanFile file(const std::string& rel, const std::string& content, const std::string& base = {}) {
    write_file(tmp.path() / "samples" / rel, content);
    staging::ModelSourcePlanFile f;
    f.rel_path = rel;
    f.size_bytes = content.size();
    // The digest comes from the sha256sum tool and not from the project's own hashing, so an error
    // there cannot cancel itself out. The tool prints 64 hex digits before the file name.
    f.integrity.digest = run_process({"sha256sum", (tmp.path() / "samples" / rel).string()}).out.substr(0, 64);
    peer.put(peer_file_url("/files", rel), content);
    f.sources = {staging::PeerSource{base.empty() ? peer.base_url() + "/files" : base, "g-old", std::string("node-a")}};
    return f;
  }
  // Spawns the fetch on the loop thread and returns at once, which leaves the test thread free to
  // play the controller while the fetch waits.
  std::future<Outcome> start(staging::ModelSourcePlanFile f) {
    std::shared_ptr<const PlannedFetchContext> shared = ctx;
    return asio::co_spawn(io, fetch_planned_file(shared, std::move(f)), asio::use_future);
  }
  // The renewal requests sent within `wait`.
  std::vector<link::WsMessage> requests(std::chrono::milliseconds wait) {
    std::vector<link::WsMessage> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    // The channel is drained at least once, even for a zero wait.
    do {
      // Takes everything queued before returning, so two requests sent close together are both
      // counted. Messages of other types are dropped here.
      while (auto m = receiver.try_receive()) {
        if (m->type == kGrantRefreshRequestKind) out.push_back(std::move(*m));
      }
      // Returns with the first batch found, so the full wait is spent only when no request comes.
      // The checks that expect none therefore cost their whole 50 ms.
      if (!out.empty()) return out;
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }
  // Fails the test on none as well as on several at once. A request sent after this batch is not
  // seen here, which is why tests call requests() again at the end.
  link::WsMessage one_request() {
    auto got = requests(10s);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? link::WsMessage{} : got.front();
  }
  // The limit is in real time, since the manual clock does not move by itself. An exception that
  // left the coroutine is rethrown by get().
  static Outcome result(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    // A request without an Authorization header is kept as "-", so the list has one entry for each
    // request the peer received.
    for (const auto& r : peer.requests()) out.push_back(r.authorization.value_or("-"));
    return out;
  }
};

TEST(PeerGrantRenewal, RejectedGrantIsRenewedOnceForEveryFileFetchingAtOnce) {
  RenewalFetch t;
  std::vector<std::future<Outcome>> running;
  std::vector<std::string> names{"a.bin", "dir/b.bin", "c.json"};
  // The three fetches are started with the same grant and before any answer, so each of them can
  // run into the rejection while the grant is still the old one.
  for (const auto& name : names) running.push_back(t.start(t.file(name, "content of " + name)));
  // Every fetch has been refused before the grant changes.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (t.peer.requests().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  const auto request = t.one_request();
  // The id that matches the answer to its request travels in the payload, and the message's own id
  // field stays unset.
  EXPECT_FALSE(request.request_id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.payload.items()) keys.push_back(key);
  // The comparison covers the order of the fields as well as their names: a missing, extra or
  // moved field fails it.
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}));
  EXPECT_EQ(request.payload["sourceNodeId"], "node-a");
  EXPECT_EQ(request.payload["kind"], "models");
  // A true result means that the id was still waiting for an answer. This one answer has to
  // release all three fetches.
  EXPECT_TRUE(t.pending().complete(request.payload["requestId"], std::string("g-new")));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto got = RenewalFetch::result(running[i]);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->kind, SourceKind::Peer);
    EXPECT_EQ(read_text(t.ctx->staging_dir / names[i]), "content of " + names[i]);
  }
  // Looked at after the fetches have ended, so a renewal asked for late by the second or third
  // file would show up here.
  EXPECT_TRUE(t.requests(50ms).empty());
  EXPECT_EQ(t.store->current_grant(), "g-new");
  const auto bearers = t.bearers();
  // Six requests in all: each file is refused once with the old grant and fetched once with the
  // new one.
  EXPECT_EQ(std::count(bearers.begin(), bearers.end(), "Bearer g-old"), 3);
  EXPECT_EQ(std::count(bearers.begin(), bearers.end(), "Bearer g-new"), 3);
}

// How the controller answers the one renewal, and what the peer then wants.
struct RenewalCase {
  std::string name;
  // Called on the test thread with the id from the request, while the fetch waits on the loop
  // thread.
  std::function<void(RenewalFetch&, const std::string& request_id)> answer;
  std::string text;
  std::uint8_t failure_class;
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class PeerGrantRenewalFailures : public ::testing::TestWithParam<RenewalCase> {};

TEST_P(PeerGrantRenewalFailures, FailureIsThePeersEntryInTheList) {
  RenewalFetch t;
  auto running = t.start(t.file("w.bin", "weights"));
  // Waiting for the request first makes sure that the peer has refused the grant and that there is
  // something to answer.
  const auto request = t.one_request();
  GetParam().answer(t, request.payload["requestId"]);
  auto got = RenewalFetch::result(running);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "all assigned sources failed for w.bin (peer: " + GetParam().text + ")");
  EXPECT_EQ(got.error().failure_class(), GetParam().failure_class);
  // A failed renewal is not asked for again, and neither is a second one when the renewed grant is
  // refused.
  EXPECT_TRUE(t.requests(50ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerGrantRenewalFailures,
                         ::testing::Values(RenewalCase{"ControllerRefuses",
                                                       [](RenewalFetch& t, const std::string& id) {
                                                         // An error completes the pending renewal just as a
                                                         // grant does, and its text becomes the peer's entry
                                                         // in the list unchanged.
                                                         EXPECT_TRUE(t.pending().complete(
                                                             id,
                                                             std::unexpected(std::string("grant source is offline"))));
                                                       },
                                                       "grant source is offline", 8},
                                           RenewalCase{"NoAnswerWithinFifteenSeconds",
                                                       [](RenewalFetch& t, const std::string&) {
                                                         // The request can reach the test before the fetch
                                                         // has begun its timed wait. Advancing the clock too
                                                         // early would put the deadline after the jump and
                                                         // the fetch would never time out, so this waits for
                                                         // a sleeper first, for at most ten real seconds.
                                                         const auto until = std::chrono::steady_clock::now() + 10s;
                                                         while (t.clock->sleeping() == 0 &&
                                                                std::chrono::steady_clock::now() < until) {
                                                           std::this_thread::sleep_for(1ms);
                                                         }
                                                         t.clock->advance(kGrantRefreshWait);
                                                       },
                                                       "controller timed out refreshing the peer grant", 8},
                                           RenewalCase{"RenewedGrantRejectedAgain",
                                                       [](RenewalFetch& t, const std::string& id) {
                                                         // The peer accepts only "g-new", so the retry with
                                                         // this grant is refused too. That ends in class 11,
                                                         // where a refused or unanswered renewal ends in
                                                         // class 8.
                                                         EXPECT_TRUE(t.pending().complete(
                                                             id, std::string("g-also-refused")));
                                                       },
                                                       "peer transfer grant rejected", 11}),
                         [](const auto& info) { return info.param.name; });

TEST(PeerGrantRenewal, GrantWithoutRefreshRecordFailsAtTheFirstRejection) {
  RenewalFetch t;
  // With no record under "g-old" there is nothing to renew. The text is the same as for a renewed
  // grant that is refused again, but the class is 8 and not 11.
  t.ctx->grant_stores.clear();
  auto running = t.start(t.file("w.bin", "weights"));
  auto got = RenewalFetch::result(running);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "all assigned sources failed for w.bin (peer: peer transfer grant rejected)");
  EXPECT_EQ(got.error().failure_class(), 8);
  EXPECT_TRUE(t.requests(50ms).empty());
  // One request means that the rejected grant was not tried a second time.
  EXPECT_EQ(t.peer.requests().size(), 1u);
}

TEST(PeerGrantRenewal, OnlyPlainHttpPeersAreRenewable) {
  RenewalFetch t;
  for (const auto& [base, text] : std::vector<std::pair<std::string, std::string>>{
           {"https://127.0.0.1:1/files", "peer model source must use plain HTTP"},
           {"HTTP://127.0.0.1:1/files", "peer model source must use plain HTTP"},
           {"no url at all", "peer model source URL is invalid"}}) {
    auto running = t.start(t.file("w.bin", "weights", base));
    auto got = RenewalFetch::result(running);
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().display(), "all assigned sources failed for w.bin (peer: " + text + ")") << base;
    // The kind is read from the entry inside the list, as the outer error only says that the
    // assigned sources failed.
    EXPECT_EQ(got.error().failures().at(0).error.kind(), PeerFetchError::Kind::InvalidSource);
  }
  // The three cases share one fixture, so this covers them together: the peer does serve w.bin,
  // but a source that is refused for its URL leads to no request at all.
  EXPECT_TRUE(t.peer.requests().empty());
  EXPECT_TRUE(t.requests(50ms).empty());
}

// Path and revision go into the fetch exactly as written here. The text is the whole message, with
// no list of sources around it, because the refusal comes before any source is tried.
struct UncheckedInputCase {
  std::string name;
  std::string rel_path;
  std::string revision;
  std::string text;
};

void PrintTo(const UncheckedInputCase& c, std::ostream* os) { *os << c.name; }

class PlannedFetchInputs : public ::testing::TestWithParam<UncheckedInputCase> {};

TEST_P(PlannedFetchInputs, PathsThatLeaveTheStagingDirectoryAreRefusedBeforeAnythingIsCreated) {
  RenewalFetch t;
  // Two levels below the temporary folder, so that "../../x" taken from staging would land on x
  // directly inside it. That is one of the paths checked at the end, and it stays within the
  // test's own folder.
  t.ctx->staging_dir = t.tmp.path() / "deep" / "staging";
  t.ctx->revision = GetParam().revision;
  auto f = t.file("w.bin", "weights");
  // Replaced after file() has written its sample and published the content under a valid name, so
  // size, digest and source stay good and the path is the one thing that can be refused.
  f.rel_path = GetParam().rel_path;
  auto running = t.start(f);
  auto got = RenewalFetch::result(running);
  ASSERT_FALSE(got);
  // A bad path or revision is reported as a local error of class 10, not as a failure of the peer.
  EXPECT_EQ(got.error().kind(), PeerFetchError::Kind::LocalIo);
  EXPECT_EQ(got.error().display(), GetParam().text);
  EXPECT_EQ(got.error().failure_class(), 10);
  // Neither staging nor its parent may exist: the check has to come before the first folder is
  // made.
  EXPECT_FALSE(fs::exists(t.tmp.path() / "deep"));
  EXPECT_FALSE(fs::exists(t.tmp.path() / "x"));
  EXPECT_TRUE(t.peer.requests().empty());
}

constexpr std::string_view kPathText = "invalid source plan file path: expected a canonical relative path";
constexpr std::string_view kRevisionText = "source plan revision must be a 40- or 64-character hexadecimal value";

// Each case spoils one input and keeps the other valid, so the message shows which check refused
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedFetchInputs,
    ::testing::Values(UncheckedInputCase{"DotDot", "../../x", std::string(kRevisionA), std::string(kPathText)},
                      UncheckedInputCase{"Absolute", "/etc/x", std::string(kRevisionA), std::string(kPathText)},
                      UncheckedInputCase{"EmptyPiece", "a//b", std::string(kRevisionA), std::string(kPathText)},
                      UncheckedInputCase{"RevisionClimbs", "w.bin", "../../x", std::string(kRevisionText)}),
    [](const auto& info) { return info.param.name; });

// The mounted-path origin beside other sources' leftovers.
struct MountedOriginCase {
  std::string name;
  std::string content;
  // Such a file already has the planned length, so its size alone would make it look complete. The
  // sidecar is what marks it as unfinished.
  bool parallel_leftover;  // a full-length file with holes and its sidecar
};

void PrintTo(const MountedOriginCase& c, std::ostream* os) { *os << c.name; }

class MountedOriginFetch : public ::testing::TestWithParam<MountedOriginCase> {};

TEST_P(MountedOriginFetch, FileIsCopiedAsPlanned) {
  const auto& c = GetParam();
  RenewalFetch t;
  // With a root folder set, the origin source is read from a local path, laid out as a hub.
  t.ctx->origin_root = t.tmp.path() / "origin";
  tlvn::testing::HubFixture(*t.ctx->origin_root).add_repo("org/model", kRevisionA, {{"w.bin", c.content}});
  const fs::path destination = t.ctx->staging_dir / "w.bin";
  if (c.parallel_leftover) {
    // Two parts, the first one finished: its bytes and holes elsewhere.
    write_file(destination, std::string(c.content.size(), '\0'));
    const std::vector<PartRange> ranges = plan_part_ranges(c.content.size(), 2);
    PartCounters counters(2);
    // The first part is counted as complete and the second stays at zero, as if a download in
    // parts had stopped between them.
    counters[0] = ranges[0].length();
    save_chunk_sidecar(destination, c.content.size(), ranges, counters);
    // Checks the setup itself. If the sidecar did not load for this size, the test would no longer
    // cover a resumable leftover.
    ASSERT_TRUE(load_chunk_sidecar(destination, c.content.size()));
  }
  staging::ModelSourcePlanFile f;
  f.rel_path = "w.bin";
  f.size_bytes = c.content.size();
  f.integrity.digest = util::sha256_hex(c.content);
  f.sources = {staging::OriginSource{}};
  auto running = t.start(f);
  auto got = RenewalFetch::result(running);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->kind, SourceKind::Origin);
  ASSERT_TRUE(fs::is_regular_file(destination));
  // The leftover is all zero bytes and the origin's content is all 'o', so any stretch kept from
  // the leftover would show.
  EXPECT_TRUE(read_text(destination) == c.content);
  // The sidecar must go along with the leftover, or a later fetch could take the finished file for
  // a partial one.
  EXPECT_FALSE(fs::exists(chunk_sidecar_path(destination)));
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedOriginFetch,
                         ::testing::Values(MountedOriginCase{"EmptyFile", "", false},
                                           MountedOriginCase{"ParallelLeftoverIsNotTakenForTheFile",
                                                             std::string(100000, 'o'), true}),
                         [](const auto& info) { return info.param.name; });

// Others write a mounted origin: its hub swapped for a link to another folder
// that holds the planned bytes is no origin copy, and nothing is read through it.
TEST(MountedOriginFetch, AnOriginHubThatIsALinkIsNeverReadThrough) {
  RenewalFetch t;
  const std::string content = "planned weights";
  const fs::path elsewhere = t.tmp.path() / "elsewhere";
  // A complete repository with the right revision, file and digest, so a fetch that followed the
  // link would succeed. Only the link itself can make this fail.
  tlvn::testing::HubFixture(elsewhere).add_repo("org/model", kRevisionA, {{"w.bin", content}});
  t.ctx->origin_root = t.tmp.path() / "origin";
  // The origin's root is a real folder and just the hub below it is a link, which places the
  // refusal at that step.
  fs::create_directories(*t.ctx->origin_root);
  fs::create_directory_symlink(elsewhere / "hub", *t.ctx->origin_root / "hub");
  staging::ModelSourcePlanFile f;
  f.rel_path = "w.bin";
  f.size_bytes = content.size();
  f.integrity.digest = util::sha256_hex(content);
  f.sources = {staging::OriginSource{}};
  auto running = t.start(f);
  auto got = RenewalFetch::result(running);
  ASSERT_FALSE(got) << "the file was read through the origin's hub link";
  // The same class as an origin whose hub, repository or file is not there.
  EXPECT_EQ(got.error().failure_class(), 9) << got.error().display();
  EXPECT_FALSE(fs::exists(t.ctx->staging_dir / "w.bin"));
}

// A peer's body that came whole but is not its file (the file truncated or
// rewritten while pages already handed to the peer's socket were on their
// way: a truncation shows as zeros under the length it had stated) fails
// the digest, whichever way the digest is taken. The bad copy goes and the
// file is fetched from the next source.
struct BadCopyCase {
  std::string name;
  staging::ModelFileIntegrity::Algorithm algorithm;
  SourceKind next;  // the kind of the source after the bad peer
};

void PrintTo(const BadCopyCase& c, std::ostream* os) { *os << c.name; }

std::string git_blob_id(const std::string& content) {
  util::Sha1Stream sha1;
  const std::string header = "blob " + std::to_string(content.size());
  // One byte more than the string's size takes in its terminating zero, which git puts between the
  // header and the content. For 1 MiB the header is "blob 1048576" and that zero, 13 bytes in all.
  sha1.update(std::string_view(header.data(), header.size() + 1));
  sha1.update(content);
  return util::to_hex(sha1.finish());
}

class APeerCopyThatFailsItsDigest : public ::testing::TestWithParam<BadCopyCase> {};

TEST_P(APeerCopyThatFailsItsDigest, IsFetchedAgainFromTheNextSource) {
  const auto& c = GetParam();
  RenewalFetch t;
  t.ctx->grant_stores.clear();
  // The peer asks for no grant and there are no refresh records, so the digest is the one thing
  // left that can fail.
  t.peer.require_bearer(std::nullopt);
  FileServer next;
  std::string content(1u << 20, '\0');
  // The content is made of letters and has no zero byte, so zeroing any part of it is certain to
  // change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string zeroed = content;
  // The length stays at 1 MiB and the zeros start at byte 524288, so a check of the size cannot
  // tell the two copies apart.
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.size() / 2), zeroed.end(), '\0');
  // As a peer's file route names it: every byte but letters and digits encoded.
  const auto target = peer_file_url("/files", "w.bin");
  t.peer.put(target, zeroed);
  next.put(target, content);

  staging::ModelSourcePlanFile f;
  f.rel_path = "w.bin";
  f.size_bytes = content.size();
  f.integrity.algorithm = c.algorithm;
  // The digest is of the good content in either algorithm, so the zeroed copy has to fail and the
  // next source's copy has to pass.
  f.integrity.digest = c.algorithm == staging::ModelFileIntegrity::Algorithm::Sha256 ? util::sha256_hex(content)
                                                                                     : git_blob_id(content);
  // The bad peer is listed first, and the good source is added behind it.
  f.sources = {staging::PeerSource{t.peer.base_url() + "/files", "g-a", std::string("node-a")}};
  if (c.next == SourceKind::Peer) {
    f.sources.emplace_back(staging::PeerSource{next.base_url() + "/files", "g-b", std::string("node-b")});
  } else {
    // An upstream source carries the complete URL of the file, while a peer source carries a base
    // to which the fetch adds the file's own path.
    f.sources.emplace_back(staging::UpstreamSource{next.base_url() + target});
  }
  auto running = t.start(f);
  auto got = RenewalFetch::result(running);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->kind, c.next);
  const fs::path destination = t.ctx->staging_dir / "w.bin";
  EXPECT_TRUE(read_text(destination) == content) << "the bad copy stayed";
  // Both servers must have been asked. Without this check the test would also pass if the bad peer
  // had simply been skipped.
  EXPECT_FALSE(t.peer.requests().empty());
  EXPECT_FALSE(next.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, APeerCopyThatFailsItsDigest,
    ::testing::Values(
        BadCopyCase{"Sha256ThenAnotherPeer", staging::ModelFileIntegrity::Algorithm::Sha256, SourceKind::Peer},
        BadCopyCase{"GitBlobThenAnotherPeer", staging::ModelFileIntegrity::Algorithm::GitBlobSha1, SourceKind::Peer},
        BadCopyCase{"Sha256ThenUpstream", staging::ModelFileIntegrity::Algorithm::Sha256, SourceKind::Upstream}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::transfer
