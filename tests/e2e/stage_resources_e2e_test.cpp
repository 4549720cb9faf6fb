// Stage operations through the built worker and the fake controller: a model
// staged from a per-file plan served by loopback peers and upstream, its
// reuse, the refusals of model staging, eviction with the controller's advice
// and a workload census, and the commands that list, limit, extend and cancel
// running operations.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_client.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "staging_e2e_support.hpp"
#include "util/digest.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The refusal texts and the `models--org--model` folder names further down spell this id out
// literally, so a new value here has to be carried into them as well.
constexpr std::string_view kRepo = "org/model";

using staging_e2e::outcome;
using staging_e2e::peer_path;

// A model revision: its files, its weights manifest, and a plan that fetches
// the weights from a peer (grant "grant-1") and the rest from upstream.
struct TestModel {
  std::string repo = std::string(kRepo);
  // Order and sizes matter: tests replace the weights through `files[1].second`, `plan()` sends
  // paths under `weights/` to the peer, and 40000 weight bytes against 12 of config make the peer
  // the main source of a staging.
  std::vector<std::pair<std::string, std::string>> files = {{"config.json", R"({"arch":"x"})"},
                                                            {"weights/model.safetensors", std::string(40000, 'w')}};

  // Builds the manifest from the file contents alone. The root digest is the SHA-256 of one string
  // that holds, for each file in path order, the path, the file's digest and its size, each ended
  // by a newline.
  [[nodiscard]] OJson manifest() const {
    OJson list = OJson::array();
    std::uint64_t total = 0;
    // Sorting a copy keeps the root digest independent of the order in `files`, which stays as
    // declared because tests and `plan()` rely on it.
    auto sorted = files;
    std::sort(sorted.begin(), sorted.end());
    std::string lines;
    for (const auto& [path, content] : sorted) {
      const std::string digest = util::sha256_hex(content);
      list.push_back({{"path", path}, {"sha256", digest}, {"size", content.size()}});
      lines += path + "\n" + digest + "\n" + std::to_string(content.size()) + "\n";
      total += content.size();
    }
    return {{"version", 1}, {"files", list}, {"total_size", total}, {"root_sha256", util::sha256_hex(lines)}};
  }
  // The revision is the manifest's root digest, 64 hexadecimal characters, recomputed on each
  // call. Changing a file's path or content therefore gives the model another snapshot folder.
  [[nodiscard]] std::string revision() const { return manifest()["root_sha256"]; }
  [[nodiscard]] OJson model(bool downloadable = true) const {
    return {{"hfRepo", repo}, {"source", "hf"}, {"downloadable", downloadable}, {"manifest", manifest()}};
  }
  // Puts every file on both servers, so the plan alone decides which server delivers it. Call this
  // after the last change to `files`, or the served bytes no longer match the digests in the plan.
  void serve(testing::FileServer& peer, testing::FileServer& upstream) const {
    for (const auto& [path, content] : files) {
      peer.put(peer_path(path), content);
      upstream.put("/up/" + path, content);
    }
  }
  // Gives each file exactly one source, so there is nothing to fall back on within the plan. The
  // servers' base URLs go into it, which is why the same two servers passed to `serve()` belong
  // here.
  [[nodiscard]] OJson plan(const testing::FileServer& peer, const testing::FileServer& upstream) const {
    OJson list = OJson::array();
    for (const auto& [path, content] : files) {
      const OJson source = path.starts_with("weights/")
                               ? OJson{{"kind", "peer"},
                                       {"baseUrl", peer.base_url() + "/files"},
                                       {"grant", "grant-1"},
                                       {"source", "node-2"}}
                               : OJson{{"kind", "upstream"}, {"url", upstream.base_url() + "/up/" + path}};
      list.push_back({{"relPath", path},
                      {"sizeBytes", content.size()},
                      {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(content)}}},
                      {"sources", OJson::array({source})}});
    }
    return {{"files", list}};
  }
};

// A worker whose primary cache lies in the test's folder.
using StageNode = testing::CacheNode;

// Writes the node manifest with these members after its image and data root
// before the worker starts (nothing when empty).
std::function<void(StageNode&)> stage_node_manifest(const std::string& members) {
  // An empty function stands for "no preparation", so a test case without manifest members starts
  // its worker without this file being written.
  if (members.empty()) return {};
  // `members` is captured by value because the returned function runs after this call has ended.
  return [members](StageNode& node) {
    // The text is spliced in before the closing brace, so `members` must begin with a comma:
    // `,"sharedOrigin":{...}` becomes `{"image":"i","dataRoot":"/data","sharedOrigin":{...}}`.
    testing::write_text(node.worker().node().host_path("/etc/tolvane/manifest.json"),
                        R"({"image":"i","dataRoot":"/data")" + members + "}");
  };
}

// Until a listing names exactly these operations (in its order).
bool wait_for_stage_listing(StageNode& node, const std::vector<std::string>& ids) {
  // Polling is needed because `send` returns before the worker has registered the operation. The
  // 30 seconds only bound a failing run; a match returns at once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::string> listed;
    const OJson reply = node.command("cmd:list_stage_operations", OJson::object());
    for (const auto& op : reply["data"]["operations"]) listed.push_back(op["operationId"]);
    // Vector equality compares length and order too, so an extra operation or another order keeps
    // the loop going until the deadline.
    if (listed == ids) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The smallest staging request for the primary target. Tests add `sourcePlan`, limits or another
// target on top, and leave the plan out where its absence is the point.
OJson stage_payload(const OJson& model, const std::string& operation_id) {
  return {{"model", model}, {"targetStorage", "primary"}, {"operationId", operation_id}};
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  // A missing path gives -1, which cannot pass a check for a recent time, so a vanished folder
  // fails the test instead of looking fresh.
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// Sets access and modification time alike, in whole seconds. The function returns void because
// `ASSERT_EQ` needs that; a failure ends this helper, while the calling test goes on with the
// failure recorded.
void set_mtime(const fs::path& p, std::time_t when) {
  const struct utimbuf times { when, when };
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// Names under a directory, recursively, relative to it.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable directory from throwing: the walk stops
  // and yields the names found so far, none for a missing directory.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. Only names are compared by callers, not contents or times.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StageResourcesE2e, PlanIsFetchedVerifiedMarkedAndAnIdenticalRequestTransfersNothing) {
  testing::FileServer peer;
  testing::FileServer upstream;
  // The token must equal the `grant` that `TestModel::plan` writes into its peer sources;
  // otherwise the peer would refuse the weights.
  peer.require_bearer("grant-1");
  const TestModel model;
  model.serve(peer, upstream);
  StageNode node({"TLVN_ENGINE_RUNTIME=process"});

  OJson payload = stage_payload(model.model(), "op-1");
  payload["sourcePlan"] = model.plan(peer, upstream);
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();

  // Both files in the snapshot; refs/main names the manifest's revision.
  const fs::path snapshot = node.repo(kRepo) / "snapshots" / model.revision();
  for (const auto& [path, content] : model.files) EXPECT_EQ(testing::read_text(snapshot / path), content) << path;
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), model.revision());
  // The marker lies beside the repository folder, not in it: the suffix is appended to the
  // folder's own name, hence the detour through a string instead of the path operator.
  const auto marker = OJson::parse(testing::read_text(fs::path(node.repo(kRepo).string() + ".tlvn.lock")));
  EXPECT_EQ(marker["repo"], kRepo);
  EXPECT_EQ(marker["source"], "peer") << "the peer delivered the most bytes";
  EXPECT_EQ(marker["node_id"], node.worker().worker_id());
  // Checks the requests the peer recorded, so the grant has to come with each one of them, not
  // just with the first.
  for (const auto& r : peer.requests()) EXPECT_EQ(r.authorization.value_or(""), "Bearer grant-1") << r.target;

  // Snapshots of kind "model" named by the repository, then the end record.
  const auto activity = node.worker().payloads("worker:activity");
  // Two is the least that can hold both kinds of record checked below: one snapshot while the
  // transfer runs and the closing one.
  ASSERT_GE(activity.size(), 2u);
  EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [](const OJson& a) {
    return a["activity"].is_object() && a["activity"]["kind"] == "model" && a["activity"]["name"] == kRepo &&
           a.value("operationId", "") == "op-1";
  }));
  // The closing record has a null activity and must be the last one sent. `ordered_json` compares
  // members in sequence, so the order of the three keys is part of the expectation.
  EXPECT_EQ(activity.back(),
            (OJson{{"nodeId", node.worker().worker_id()}, {"operationId", "op-1"}, {"activity", nullptr}}));
  // The operation must have left the register by the time its reply has arrived, with no further
  // waiting.
  EXPECT_EQ(outcome(node.command("cmd:list_stage_operations", OJson::object())), R"(ok: {"operations":[]})");

  // Again under the same id: nothing fetched, no marker written, the
  // repository's modification time renewed for the eviction order.
  const auto served = peer.requests().size() + upstream.requests().size();
  // With the first marker gone, a marker found after the second staging could only have been
  // written by that staging.
  fs::remove(fs::path(node.repo(kRepo).string() + ".tlvn.lock"));
  // Second 1000 after the epoch is far in the past, so the recent time checked at the end can only
  // come from the second staging.
  set_mtime(node.repo(kRepo), 1000);
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  // Both servers are counted together, because a refetch of either file would go to a different
  // one.
  EXPECT_EQ(peer.requests().size() + upstream.requests().size(), served);
  EXPECT_FALSE(fs::exists(fs::path(node.repo(kRepo).string() + ".tlvn.lock")));
  // Ten minutes of slack leave room for a slow machine and are still nowhere near the planted
  // time.
  EXPECT_GT(mtime_of(node.repo(kRepo)), std::time(nullptr) - 600);
}

// One row of the refusal table. `env` and `manifest` take effect before the worker starts, while
// `prepare` runs against the started worker and may change both its cache and the payload.
struct RefusalCase {
  std::string name;
  std::string expected;  // the reply's error; "bad payload: " cases compare the start
  std::function<void(StageNode&, OJson&)> prepare;
  std::vector<std::string> env;
  std::string manifest;
};

// Googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of `RefusalCase`. It prints the case name where the default would dump raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: each case builds its own node, so no case can see another's cache.
class StageModelRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves the primary cache exactly as it was.
TEST_P(StageModelRefusals, AnswerWithTheirTextAndTouchNothing) {
  const auto& c = GetParam();
  std::vector<std::string> env = c.env;
  // Points the worker at a socket that does not exist, so a Docker engine on the test machine
  // cannot influence the outcome.
  env.push_back("DOCKER_HOST=unix:///nonexistent/docker.sock");
  StageNode node(env, stage_node_manifest(c.manifest));
  OJson payload = stage_payload(TestModel{}.model(), "op-r");
  // `prepare` may lay files into the cache, so it has to run before the listing is taken. The
  // other way round its own files would count as changes made by the worker.
  c.prepare(node, payload);
  const auto before = tree(node.primary());
  const std::string got = node.stage(payload);
  // The ending decides, not the beginning: an expected text that ends with a colon and a space is
  // compared as a prefix, as its tail varies. `RepositoryIdWithANul` also begins with "bad
  // payload: " but is compared in full.
  if (c.expected.ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  } else {
    EXPECT_EQ(got, c.expected) << node.log();
  }
  // Catches names added or removed anywhere under the primary folder, including leftover staging
  // directories and marker files.
  EXPECT_EQ(tree(node.primary()), before);
}

// Begins with a comma because `stage_node_manifest` splices it in behind the data root.
const std::string kNfsOrigin = R"(,"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":"/srv/models"})";

// A repository in the primary cache whose weights differ from the manifest's.
void corrupt_copy(StageNode& node, OJson&) {
  testing::HubFixture hub(node.primary());
  TestModel bad;
  // The same 40000 bytes in length as the expected weights, so a comparison of sizes passes and
  // only the digest tells the two apart.
  bad.files[1].second = std::string(40000, 'x');
  std::vector<testing::HubFile> files;
  for (const auto& [p, c] : bad.files) files.push_back({p, c});
  // The snapshot is filed under the revision of the good model, so the worker finds it as the
  // requested one and has to look at the contents. `mark_owned` is not called, which leaves the
  // copy without a marker.
  hub.add_repo(kRepo, TestModel{}.revision(), files);
}

// A complete copy of the model whose snapshot would hold, at `planted`
// (relative to the snapshot; empty: nowhere), a 5-byte file that the planned
// `rel_path` reaches when joined onto it: without the path rule the copy
// would pass as staged and so tell the controller that file's size.
RefusalCase planned_path_refusal(std::string name, std::string rel_path, std::string planned) {
  // Builds a case where a bad path would find a file of the right size. For `a\0b` the planted
  // file is `a`, since a C string ends at the NUL; for `../x` it lands in `snapshots/x`, one level
  // above the snapshot. The 300-character component has nothing planted, as no such name can be
  // created on common file systems.
  return RefusalCase{std::move(name),
                     "Model \"org/model\" immutable source plan failed: invalid source plan file path: expected a "
                     "canonical relative path",
                     [rel_path, planned](StageNode& node, OJson& p) {
                       const fs::path repo =
                           testing::HubFixture(node.primary())
                               .add_repo(kRepo, testing::kRevisionA, {{"config.json", "{}"}});
                       // Written relative to the snapshot folder, so a planned path that climbs is
                       // resolved just as a careless join would do it. The five characters match
                       // the plan's `sizeBytes`.
                       if (!planned.empty()) {
                         testing::write_text(repo / "snapshots" / std::string(testing::kRevisionA) / planned, "12345");
                       }
                       // Without the manifest the payload names the revision only through the
                       // `revision` field, which must match the snapshot laid down above for that
                       // copy to be considered at all.
                       p["model"].erase("manifest");
                       p["model"]["revision"] = testing::kRevisionA;
                       // The digest is well formed but not that of the planted file, and the path
                       // is the sole malformed part of the entry, so the expected text can only
                       // come from the path rule.
                       p["sourcePlan"] = {
                           {"files",
                            OJson::array({{{"relPath", rel_path},
                                           {"sizeBytes", 5},
                                           {"integrity", {{"algorithm", "sha256"}, {"digest", std::string(64, 'a')}}},
                                           {"sources", {{{"kind", "origin"}}}}}})}};
                     },
                     {},
                     ""};
}

// The last argument names each case after its `name` field, so names must be unique and made of
// letters, digits or underscores, as googletest demands.
INSTANTIATE_TEST_SUITE_P(
    Cases, StageModelRefusals,
    ::testing::Values(
        RefusalCase{"CorruptCopyWithoutMarkerIsKept",
                    "Model \"org/model\" failed manifest verification: ",
                    corrupt_copy,
                    {},
                    ""},
        RefusalCase{"SharedTargetOnAnNfsOrigin",
                    "Shared downloads require a writable mounted-path origin on this node",
                    [](StageNode&, OJson& p) { p["targetStorage"] = "shared"; },
                    {},
                    kNfsOrigin},
        RefusalCase{"NotDownloadableAndAbsentFromTheOrigin",
                    "Model \"org/model\" (source hf-mirror) cannot be downloaded by this worker and is absent from the "
                    "shared origin cache. Stage it on the controller (Models \u2192 Import / Download) so the shared "
                    "cache holds it, then relaunch.",
                    [](StageNode&, OJson& p) {
                      // Both members show in the expected text: `downloadable` selects this
                      // refusal and `source` is quoted in it. With no shared origin configured,
                      // nothing is left to take the model from.
                      p["model"]["downloadable"] = false;
                      p["model"]["source"] = "hf-mirror";
                    },
                    {},
                    ""},
        RefusalCase{"DirectDownloadWithoutAPlan",
                    "Model \"org/model\" requires an immutable controller source plan",
                    [](StageNode&, OJson& p) { p["directDownload"] = true; },
                    {},
                    ""},
        RefusalCase{"DownloadableWithoutPlanOrOrigin",
                    "Model \"org/model\" requires an immutable controller source plan",
                    [](StageNode&, OJson&) {},
                    {},
                    ""},
        RefusalCase{"AbsentFromAnUnreachableOrigin",
                    "Model \"org/model\" is absent from the shared origin and no immutable source plan was supplied",
                    [](StageNode&, OJson&) {},
                    {},
                    kNfsOrigin},
        RefusalCase{"PlanWithABadRevision",
                    "Model \"org/model\" immutable source plan failed: source plan revision must be a 40- or "
                    "64-character hexadecimal value",
                    [](StageNode&, OJson& p) {
                      // Eight characters, none of them hexadecimal, so the value breaks the length
                      // rule and the alphabet rule alike. Joined onto `snapshots` it would climb
                      // out of the repository.
                      p["model"]["revision"] = "../../..";
                      // The plan itself is well formed and `refs/main` is a relative path, so the
                      // refusal has to come from the revision.
                      p["sourcePlan"] = {
                          {"files",
                           OJson::array({{{"relPath", "refs/main"},
                                          {"sizeBytes", 1},
                                          {"integrity", {{"algorithm", "sha256"}, {"digest", std::string(64, 'a')}}},
                                          {"sources", {{{"kind", "origin"}}}}}})}};
                    },
                    {},
                    ""},
        // Without the path rule the complete copy would pass as staged with
        // a file outside its snapshot standing for the planned one.
        RefusalCase{"PlanWithAnAbsolutePath",
                    "Model \"org/model\" immutable source plan failed: invalid source plan file path: expected a "
                    "canonical relative path",
                    [](StageNode& node, OJson& p) {
                      testing::HubFixture(node.primary()).add_repo(kRepo, testing::kRevisionA, {{"config.json", "{}"}});
                      // Joining an absolute path onto a directory with `std::filesystem` drops the
                      // directory: `snapshot / "/x/outside.bin"` is `/x/outside.bin`. That is how
                      // a file far from the snapshot could stand in for a planned one.
                      const fs::path outside = node.base() / "outside.bin";
                      // Five bytes, the size given in the plan below, so a check by size alone
                      // would accept the file.
                      testing::write_text(outside, "12345");
                      p["model"].erase("manifest");
                      // Has to equal the revision passed to `add_repo` above, or the copy would
                      // not be the one asked for.
                      p["model"]["revision"] = testing::kRevisionA;
                      p["sourcePlan"] = {
                          {"files",
                           OJson::array({{{"relPath", outside.string()},
                                          {"sizeBytes", 5},
                                          {"integrity", {{"algorithm", "sha256"}, {"digest", std::string(64, 'a')}}},
                                          {"sources", {{{"kind", "origin"}}}}}})}};
                    },
                    {},
                    ""},
        RefusalCase{"PlanWithADotDotPath",
                    "Model \"org/model\" immutable source plan failed: invalid source plan file path: expected a "
                    "canonical relative path",
                    [](StageNode& node, OJson& p) {
                      // This repository's own `refs/main` is the bait: from `snapshots/REV`, the
                      // path `../../refs/main` leads back to it.
                      testing::HubFixture(node.primary()).add_repo(kRepo, testing::kRevisionA, {{"config.json", "{}"}});
                      p["model"].erase("manifest");
                      p["model"]["revision"] = testing::kRevisionA;
                      // `sizeBytes` is 40 because `refs/main` holds the 40-character revision, so
                      // the size would match if the path were followed.
                      p["sourcePlan"] = {
                          {"files",
                           OJson::array({{{"relPath", "../../refs/main"},
                                          {"sizeBytes", 40},
                                          {"integrity", {{"algorithm", "sha256"}, {"digest", std::string(64, 'a')}}},
                                          {"sources", {{{"kind", "origin"}}}}}})}};
                    },
                    {},
                    ""},
        planned_path_refusal("PlanWithAPathOutOfTheSnapshot", "../x", "../x"),
        planned_path_refusal("PlanWithANulInAPath", std::string("a\0b", 3), "a"),
        planned_path_refusal("PlanWithABackslashInAPath", "a\\b", "a\\b"),
        planned_path_refusal("PlanWithAComponentLongerThanAFileName", "d/" + std::string(300, 'n'), ""),
        RefusalCase{"EmptyRepositoryId",
                    "bad payload: `model.hfRepo` is empty: ",
                    [](StageNode&, OJson& p) { p["model"]["hfRepo"] = " "; },
                    {},
                    ""},
        RefusalCase{"RepositoryIdWithANul",
                    "bad payload: `model.hfRepo` contains a NUL character, which no repository "
                    "id may hold",
                    [](StageNode&, OJson& p) { p["model"]["hfRepo"] = std::string("org/m\0x", 7); },
                    {},
                    ""},
        RefusalCase{"RepositoryIdNamingAMarker",
                    "bad payload: `model.hfRepo` ends with \".tlvn.lock\", a name the node keeps for the marker files "
                    "of its cache",
                    [](StageNode&, OJson& p) { p["model"]["hfRepo"] = "org/m.tlvn.lock"; },
                    {},
                    ""},
        RefusalCase{"RepositoryIdNamingAStagingDir",
                    "bad payload: `model.hfRepo` contains \".staging-tmp\", a name the node keeps for the staging "
                    "directories of its cache",
                    [](StageNode&, OJson& p) { p["model"]["hfRepo"] = "org/m.staging-tmp-1"; },
                    {},
                    ""}),
    [](const auto& info) { return info.param.name; });

// The controller allows every candidate it is offered, in the offered order,
// and keeps the offers.
struct AdvisingController {
  // Guards `offers`, which the controller's callback fills while the test reads it through
  // `offered_repos`.
  std::mutex mutex;
  std::vector<OJson> offers;

  // Installs a callback that answers each eviction request as it arrives. It has to be attached
  // before the staging is sent, since a request that came earlier would go unanswered.
  void attach(testing::FakeController& controller) {
    controller.on_text([this](testing::FakeController& c, const std::string& text) {
      // Parsing without exceptions turns malformed text into a discarded value, which is not an
      // object, so the next line drops it like any frame of another type.
      const auto j = OJson::parse(text, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "worker:eviction_advice_request") return;
      OJson allowed = OJson::array();
      for (const auto& candidate : j["payload"]["candidates"]) allowed.push_back({{"hfRepo", candidate["hfRepo"]}});
      {
        // The inner scope releases the lock before the reply goes out, so sending never happens
        // with the mutex held.
        std::lock_guard hold(mutex);
        offers.push_back(j["payload"]);
      }
      // The request's own id is sent back so that the worker can match the answer to the staging
      // that is waiting for it.
      c.send_json({{"type", "cmd:eviction_advice_response"},
                   {"payload", {{"requestId", j["payload"]["requestId"]}, {"allowed", allowed}}},
                   {"timestamp", 0}});
    });
  }
  // Joins the candidates of all offers into one list. A repository offered twice appears twice,
  // which lets a test count how often it was offered.
  std::vector<std::string> offered_repos() {
    std::lock_guard hold(mutex);
    std::vector<std::string> out;
    for (const auto& offer : offers)
      for (const auto& c : offer["candidates"]) out.push_back(c["hfRepo"]);
    return out;
  }
};

// One run of the eviction test. Both runs lay down the same three repositories; what differs is
// whether a running container names the oldest one.
struct CensusCase {
  std::string name;
  bool docker;          // the docker runtime with an engine naming org/kept, else the process runtime
  std::string evicted;  // the one repository deleted
};

void PrintTo(const CensusCase& c, std::ostream* os) { *os << c.name; }

class EvictionBeforeStaging : public ::testing::TestWithParam<CensusCase> {};

// Three owned repositories of 100 000 bytes, oldest first org/kept, org/old,
// org/new; the budget leaves room for the model once one of them goes.
TEST_P(EvictionBeforeStaging, DeletesTheOldestAllowedRepositoryTheCensusDoesNotName) {
  const auto& c = GetParam();
  testing::TempDir scratch;
  // Declared before the node, so the fake engine is still there when the worker shuts down. It
  // stays empty in the process runtime case.
  std::optional<testing::FakeDockerServer> docker;
  std::vector<std::string> env;
  if (c.docker) {
    docker.emplace(scratch.path() / "docker.sock");
    testing::FakeContainer engine;
    engine.id = std::string(64, 'c');
    engine.name = "recipe-kept";
    // The census can learn the model in use from this command line. It names org/kept, the oldest
    // of the three and so the first in line for eviction.
    engine.cmd = {"serve", "--model", "org/kept"};
    engine.env = {"HF_HOME=/models"};
    docker->set_containers({engine});
    env.push_back("DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string());
  } else {
    env.push_back("TLVN_ENGINE_RUNTIME=process");
  }
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const TestModel model;
  model.serve(peer, upstream);
  const std::uint64_t repo_bytes = 100000 + 40;  // the weights and refs/main
  // 40012 bytes: 40000 of weights and 12 of config.
  const std::uint64_t model_bytes = model.manifest()["total_size"];
  // In bytes: 3 * 100040 + 40012 - 50000 = 290132. All three repositories with the model need
  // 340132, which is too much; without one of them it is 240092, which fits. So exactly one has to
  // go, with about 50000 bytes to spare either way. The division turns bytes into units of 2^30.
  const double budget_gb = static_cast<double>(3 * repo_bytes + model_bytes - 50000) / (1ull << 30);

  // The repositories are in place before the worker takes its inventory
  // baseline, so the eviction shows as their removal.
  const auto lay_down = [&](StageNode& n) {
    testing::HubFixture hub(n.primary());
    std::time_t when = 1000;
    for (const std::string id : {"org/kept", "org/old", "org/new"}) {
      // `id[4]` is the first letter after `org/`, so the three weight files are filled with k, o
      // and n and have different digests.
      hub.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(100000, id[4])}});
      hub.mark_owned(id);
      // Comes after the writes, because adding entries to a directory renews its modification
      // time. The increment gives 2000, 3000 and 4000, which sets the order of age.
      set_mtime(hub.repo_dir(id), when += 1000);
    }
    // Seventeen significant digits carry a double through text unchanged. Six decimals would turn
    // this budget into 0.000270, about 200 bytes less than intended.
    testing::write_text(n.worker().node().host_path("/etc/tolvane/manifest.json"),
                        R"({"image":"i","dataRoot":"/data","cacheDisks":[{"hostPath":")" + n.primary().string() +
                            R"(","budgetGb":)" + fmt::format("{:.17g}", budget_gb) + R"(,"readOnly":false}]})");
  };
  auto node = std::make_unique<StageNode>(env, lay_down);
  const testing::HubFixture hub(node->primary());
  AdvisingController advice;
  // Attached before the staging request goes out, because the staging waits for this answer before
  // it deletes anything.
  advice.attach(node->worker().controller());

  OJson payload = stage_payload(model.model(), "op-e");
  payload["sourcePlan"] = model.plan(peer, upstream);
  ASSERT_EQ(node->stage(payload), R"(ok: {"staged":true})") << node->log();

  // Checks all three, so that deleting too many fails as surely as deleting the wrong one.
  for (const std::string id : {"org/kept", "org/old", "org/new"})
    EXPECT_EQ(fs::exists(hub.repo_dir(id)), id != c.evicted) << id << "\n" << node->log();
  const auto offered = advice.offered_repos();
  // With the engine running, org/kept must be missing from the offer itself. The controller here
  // allows whatever it is offered, so an offer that held it would get it deleted. Without
  // workloads it is offered once, as the oldest.
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "org/kept"), c.docker ? 0 : 1) << "the census keeps it";
  // The worker also reports inventory changes for other reasons, such as the new model, so only
  // events with the reason "evicted" are kept.
  std::vector<OJson> evictions;
  for (const auto& e : node->worker().payloads("worker:models_event"))
    if (e.value("reason", "") == "evicted") evictions.push_back(e);
  // One event with one removal: the deletion is reported once and lists nothing besides the
  // evicted repository.
  ASSERT_EQ(evictions.size(), 1u) << node->log();
  EXPECT_EQ(evictions[0]["removed"].size(), 1u) << evictions[0].dump();
  EXPECT_EQ(evictions[0]["removed"][0]["hfRepo"], c.evicted) << evictions[0].dump();
}

// The pair shows what the census changes: with nothing running the oldest repository goes, and
// with an engine on it the next oldest goes instead.
INSTANTIATE_TEST_SUITE_P(Runtimes, EvictionBeforeStaging,
                         ::testing::Values(CensusCase{"DockerEngineNamesTheOldest", true, "org/old"},
                                           CensusCase{"ProcessRuntimeWithoutWorkloads", false, "org/kept"}),
                         [](const auto& info) { return info.param.name; });

// The payloads of the eviction requests the worker has sent, in order.
std::vector<OJson> advice_requests(const std::vector<testing::ReceivedFrame>& frames) {
  std::vector<OJson> out;
  for (const auto& f : frames) {
    const auto j = f.json();
    if (j.is_object() && j.value("type", "") == "worker:eviction_advice_request") out.push_back(j["payload"]);
  }
  return out;
}

// Answers one request by its id, so a test may answer requests out of order. `allowed` is an array
// of objects with `hfRepo`; an empty array permits no eviction.
void answer_advice(StageNode& node, const OJson& request, const OJson& allowed) {
  node.controller().send_json({{"type", "cmd:eviction_advice_response"},
                               {"payload", {{"requestId", request["requestId"]}, {"allowed", allowed}}},
                               {"timestamp", 0}});
}

// While the controller decides what a staging may evict, a second staging
// begins writing org/kept (it holds its target) and a launch starts an engine
// on org/old: the controller then allows all three, oldest first, and only
// org/new, which nobody took up, goes.
TEST(EvictionBeforeStagingE2e, ARepositoryTakenUpWhileTheControllerDecidesStays) {
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const TestModel model;
  model.serve(peer, upstream);
  // The second staging: another revision of org/kept, its weights held at the peer.
  TestModel rewrite;
  rewrite.repo = "org/kept";
  // Other bytes of the same length: the revision changes while the size stays 40012, so org/kept
  // gets a second snapshot next to the one laid down at the start.
  rewrite.files[1].second = std::string(40000, 'k');
  // Servers of its own, so that holding this transfer does not stall the first staging.
  testing::FileServer slow_peer;
  testing::FileServer slow_upstream;
  slow_peer.require_bearer("grant-1");
  rewrite.serve(slow_peer, slow_upstream);
  // Scripts the weights for both values of `unranged`, so the transfer stalls after 1000 of its
  // 40000 bytes whichever way the worker asks for the file.
  for (const bool unranged : {false, true}) {
    testing::RangeScript hold;
    hold.unranged = unranged;
    hold.hold_after = 1000;
    slow_peer.script_range(peer_path("weights/model.safetensors"), hold);
  }

  const std::uint64_t repo_bytes = 100000 + 40;
  const std::uint64_t model_bytes = model.manifest()["total_size"];
  // 290132 bytes again: the three repositories and the model exceed it by 50000, and removing a
  // single repository is enough.
  const double budget_gb = static_cast<double>(3 * repo_bytes + model_bytes - 50000) / (1ull << 30);
  const auto lay_down = [&](StageNode& n) {
    testing::HubFixture hub(n.primary());
    std::time_t when = 1000;
    // Modification times 2000, 3000 and 4000 make org/kept the oldest, which fixes the order
    // expected in the offer below.
    for (const std::string id : {"org/kept", "org/old", "org/new"}) {
      hub.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(100000, id[4])}});
      hub.mark_owned(id);
      set_mtime(hub.repo_dir(id), when += 1000);
    }
    testing::write_text(n.worker().node().host_path("/etc/tolvane/manifest.json"),
                        R"({"image":"i","dataRoot":"/data","cacheDisks":[{"hostPath":")" + n.primary().string() +
                            R"(","budgetGb":)" + fmt::format("{:.17g}", budget_gb) + R"(,"readOnly":false}]})");
  };
  StageNode node({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string()}, lay_down);
  const testing::HubFixture hub(node.primary());
  // Waits until the controller has received at least `count` eviction requests. The result is
  // false after 60 seconds, so callers must assert it.
  const auto requests_seen = [&](std::size_t count) {
    return node.controller().wait_until(
        [count](const std::vector<testing::ReceivedFrame>& frames) { return advice_requests(frames).size() >= count; },
        60s);
  };

  OJson staging = stage_payload(model.model(), "op-e");
  staging["sourcePlan"] = model.plan(peer, upstream);
  // Sent without waiting for the reply, since that can only come after the test has answered the
  // eviction request.
  const std::string staged = node.send("cmd:stage_resources", staging);
  // The second staging must not start before this request is in. That order is what ties index 0
  // to the first staging and index 1 to the second.
  ASSERT_TRUE(requests_seen(1)) << node.log();

  OJson writing = stage_payload(rewrite.model(), "op-w");
  writing["sourcePlan"] = rewrite.plan(slow_peer, slow_upstream);
  const std::string written = node.send("cmd:stage_resources", writing);
  ASSERT_TRUE(requests_seen(2)) << node.log();
  // Nothing may be evicted for the second staging, so all three repositories are still there for
  // the first decision. The second goes on to its transfer regardless.
  answer_advice(node, advice_requests(node.controller().frames())[1], OJson::array());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (slow_peer.held() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Once the peer holds a response, the second staging is past its preparations and is writing
  // org/kept. Answering the first request earlier would leave it to chance whether the repository
  // is in use.
  ASSERT_GT(slow_peer.held(), 0u) << node.log();

  testing::FakeContainer engine;
  engine.id = std::string(64, 'c');
  engine.name = "recipe-old";
  engine.cmd = {"serve", "--model", "org/old"};
  engine.env = {"HF_HOME=/models"};
  // The engine appears only after the first offer was made. The worker can spare org/old only by
  // looking at the workloads again once the advice has arrived.
  docker.set_containers({engine});

  const OJson first = advice_requests(node.controller().frames())[0];
  std::vector<std::string> offered;
  for (const auto& c : first["candidates"]) offered.push_back(c["hfRepo"]);
  // None of the three was in use when the request was made, so all are candidates, oldest first.
  // This proves that the later sparing does not come from the offer.
  EXPECT_EQ(offered, (std::vector<std::string>{"org/kept", "org/old", "org/new"}));
  answer_advice(node, first, OJson::parse(R"([{"hfRepo":"org/kept"},{"hfRepo":"org/old"},{"hfRepo":"org/new"}])"));
  EXPECT_EQ(node.reply(staged), R"(ok: {"staged":true})") << node.log();

  // Checked while the peer still holds the second transfer, so org/kept is in use at this very
  // moment.
  EXPECT_TRUE(fs::exists(hub.repo_dir("org/kept"))) << node.log();
  EXPECT_TRUE(fs::exists(hub.repo_dir("org/old"))) << node.log();
  EXPECT_FALSE(fs::exists(hub.repo_dir("org/new"))) << node.log();
  std::vector<OJson> evictions;
  for (const auto& e : node.worker().payloads("worker:models_event"))
    if (e.value("reason", "") == "evicted") evictions.push_back(e);
  // A single event naming org/new alone: the two repositories that were allowed but spared must
  // not be reported as removed.
  ASSERT_EQ(evictions.size(), 1u) << node.log();
  ASSERT_EQ(evictions[0]["removed"].size(), 1u) << evictions[0].dump();
  EXPECT_EQ(evictions[0]["removed"][0]["hfRepo"], "org/new") << evictions[0].dump();

  // Released only after the checks above; from here on the second staging may finish and give up
  // its target.
  slow_peer.release();
  EXPECT_EQ(node.reply(written), R"(ok: {"staged":true})") << node.log();
  // The second staging ends with its own snapshot inside the repository that the first one was
  // allowed to delete.
  EXPECT_TRUE(fs::exists(hub.repo_dir("org/kept") / "snapshots" / rewrite.revision())) << node.log();
}

TEST(StageOperationCommandsE2e, ListLimitExtendAndCancelRunningOperations) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  TestModel model;
  // At the 1000 bytes a second set below, 400000 bytes would take 400 seconds, longer than any
  // single wait here, so op-1 keeps running until it is cancelled.
  model.files[1].second = std::string(400000, 'w');
  model.serve(peer, upstream);
  StageNode node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"});

  // op-1 holds the target while its transfer is paced to 1000 bytes a second.
  OJson paced = stage_payload(model.model(), "op-1");
  paced["sourcePlan"] = model.plan(peer, upstream);
  paced["maxBytesPerSecond"] = 1000;
  const auto op1 = node.send("cmd:stage_resources", paced);
  // An activity record for op-1 proves that it is under way. Without this wait one of the later
  // operations could take the target first.
  ASSERT_TRUE(node.worker().controller().wait_until(
      [](const std::vector<testing::ReceivedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(), [](const testing::ReceivedFrame& f) {
          const auto j = f.json();
          return j.is_object() && j.value("type", "") == "worker:activity" &&
                 j["payload"].value("operationId", "") == "op-1";
        });
      },
      60s))
      << node.log();
  // The same payload and id as the running operation: the second request is turned down by its id
  // and does not queue behind the first.
  EXPECT_EQ(node.stage(paced), "stage operation op-1 is already running");

  // Three more of the same target wait for its lock.
  OJson waiting = stage_payload(model.model(), "");
  waiting["sourcePlan"] = model.plan(peer, upstream);
  std::map<std::string, std::string> replies;
  // Sent in the order b, a, B, so the listing cannot match by order of arrival. It sorts by byte
  // value, in which "B" comes before "a".
  for (const std::string id : {"b", "a", "B"}) {
    waiting["operationId"] = id;
    replies[id] = node.send("cmd:stage_resources", waiting);
  }
  // Sending does not wait for registration, so the limit commands below need this to find their
  // operations.
  ASSERT_TRUE(wait_for_stage_listing(node, {"B", "a", "b", "op-1"})) << node.log();
  // A null rate means no limit. The reply repeats the values sent and adds whether an operation
  // with that id was found.
  EXPECT_EQ(outcome(node.command("cmd:update_stage_limits",
                                 {{"operationId", "b"}, {"maxBytesPerSecond", nullptr}, {"maxConnections", 3}})),
            R"(ok: {"operationId":"b","maxBytesPerSecond":null,"maxConnections":3,"updated":true})");
  EXPECT_EQ(outcome(node.command("cmd:update_stage_limits",
                                 {{"operationId", "a"}, {"maxBytesPerSecond", 700}, {"maxConnections", 2}})),
            R"(ok: {"operationId":"a","maxBytesPerSecond":700,"maxConnections":2,"updated":true})");
  // An unknown id is no error: the command succeeds, repeats the values and reports `updated` as
  // false.
  EXPECT_EQ(outcome(node.command("cmd:update_stage_limits",
                                 {{"operationId", "zz"}, {"maxBytesPerSecond", 5}, {"maxConnections", 1}})),
            R"(ok: {"operationId":"zz","maxBytesPerSecond":5,"maxConnections":1,"updated":false})");
  // B was never updated and shows the defaults, no rate limit and 8 connections. op-1 shows the
  // rate from its staging request.
  EXPECT_EQ(outcome(node.command("cmd:list_stage_operations", OJson::object())),
            R"(ok: {"operations":[)"
            R"({"operationId":"B","maxBytesPerSecond":null,"maxConnections":8,"state":"running"},)"
            R"({"operationId":"a","maxBytesPerSecond":700,"maxConnections":2,"state":"running"},)"
            R"({"operationId":"b","maxBytesPerSecond":null,"maxConnections":3,"state":"running"},)"
            R"({"operationId":"op-1","maxBytesPerSecond":1000,"maxConnections":8,"state":"running"}]})");

  // Six entries, five of them distinct: the origin comes twice, and two peers differ in their
  // grant alone. The reply below counts four, so a distinct entry is not always counted as a new
  // source.
  const OJson sources = OJson::array({{{"kind", "origin"}},
                                      {{"kind", "origin"}},
                                      {{"kind", "peer"}, {"baseUrl", "http://10.0.0.9:1/f"}, {"grant", "g1"}},
                                      {{"kind", "peer"}, {"baseUrl", "http://10.0.0.9:1/f"}, {"grant", "g2"}},
                                      {{"kind", "upstream"}, {"url", "http://10.0.0.9:1/u"}},
                                      {{"kind", "peer"}, {"baseUrl", "http://10.0.0.8:1/f"}, {"grant", "g1"}}});
  EXPECT_EQ(outcome(node.command("cmd:extend_stage_sources", {{"operationId", "b"}, {"sources", sources}})),
            R"(ok: {"operationId":"b","added":4})");
  // Sending the same list again adds nothing, so a controller may repeat the command without
  // piling up sources.
  EXPECT_EQ(outcome(node.command("cmd:extend_stage_sources", {{"operationId", "b"}, {"sources", sources}})),
            R"(ok: {"operationId":"b","added":0})");
  EXPECT_EQ(outcome(node.command("cmd:extend_stage_sources", {{"operationId", "zz"}, {"sources", sources}})),
            R"(ok: {"operationId":"zz","added":0})");

  // Cancels: the waiting runs stop at once; purges of a target in use are refused.
  const std::string not_requested =
      R"(ok: {"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})";
  // Runs while op-1 still holds the target, so each of these is cancelled while waiting for the
  // lock, before it has transferred anything.
  for (const std::string id : {"a", "b", "B"}) {
    EXPECT_EQ(outcome(node.command("cmd:cancel_stage_resources", {{"operationId", id}, {"targetStorage", "primary"}})),
              not_requested)
        << id;
    // The staging command gets its own answer, apart from the reply to the cancel command.
    EXPECT_EQ(node.reply(replies[id]), "Model transfer cancelled by the operator") << id;
  }
  // Cancelling an unknown id succeeds as well: `stopped` is true since nothing runs under it, and
  // `found` tells the difference.
  EXPECT_EQ(outcome(node.command("cmd:cancel_stage_resources", {{"operationId", "zz"}, {"targetStorage", "primary"}})),
            R"(ok: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})");
  // A purge works without a matching operation; a repository that the cache does not hold is
  // reported as "absent".
  EXPECT_EQ(outcome(node.command(
                "cmd:cancel_stage_resources",
                {{"operationId", "zz"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", "org/free"}})),
            R"(ok: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"absent"})");
  // op-1 is still writing this repository, and cancelling some other id does not stop it, so the
  // purge is "blocked" and leaves the files alone.
  EXPECT_EQ(
      outcome(node.command(
          "cmd:cancel_stage_resources",
          {{"operationId", "zz"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", std::string(kRepo)}})),
      R"(ok: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"blocked"})");
  // The repository id of a purge goes through the same name rule as the one in a staging request,
  // so a purge cannot be aimed at a staging directory.
  EXPECT_EQ(
      outcome(node.command(
          "cmd:cancel_stage_resources",
          {{"operationId", "zz"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", "org/m.staging-tmp"}})),
      "bad payload: `repoId` contains \".staging-tmp\", a name the node keeps for the staging directories of "
      "its cache");

  // op-1 ends cancelled; its partial transfer is purged; the id is free again.
  EXPECT_EQ(
      outcome(node.command(
          "cmd:cancel_stage_resources",
          {{"operationId", "op-1"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", std::string(kRepo)}})),
      R"(ok: {"acknowledged":true,"stopped":true,"found":true,"cleanup":"purged"})");
  // The purge succeeds here although it was blocked before, because this cancel ends the very
  // operation that held the target.
  EXPECT_EQ(node.reply(op1), "Model transfer cancelled by the operator");
  EXPECT_FALSE(fs::exists(node.primary() / "hub" / ".staging-tmp" / "models--org--model")) << node.log();
  EXPECT_EQ(outcome(node.command("cmd:list_stage_operations", OJson::object())), R"(ok: {"operations":[]})");
  // Without the rate limit the same request finishes quickly. It reuses the id op-1, which the
  // listing above shows to be free.
  paced.erase("maxBytesPerSecond");
  EXPECT_EQ(node.stage(paced), R"(ok: {"staged":true})") << node.log();

  // An engine image that cannot be staged fails the operation, not the model.
  paced["engine"] = {{"dockerImage", "org/engine:1"}};
  paced["operationId"] = "op-2";
  // Only the start is compared, since the rest describes the socket error of the system. The model
  // is already staged, so the failure comes from the engine image.
  EXPECT_TRUE(node.stage(paced).starts_with("capability unavailable: docker socket unavailable: ")) << node.log();
  // The failed engine step must not undo the model staged before it.
  EXPECT_TRUE(fs::exists(node.repo(kRepo) / "refs" / "main"));
  EXPECT_EQ(outcome(node.command("cmd:list_stage_operations", OJson::object())), R"(ok: {"operations":[]})");
}

// The models cache folder is checked for the primary target only: the shared
// target checks its own destination.
TEST(StageOperationCommandsE2e, SharedTargetSkipsThePrimaryFolderCheck) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const TestModel model;
  model.serve(peer, upstream);
  testing::TempDir scratch;
  const fs::path origin = scratch.path() / "origin";
  // The shared target needs an existing folder to write to; the primary path below is named but
  // deliberately not created.
  fs::create_directories(origin / "hub");
  const fs::path missing = scratch.path() / "no-such-primary";
  // The manifest names the missing folder as the writable cache disk, and `Primary::Absent`
  // belongs with it, as the test later asserts that the folder still does not exist.
  StageNode node({"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string()},
                 stage_node_manifest(R"(,"cacheDisks":[{"hostPath":")" + missing.string() + R"(","readOnly":false}])"),
                 StageNode::Primary::Absent);
  OJson payload = stage_payload(model.model(), "op-p");
  payload["sourcePlan"] = model.plan(peer, upstream);
  const std::string primary = node.stage(payload);
  // Only the folder's path is looked for, so the wording of the message may change as long as it
  // says which folder is meant.
  EXPECT_NE(primary.find(missing.string()), std::string::npos) << primary;
  EXPECT_FALSE(primary.starts_with("ok")) << primary;
  // The refusal comes before any request to the peer, so no weights are fetched for a target that
  // cannot take them.
  EXPECT_TRUE(peer.requests().empty());
  // The worker must report the missing folder and not create it, as a disk that is not mounted
  // would otherwise be replaced by an empty folder.
  EXPECT_FALSE(fs::exists(missing));

  // Only the target and the id change; the plan and the node are the same, so the success shows
  // that the primary folder plays no part here.
  payload["targetStorage"] = "shared";
  payload["operationId"] = "op-s";
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  EXPECT_EQ(testing::read_text(origin / "hub" / "models--org--model" / "snapshots" / model.revision() / "config.json"),
            model.files[0].second);
  EXPECT_TRUE(fs::exists(origin / "hub" / "models--org--model.tlvn.lock"));
}

// The Hugging Face hub's own JavaScript client reads the primary cache after
// stagings through each source: a referenced copy (snapshot links into
// blobs), a plan published as plain files and a copy of a mounted origin.
TEST(HubClientEcosystemE2e, TheJavaScriptClientListsEveryStagedRepository) {
  // Fails the test when the client is not available, where a silent skip would leave the
  // compatibility unchecked.
  ASSERT_FALSE(testing::hub_js_client().empty());

  testing::TempDir scratch;
  const fs::path extra = scratch.path() / "extra";
  const fs::path origin = scratch.path() / "origin";
  // The nested file is there on purpose: the expected listing below leaves it out, because only
  // top-level entries are compared.
  const std::vector<testing::HubFile> referenced_files = {
      {"config.json", "{}"}, {"model.safetensors", std::string(3000, 'r')}, {"sub/extra.bin", "nested"}};
  testing::HubFixture(extra).add_repo("org/ref", testing::kRevisionA, referenced_files);
  testing::HubFixture(origin).add_repo("org/shared", testing::kRevisionB,
                                       {{"config.json", R"({"s":1})"}, {"w.gguf", std::string(5000, 's')}});
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const TestModel planned;
  planned.serve(peer, upstream);

  // Three places for three sources: a writable primary disk, a read-only extra disk holding
  // org/ref and the mounted origin holding org/shared.
  StageNode node(
      {"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string()}, [&](StageNode& n) {
        testing::write_text(n.worker().node().host_path("/etc/tolvane/manifest.json"),
                            R"({"image":"i","dataRoot":"/data","cacheDisks":[{"hostPath":")" + n.primary().string() +
                                R"(","readOnly":false},{"hostPath":")" + extra.string() + R"(","readOnly":true}]})");
      });
  // Neither a plan nor a manifest is sent, so the files have to come from a copy the node already
  // has, the one on the extra disk.
  const OJson ref_model = {{"hfRepo", "org/ref"}, {"source", "hf"}, {"downloadable", true}};
  ASSERT_EQ(node.stage(stage_payload(ref_model, "op-ref")), R"(ok: {"staged":true})") << node.log();
  OJson plan = stage_payload(planned.model(), "op-plan");
  plan["sourcePlan"] = planned.plan(peer, upstream);
  ASSERT_EQ(node.stage(plan), R"(ok: {"staged":true})") << node.log();
  // Marked as not downloadable and sent without a plan, which leaves the mounted origin as its
  // source.
  const OJson shared_model = {{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}};
  ASSERT_EQ(node.stage(stage_payload(shared_model, "op-origin")), R"(ok: {"staged":true})") << node.log();
  // The markers prove that each repository came by its intended route. Without this check the
  // listing could pass with two of them staged the same way.
  EXPECT_EQ(OJson::parse(testing::read_text(fs::path(node.repo("org/ref").string() + ".tlvn.lock")))["source"],
            "extra");
  EXPECT_EQ(OJson::parse(testing::read_text(fs::path(node.repo("org/shared").string() + ".tlvn.lock")))["source"],
            "copy");

  const testing::HubScan listing = testing::hub_js_scan(node.primary() / "hub");
  // A null list means that the scan gave no result; stopping here keeps the comparison below from
  // hiding that.
  ASSERT_FALSE(listing.repos.is_null());

  // What each repository's snapshot holds at its top level, by name and size.
  const auto expected_repo = [](const std::string& name, const std::string& revision,
                                std::vector<std::pair<std::string, std::string>> files) {
    OJson list = OJson::array();
    std::sort(files.begin(), files.end());
    // A path with a slash lies in a subfolder and is skipped. For org/model only `config.json`
    // remains, as its weights are under `weights/`.
    for (const auto& [path, content] : files)
      if (path.find('/') == std::string::npos) list.push_back(OJson::array({path, content.size()}));
    return OJson{{"name", name},
                 {"type", "model"},
                 {"revisions", OJson::array({{{"commit", revision}, {"refs", {"main"}}, {"files", list}}})}};
  };
  std::vector<std::pair<std::string, std::string>> ref_files;
  for (const auto& f : referenced_files) ref_files.emplace_back(f.path, f.content);
  // Repositories in order of name, each with one revision that `main` points to. Sizes are those
  // of the contents, so a link listed with its own length would fail.
  const OJson expected =
      OJson::array({expected_repo("org/model", planned.revision(), planned.files),
                    expected_repo("org/ref", std::string(testing::kRevisionA), ref_files),
                    expected_repo("org/shared", std::string(testing::kRevisionB),
                                  {{"config.json", R"({"s":1})"}, {"w.gguf", std::string(5000, 's')}})});
  EXPECT_EQ(listing.repos, expected) << listing.repos.dump(2);
  // Complaints about the worker's staging folder are tolerated; a warning about anything else
  // would mean that a staged repository looks damaged to the client.
  for (const auto& warning : listing.warnings) EXPECT_NE(warning.find(".staging-tmp"), std::string::npos) << warning;
}

// A copy from a mounted shared origin killed mid-blob leaves its staging
// directory REPO.staging-tmp-REV in the hub. After the restart neither the
// inventory, nor the status refresh, nor the hub's own JavaScript client
// takes it for a model, and the next staging continues its partial file.
TEST(HubClientEcosystemE2e, ACopyKilledMidwayIsNoModelAndTheNextStagingResumesIt) {
  ASSERT_FALSE(testing::hub_js_client().empty());
  testing::TempDir scratch;
  const fs::path origin = scratch.path() / "origin";
  std::string weights(16u << 20, '\0');
  // The bytes vary along the file, so a copy resumed at the wrong offset would differ from the
  // original in the final comparison.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::HubFixture(origin).add_repo("org/shared", testing::kRevisionB, {{"config.json", "{}"}, {"w.bin", weights}});
  const std::vector<std::string> env = {"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string()};
  StageNode node(env);
  const fs::path hub = node.primary() / "hub";
  const fs::path staging = fs::path(node.repo("org/shared").string() + ".staging-tmp-" + std::string(testing::kRevisionB));
  // Blobs are named by the digest of their full content, so the path of the partial file is known
  // before the copy has finished.
  const fs::path partial = staging / "blobs" / util::sha256_hex(weights);

  // Paced at 1 MiB/s, the copy stays inside its one large blob for about 15
  // seconds: the kill lands there even on a loaded machine.
  OJson payload =
      stage_payload({{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}}, "op-killed");
  payload["maxBytesPerSecond"] = 1u << 20;
  // The reply is not kept, since the worker is killed before it can send one.
  node.send("cmd:stage_resources", payload);
  const auto staged_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    // A file that does not exist yet counts as empty, which lets the wait below poll from the
    // start.
    return ec ? 0 : size;
  };
  ASSERT_TRUE(testing::eventually([&] { return staged_size() > 0; }, 60s)) << node.log();
  node.worker().kill();
  // Proves that the kill came in the middle of the blob. A finished file here would make the rest
  // of the test meaningless.
  ASSERT_LT(staged_size(), weights.size());
  EXPECT_FALSE(fs::exists(staging / "refs")) << "refs/ is copied last";
  // The inode number identifies the partial file itself, whatever path it is later moved to.
  struct stat kept {};
  ASSERT_EQ(::stat(partial.c_str(), &kept), 0);

  // The restarted worker gets the same settings and is pointed at the same primary folder, so it
  // meets what the killed one left behind.
  std::vector<std::string> restart = env;
  restart.push_back("TLVN_CACHE_HOST_PATH=" + node.primary().string());
  ASSERT_TRUE(node.worker().start(restart, testing::worker_binary(), 0ms));
  // The first registration is from before the kill and still counts, so the restarted worker has
  // only announced itself once there are two.
  ASSERT_TRUE(node.worker().wait_for_frames("worker:register", 2, 60s)) << node.log();
  const OJson refreshed = node.command("cmd:refresh_cache_status", OJson::object());
  EXPECT_EQ(refreshed["success"], true) << refreshed.dump();
  const OJson pulled = node.command("cmd:pull_inventory", {{"kinds", {"models"}}});
  ASSERT_EQ(pulled["success"], true) << pulled.dump();
  // Searching the whole dumped reply catches the staging directory in any field, be it a name, a
  // path or an error.
  EXPECT_EQ(pulled.dump().find("staging-tmp"), std::string::npos) << pulled.dump();
  for (const auto& entry : pulled["data"]["models"]["models"])
    EXPECT_EQ(entry["disk"], "shared") << "only the origin holds the model yet: " << entry.dump();
  // Covers the events of both runs, the killed one included.
  for (const auto& event : node.worker().payloads("worker:models_event"))
    EXPECT_EQ(event.dump().find("staging-tmp"), std::string::npos) << event.dump();
  // No names at all: the client must not take the half-made copy for a repository.
  EXPECT_EQ(testing::hub_js_scan(hub).names(), std::vector<std::string>{});

  payload.erase("maxBytesPerSecond");
  // A new id, so that the activity records of this staging can be told from those of the killed
  // one.
  payload["operationId"] = "op-again";
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  const fs::path blob = node.repo("org/shared") / "blobs" / util::sha256_hex(weights);
  // Compares all 16 MiB, which covers the part kept from the first run, the part added by the
  // second and the seam between them.
  EXPECT_EQ(testing::read_text(blob), weights);
  struct stat finished {};
  ASSERT_EQ(::stat(blob.c_str(), &finished), 0);
  // A rename within a file system keeps the inode, while a fresh copy would get another. Equal
  // numbers mean that the partial file itself became the blob.
  EXPECT_EQ(finished.st_ino, kept.st_ino) << "the partial file was continued, not copied again";
  const auto activities = node.worker().payloads("worker:activity");
  EXPECT_TRUE(std::any_of(activities.begin(), activities.end(), [](const OJson& a) {
    if (a.value("operationId", "") != "op-again" || !a["activity"].is_object() || !a["activity"].contains("sources"))
      return false;
    // Kept bytes are listed under a source of their own named "resumed", apart from those copied
    // in this run; the count must be above zero.
    for (const auto& s : a["activity"]["sources"])
      if (s["source"] == "resumed" && s["bytes"].get<std::uint64_t>() > 0) return true;
    return false;
  })) << "the second staging counts what the first one kept";
  EXPECT_EQ(testing::hub_js_scan(hub).names(), std::vector<std::string>{"org/shared"});
}

// An origin repository whose snapshot links to a file outside it: the copy
// from the mounted origin fails naming the link, and the primary hub is as it was.
TEST(StageResourcesE2e, AnOriginLinkOutOfItsRepositoryIsNeverCopied) {
  testing::TempDir scratch;
  const fs::path origin = scratch.path() / "origin";
  const fs::path repo =
      testing::HubFixture(origin).add_repo("org/shared", testing::kRevisionB, {{"config.json", "{}"}});
  testing::write_text(scratch.path() / "shadow", "root:x:0:0");
  // Relative to the repository, because that is how the expected error names the link. The same
  // string also creates the link, so the two cannot drift apart.
  const std::string leak = "snapshots/" + std::string(testing::kRevisionB) + "/shadow";
  // The target exists and can be read, so a copy that followed the link would succeed. Only the
  // rule about leaving the repository can stop it.
  fs::create_symlink(scratch.path() / "shadow", repo / leak);
  StageNode node({"TLVN_ENGINE_RUNTIME=process", "TLVN_MODELS_SHARED_PATH=" + origin.string()});
  const auto before = tree(node.primary());
  const OJson model = {{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}};
  EXPECT_EQ(node.stage(stage_payload(model, "op-link")),
            "copy failed: symbolic link \"" + leak + "\" does not resolve inside its repository")
      << node.log();
  // The repository also holds a harmless `config.json`, so this shows that the failed copy leaves
  // neither a partial result nor a staging directory behind.
  EXPECT_EQ(tree(node.primary()), before);
}

}  // namespace
}  // namespace tlvn
