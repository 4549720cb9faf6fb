// What a stage killed mid-transfer leaves in the built worker's cache: its
// partial download in the per-plan staging folder counts in the cache status
// the operator reads, stays a week after the last stage that used it (the
// next staging resumes from it) and is then swept by the next worker. So
// does the staging folder of a killed import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cache/repo_state.hpp"
#include "enrolled_worker/cache_node.hpp"
#include "file_server/file_server.hpp"
#include "staging_e2e_support.hpp"
#include "util/digest.hpp"

namespace tlvn::staging_leftovers_e2e {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using staging_e2e::peer_path;

constexpr std::string_view kWeights = "weights/model.safetensors";
constexpr std::size_t kWeightsSize = 24u << 20;  // below the size that is split into parts

// A model whose weights come from the peer and its config from upstream.
struct PlannedModel {
  std::string repo;
  std::vector<std::pair<std::string, std::string>> files;

  PlannedModel(std::string repo_id, char fill)
      : repo(std::move(repo_id)),
        files{{"config.json", R"({"arch":"x"})"}, {std::string(kWeights), std::string(kWeightsSize, fill)}} {}
  [[nodiscard]] OJson manifest() const {
    OJson list = OJson::array();
    std::uint64_t total = 0;
    std::string lines;
    for (const auto& [path, content] : files) {
      const std::string digest = util::sha256_hex(content);
      list.push_back({{"path", path}, {"sha256", digest}, {"size", content.size()}});
      lines += path + "\n" + digest + "\n" + std::to_string(content.size()) + "\n";
      total += content.size();
    }
    return {{"version", 1}, {"files", list}, {"total_size", total}, {"root_sha256", util::sha256_hex(lines)}};
  }
  [[nodiscard]] std::string revision() const { return manifest()["root_sha256"]; }
  [[nodiscard]] std::string peer_base() const { return "/" + repo; }
  void serve(testing::FileServer& peer, testing::FileServer& upstream) const {
    for (const auto& [path, content] : files) {
      peer.put(peer_base() + peer_path(path), content);
      upstream.put("/up/" + repo + "/" + path, content);
    }
  }
  [[nodiscard]] OJson payload(const testing::FileServer& peer, const testing::FileServer& upstream,
                              const std::string& operation_id) const {
    OJson list = OJson::array();
    for (const auto& [path, content] : files) {
      const OJson source = path == kWeights
                               ? OJson{{"kind", "peer"},
                                       {"baseUrl", peer.base_url() + peer_base() + "/files"},
                                       {"grant", "grant-1"},
                                       {"source", "node-2"}}
                               : OJson{{"kind", "upstream"}, {"url", upstream.base_url() + "/up/" + repo + "/" + path}};
      list.push_back({{"relPath", path},
                      {"sizeBytes", content.size()},
                      {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(content)}}},
                      {"sources", OJson::array({source})}});
    }
    return {{"model", {{"hfRepo", repo}, {"source", "hf"}, {"downloadable", true}, {"manifest", manifest()}}},
            {"targetStorage", "primary"},
            {"operationId", operation_id},
            {"sourcePlan", {{"files", list}}}};
  }
  [[nodiscard]] fs::path staging(const fs::path& primary) const {
    std::string dashed;
    for (const char c : repo) dashed += c == '/' ? std::string("--") : std::string(1, c);
    return primary / "hub" / ".staging-tmp" / ("models--" + dashed) / revision();
  }
};

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Every entry of the tree `top` (itself too) last modified `days` ago.
void age_tree(const fs::path& top, int days) {
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  std::vector<fs::path> entries{top};
  for (const auto& e : fs::recursive_directory_iterator(top)) entries.push_back(e.path());
  for (const auto& p : entries) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

bool resumed_in(const std::vector<OJson>& activities, const std::string& operation_id) {
  return std::any_of(activities.begin(), activities.end(), [&](const OJson& a) {
    if (a.value("operationId", "") != operation_id || !a["activity"].is_object() || !a["activity"].contains("sources"))
      return false;
    for (const auto& s : a["activity"]["sources"])
      if (s["source"] == "resumed" && s["bytes"].get<std::uint64_t>() > 0) return true;
    return false;
  });
}

TEST(StagingLeftoversE2e, AKilledStagesPartialCountsInTheStatusStaysAWeekForItsResumeAndIsThenSwept) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const PlannedModel resumed("org/model", 'r');
  const PlannedModel abandoned("org/abandoned", 'a');
  resumed.serve(peer, upstream);
  abandoned.serve(peer, upstream);
  const std::vector<std::string> env = {"TLVN_ENGINE_RUNTIME=process"};
  testing::CacheNode node(env);

  // Both stages paced, so the kill lands inside their weights.
  for (const auto* model : {&resumed, &abandoned}) {
    OJson payload = model->payload(peer, upstream, "op-" + model->repo);
    payload["maxBytesPerSecond"] = 2u << 20;
    node.send("cmd:stage_resources", payload);
  }
  const auto partial = [&](const PlannedModel& m) { return size_of(m.staging(node.primary()) / kWeights); };
  ASSERT_TRUE(testing::eventually([&] { return partial(resumed) >= (8u << 20) && partial(abandoned) > 0; }, 90s))
      << node.log();
  node.worker().kill();
  const auto kept_bytes = partial(resumed);
  ASSERT_LT(kept_bytes, kWeightsSize);

  // One left for six days, the other for eight; then the worker starts again.
  age_tree(resumed.staging(node.primary()), 6);
  age_tree(abandoned.staging(node.primary()), 8);
  std::vector<std::string> restart = env;
  restart.push_back("TLVN_CACHE_HOST_PATH=" + node.primary().string());
  ASSERT_TRUE(node.worker().start(restart)) << node.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(abandoned.staging(node.primary())); }, 60s))
      << "a partial untouched for eight days is swept\n"
      << node.log();
  EXPECT_EQ(partial(resumed), kept_bytes) << "a partial untouched for six days stays";

  // The partial holds the operator's disk: the status counts it (at least
  // 8 MiB, 0.01 GB), though no model is there yet.
  const OJson status = node.command("cmd:refresh_cache_status", OJson::object());
  ASSERT_EQ(status["success"], true) << status.dump();
  OJson primary_root;
  for (const auto& root : status["data"])
    if (root["path"] == node.primary().string()) primary_root = root;
  ASSERT_TRUE(primary_root.is_object()) << status.dump();
  EXPECT_GE(primary_root["used_by_models_gb"].get<double>(), 0.01) << primary_root.dump();
  const OJson pulled = node.command("cmd:pull_inventory", {{"kinds", {"models"}}});
  EXPECT_EQ(pulled["data"]["models"]["models"], OJson::array()) << pulled.dump();

  // The next staging of that revision resumes from what was kept.
  EXPECT_EQ(testing::outcome(node.command("cmd:stage_resources", resumed.payload(peer, upstream, "op-again"), 120s)),
            R"(ok: {"staged":true})")
      << node.log();
  EXPECT_TRUE(resumed_in(node.worker().payloads("worker:activity"), "op-again"));
  EXPECT_EQ(size_of(node.repo(resumed.repo) / "snapshots" / resumed.revision() / kWeights), kWeightsSize);
}

// An import staging folder as a killed import leaves it in the primary hub:
// the node's own (this test runs as the worker's user), private, with its
// identity file beside it bound to it; `bytes` of a partial file in it.
fs::path leave_import_staging(const fs::path& primary, const std::string& repo_dir, std::size_t bytes) {
  const fs::path folder = primary / "hub" / ("." + repo_dir + ".tlvn-import-0123456789abcdef0123456789abcdef01234567");
  fs::create_directories(folder / "snapshots");
  fs::permissions(folder, fs::perms::owner_all);
  testing::write_text(folder / "snapshots" / "model.safetensors", std::string(bytes, 'i'));
  struct stat st {};
  EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
  testing::write_text(fs::path(folder.string() + ".identity"),
                      cache::bound_mark_text("selected-files-v1", cache::identity_of(st)));
  return folder;
}

TEST(StagingLeftoversE2e, AKilledImportsStagingCountsInTheStatusStaysAWeekAndIsThenSwept) {
  fs::path abandoned;
  fs::path recent;
  // An age the worker cannot take: a week, said once.
  testing::CacheNode node({"TLVN_ENGINE_RUNTIME=process", "TLVN_PARTIAL_STAGING_MAX_AGE_SECS=1e3"},
                          [&](testing::CacheNode& n) {
                            abandoned = leave_import_staging(n.primary(), "models--org--abandoned", 1 << 20);
                            recent = leave_import_staging(n.primary(), "models--org--recent", 12u << 20);
                            age_tree(abandoned, 8);
                            age_tree(recent, 6);
                          });
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(abandoned); }, 60s))
      << "an import staging untouched for eight days is swept\n"
      << node.log();
  EXPECT_FALSE(fs::exists(fs::path(abandoned.string() + ".identity")));
  EXPECT_EQ(size_of(recent / "snapshots" / "model.safetensors"), 12u << 20) << "one untouched for six days stays";

  // It holds the operator's disk: the status counts it (12 MiB, 0.01 GB),
  // though no model is there.
  const OJson status = node.command("cmd:refresh_cache_status", OJson::object());
  ASSERT_EQ(status["success"], true) << status.dump();
  OJson primary_root;
  for (const auto& root : status["data"])
    if (root["path"] == node.primary().string()) primary_root = root;
  ASSERT_TRUE(primary_root.is_object()) << status.dump();
  EXPECT_GE(primary_root["used_by_models_gb"].get<double>(), 0.01) << primary_root.dump();

  const std::string log = node.log();
  std::size_t warnings = 0;
  for (auto at = log.find("invalid partial staging age"); at != std::string::npos;
       at = log.find("invalid partial staging age", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("1e3"), std::string::npos) << log;
  EXPECT_NE(log.find("604800"), std::string::npos) << log;
}

}  // namespace
}  // namespace tlvn::staging_leftovers_e2e
