// The source procedures of model staging against real files and a loopback
// file server standing in for peers and the upstream hub.
#include "staging/model_sources.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "cache/hub_layout.hpp"
#include "cache/origin/origin_listing.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/test_support.hpp"
#include "transfer/fetch/planned_fetch.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tlvn::testing::FileScript;
using tlvn::testing::FileServer;
using tlvn::testing::kRevisionA;
using tlvn::testing::read_text;
using tlvn::testing::run_process;
using tlvn::testing::TempDir;
using tlvn::testing::write_file;

// Staging::repo() and the expected error texts spell this id out by hand as models--org--model and
// org/model, so a change here has to be made there too.
constexpr std::string_view kRepo = "org/model";

// The digest comes from the sha256sum tool, so an expectation does not rest on the hashing code
// under test. The tool prints the digest before the file name, and the first 64 characters are the
// hexadecimal value.
std::string sha256_of(const fs::path& file) { return run_process({"sha256sum", file.string()}).out.substr(0, 64); }
// git hashes a blob header together with the content, so this is not the plain SHA-1 of the file.
// --no-filters keeps line-ending and attribute conversions out, so the bytes are hashed exactly as
// the servers send them.
std::string git_blob(const fs::path& file) {
  return run_process({"git", "hash-object", "--no-filters", file.string()}).out.substr(0, 40);
}

// One node with its own cache, event loop and two loopback servers, built afresh by each test that
// stages something. The order of the fields matters: the paths are derived from tmp, and io is
// declared before the channel ends and the context that use its executor, so it is destroyed after
// them.
struct Staging {
  TempDir tmp;
  fs::path root = tmp.path() / "primary";
  // Only a path at this point: the constructor creates the hub under root and nothing here. Tests
  // that need an origin fill it through HubFixture and hand it over themselves.
  fs::path origin_root = tmp.path() / "origin";
  asio::io_context io;
  link::OutboundReceiver receiver;
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();
  FileServer peer;
  FileServer upstream;

  Staging() {
    // The fixture keeps the receiving end, so what a staging reports stays queued until
    // activities() reads it after the loop has run.
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 4096);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io.get_executor();
    // The hub has to exist beforehand, so that a test can change its mode or plant entries in it,
    // and so that the validation test can tell an untouched hub from one where staging began.
    fs::create_directories(cache::join_hub_dir(root));
    // This is the default grant of peer_source(). A test that passes another one, such as "old",
    // gets the peer's refusal; the upstream server is given no such demand.
    peer.require_bearer("grant-1");
  }

  // Without an operation the procedures run with a null one, which most tests do. The tests of
  // cancellation and of ranged parts pass their own.
  SourceStageContext stage(std::shared_ptr<StageOperation> op = nullptr) {
    SourceStageContext s;
    s.module = ctx;
    s.repo_id = std::string(kRepo);
    s.root = root;
    s.operation_id = "op-1";
    s.operation = std::move(op);
    return s;
  }

  fs::path repo() const { return cache::join_hub_dir(root) / "models--org--model"; }
  fs::path snapshot() const { return repo() / "snapshots" / std::string(kRevisionA); }
  // The path is asked of the staging code itself, so a partial file or link put here before a run
  // lies exactly where the run will look for it.
  fs::path plan_dir() const { return plan_staging_dir(root, std::string(kRepo), std::string(kRevisionA)); }

  // A file with its digest, served by the peer and upstream at the plan's paths.
  ModelSourcePlanFile file(const std::string& rel, const std::string& content, bool git_blob_digest = false) {
    // The sample lies outside root, so it serves only as input for the digest tools and the
    // staging cannot find it as an already present file.
    const fs::path sample = tmp.path() / "samples" / rel;
    write_file(sample, content);
    ModelSourcePlanFile f;
    f.rel_path = rel;
    f.size_bytes = content.size();
    f.integrity.algorithm =
        git_blob_digest ? ModelFileIntegrity::Algorithm::GitBlobSha1 : ModelFileIntegrity::Algorithm::Sha256;
    // The digest is fixed from the content given here. A test that later replaces the served bytes
    // with put() therefore changes only what the source sends, not what the plan expects.
    f.integrity.digest = git_blob_digest ? git_blob(sample) : sha256_of(sample);
    // Both servers get every file, whatever its sources. The caller has to fill f.sources, and
    // that choice alone decides who is asked; a plan file left without sources is rejected.
    peer.put(peer_target(rel), content);
    upstream.put("/up/" + rel, content);
    return f;
  }
  std::string peer_target(const std::string& rel) const {
    return transfer::peer_file_url("http://x/files/", rel).substr(std::string("http://x").size());
  }
  ModelSourceRef peer_source(const std::string& grant = "grant-1") const {
    return PeerSource{peer.base_url() + "/files/", grant, std::string("node-2")};
  }
  ModelSourceRef upstream_source(const std::string& rel) const {
    // The path is appended without any encoding and must equal the one file() registered, so names
    // used with this source have to be plain URL characters.
    return UpstreamSource{upstream.base_url() + "/up/" + rel};
  }

  SourcePlanInputs inputs(std::vector<ModelSourcePlanFile> files) {
    SourcePlanInputs in;
    in.model.hf_repo = std::string(kRepo);
    in.model.revision = std::string(kRevisionA);
    in.files = std::move(files);
    // The token must turn up only in requests to the upstream. The origin root stays unset, so an
    // OriginSource counts as unavailable unless the test sets in.origin_root.
    in.hf_token = "hf-token";
    return in;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and a further run() would return at once.
    // The restart lets one fixture run several tasks in turn.
    io.restart();
    io.run();
    // Only after run() has drained the loop is the future ready. No other thread drives the
    // context, so waiting on it first would block forever. An exception from the task is rethrown
    // here.
    return f.get();
  }

  // Every activity snapshot sent so far.
  std::vector<link::Json> activities() {
    std::vector<link::Json> out;
    // Reading empties the channel, so a second call returns only what was sent since the first.
    // Messages of other types and activities that are null are dropped on the way.
    while (auto m = receiver.try_receive()) {
      if (m->type == "worker:activity" && m->payload.contains("activity") && !m->payload["activity"].is_null()) {
        out.push_back(m->payload["activity"]);
      }
    }
    return out;
  }
};

// Used as failure text, so that a wrong request count shows which ranges were asked for; "-"
// stands for a request without a Range header.
std::string describe(const std::vector<tlvn::testing::SeenRequest>& seen) {
  std::string out;
  for (const auto& r : seen) out += r.target + " [" + r.range.value_or("-") + "] ";
  return out;
}

// A missing label and a missing list both give 0, so a test that expects 0 could not tell them
// from an entry without bytes.
std::uint64_t source_bytes(const link::Json& activity, const std::string& label) {
  if (!activity.contains("sources")) return 0;
  for (const auto& s : activity["sources"]) {
    if (s["source"] == label) return s["bytes"].get<std::uint64_t>();
  }
  return 0;
}

TEST(SourcePlan, PeerAndUpstreamFilesLandInTheSnapshotWithTheirDigestsChecked) {
  Staging s;
  auto config = s.file("config.json", "{\"layers\":2}");
  config.sources = {s.peer_source()};
  // The second file carries a git blob digest, so one plan goes through both integrity algorithms.
  // Its 300000 bytes against the 12 of config.json also settle the label as "upstream".
  auto weights = s.file("weights/m-1.bin", std::string(300000, 'w'), true);
  weights.sources = {s.upstream_source("weights/m-1.bin")};
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({config, weights})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(*label, "upstream");
  EXPECT_EQ(read_text(s.snapshot() / "config.json"), "{\"layers\":2}");
  EXPECT_EQ(fs::file_size(s.snapshot() / "weights/m-1.bin"), 300000u);
  EXPECT_EQ(read_text(s.repo() / "refs" / "main"), std::string(kRevisionA));
  // The working folder of the plan must be gone after publication, or its bytes would stay in the
  // hub beside the snapshot.
  EXPECT_FALSE(fs::exists(s.plan_dir()));

  const auto peer_seen = s.peer.requests();
  ASSERT_EQ(peer_seen.size(), 1u);
  EXPECT_EQ(peer_seen[0].target, "/files/config%2Ejson");
  // Each source gets its own credential: the peer sees the grant and never the hub token, which
  // belongs to the upstream request alone.
  EXPECT_EQ(peer_seen[0].authorization, "Bearer grant-1");
  const auto up_seen = s.upstream.requests();
  ASSERT_EQ(up_seen.size(), 1u);
  EXPECT_EQ(up_seen[0].authorization, "Bearer hf-token");
  // Nothing was staged before, so the file has to be asked for whole. A Range header here would
  // mean leftover bytes were taken into account.
  EXPECT_FALSE(up_seen[0].range);
}

struct LabelCase {
  std::string name;
  std::vector<std::pair<transfer::SourceKind, std::size_t>> files;  // who serves a file of that size
  // Puts the same files into the primary cache beforehand, so that no source has anything to
  // deliver.
  bool all_present = false;
  std::string label;
};

class SourcePlanLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(SourcePlanLabels, LabelFollowsTheByteTalliesWithTiesToUpstreamThenOrigin) {
  Staging s;
  tlvn::testing::HubFixture origin(s.origin_root);
  std::vector<tlvn::testing::HubFile> origin_files;
  std::vector<ModelSourcePlanFile> files;
  int n = 0;
  for (const auto& [kind, size] : GetParam().files) {
    const std::string rel = "f" + std::to_string(n++) + ".bin";
    // n was already raised when the name was built, so f0.bin is filled with 'b' and f1.bin with
    // 'c'. Different contents keep the digests apart even when two files have the same size.
    auto f = s.file(rel, std::string(size, static_cast<char>('a' + n)));
    origin_files.push_back({rel, std::string(size, static_cast<char>('a' + n))});
    if (kind == transfer::SourceKind::Origin) f.sources = {OriginSource{}};
    if (kind == transfer::SourceKind::Peer) f.sources = {s.peer_source()};
    if (kind == transfer::SourceKind::Upstream) f.sources = {s.upstream_source(rel)};
    files.push_back(f);
  }
  // The origin holds every file in each case, also those assigned to a peer or the upstream. The
  // label therefore has to follow the assigned source, not what the origin could have served.
  origin.add_repo(kRepo, kRevisionA, origin_files);
  if (GetParam().all_present) {
    tlvn::testing::HubFixture primary(s.root);
    primary.add_repo(kRepo, kRevisionA, origin_files);
    // Staging refuses to write into a repository folder that is not marked as the node's own, so
    // the files prepared here need the ownership marker as well.
    primary.mark_owned(kRepo);
  }
  auto in = s.inputs(files);
  in.origin_root = s.origin_root;
  auto label = s.run(stage_from_source_plan(s.stage(), in));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(*label, GetParam().label);
}

// The cases fix the order of precedence: 30 peer bytes beat 20 upstream bytes, while 20 against 20
// goes to the upstream or the origin rather than the peer. With everything present nothing is
// fetched, the tallies are level at zero, and the tie gives "upstream" although a peer was
// assigned.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourcePlanLabels,
    ::testing::Values(
        LabelCase{"PeerMost", {{transfer::SourceKind::Peer, 30}, {transfer::SourceKind::Upstream, 20}}, false, "peer"},
        LabelCase{"PeerTiesUpstream",
                  {{transfer::SourceKind::Peer, 20}, {transfer::SourceKind::Upstream, 20}},
                  false,
                  "upstream"},
        LabelCase{
            "PeerTiesOrigin", {{transfer::SourceKind::Peer, 20}, {transfer::SourceKind::Origin, 20}}, false, "origin"},
        LabelCase{"AllPresent", {{transfer::SourceKind::Peer, 20}}, true, "upstream"}),
    [](const auto& info) { return info.param.name; });

struct InvalidPlanCase {
  std::string name;
  // Receives a plan that is valid as it stands and breaks one thing in it, so the expected text
  // can be traced to that single defect.
  std::function<void(SourcePlanInputs&)> spoil;
  std::string text;
};

class SourcePlanValidation : public ::testing::TestWithParam<InvalidPlanCase> {};

TEST_P(SourcePlanValidation, StopsBeforeAnyDirectoryIsCreated) {
  Staging s;
  auto a = s.file("a/b", "ab");
  a.sources = {s.peer_source()};
  auto in = s.inputs({a});
  GetParam().spoil(in);
  auto label = s.run(stage_from_source_plan(s.stage(), in));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message, "Model \"org/model\" immutable source plan failed: " + GetParam().text);
  // A malformed plan is not the failure of any source, so the error carries no failure class.
  EXPECT_EQ(label.error().failure_class, transfer::kNoClass);
  // Both the working folder and the repository must be absent: the checks have to come before the
  // first change on disk, since a path such as ../x must never be used to build one.
  EXPECT_FALSE(fs::exists(cache::join_hub_dir(s.root) / ".staging-tmp"));
  EXPECT_FALSE(fs::exists(s.repo()));
}

// Each text is the part after the common prefix. Revision41 adds one digit to a 40-character
// revision, which then matches neither 40 nor 64. RepeatedFile duplicates the entry with the same
// path, and that path is named in the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourcePlanValidation,
    ::testing::Values(InvalidPlanCase{"NoRevision", [](SourcePlanInputs& in) { in.model.revision.reset(); },
                                      "a per-file source plan requires an exact model revision"},
                      InvalidPlanCase{"NoFiles", [](SourcePlanInputs& in) { in.files.clear(); },
                                      "source plan contains no files"},
                      InvalidPlanCase{"Revision41", [](SourcePlanInputs& in) { *in.model.revision += "0"; },
                                      "source plan revision must be a 40- or 64-character hexadecimal value"},
                      InvalidPlanCase{"DotDotPath", [](SourcePlanInputs& in) { in.files[0].rel_path = "../x"; },
                                      "invalid source plan file path: expected a canonical relative path"},
                      InvalidPlanCase{"RepeatedFile", [](SourcePlanInputs& in) { in.files.push_back(in.files[0]); },
                                      "source plan repeats file a/b"},
                      InvalidPlanCase{"NoSources", [](SourcePlanInputs& in) { in.files[0].sources.clear(); },
                                      "source plan file a/b has no sources"},
                      InvalidPlanCase{"GitBlobOf64",
                                      [](SourcePlanInputs& in) {
                                        in.files[0].integrity.algorithm = ModelFileIntegrity::Algorithm::GitBlobSha1;
                                        // 64 hexadecimal digits would be a well-formed sha256
                                        // digest. They are wrong here only because a git blob
                                        // digest has 40, so the length must be checked against the
                                        // chosen algorithm.
                                        in.files[0].integrity.digest = std::string(64, 'a');
                                      },
                                      "source plan file a/b has an invalid git-blob-sha1 digest"}),
    [](const auto& info) { return info.param.name; });

TEST(SourcePlan, PartialFileIsCountedAsResumedAndContinuedWithARange) {
  Staging s;
  const std::string content(200000, 'r');
  auto f = s.file("w.bin", content);
  f.sources = {s.peer_source()};
  // The first 70000 of 200000 bytes are staged as an interrupted run would leave them. They are a
  // true prefix, so the digest of the whole file still fits once the other 130000 have been
  // appended.
  write_file(s.plan_dir() / "w.bin", content.substr(0, 70000));
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), content);
  const auto seen = s.peer.requests();
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  EXPECT_EQ(seen[0].range, "bytes=70000-");
  const auto activities = s.activities();
  // The first snapshot that lists sources is examined, not the last one: the bytes found on disk
  // have to be counted from the outset, apart from what the peer then delivers. The named vector
  // keeps the iterator valid.
  const auto first =
      std::find_if(activities.begin(), activities.end(), [](const link::Json& a) { return a.contains("sources"); });
  ASSERT_NE(first, activities.end());
  EXPECT_EQ(source_bytes(*first, "resumed"), 70000u) << first->dump();
}

TEST(SourcePlan, CutBodyIsResumedWhereItStopped) {
  Staging s;
  const std::string content(500000, 'c');
  auto f = s.file("w.bin", content);
  f.sources = {s.upstream_source("w.bin")};
  // The server stops after 123456 of 500000 bytes. The remaining 376544 must arrive in a single
  // further request, so the bytes already received are kept and the source is not given up.
  s.upstream.script("/up/w.bin", FileScript{.cut_after = 123456});
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), content);
  const auto seen = s.upstream.requests();
  ASSERT_EQ(seen.size(), 2u) << describe(seen);
  EXPECT_FALSE(seen[0].range);
  EXPECT_EQ(seen[1].range, "bytes=123456-");
}

TEST(SourcePlan, WrongDigestRemovesTheFileAndTriesTheNextSource) {
  Staging s;
  auto f = s.file("w.bin", "good bytes");
  // The replacement has the same 10 bytes of length as the planned content, so no size check can
  // catch it and only the digest tells them apart.
  s.peer.put(s.peer_target("w.bin"), "evil bytes");
  f.sources = {s.peer_source(), s.upstream_source("w.bin")};
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(*label, "upstream");
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), "good bytes");
  const auto seen = s.upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].range);  // the rejected file was removed, not continued
}

struct FailingPlanCase {
  std::string name;
  // Runs after file() has built a plan entry with a correct digest and served it, so a case may
  // change the digest, the sources or the server's behaviour.
  std::function<void(Staging&, ModelSourcePlanFile&)> arrange;
  std::string text;
  // An unavailable origin alone gives 9, but the same origin followed by a refusing peer gives 8,
  // so the class depends on all the failures together and not on the first.
  std::uint8_t failure_class;
};

class SourcePlanFailures : public ::testing::TestWithParam<FailingPlanCase> {};

TEST_P(SourcePlanFailures, AllSourcesFailedNamesEachFailure) {
  Staging s;
  auto f = s.file("w.bin", "0123456789");
  GetParam().arrange(s, f);
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message,
            "Model \"org/model\" immutable source plan failed: all assigned sources failed for w.bin (" +
                GetParam().text + ")");
  EXPECT_EQ(label.error().failure_class, GetParam().failure_class);
  // refs/main names the published revision, so it must not appear while a planned file is missing.
  EXPECT_FALSE(fs::exists(s.repo() / "refs" / "main"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourcePlanFailures,
    ::testing::Values(FailingPlanCase{"OneByteTooMany",
                                      [](Staging& s, ModelSourcePlanFile& f) {
                                        // The plan says 10 bytes and the server sends one more.
                                        // The surplus has to be reported as such instead of being
                                        // cut off or left for the digest check to find.
                                        s.upstream.script("/up/w.bin", FileScript{.extra_byte = true});
                                        f.sources = {s.upstream_source("w.bin")};
                                      },
                                      "upstream: source sent more bytes than planned", 8},
                      FailingPlanCase{"NoOriginThenRejectedGrant",
                                      [](Staging& s, ModelSourcePlanFile& f) {
                                        // No origin root is set and the peer accepts only
                                        // "grant-1", so both sources fail. The error lists them in
                                        // the order of the plan, separated by a semicolon.
                                        f.sources = {OriginSource{}, s.peer_source("old")};
                                      },
                                      "origin: shared origin is unavailable; peer: peer transfer grant rejected", 8},
                      FailingPlanCase{"NoOriginOnly",
                                      [](Staging&, ModelSourcePlanFile& f) { f.sources = {OriginSource{}}; },
                                      "origin: shared origin is unavailable", 9},
                      FailingPlanCase{"WrongDigest",
                                      [](Staging& s, ModelSourcePlanFile& f) {
                                        // The digest has the right length and form, so it passes
                                        // the plan's validation and the failure comes only from
                                        // hashing the downloaded file.
                                        f.integrity.digest = std::string(64, '0');
                                        f.sources = {s.peer_source()};
                                      },
                                      "peer integrity check: sha256 mismatch", 8}),
    [](const auto& info) { return info.param.name; });

// A source whose file is one byte short of the plan, in the one-stream and
// the ranged-parts path, with and without the whole length in its answers:
// the source fails within the retry rules and the next one is asked.
struct ShortSourceCase {
  std::string name;
  bool ranged_parts;
  bool states_total;
  // Empty stands for the size message, which the test puts together itself because the number in
  // it depends on the path: 199999 bytes for one stream, 67108863 for ranged parts.
  std::string failure;        // each source's entry, without its size
  std::size_t most_requests;  // per source
};

class ShortSource : public ::testing::TestWithParam<ShortSourceCase> {};

TEST_P(ShortSource, FailsWithinTheRetryRulesAndTheNextSourceIsAsked) {
  const auto& c = GetParam();
  Staging s;
  // Large enough to be split over the operation's four connections.
  const std::size_t size = c.ranged_parts ? 64u << 20 : 200000;
  std::string content(size, '\0');
  // The first term alone would repeat every 256 bytes; the second shifts the pattern by one after
  // each 4099. Bytes written at a wrong offset are thus unlikely to look right, as they would in a
  // file of one repeated character.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + i / 4099);
  auto f = s.file("w.bin", content);
  // file() has already fixed the planned size and digest from the full content and served it on
  // both servers. The shorter copy must replace it afterwards, or plan and source would agree.
  const std::string shorter = content.substr(0, size - 1);
  s.peer.put(s.peer_target("w.bin"), shorter);
  s.upstream.put("/up/w.bin", shorter);
  if (!c.states_total) {
    s.peer.script(s.peer_target("w.bin"), FileScript{.no_content_range = true});
    s.upstream.script("/up/w.bin", FileScript{.no_content_range = true});
  }
  f.sources = {s.peer_source(), s.upstream_source("w.bin")};
  // The fourth connection count comes from the operation. Without an operation the file is fetched
  // as one stream, which is how the two paths are told apart.
  auto op = c.ranged_parts ? StageOperation::create({std::string(kRepo), TargetStorage::Primary}, nullptr, 4) : nullptr;
  auto label = s.run(stage_from_source_plan(s.stage(op), s.inputs({f})));
  ASSERT_FALSE(label);
  const std::string failure =
      c.failure.empty() ? "source file size differs from the plan: " + std::to_string(size - 1) + " bytes" : c.failure;
  EXPECT_EQ(label.error().message,
            "Model \"org/model\" immutable source plan failed: all assigned sources failed for w.bin (peer: " +
                failure + "; upstream: " + failure + ")");
  // The lower bound shows that the second source was really asked after the first one failed. The
  // upper bound catches endless retries; it is a limit rather than an exact count because parts
  // run side by side and may be stopped at different points.
  for (const auto* server : {&s.peer, &s.upstream}) {
    const auto seen = server->requests();
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), c.most_requests) << describe(seen);
  }
  EXPECT_FALSE(fs::exists(s.snapshot() / "w.bin"));
}

// In the first case the request for all 200000 bytes brings 199999, and the one for the tail from
// 199999 is refused with the stated length: 2 requests. Without a length, six streams with one
// refusal each make 12, and the ranged case may add 4 parts and 2 more requests to that, 18 in
// all.
INSTANTIATE_TEST_SUITE_P(Cases, ShortSource,
                         ::testing::Values(
                             // The whole file, then its missing tail answered 416 "bytes */N-1".
                             ShortSourceCase{"OneStreamStatedLength", false, true, "", 2},
                             // Every part's 206 states N-1: no part is retried, none more started.
                             ShortSourceCase{"RangedPartsStatedLength", true, true, "", 4},
                             // Each restart from byte 0 delivers bytes but spends the allowance:
                             // the first stream, then five restarts, each followed by its 416.
                             ShortSourceCase{"OneStreamNoLength", false, false, "source keeps restarting the file", 12},
                             // The last part ends short, its tail is refused, the one-stream
                             // fallback then restarts as above.
                             ShortSourceCase{"RangedPartsNoLength", true, false, "source keeps restarting the file",
                                             4 + 2 + 12}),
                         [](const auto& info) { return info.param.name; });

TEST(SourcePlan, ShortSourceLeavesNothingForTheNextSourceToContinue) {
  Staging s;
  const std::string content(300000, 'g');
  auto f = s.file("w.bin", content);
  // The peer has 299999 of 300000 bytes. Had they been kept, the upstream would be asked for the
  // last byte only, and the file would be a mixture of two sources.
  s.peer.put(s.peer_target("w.bin"), content.substr(0, content.size() - 1));
  f.sources = {s.peer_source(), s.upstream_source("w.bin")};
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(*label, "upstream");
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), content);
  const auto asked = s.peer.requests();
  EXPECT_EQ(asked.size(), 2u) << describe(asked);
  const auto seen = s.upstream.requests();
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  EXPECT_FALSE(seen[0].range);  // the short source's bytes were dropped, not continued
}

// The victim's 5 bytes are a true prefix of the planned 13. Code that followed the link would take
// them for a partial file, ask for the rest and append it to the victim, and the result would even
// pass the digest check. The link must be replaced by a new file instead.
TEST(SourcePlan, PlantedLinkInPlaceOfAPartialFileIsNotWrittenThrough) {
  Staging s;
  auto f = s.file("w.bin", "fresh content");
  f.sources = {s.upstream_source("w.bin")};
  const fs::path victim = s.tmp.path() / "victim";
  write_file(victim, "fresh");  // shorter than the file: it would be appended to
  fs::create_directories(s.plan_dir());
  fs::create_symlink(victim, s.plan_dir() / "w.bin");
  auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(read_text(victim), "fresh");
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), "fresh content");
}

// What a user who can write the hub plants before a staging runs as root:
// links where the staging and the publication write, markers of their own,
// and the node's own repository renamed aside. Nothing outside the cache may
// change, and every refusal says why.
enum class Plant : std::uint8_t {
  StagingRevisionLink,   // hub/.staging-tmp/models--X/REV -> outside
  StagingFolderLink,     // hub/.staging-tmp -> outside
  SnapshotLink,          // models--X/snapshots/REV -> outside, in the writer's folder
  RefsLink,              // models--X/refs -> outside, in the writer's folder
  RepositoryLink,        // the node's models--X renamed aside, a link in its place
  RenamedAsideSnapshot,  // the node's models--X renamed aside, the writer's folder with a snapshot link
  RenamedAsideRefs,      // the same with a refs link
};

// Also used as the group id. One of the refusals below quotes the number in its expected text, so
// the two have to change together.
constexpr uid_t kWriterUid = 65534;

// lchown changes a link itself, where chown would follow it and alter the outside tree under test.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void chown_writer(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kWriterUid, kWriterUid), 0) << p; }
void writer_dir(const fs::path& p) {
  // Missing parents are created too, but they stay root's: only the last folder changes hands. A
  // caller that needs a parent to be the writer's must chown it separately.
  fs::create_directories(p);
  chown_writer(p);
}
void writer_link(const fs::path& target, const fs::path& at) {
  fs::create_symlink(target, at);
  chown_writer(at);
}

// The tree outside the cache, as text, to compare before and after.
std::string tree_text(const fs::path& root) {
  // Entries are described by mode, size and modification time to the nanosecond besides their
  // content, so that even a rewrite with identical bytes shows up. New or removed entries add or
  // drop a line.
  std::string seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    seen += e.path().lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
            std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) seen += " " + read_text(e.path());
    seen += "\n";
  }
  return seen;
}

TEST(SourcePlan, PlantedLinksAndMarkersNeverTurnRootsWritesOutsideTheCache) {
  // Giving files to another uid needs root, and the refusals under test rest on that difference in
  // ownership.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another uid";
  const std::array plants{Plant::StagingRevisionLink, Plant::StagingFolderLink, Plant::SnapshotLink,
                          Plant::RefsLink,            Plant::RepositoryLink,    Plant::RenamedAsideSnapshot,
                          Plant::RenamedAsideRefs};
  // The 7 plants, with and without the writer's marker, in a sticky and a plain world-writable
  // hub, make 28 runs. Each has its own Staging, so no plant can influence the next.
  for (const Plant plant : plants) {
    for (const bool planted_marker : {false, true}) {
      for (const bool sticky : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "plant " << static_cast<int>(plant) << " planted marker "
                                          << planted_marker << " sticky " << sticky);
        Staging s;
        auto f = s.file("config.json", "{\"planted\":false}");
        f.sources = {s.peer_source()};
        const fs::path hub = cache::join_hub_dir(s.root);
        // In both modes any user may create entries in the hub. With the sticky bit, other users
        // cannot rename or remove entries that are not theirs; without it they can.
        ASSERT_EQ(::chmod(hub.c_str(), sticky ? 01777 : 0777), 0);
        const fs::path outside = s.tmp.path() / "outside";
        write_file(outside / "passwd", "root:x:0:0");
        // With refs linked to the outside folder, writing refs/main would land on this very file.
        write_file(outside / "main", "kept");
        // The target of the snapshot links. It has the planned file's name, so a write through the
        // link would replace "kept".
        write_file(outside / "deep" / "config.json", "kept");
        const std::string before = tree_text(outside);
        const fs::path marker = testing::ownership_marker_of(s.repo());
        const std::string rev(kRevisionA);

        // The node's own repository at another revision, for the cases that rename it aside.
        const bool renamed_aside = plant == Plant::RepositoryLink || plant == Plant::RenamedAsideSnapshot ||
                                   plant == Plant::RenamedAsideRefs;
        if (renamed_aside) {
          write_file(s.repo() / "snapshots" / std::string(tlvn::testing::kRevisionB) / "config.json", "{}");
          write_file(s.repo() / "refs" / "main", std::string(tlvn::testing::kRevisionB));
          // The marker lies beside the repository folder, not in it. The rename below therefore
          // moves the folder alone and leaves the node's marker at the old name, where the
          // writer's entry then takes the folder's place.
          write_file(marker, "{}");
          fs::rename(s.repo(), hub / "aside");
        }
        switch (plant) {
          case Plant::StagingRevisionLink:
            writer_dir(hub / ".staging-tmp" / "models--org--model");
            // writer_dir() made this parent as root and gave away only the folder inside it, so
            // the parent is handed over separately.
            chown_writer(hub / ".staging-tmp");
            writer_link(outside, hub / ".staging-tmp" / "models--org--model" / rev);
            break;
          case Plant::StagingFolderLink:
            writer_link(outside, hub / ".staging-tmp");
            break;
          case Plant::SnapshotLink:
          case Plant::RenamedAsideSnapshot:
            writer_dir(s.repo());
            writer_dir(s.repo() / "snapshots");
            writer_link(outside / "deep", s.repo() / "snapshots" / rev);
            break;
          case Plant::RefsLink:
          case Plant::RenamedAsideRefs:
            writer_dir(s.repo());
            writer_link(outside, s.repo() / "refs");
            break;
          case Plant::RepositoryLink:
            writer_link(outside, s.repo());
            break;
        }
        if (planted_marker) {
          // In the renamed-aside cases the node's own marker still stands here and has to go
          // first. The new one claims to be the worker's by its text, but its owner is the writer,
          // so a check that trusted the content alone would be fooled.
          fs::remove(marker);
          write_file(marker, "{\"by\":\"tolvane-worker\"}");
          chown_writer(marker);
        }

        auto label = s.run(stage_from_source_plan(s.stage(), s.inputs({f})));
        // Checked before the outcome is looked at, because it has to hold whether the staging
        // succeeded or refused.
        EXPECT_EQ(tree_text(outside), before);
        EXPECT_FALSE(fs::exists(outside / "config.json"));
        EXPECT_FALSE(fs::exists(outside / ".main.tlvn-publish"));
        // Either outcome is accepted: the staging may get round the planted entry or refuse it.
        // After a success the snapshot must hold the planned bytes, and together with the
        // unchanged outside tree this shows they were not written through a link.
        if (label) {
          // Whatever was published landed in a folder inside the hub.
          EXPECT_EQ(read_text(fs::canonical(s.snapshot()) / "config.json"), "{\"planted\":false}");
          continue;
        }
        const std::string& text = label.error().message;
        // True for the five plants that leave something at the repository's name. The two staging
        // plants leave that name free, so a marker there does not decide their outcome.
        const bool owned_repo_present =
            plant == Plant::SnapshotLink || plant == Plant::RefsLink || renamed_aside;
        // The node's marker left behind when its folder was renamed aside
        // speaks for that folder only: what stands at the name now is not the
        // node's, whatever the marker's name says.
        if ((planted_marker && owned_repo_present) || renamed_aside) {
          EXPECT_NE(text.find("refusing to write into a model cache not owned by Tolvane"), std::string::npos) << text;
        } else if (plant == Plant::StagingRevisionLink) {
          // Here the folder above the link already belongs to the writer, so the refusal names the
          // owner and not the link.
          EXPECT_NE(text.find("belongs to uid 65534, not to this node"), std::string::npos) << text;
        } else if (plant == Plant::StagingFolderLink || plant == Plant::RepositoryLink ||
                   plant == Plant::RenamedAsideSnapshot || plant == Plant::RenamedAsideRefs) {
          EXPECT_NE(text.find("is a symbolic link, which the node never follows here"), std::string::npos) << text;
        } else {
          // Reached by the snapshot and refs links without a planted marker: the writer's folder
          // stands at the repository's name and nothing claims it for the node.
          EXPECT_NE(text.find("refusing to write into a model cache not owned by Tolvane"), std::string::npos) << text;
        }
      }
    }
  }
}

TEST(SharedOriginCopy, MountedOriginIsCopiedWithOneSharedEntry) {
  Staging s;
  tlvn::testing::HubFixture origin(s.origin_root);
  origin.add_repo(kRepo, kRevisionA, {{"config.json", "{}"}, {"w.bin", std::string(100000, 'o')}});
  auto view = cache::read_path_origin_repo(s.origin_root, kRepo);
  // Two levels are checked: the outer value says the origin could be read, the inner one that it
  // holds the repository. The total is 2 bytes of config.json plus 100000 of w.bin.
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->total_bytes, 100002u);
  auto label = s.run(copy_from_shared_origin(s.stage(), s.origin_root, **view));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(*label, "copy");
  EXPECT_EQ(read_text(s.snapshot() / "w.bin"), std::string(100000, 'o'));
  const auto activities = s.activities();
  ASSERT_FALSE(activities.empty());
  const auto& last = activities.back();
  // The copy appears as one entry counted as one file, although the repository has two. Separate
  // entries per file would break this expectation.
  ASSERT_EQ(last["sources"].size(), 1u) << last.dump();
  EXPECT_EQ(last["sources"][0]["source"], "shared");
  EXPECT_EQ(last["sources"][0]["files"], 1);
  EXPECT_EQ(last["detail"], "copying from shared cache");
}

using testing::as_hub_writer;

// errno holds only until the next call that sets it, so this has to be used directly after the
// call that failed.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A hub writer plants the staging folder a copy from the mounted origin
// resumes (REPO.staging-tmp-REV) before the copy runs. A FIFO as its revision
// marker must never hold a loop thread: a timer on the copy's own loop fires
// before anyone reads the FIFO (a reader there is the loop, blocked). A marker
// of the writer's naming the revision must not make the copy resume the
// writer's staged bytes. The folder is the writer's, not the node's: it is
// left as it is, and the copy fails naming it.
TEST(SharedOriginCopy, AStagingFolderPlantedByAHubWriterIsNeitherWaitedOnNorResumed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another uid";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO marker" : "the writer's marker and a staged file of the right size");
    Staging s;
    tlvn::testing::HubFixture origin(s.origin_root);
    const std::string weights(100000, 'o');
    const fs::path origin_repo = origin.add_repo(kRepo, kRevisionA, {{"config.json", "{}"}, {"w.bin", weights}});
    // Resolving the snapshot entry leads to the file that holds the content, and its name is the
    // blob name. The planted bytes must lie under exactly that name to be a candidate for
    // resuming.
    const std::string blob =
        fs::canonical(origin_repo / "snapshots" / std::string(kRevisionA) / "w.bin").filename().string();
    const fs::path hub = cache::join_hub_dir(s.root);
    // The writer runs under another uid and must be able to pass through these folders to reach
    // the hub.
    for (const fs::path& up : {s.tmp.path(), s.root}) ASSERT_EQ(::chmod(up.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(hub.c_str(), 01777), 0);
    const fs::path staging = hub / ("models--org--model.staging-tmp-" + std::string(kRevisionA));
    const fs::path marker = staging / ".tlvn-staging-revision";
    // Failures inside the callback come back as text, and an empty string means that everything
    // was planted. What it creates has to belong to the writer, which the ownership check at the
    // end confirms.
    ASSERT_EQ(as_hub_writer([&]() -> std::string {
                if (::mkdir(staging.c_str(), 0755) != 0) return errno_text("mkdir");
                if (fifo) return ::mkfifo(marker.c_str(), 0666) == 0 ? "" : errno_text("mkfifo");
                write_file(marker, std::string(kRevisionA));
                // The size equals that of the real weights, 100000 bytes, but the content is 'x'
                // instead of 'o'. A resume that compared sizes alone would accept it.
                write_file(staging / "blobs" / blob, std::string(weights.size(), 'x'));
                return "";
              }),
              "");
    // The FIFO under a second name outside the hub: the watcher below waits
    // for a reader there, and is let go through it once the copy is done.
    const fs::path kept = s.tmp.path() / "fifo-kept";
    // A hard link is the same FIFO under another name, so the watcher can reach it even if the
    // staging folder were moved or removed during the copy.
    if (fifo) fs::create_hard_link(marker, kept);
    std::atomic<bool> timer_fired{false};
    std::atomic<bool> read_before_timer{false};
    std::thread watcher;
    if (fifo) {
      watcher = std::thread([&] {
        const int fd = ::open(kept.c_str(), O_WRONLY | O_CLOEXEC);  // returns once a reader opens it
        if (fd >= 0) {
          // If the copy opened the FIFO on the loop, it would be stuck there and the timer's
          // handler could not have run yet. The watcher's open also frees such a reader, and
          // closing gives it end of file, so a fault shows as a failed check and not as a hanging
          // test.
          if (!timer_fired.load()) read_before_timer = true;
          ::close(fd);
        }
      });
    }
    auto view = cache::read_path_origin_repo(s.origin_root, kRepo);
    ASSERT_TRUE(view && *view);
    // Spawned by hand instead of through run(), because the timer must be waiting on the same loop
    // before it starts.
    auto done = asio::co_spawn(s.io, copy_from_shared_origin(s.stage(), s.origin_root, **view), asio::use_future);
    asio::steady_timer timer(s.io);
    // Already expired when the loop starts, so its handler is due as soon as the loop is free.
    // Only a step that blocks the thread can hold it back.
    timer.expires_after(std::chrono::seconds(0));
    timer.async_wait([&](const boost::system::error_code&) { timer_fired = true; });
    s.io.run();
    if (fifo) {
      // If nobody read the FIFO, the watcher is still waiting in open(), and this reader lets it
      // go; by then the timer has fired, so nothing is recorded. O_NONBLOCK keeps this open from
      // waiting for a writer in case the watcher has already finished. The descriptor stays open
      // until the join, so the watcher is sure to meet a reader.
      const int release = ::open(kept.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      watcher.join();
      if (release >= 0) ::close(release);
      EXPECT_FALSE(read_before_timer.load()) << "the revision marker FIFO was read on the copy's loop";
    }
    auto label = done.get();
    ASSERT_FALSE(label) << "the copy went on at a staging name another uid's folder holds";
    // The message has to name the folder and say what to do with it, since the node leaves another
    // user's folder alone and the copy cannot go on until someone moves it.
    EXPECT_NE(label.error().message.find(staging.filename().string()), std::string::npos) << label.error().message;
    EXPECT_NE(label.error().message.find("move it out of the hub or remove it"), std::string::npos)
        << label.error().message;
    EXPECT_FALSE(fs::exists(s.snapshot() / "w.bin")) << "the writer's staged bytes were published";
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    // The folder must still be the writer's and its marker of the same kind as planted. A folder
    // that was cleared and made again by the node would fail here.
    EXPECT_EQ(st.st_uid, tlvn::testing::kHubWriterUid);
    EXPECT_EQ(fs::is_fifo(fs::symlink_status(marker)), fifo);
  }
}

TEST(SharedOriginCopy, OriginWithoutTheRepositoryIsAbsent) {
  TempDir tmp;
  auto view = cache::read_path_origin_repo(tmp.path(), kRepo);
  // A missing repository is an answer, not an error: the read succeeds and the value inside is
  // empty. Callers have to test both levels.
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view);
}

TEST(ReferencedCopy, CancelledBeforeItStartsFailsWithoutAClass) {
  Staging s;
  tlvn::testing::HubFixture extra(s.tmp.path() / "extra");
  const fs::path referenced = extra.add_repo(kRepo, kRevisionA, {{"a", "b"}});
  auto op = StageOperation::create({std::string(kRepo), TargetStorage::Primary},
                                   transfer::new_bandwidth_limiter(std::nullopt), 0);
  // Set before the task is started, so the copy has to look at the flag before its first write;
  // the absent repository folder below shows that it did.
  mark_stage_operation_cancelled(*op);
  auto label = s.run(copy_from_referenced_cache(s.stage(op), referenced));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message, "Model transfer cancelled by the operator");
  // A cancellation is the operator's decision and not a fault of the source, so no failure class
  // is given.
  EXPECT_EQ(label.error().failure_class, transfer::kNoClass);
  EXPECT_FALSE(fs::exists(s.repo()));
}

TEST(ReferencedCopy, CopiesTheRepositoryWithTheExtraLabel) {
  Staging s;
  tlvn::testing::HubFixture extra(s.tmp.path() / "extra");
  const fs::path referenced = extra.add_repo(kRepo, kRevisionA, {{"a", "b"}});
  auto label = s.run(copy_from_referenced_cache(s.stage(), referenced));
  ASSERT_TRUE(label) << label.error().message;
  // The label tells this copy from one out of the mounted origin, which reports "copy".
  EXPECT_EQ(*label, "extra");
  EXPECT_TRUE(cache::repo_snapshot_complete(s.repo()));
}

// Added sources keep their own order and go in ahead of the first upstream, so they are tried
// before the hub but after the planned origin and peer. Without an upstream in the plan they go to
// the end.
TEST(PlannedFetch, EffectiveSourcesPlaceAddedOnesBeforeTheFirstUpstream) {
  const ModelSourceRef origin = OriginSource{};
  const ModelSourceRef peer = PeerSource{"http://p", "g", std::nullopt};
  const ModelSourceRef up = UpstreamSource{"http://u"};
  const ModelSourceRef extra1 = PeerSource{"http://e1", "g1", std::nullopt};
  const ModelSourceRef extra2 = PeerSource{"http://e2", "g2", std::nullopt};
  EXPECT_EQ(transfer::effective_sources({origin, peer, up}, {extra1, extra2}),
            (std::vector<ModelSourceRef>{origin, peer, extra1, extra2, up}));
  EXPECT_EQ(transfer::effective_sources({origin, peer}, {extra1}), (std::vector<ModelSourceRef>{origin, peer, extra1}));
}

// The doubled slash at the end of the base becomes one, and slashes in the relative path stay as
// separators. Even '-' and '.' are encoded, as %2D and %2E, although URLs allow them plain, so
// both ends of a transfer must agree on this form.
TEST(PlannedFetch, PeerUrlEncodesEverySegmentByteButLettersAndDigits) {
  EXPECT_EQ(transfer::peer_file_url("http://h:1/files//", "a b/c-d.e"), "http://h:1/files/a%20b/c%2Dd%2Ee");
}

TEST(PlannedFetch, EmptyGitBlobHashesOnlyTheHeader) {
  TempDir tmp;
  write_file(tmp.path() / "empty", "");
  // With no content, the hash covers only git's blob header with length 0, which gives this
  // well-known value. It is passed in upper case, so the comparison must not depend on the case of
  // the digits.
  auto ok = transfer::hash_peer_file(tmp.path() / "empty", ModelFileIntegrity::Algorithm::GitBlobSha1,
                                     "E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391", 0, std::nullopt, "empty", nullptr);
  EXPECT_TRUE(ok);
  // The digest has the proper 40 digits, so the error comes from the comparison and not from a
  // check of its form.
  auto bad = transfer::hash_peer_file(tmp.path() / "empty", ModelFileIntegrity::Algorithm::GitBlobSha1,
                                      std::string(40, '0'), 0, std::nullopt, "empty", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "git blob sha1 mismatch");
}

}  // namespace
}  // namespace tlvn::staging
