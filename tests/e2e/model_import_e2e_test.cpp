// The model_import module through the built worker and the fake controller:
// the probe of a generated Hugging Face cache compared with a checked-in
// reply, its unit ids recomputed with sha256sum, clean-ups of one unit sent
// together, the module refused in the process runtime, and imports: a copy of
// a two-repository cache with its events, joined and refused repeats, a
// cancel, and the registry of a new connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_client.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/kept_open_writer.hpp"
#include "util/digest.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// An enrolled worker whose primary cache is in the test's folder.
class ImportNode : public testing::CacheNode {
 public:
  explicit ImportNode(std::vector<std::string> env = {}) : CacheNode(std::move(env), {}, Primary::BareFolder) {}
};

// The unit id rebuilt from its definition: the tag, a zero byte, then each of
// the four fields after its length as eight big-endian bytes; hashed by sha256sum.
std::string unit_id_by_sha256sum(const fs::path& scratch, const std::vector<std::string>& fields) {
  std::string bytes = "tolvane-model-import-unit-v1";
  bytes.push_back('\0');
  for (const auto& field : fields) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((field.size() >> shift) & 0xff));
    bytes += field;
  }
  testing::write_text(scratch, bytes);
  const auto run = testing::run_process({"sha256sum", scratch.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, 64);
}

// Every unit's id against its recomputation.
void expect_ids_recomputed(const OJson& data, const fs::path& scratch) {
  ASSERT_TRUE(data.contains("units")) << data.dump();
  for (const auto& unit : data["units"]) {
    const std::string kind = unit["kind"];
    const std::string fourth = kind == "gguf_quant" ? unit["group_key"].get<std::string>() : "";
    EXPECT_EQ(unit["id"], unit_id_by_sha256sum(scratch, {kind, unit["hf_repo"].get<std::string>(),
                                                         unit["revision"].get<std::string>(), fourth}))
        << unit.dump();
  }
}

TEST(ModelImportE2e, ProbeOfAGeneratedHubCache) {
  ImportNode node;
  const fs::path source = node.base() / "source";
  // The cache of the checked-in reply (tests/modules/data), generated the same way there.
  testing::HubFixture hub(source);
  hub.add_repo("b/x", testing::kRevisionA, {{"config.json", "{\"b\":1}"}, {"model.safetensors", "safetensors"}});
  hub.add_repo("a/y", testing::kRevisionB,
               {{"config.json", "{}"},
                {"mmproj-F16.gguf", "mmproj"},
                {"Q8/y-Q8_0-00001-of-00002.gguf", "q8-first-shard"},
                {"Q8/y-Q8_0-00002-of-00002.gguf", "q8-other-shard"},
                {"Q4/y-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                {"Q4/y-Q4_K_M-00002-of-00002.gguf", "q4-two"}});

  const auto probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  std::string expected = testing::read_text(testing::source_path("tests/modules/data/probe_hub_cache_reply.json"));
  const std::string placeholder = "{source}";
  ASSERT_NE(expected.find(placeholder), std::string::npos);
  expected.replace(expected.find(placeholder), placeholder.size(), source.string());
  EXPECT_EQ(probe["data"].dump(2) + "\n", expected);
  expect_ids_recomputed(probe["data"], node.base() / "id-bytes");

  // Each gguf unit: its two shards and both shared files, sizes adding up.
  for (const auto& unit : probe["data"]["units"]) {
    if (unit["kind"] != "gguf_quant") continue;
    EXPECT_EQ(unit["shard_count"], 2);
    EXPECT_EQ(unit["size_bytes"],
              unit["weight_bytes"].get<std::uint64_t>() + unit["shared_bytes"].get<std::uint64_t>());
    EXPECT_EQ(unit["shared_bytes"], 8) << "config.json and mmproj-F16.gguf";
  }

  const auto again = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  EXPECT_EQ(again["data"], probe["data"]);

  // b/x moves to a new revision: its unit gets a new id, a/y keeps its own.
  const fs::path bx = hub.repo_dir("b/x");
  const std::string revision_c = "fedcba9876543210fedcba9876543210fedcba98";
  fs::rename(bx / "snapshots" / std::string(testing::kRevisionA), bx / "snapshots" / revision_c);
  hub.write_ref("b/x", "main", revision_c);
  const auto revised = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(revised.value("success", false), true) << revised.dump();
  const auto& units = revised["data"]["units"];
  ASSERT_EQ(units.size(), 3u) << revised.dump();
  EXPECT_EQ(units[0]["id"], probe["data"]["units"][0]["id"]);
  EXPECT_EQ(units[1]["id"], probe["data"]["units"][1]["id"]);
  EXPECT_NE(units[2]["id"], probe["data"]["units"][2]["id"]);
  EXPECT_EQ(units[2]["revision"], revision_c);
  expect_ids_recomputed(revised["data"], node.base() / "id-bytes");

  const auto refused = node.command("cmd:probe_model_folder", {{"path", source.string()}, {"recursive", true}});
  EXPECT_EQ(refused.value("error", ""), "bad payload: unknown field `recursive`, expected `path`");
}

// Two clean-ups of the same unit sent together run one after the other: the
// first deletes the unit's files, the second finds them gone. A payload whose
// path is not the probe's is refused before anything is read.
TEST(ModelImportE2e, CleanupsOfOneUnitRunOneAfterTheOther) {
  ImportNode node;
  const fs::path source = node.base() / "source";
  testing::HubFixture hub(source);
  hub.add_repo("org/m", testing::kRevisionA,
               {{"config.json", "{}"},
                {"m-Q8_0.gguf", "q8-weights"},
                {"Q4/m-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                {"Q4/m-Q4_K_M-00002-of-00002.gguf", "q4-two"}});
  const auto probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  std::string q4;
  for (const auto& unit : probe["data"]["units"]) {
    if (unit["label"] == "Q4_K_M") q4 = unit["id"];
  }
  ASSERT_FALSE(q4.empty()) << probe.dump();
  const OJson payload = {{"path", source.string()}, {"expected", probe["data"]}, {"selectedUnitIds", {q4}}};

  for (const char* id : {"del-1", "del-2"}) {
    node.controller().send_json(
        {{"type", "cmd:delete_model_folder_units"}, {"requestId", id}, {"payload", payload}, {"timestamp", 0}});
  }
  std::map<std::string, OJson> replies;
  node.controller().wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          const auto j = f.json();
          if (j.is_object() && j.value("type", "") == "worker:command_response") {
            const std::string rid = j["payload"].value("requestId", "");
            if (rid.starts_with("del-")) replies[rid] = j["payload"];
          }
        }
        return replies.size() == 2;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(replies.size(), 2u) << node.log();
  std::vector<std::string> answers;
  for (const auto& [rid, reply] : replies) {
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    answers.push_back(reply["data"].dump());
  }
  std::ranges::sort(answers);
  const std::string deleted = R"({"deletedUnitIds":[")" + q4 + R"("],"alreadyAbsentUnitIds":[]})";
  const std::string absent = R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[")" + q4 + R"("]})";
  EXPECT_EQ(answers, (std::vector<std::string>{deleted, absent}));
  const fs::path snapshot = hub.repo_dir("org/m") / "snapshots" / std::string(testing::kRevisionA);
  EXPECT_FALSE(fs::exists(snapshot / "Q4"));
  EXPECT_TRUE(fs::exists(snapshot / "m-Q8_0.gguf"));

  OJson elsewhere = payload;
  elsewhere["path"] = (node.base() / "other").string();
  const auto refused = node.command("cmd:delete_model_folder_units", elsewhere);
  EXPECT_EQ(refused.value("error", ""),
            "bad payload: path must equal the canonical path returned by the cleanup probe");
}

// The frames of the controller as JSON, in arrival order.
std::vector<OJson> received_json(const testing::FakeController& controller) {
  std::vector<OJson> out;
  for (const auto& f : controller.frames()) {
    auto j = f.json();
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The reply to `request_id` as it arrived, waiting for it.
OJson reply_of(testing::FakeController& controller, const std::string& request_id,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
  OJson reply;
  controller.wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          const auto j = f.json();
          if (j.is_object() && j.value("type", "") == "worker:command_response" &&
              j["payload"].value("requestId", "") == request_id) {
            reply = j["payload"];
            return true;
          }
        }
        return false;
      },
      limit);
  return reply;
}

void send_command(testing::FakeController& controller, const std::string& kind, const std::string& request_id,
                  const OJson& payload) {
  controller.send_json({{"type", kind}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 0}});
}

// A hub cache of two repositories at one revision, probed by the node.
struct TwoRepositorySource {
  explicit TwoRepositorySource(ImportNode& node) : source(node.base() / "source"), hub(source) {
    hub.add_repo("a/x", testing::kRevisionA, {{"config.json", "{\"a\":1}"}, {"model.safetensors", "weights of a/x"}});
    hub.add_repo("b/y", testing::kRevisionA, {{"config.json", "{}"}, {"sub/model.safetensors", "b/y weights"}});
    probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
    EXPECT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  }
  [[nodiscard]] OJson request(const std::string& operation_id, const std::string& mode) const {
    OJson ids = OJson::array();
    for (const auto& unit : probe["data"]["units"]) ids.push_back(unit["id"]);
    return {{"operationId", operation_id}, {"path", source.string()}, {"mode", mode},
            {"slug", nullptr},             {"expectedRootSha256", nullptr}, {"expected", probe["data"]},
            {"selectedUnitIds", ids}};
  }
  fs::path source;
  testing::HubFixture hub;
  OJson probe;
};

// The whole road of a copy import: the reply equals the checked-in outcome,
// and before it the controller has the analysis snapshot, exactly one models
// event "imported" and exactly one closing activity record; the cache holds
// both repositories with their refs, snapshot files and import markers.
TEST(ModelImportE2e, CopyImportOfAHubCacheWithTwoRepositories) {
  ImportNode node;
  TwoRepositorySource src(node);
  send_command(node.controller(), "cmd:import_model_folder", "imp-1", src.request("op-copy", "copy"));
  const OJson reply = reply_of(node.controller(), "imp-1");
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << node.log();
  const std::string expected =
      testing::read_text(testing::source_path("tests/modules/data/import_copy_two_repositories_reply.json"));
  EXPECT_EQ(reply["data"].dump(2) + "\n", expected);

  std::size_t analysing = 0, models_events = 0, closing = 0;
  for (const auto& frame : received_json(node.controller())) {
    const std::string type = frame.value("type", "");
    if (type == "worker:command_response" && frame["payload"].value("requestId", "") == "imp-1") break;
    const auto& payload = frame["payload"];
    if (type == "worker:models_event") {
      ++models_events;
      EXPECT_EQ(payload["reason"], "imported") << payload.dump();
    }
    if (type != "worker:activity" || payload.value("operationId", "") != "op-copy") continue;
    if (payload["activity"].is_null()) {
      ++closing;
    } else if (payload["activity"].value("detail", "") == "analysing import source") {
      ++analysing;
      EXPECT_EQ(payload["activity"]["name"], src.source.string());
      EXPECT_EQ(payload["activity"]["kind"], "model");
    }
  }
  EXPECT_EQ(analysing, 1u);
  EXPECT_EQ(models_events, 1u);
  EXPECT_EQ(closing, 1u);

  const std::string revision(testing::kRevisionA);
  for (const auto& [repo, file, content] : {std::tuple{"models--a--x", "model.safetensors", "weights of a/x"},
                                            std::tuple{"models--b--y", "sub/model.safetensors", "b/y weights"}}) {
    const fs::path dir = node.primary() / "hub" / repo;
    EXPECT_EQ(testing::read_text(dir / "refs" / "main"), revision);
    EXPECT_EQ(testing::read_text(dir / "snapshots" / revision / file), content);
    const auto marker = OJson::parse(testing::read_text(fs::path(dir.string() + ".tlvn.lock")));
    EXPECT_EQ(marker["source"], "selected-folder-import") << marker.dump();
  }
  // A copy leaves the source as it was.
  EXPECT_TRUE(fs::exists(src.hub.repo_dir("a/x") / "snapshots" / revision / "model.safetensors"));

  // The hub's own JavaScript client reads the imported repositories (it
  // lists the top level of a snapshot only).
  const OJson listed = testing::hub_js_scan(node.primary() / "hub").repos;
  const OJson expected_listing =
      OJson::parse(R"([{"name":"a/x","type":"model","revisions":[{"commit":")" + revision +
                   R"(","refs":["main"],"files":[["config.json",7],["model.safetensors",14]]}]},)"
                   R"({"name":"b/y","type":"model","revisions":[{"commit":")" +
                   revision + R"(","refs":["main"],"files":[["config.json",2]]}]}])");
  EXPECT_EQ(listed, expected_listing);

  // The imported repository serves a staging: nothing is fetched from the
  // upstream its plan names.
  testing::FileServer upstream;
  OJson files = OJson::array();
  for (const auto& [path, content] : {std::pair{"config.json", "{\"a\":1}"},
                                      std::pair{"model.safetensors", "weights of a/x"}}) {
    upstream.put(std::string("/up/") + path, content);
    files.push_back({{"relPath", path},
                     {"sizeBytes", std::string_view(content).size()},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(content)}}},
                     {"sources", OJson::array({{{"kind", "upstream"}, {"url", upstream.base_url() + "/up/" + path}}})}});
  }
  const OJson staged = node.command(
      "cmd:stage_resources", {{"model", {{"hfRepo", "a/x"}, {"revision", revision}, {"source", "hf"}, {"downloadable", true}}},
                              {"targetStorage", "primary"},
                              {"operationId", "op-stage"},
                              {"sourcePlan", {{"files", files}}}});
  EXPECT_EQ(staged["data"].dump(), R"({"staged":true})") << staged.dump() << node.log();
  EXPECT_TRUE(upstream.requests().empty());
}

// A cancel of an id that no import has stops nothing; after the connection
// ends, the new connection's module has forgotten the old import, so the
// same id starts a new operation (which finds everything present).
TEST(ModelImportE2e, ANewConnectionForgetsTheOldImport) {
  ImportNode node;
  TwoRepositorySource src(node);
  const OJson request = src.request("op-again", "copy");
  ASSERT_EQ(node.command("cmd:import_model_folder", request).value("success", false), true) << node.log();
  const OJson unknown = node.command("cmd:cancel_model_import", {{"operationId", "op-unknown"}});
  EXPECT_EQ(unknown["data"].dump(), R"({"operationId":"op-unknown","stopped":false})");

  node.controller().send_close(1000, "bye");
  ASSERT_TRUE(node.worker().wait_for_frames("worker:register", 2)) << node.log();
  const OJson again = node.command("cmd:import_model_folder", request);
  ASSERT_EQ(again.value("success", false), true) << again.dump() << node.log();
  EXPECT_EQ(again["data"]["status"], "completed");
  ASSERT_EQ(again["data"]["published"].size(), 2u) << again.dump();
  for (const auto& entry : again["data"]["published"]) EXPECT_EQ(entry["outcome"], "already_present");
}

// A revision the node staged itself from the shared origin (snapshot links
// into the repository's own blobs) is already present for an import of the
// same revision from a folder: by copy, by link, and by move, which then
// removes the source. A raw clean-up of the node's state folder is refused
// and removes nothing.
TEST(ModelImportE2e, AStagedRevisionImportsAsAlreadyPresent) {
  testing::TempDir scratch;
  const fs::path origin = fs::canonical(scratch.path()) / "origin";
  const std::vector<testing::HubFile> files = {{"config.json", "{\"staged\":1}"},
                                               {"model.safetensors", "weights staged from the origin"}};
  testing::HubFixture(origin).add_repo("org/staged", testing::kRevisionA, files);
  ImportNode node({"TLVN_MODELS_SHARED_PATH=" + origin.string()});
  const OJson staged = node.command("cmd:stage_resources",
                                    {{"model", {{"hfRepo", "org/staged"}, {"source", "hf"}, {"downloadable", false}}},
                                     {"targetStorage", "primary"},
                                     {"operationId", "op-stage"}});
  ASSERT_EQ(staged["data"].dump(), R"({"staged":true})") << staged.dump() << node.log();
  const std::string revision(testing::kRevisionA);
  const fs::path repo = node.primary() / "hub" / "models--org--staged";
  ASSERT_TRUE(fs::is_symlink(repo / "snapshots" / revision / "model.safetensors")) << "the staged layout links";
  const std::string before = testing::tree_listing(repo);

  const fs::path source = node.base() / "source";
  testing::HubFixture hub(source);
  hub.add_repo("org/staged", testing::kRevisionA, files);
  const auto probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  for (const char* mode : {"copy", "link", "move"}) {
    SCOPED_TRACE(mode);
    const OJson request = {{"operationId", std::string("op-") + mode},
                           {"path", source.string()},
                           {"mode", mode},
                           {"expected", probe["data"]},
                           {"selectedUnitIds", {probe["data"]["units"][0]["id"]}}};
    const OJson reply = node.worker().command("cmd:import_model_folder", request, std::chrono::seconds(120));
    ASSERT_EQ(reply.value("success", false), true) << reply.dump() << node.log();
    EXPECT_EQ(reply["data"]["status"], "completed") << reply.dump();
    ASSERT_EQ(reply["data"]["published"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["data"]["published"][0]["outcome"], "already_present") << reply.dump();
    EXPECT_EQ(testing::tree_listing(repo), before);
  }
  EXPECT_FALSE(fs::exists(hub.repo_dir("org/staged"))) << "the move's source goes once the files matched";

  const fs::path state = node.worker().node().host_path("/var/lib/tolvane");
  testing::write_text(state / "w.bin", "state");
  const auto raw = node.command("cmd:probe_model_folder", {{"path", "/var/lib/tolvane"}});
  ASSERT_EQ(raw.value("success", false), true) << raw.dump() << node.log();
  const std::string state_before = testing::tree_listing(state);
  const auto refused = node.command(
      "cmd:delete_model_folder_units",
      {{"path", "/var/lib/tolvane"}, {"expected", raw["data"]}, {"selectedUnitIds", {raw["data"]["units"][0]["id"]}}});
  EXPECT_EQ(refused.value("error", ""),
            "cleanup source /var/lib/tolvane is the node state folder /var/lib/tolvane; the node never removes its own "
            "data")
      << refused.dump();
  EXPECT_EQ(testing::tree_listing(state), state_before);
}

// Gives `root` and everything below it to `uid` (folders 0755, files 0644),
// links included as links.
void give_tree(const fs::path& root, uid_t uid) {
  const auto give = [uid](const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    if (fs::is_symlink(p)) return;
    fs::permissions(p, fs::is_directory(p) ? fs::perms(0755) : fs::perms(0644));
  };
  give(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) give(e.path());
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The published entry of `hf_repo` in an import's reply.
OJson published_entry(const OJson& reply, const std::string& hf_repo) {
  for (const auto& entry : reply["data"]["published"]) {
    if (entry["hfRepo"] == hf_repo) return entry;
  }
  ADD_FAILURE() << hf_repo << " is not published: " << reply.dump();
  return OJson::object();
}

// Link and move imports of uid 1001's repositories publish copies the node
// owns, and say so: the weights uid 1001 then writes through descriptors it
// opened before the imports change nothing the node published. The node's
// own repositories are still linked (the very inodes) and moved (the very
// folder), with nothing said.
TEST(ModelImportE2e, LinksAndMovesOfAnotherUsersFilesPublishTheNodesCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kUser = 1001;
  ImportNode node;
  const fs::path source = node.base() / "source";
  testing::HubFixture hub(source);
  const std::string revision(testing::kRevisionA);
  const std::string weights = "weights the node imported";
  for (const char* repo : {"user/linked", "user/moved", "node/linked", "node/moved"}) {
    hub.add_repo(repo, revision, {{"config.json", "{}"}, {"model.safetensors", weights}});
    give_tree(hub.repo_dir(repo), std::string_view(repo).starts_with("user/") ? kUser : ::geteuid());
  }
  // The user reaches its files: the folders above them let others through.
  ASSERT_EQ(node.base().parent_path(), fs::canonical(fs::temp_directory_path()));
  for (fs::path p = hub.hub(); p != node.base().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  const auto blob_of = [&](const char* repo) {
    return fs::canonical(hub.repo_dir(repo) / "snapshots" / revision / "model.safetensors");
  };
  const fs::path user_linked_blob = blob_of("user/linked");
  const fs::path node_linked_blob = blob_of("node/linked");
  const ino_t node_moved_folder = status_of(hub.repo_dir("node/moved")).st_ino;
  testing::KeptOpenWriter writer(kUser, {user_linked_blob, blob_of("user/moved")});
  ASSERT_TRUE(writer.opened()) << "uid 1001 could not open its own files";

  const auto probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  // Each import takes the two repositories of its mode.
  const auto request = [&](const std::string& mode, std::string_view repos) {
    OJson ids = OJson::array();
    for (const auto& unit : probe["data"]["units"]) {
      if (unit["hf_repo"].get<std::string>().ends_with(repos)) ids.push_back(unit["id"]);
    }
    return OJson{{"operationId", "op-" + mode}, {"path", source.string()}, {"mode", mode},
                 {"slug", nullptr},             {"expectedRootSha256", nullptr}, {"expected", probe["data"]},
                 {"selectedUnitIds", ids}};
  };
  const OJson linked = node.worker().command("cmd:import_model_folder", request("link", "/linked"),
                                             std::chrono::seconds(120));
  ASSERT_EQ(linked.value("success", false), true) << linked.dump() << node.log();
  EXPECT_EQ(linked["data"]["status"], "completed") << linked.dump();
  const OJson moved = node.worker().command("cmd:import_model_folder", request("move", "/moved"),
                                            std::chrono::seconds(120));
  ASSERT_EQ(moved.value("success", false), true) << moved.dump() << node.log();
  EXPECT_EQ(moved["data"]["status"], "completed") << moved.dump();
  for (const auto& [reply, repo, copied] :
       {std::tuple{&linked, "user/linked", true}, std::tuple{&linked, "node/linked", false},
        std::tuple{&moved, "user/moved", true}, std::tuple{&moved, "node/moved", false}}) {
    SCOPED_TRACE(repo);
    const OJson entry = published_entry(*reply, repo);
    EXPECT_EQ(entry.value("outcome", ""), "published") << entry.dump();
    EXPECT_EQ(entry.contains("copied"), copied) << entry.dump();
    EXPECT_EQ(entry.value("copied", false), copied) << entry.dump();
  }
  EXPECT_EQ(linked["data"]["published"].size() + moved["data"]["published"].size(), 4u);

  const auto published = [&](const char* repo) {
    return node.repo(repo) / "snapshots" / revision / "model.safetensors";
  };
  for (const char* repo : {"user/linked", "user/moved"}) {
    SCOPED_TRACE(repo);
    for (const fs::path& p : {node.repo(repo), published(repo)}) {
      EXPECT_EQ(status_of(p).st_uid, ::geteuid()) << p;
      EXPECT_EQ(status_of(p).st_mode & (S_IWGRP | S_IWOTH), 0u) << p;
    }
  }
  EXPECT_NE(status_of(published("user/linked")).st_ino, status_of(user_linked_blob).st_ino);
  EXPECT_FALSE(fs::exists(hub.repo_dir("user/moved"))) << "a move leaves no source";
  // The node's own files: the very inodes linked, the very folder moved.
  EXPECT_EQ(status_of(published("node/linked")).st_ino, status_of(node_linked_blob).st_ino);
  EXPECT_EQ(status_of(node.repo("node/moved")).st_ino, node_moved_folder);
  EXPECT_FALSE(fs::exists(hub.repo_dir("node/moved")));

  ASSERT_TRUE(writer.write_now("REWRITTEN")) << "uid 1001 could not write through its descriptors";
  EXPECT_EQ(testing::read_text(user_linked_blob).substr(0, 9), "REWRITTEN") << "the write reached the source";
  for (const char* repo : {"user/linked", "user/moved"}) {
    EXPECT_EQ(testing::read_text(published(repo)), weights) << repo;
  }
}

// A move of uid 1001's repository publishes the node's copies, then removes
// the source; when that removal stops partway (here a file even root may not
// remove), the published repository stands, and the reply says so: published
// as copies, the run partial, and what is left of the source and why.
TEST(ModelImportE2e, AMoveWhoseSourceCannotBeWhollyRemovedKeepsItsPublicationAndSaysWhatIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ImportNode node;
  const fs::path source = node.base() / "source";
  testing::HubFixture hub(source);
  const std::string revision(testing::kRevisionA);
  const std::string weights = "weights the node imported";
  hub.add_repo("user/moved", revision, {{"config.json", "{}"}, {"model.safetensors", weights}});
  give_tree(hub.repo_dir("user/moved"), 1001);
  const fs::path stuck = fs::canonical(hub.repo_dir("user/moved") / "snapshots" / revision / "model.safetensors");
  if (!testing::set_immutable(stuck, true)) GTEST_SKIP() << "the test's filesystem has no immutable flag";
  struct Unstick {
    fs::path file;
    ~Unstick() { (void)testing::set_immutable(file, false); }
  } unstick{stuck};

  const auto probe = node.command("cmd:probe_model_folder", {{"path", source.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << node.log();
  OJson ids = OJson::array();
  for (const auto& unit : probe["data"]["units"]) ids.push_back(unit["id"]);
  const OJson request = {{"operationId", "op-move"},  {"path", source.string()}, {"mode", "move"},
                         {"slug", nullptr},           {"expectedRootSha256", nullptr}, {"expected", probe["data"]},
                         {"selectedUnitIds", ids}};
  const OJson reply = node.worker().command("cmd:import_model_folder", request, std::chrono::seconds(120));
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << node.log();
  EXPECT_EQ(reply["data"]["status"], "partial") << reply.dump();
  EXPECT_TRUE(reply["data"]["failed"].empty()) << reply.dump();
  const OJson entry = published_entry(reply, "user/moved");
  EXPECT_EQ(entry.value("outcome", ""), "published") << entry.dump();
  EXPECT_EQ(entry.value("copied", false), true) << entry.dump();
  ASSERT_TRUE(entry.contains("sourceLeft")) << entry.dump();
  const OJson& left = entry["sourceLeft"];
  EXPECT_EQ(left.value("path", ""), hub.repo_dir("user/moved").string()) << left.dump();
  EXPECT_TRUE(left.value("reason", "").starts_with("remove source after move: ")) << left.dump();
  EXPECT_GE(left.value("files", 0u), 1u) << left.dump();
  EXPECT_GE(left.value("bytes", 0u), weights.size()) << left.dump();
  const std::string summary = reply["data"].value("summary", "");
  EXPECT_NE(summary.find("the source was not wholly removed"), std::string::npos) << summary;

  // The published repository is the node's, whole.
  const fs::path published = node.repo("user/moved") / "snapshots" / revision / "model.safetensors";
  EXPECT_EQ(testing::read_text(published), weights);
  EXPECT_EQ(status_of(published).st_uid, ::geteuid());
  EXPECT_TRUE(fs::exists(stuck)) << "what could not be removed is left as it is";
}

TEST(ModelImportE2e, UnavailableInTheProcessRuntime) {
  ImportNode node({"TLVN_ENGINE_RUNTIME=PROCESS"});
  const auto status = node.command("cmd:host_status", OJson::object());
  OJson entry;
  for (const auto& m : status["data"]["modules"]) {
    if (m["name"] == "model_import") entry = m;
  }
  EXPECT_EQ(entry["available"], false) << status.dump();
  EXPECT_EQ(entry["detail"], "local model import unavailable in process runtime") << status.dump();

  fs::create_directories(node.base() / "raw");
  testing::write_text(node.base() / "raw" / "w.bin", "w");
  const auto probe = node.command("cmd:probe_model_folder", {{"path", (node.base() / "raw").string()}});
  EXPECT_EQ(probe.value("success", true), false);
  EXPECT_EQ(probe.value("error", ""),
            "capability unavailable: model_import \u2014 local model import unavailable in process runtime");
}

}  // namespace
}  // namespace tlvn
