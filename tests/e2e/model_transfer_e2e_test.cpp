// The model-transfer listener of the real daemon: the controller's
// registration answer carries the model-transfer token, the node serves the
// hub repositories of its primary cache to peers holding grants signed with
// it, and answers the model_transfer commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_controller/gateway_registration.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "transfer_fixture/grant_maker.hpp"
#include "transfer_fixture/raw_http.hpp"
#include "util/digest.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
constexpr std::string_view kE2eRepo = "org/model";
constexpr std::string_view kE2eToken = "e2e-model-transfer-token";

class TransferNode {
 public:
  explicit TransferNode(std::vector<std::string> extra_env = {}) : hub_(worker_.dir() / "cache") {
    testing::answer_registrations_with_gateway_credentials(worker_.controller(), worker_.pki(),
                                                           {.data_token = "e2e-data-token",
                                                            .metrics_scrape_token = std::nullopt,
                                                            .model_transfer_token = std::string(kE2eToken)});
    fs::create_directories(worker_.dir() / "cache");
    write_manifest(R"({"enabled":true})", false);
    port_ = free_tcp_port();
    std::vector<std::string> env{"TLVN_DATA_PORT=" + std::to_string(free_tcp_port()),
                                 "TLVN_MODEL_TRANSFER_PORT=" + std::to_string(port_),
                                 "TLVN_MANIFEST_PATH=" + (worker_.dir() / "manifest.json").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    worker_.start(env, testing::worker_binary(), 0s);
    ready_ = testing::eventually(
        [&] { return testing::raw_http(port_, testing::http_get("/__tlvn_model_transfer_probe__")).status == 204; },
        60s);
    EXPECT_TRUE(ready_) << log();
    if (ready_) worker_id_ = worker_.worker_id();
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string log() const { return worker_.log(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] testing::HubFixture& hub() { return hub_; }
  [[nodiscard]] const testing::TempDir& dir() const { return worker_.dir(); }
  [[nodiscard]] fs::path repo() const { return hub_.repo_dir(kE2eRepo); }
  [[nodiscard]] fs::path snapshot() const { return repo() / "snapshots" / std::string(testing::kRevisionA); }

  void write_manifest(const std::string& peer_serve, bool external_rental) const {
    testing::write_text(dir() / "manifest.json", R"({"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                                     (dir() / "cache").string() + R"("}],"peerServe":)" + peer_serve +
                                                     R"(,"externalRental":)" + (external_rental ? "true" : "false") +
                                                     "}");
  }
  // A grant for this node's files, signed with `key` (the node's token unless told).
  [[nodiscard]] std::string grant(const std::string& kind = "models", std::string_view key = kE2eToken) const {
    return grant_for(kE2eRepo, testing::kRevisionA, kind, key);
  }
  // The same for another repository and revision of this node.
  [[nodiscard]] std::string grant_for(std::string_view repo, std::string_view revision,
                                      const std::string& kind = "models", std::string_view key = kE2eToken) const {
    return testing::make_grant(testing::grant_payload({.source_node_id = worker_id_,
                                                       .dest_node_id = "peer-node",
                                                       .kind = kind,
                                                       .hf_repo = std::string(repo),
                                                       .revision = std::string(revision)}),
                               key);
  }
  [[nodiscard]] std::string url(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/models/models--org--model/" + rel;
  }

  OJson command(const std::string& kind, const OJson& payload, std::chrono::milliseconds limit = 30s) {
    return worker_.command(kind, payload, limit);
  }

 private:
  testing::EnrolledWorker worker_;
  testing::HubFixture hub_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::string worker_id_;
};

// Writing, hashing and comparing hundreds of MiB takes minutes on a loaded
// machine: such a tool is given the test's own time, not a short bound.
testing::ProcessOptions large_file_tool() {
  testing::ProcessOptions opts;
  opts.timeout = std::chrono::minutes(4);
  return opts;
}

testing::ProcessOptions no_proxy() {
  testing::ProcessOptions opts;
  opts.env["http_proxy"] = std::nullopt;
  opts.env["HTTP_PROXY"] = std::nullopt;
  opts.env["all_proxy"] = std::nullopt;
  opts.env["ALL_PROXY"] = std::nullopt;
  opts.timeout = std::chrono::minutes(4);
  return opts;
}

TEST(ModelTransferE2e, CurlAndAria2cReceiveCacheFilesByteForByte) {
  TransferNode node;
  ASSERT_TRUE(node.ready());
  node.hub().add_repo(kE2eRepo, testing::kRevisionA, {{"config.json", R"({"arch":"x"})"}});
  // 1 GiB of random bytes as a blob, linked from the snapshot as the hub does.
  const auto blob = node.repo() / "blobs" / "big-blob";
  ASSERT_EQ(
      testing::run_process({"sh", "-c", "head -c 1073741824 /dev/urandom > \"$0\"", blob.string()}, large_file_tool())
          .exit_code,
      0);
  fs::create_symlink("../../blobs/big-blob", node.snapshot() / "big.bin");

  const auto out = node.dir() / "curl-config.json";
  const auto curl = testing::run_process({"curl", "-sS", "--fail", "-H", "Authorization: Bearer " + node.grant(), "-o",
                                          out.string(), node.url("config.json")},
                                         no_proxy());
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  const auto config_link = fs::read_symlink(node.snapshot() / "config.json");
  EXPECT_TRUE(config_link.string().starts_with("../../blobs/")) << config_link;
  EXPECT_EQ(testing::run_process({"cmp", out.string(), (node.snapshot() / "config.json").string()}).exit_code, 0);

  const auto aria = testing::run_process({"aria2c", "-q", "-x8", "-s8", "--file-allocation=none",
                                          "--allow-overwrite=true", "--header=Authorization: Bearer " + node.grant(),
                                          "-d", node.dir().path().string(), "-o", "big-copy", node.url("big.bin")},
                                         no_proxy());
  ASSERT_EQ(aria.exit_code, 0) << aria.out << aria.err;
  EXPECT_EQ(
      testing::run_process({"cmp", (node.dir() / "big-copy").string(), blob.string()}, large_file_tool()).exit_code, 0);
  fs::remove(node.dir() / "big-copy");
  fs::remove(blob);
}

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
  std::string content_range = {};  // expected "content-range" value, when checked
  std::string body = {};           // expected body, when checked
};

TEST(ModelTransferE2e, RefusalsAndRangesOfThePeerFileRoute) {
  TransferNode node;
  ASSERT_TRUE(node.ready());
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  node.hub().add_repo(kE2eRepo, testing::kRevisionA, {{"s100.bin", hundred}, {"empty.bin", ""}, {"sub/x.txt", "x"}});
  // Files stored in the snapshot itself, as private imports and writers
  // that keep no blobs lay them out, at the top and below a folder.
  testing::write_text(node.snapshot() / "plain.txt", "plain bytes");
  testing::write_text(node.snapshot() / "sub" / "nested.txt", "nested bytes");
  testing::write_text(node.dir() / "outside.txt", "outside the repository");
  fs::create_symlink(node.dir() / "outside.txt", node.snapshot() / "escape.bin");
  fs::create_symlink("../../blobs/missing", node.snapshot() / "dangling.bin");

  const auto g = node.grant();
  const auto auth = "Authorization: Bearer " + g + "\r\n";
  const std::string base = "/files/models/models--org--model/";
  const auto get = [&](const std::string& target, const std::string& extra = {}) {
    return testing::http_get(target, auth + extra);
  };
  const std::vector<RefusalCase> cases{
      {"whole file", get(base + "s100.bin"), 200, "", hundred},
      {"query ignored", get(base + "s100.bin?x=1"), 200, "", hundred},
      {"first byte", get(base + "s100.bin", "Range: bytes=0-0\r\n"), 206, "bytes 0-0/100", "a"},
      {"end past the file", get(base + "s100.bin", "Range: bytes=90-200\r\n"), 206, "bytes 90-99/100",
       hundred.substr(90)},
      {"suffix", get(base + "s100.bin", "Range: bytes=-10\r\n"), 206, "bytes 90-99/100", hundred.substr(90)},
      {"suffix of 0", get(base + "s100.bin", "Range: bytes=-0\r\n"), 416, "bytes */100"},
      {"open range from the end", get(base + "s100.bin", "Range: bytes=100-\r\n"), 416, "bytes */100"},
      {"reversed", get(base + "s100.bin", "Range: bytes=5-2\r\n"), 416, "bytes */100"},
      {"two ranges", get(base + "s100.bin", "Range: bytes=0-1,3-4\r\n"), 416, "bytes */100"},
      {"space after =", get(base + "s100.bin", "Range: bytes= 0-1\r\n"), 416, "bytes */100"},
      {"empty file", get(base + "empty.bin"), 200, "", ""},
      {"empty file ranged", get(base + "empty.bin", "Range: bytes=0-0\r\n"), 416, "bytes */0"},
      {"HEAD", testing::http_get(base + "s100.bin", auth, "HEAD"), 404},
      {"PUT", testing::http_get(base + "s100.bin", auth + "Content-Length: 0\r\n", "PUT"), 404},
      {"scheme in capitals", testing::http_get(base + "s100.bin", "Authorization: BEARER " + g + "\r\n"), 200, "",
       hundred},
      {"scheme alone", testing::http_get(base + "s100.bin", "Authorization: Bearer\r\n"), 401},
      {"scheme and spaces", testing::http_get(base + "s100.bin", "Authorization: Bearer    \r\n"), 401},
      {"no credential", testing::http_get(base + "s100.bin"), 401},
      {"basic scheme", testing::http_get(base + "s100.bin", "Authorization: Basic " + g + "\r\n"), 401},
      {"another key",
       testing::http_get(base + "s100.bin", "Authorization: Bearer " + testing::make_grant("{}", "wrong") + "\r\n"),
       401},
      {"registry grant",
       testing::http_get(base + "s100.bin", "Authorization: Bearer " + node.grant("registry") + "\r\n"), 403},
      {"prefix alone", get("/files/models/"), 404},
      {"folder without a file", get("/files/models/models--org--model"), 404},
      {"other route", get("/files/other/x"), 404},
      {"empty segment", get(base + "/s100.bin"), 403},
      {"encoded dot-dot", get(base + "%2E%2E/s100.bin"), 403},
      {"encoded slash", get(base + "sub%2Fx.txt"), 403},
      {"other repository", get("/files/models/models--org--other/s100.bin"), 403},
      {"encoded file name", get(base + "s%31%30%30.bin"), 200, "", hundred},
      {"link into blobs", get(base + "sub/x.txt"), 200, "", "x"},
      {"top-level regular file", get(base + "plain.txt"), 200, "", "plain bytes"},
      {"top-level regular file ranged", get(base + "plain.txt", "Range: bytes=6-\r\n"), 206, "bytes 6-10/11", "bytes"},
      {"nested regular file", get(base + "sub/nested.txt"), 200, "", "nested bytes"},
      {"link out of the repository", get(base + "escape.bin"), 403},
      {"dangling link", get(base + "dangling.bin"), 404},
      {"missing file", get(base + "nothing.bin"), 404},
      {"directory", get(base + "sub"), 403},
  };
  for (const auto& c : cases) {
    const auto a = testing::raw_http(node.port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.received;
    if (!c.content_range.empty()) {
      EXPECT_EQ(testing::header_value(a.head, "content-range"), c.content_range) << c.name;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(testing::header_value(a.head, "accept-ranges"), "bytes") << c.name;
      EXPECT_EQ(testing::header_value(a.head, "content-length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(testing::header_value(a.head, "content-type"), "") << c.name;
    } else {
      EXPECT_TRUE(a.body.starts_with(R"({"error":{"message":")")) << c.name << ": " << a.body;
    }
  }

  // Serving permission is read from the manifest at every request, before the path.
  for (const auto& [peer_serve, rental] :
       std::vector<std::pair<std::string, bool>>{{R"({"enabled":false})", false}, {R"({"enabled":true})", true}}) {
    node.write_manifest(peer_serve, rental);
    const auto refused = testing::raw_http(node.port(), get(base + "s100.bin"));
    EXPECT_EQ(refused.status, 403) << peer_serve << rental;
    EXPECT_EQ(refused.body,
              R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})");
    EXPECT_EQ(testing::raw_http(node.port(), get("/files/other/x")).status, 403);
    node.write_manifest(R"({"enabled":true})", false);
    EXPECT_EQ(testing::raw_http(node.port(), get(base + "s100.bin")).status, 200);
  }
}

TEST(ModelTransferE2e, ASnapshotEntrySwappedForAnOutsideLinkNeverLeaksTheOutsideFile) {
  TransferNode node;
  ASSERT_TRUE(node.ready());
  const std::string inside(4096, 'I');
  node.hub().add_repo(kE2eRepo, testing::kRevisionA, {{"swap.bin", inside}});
  const auto target = fs::read_symlink(node.snapshot() / "swap.bin");
  testing::write_text(node.dir() / "secret.txt", std::string(4096, 'S'));
  const auto entry = node.snapshot() / "swap.bin";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto staged = node.snapshot() / ".swap-staged";
    for (bool out = true; !stop.load(); out = !out) {
      std::error_code ec;
      fs::remove(staged, ec);
      fs::create_symlink(out ? node.dir() / "secret.txt" : target, staged, ec);
      fs::rename(staged, entry, ec);
    }
  });
  std::map<int, int> statuses;
  for (int i = 0; i < 1000; ++i) {
    const auto a = testing::raw_http(node.port(), testing::http_get("/files/models/models--org--model/swap.bin",
                                                                    "Authorization: Bearer " + node.grant() + "\r\n"));
    ++statuses[a.status];
    EXPECT_EQ(a.body.find('S'), std::string::npos) << "outside bytes served";
    if (a.status == 200) {
      EXPECT_TRUE(a.body == inside);
    } else {
      EXPECT_TRUE(a.status == 403 || a.status == 404) << a.status;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(statuses[200], 0);
}

TEST(ModelTransferE2e, TheModuleReportsTheListenerAndProbesIt) {
  TransferNode node;
  ASSERT_TRUE(node.ready());
  const auto status = node.command("cmd:model_transfer_status", OJson::object());
  EXPECT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["data"].dump(),
            R"({"state":"ready","configuredPort":)" + std::to_string(node.port()) + R"(,"boundPort":)" +
                std::to_string(node.port()) + R"(,"detail":null,"activeConnections":)" +
                status["data"]["activeConnections"].dump() + R"(,"rejectedConnections":0,"maxConnections":64})");
  const auto probe = node.command("cmd:probe_model_transfer",
                                  OJson{{"host", "127.0.0.1"}, {"port", node.port()}, {"timeoutMs", 5000}});
  EXPECT_EQ(probe["success"], true) << probe.dump();
  EXPECT_EQ(probe["data"]["code"], "available") << probe.dump();
  EXPECT_EQ(probe["data"]["httpStatus"], 204);
  const auto bad = node.command("cmd:probe_model_transfer", OJson{{"host", "127.0.0.1"}, {"port", 1}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("bad payload: ")) << bad.dump();
}

// A TCP connection to the node from `source`, a loopback address of its own.
int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ModelTransferE2e, OneHostHoldsAtMostItsShareOfTheSlotsAndARefusalEndsItsConnection) {
  // Three of eight slots are one host's share, less than half: the five left
  // serve a genuine client and the connection before it, which may not have
  // given its slot back yet, and a second such host cannot take them all.
  TransferNode node({"TLVN_MODEL_TRANSFER_MAX_CONNS=8"});
  ASSERT_TRUE(node.ready());
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_from("127.0.0.2", node.port()));
  for (const int fd : held) ASSERT_GE(fd, 0);
  // The fourth of one host is closed unanswered; had it been admitted, it
  // would have waited for a head.
  char c = 0;
  EXPECT_LE(::recv(held.back(), &c, 1, 0), 0);
  const auto status = node.command("cmd:model_transfer_status", OJson::object());
  EXPECT_EQ(status["data"]["rejectedConnections"], 1) << status.dump();
  // Another host is served on the slots left; a refused request ends its
  // connection, and what was pipelined behind it is not answered.
  EXPECT_EQ(testing::raw_http(node.port(), testing::http_get("/__tlvn_model_transfer_probe__")).status, 204);
  const auto refused = testing::raw_http(node.port(),
                                         "GET /files/models/x HTTP/1.1\r\nHost: p\r\n\r\n"
                                         "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\r\n");
  EXPECT_EQ(refused.status, 401) << refused.received;
  EXPECT_EQ(refused.received.find("204"), std::string::npos) << refused.received;
  for (const int fd : held) ::close(fd);
}

// A second worker, with a controller of its own, that stages the serving
// node's repository from a per-file plan.
class StagingNode {
 public:
  StagingNode()
      : node_({"TLVN_ENGINE_RUNTIME=process", "TLVN_DATA_PORT=" + std::to_string(free_tcp_port()),
               "TLVN_MODEL_TRANSFER_PORT=" + std::to_string(free_tcp_port())}) {}
  [[nodiscard]] fs::path primary() const { return node_.primary(); }
  [[nodiscard]] fs::path repo(std::string_view repo_id = kE2eRepo) const { return node_.repo(repo_id); }
  [[nodiscard]] fs::path snapshot() const { return repo() / "snapshots" / std::string(testing::kRevisionA); }
  [[nodiscard]] std::string log() const { return node_.log(); }
  testing::EnrolledWorker& worker() { return node_.worker(); }

  // Sends the staging command; its reply is awaited with reply().
  void stage(const std::string& operation_id, const OJson& files,
             std::optional<std::uint64_t> max_bytes_per_second = std::nullopt) {
    stage_model(operation_id,
                {{"hfRepo", kE2eRepo}, {"source", "hf"}, {"downloadable", true}, {"revision", testing::kRevisionA}},
                files, max_bytes_per_second);
  }
  void stage_model(const std::string& operation_id, const OJson& model, const OJson& files,
                   std::optional<std::uint64_t> max_bytes_per_second = std::nullopt) {
    OJson payload = {{"model", model},
                     {"targetStorage", "primary"},
                     {"operationId", operation_id},
                     {"sourcePlan", {{"files", files}}}};
    if (max_bytes_per_second) payload["maxBytesPerSecond"] = *max_bytes_per_second;
    worker().controller().send_json(
        {{"type", "cmd:stage_resources"}, {"requestId", operation_id}, {"payload", payload}, {"timestamp", 0}});
  }
  // "ok" or the error text of the command sent under `id`.
  std::string reply(const std::string& id) {
    const OJson reply = worker().response_to(id, 90s);
    if (reply.value("success", false)) return "ok";
    return reply.value("error", std::string("no reply"));
  }
  // Every renewal request received so far.
  [[nodiscard]] std::vector<OJson> renewal_requests() { return renewals_in(worker().controller().frames()); }
  bool wait_for_renewal_requests(std::size_t count) {
    return worker().controller().wait_until(
        [&](const std::vector<testing::ReceivedFrame>& frames) { return renewals_in(frames).size() >= count; }, 60s);
  }
  static std::vector<OJson> renewals_in(const std::vector<testing::ReceivedFrame>& frames) {
    std::vector<OJson> out;
    for (const auto& f : frames) {
      const auto j = f.json();
      if (j.is_object() && j.value("type", "") == "worker:transfer_grant_refresh_request") out.push_back(j);
    }
    return out;
  }
  void answer_renewal(const OJson& request, const OJson& answer) {
    OJson payload = answer;
    payload["requestId"] = request["payload"]["requestId"];
    worker().controller().send_json(
        {{"type", "cmd:transfer_grant_refresh_response"}, {"payload", payload}, {"timestamp", 0}});
  }

 private:
  testing::CacheNode node_;
};

// The serving node's repository, the same files upstream, and the plan entry
// of each file: sources origin (none on the staging node), the peer, upstream.
struct PeerPlan {
  std::vector<std::pair<std::string, std::string>> files = {{"config.json", R"({"arch":"x"})"},
                                                            {"weights/model-1.bin", std::string(3 << 20, 'w')},
                                                            {"sub dir/a-b.txt", "ab"}};
  testing::FileServer upstream;

  explicit PeerPlan(TransferNode& serving) {
    std::vector<testing::HubFile> hub_files;
    for (auto& [path, content] : files) {
      if (path.starts_with("weights/")) {
        for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
      }
      hub_files.push_back({path, content});
      upstream.put(upstream_target(path), content);
    }
    serving.hub().add_repo(kE2eRepo, testing::kRevisionA, hub_files);
  }
  static std::string upstream_target(const std::string& path) {
    std::string out = "/up/";
    for (const char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  OJson entries(const TransferNode& serving, const std::string& grant, const std::string& wrong_digest_of = {}) const {
    OJson list = OJson::array();
    for (const auto& [path, content] : files) {
      const std::string digest = path == wrong_digest_of ? std::string(64, '0') : util::sha256_hex(content);
      list.push_back(
          {{"relPath", path},
           {"sizeBytes", content.size()},
           {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
           {"sources", OJson::array({{{"kind", "origin"}},
                                     {{"kind", "peer"},
                                      {"baseUrl", "http://127.0.0.1:" + std::to_string(serving.port()) +
                                                      "/files/models/models--org--model/"},
                                      {"grant", grant},
                                      {"source", "node-a"}},
                                     {{"kind", "upstream"}, {"url", upstream.base_url() + upstream_target(path)}}})}});
    }
    return list;
  }
};

TEST(PeerStagingE2e, TheServingWorkerDeliversEveryFileOfThePlan) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  PeerPlan plan(serving);
  StagingNode staging;

  staging.stage("op-1", plan.entries(serving, serving.grant()));
  ASSERT_EQ(staging.reply("op-1"), "ok") << staging.log();
  for (const auto& [path, content] : plan.files) {
    EXPECT_EQ(testing::run_process({"cmp", (staging.snapshot() / path).string(), (serving.snapshot() / path).string()})
                  .exit_code,
              0)
        << path;
  }
  EXPECT_TRUE(plan.upstream.requests().empty());
  const auto marker = OJson::parse(testing::read_text(fs::path(staging.repo().string() + ".tlvn.lock")));
  EXPECT_EQ(marker["source"], "peer");
  const auto activities = staging.worker().payloads("worker:activity");
  EXPECT_TRUE(std::any_of(activities.begin(), activities.end(), [](const OJson& a) {
    if (!a["activity"].is_object() || !a["activity"].contains("sources")) return false;
    for (const auto& s : a["activity"]["sources"]) {
      if (s["source"] == "node-a") return true;
    }
    return false;
  })) << "the peer's name labels its bytes";
  EXPECT_TRUE(staging.renewal_requests().empty());
}

// A raw weights folder imported as a private model on the serving worker
// (regular files in snapshots/<root>/, at the top and below a folder) is
// staged on another worker from a plan that names only that peer.
TEST(PeerStagingE2e, APrivatelyImportedModelIsFetchedFromTheWorkerThatImportedIt) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  const fs::path raw = serving.dir() / "raw-weights";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", R"({"hidden_size":64,"num_attention_heads":4,"num_hidden_layers":2})"},
      {"model.safetensors", std::string(70000, 's')},
      {"extra/tokenizer.json", R"({"vocab":{}})"}};
  for (const auto& [path, content] : files) testing::write_file(raw / path, content);
  const OJson probe = serving.command("cmd:probe_model_folder", {{"path", raw.string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump() << serving.log();
  OJson ids = OJson::array();
  for (const auto& unit : probe["data"]["units"]) ids.push_back(unit["id"]);
  const OJson imported = serving.command("cmd:import_model_folder",
                                         {{"operationId", "op-import"},
                                          {"path", raw.string()},
                                          {"mode", "copy"},
                                          {"slug", "my-model"},
                                          {"expectedRootSha256", nullptr},
                                          {"expected", probe["data"]},
                                          {"selectedUnitIds", ids}},
                                         120s);
  ASSERT_EQ(imported.value("success", false), true) << imported.dump() << serving.log();
  constexpr std::string_view kPrivateRepo = "tlvn/my-model";
  const fs::path served_repo = serving.hub().repo_dir(kPrivateRepo);
  const std::string root = testing::read_text(served_repo / "refs" / "main");
  const fs::path served_snapshot = served_repo / "snapshots" / root;
  for (const auto& [path, content] : files) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(served_snapshot / path))) << path << " is stored as a file";
  }
  const OJson manifest = OJson::parse(testing::read_text(served_repo / ".tlvn-private.json"))["manifest"];

  StagingNode staging;
  OJson plan = OJson::array();
  for (const auto& [path, content] : files) {
    plan.push_back({{"relPath", path},
                    {"sizeBytes", content.size()},
                    {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(content)}}},
                    {"sources", OJson::array({{{"kind", "peer"},
                                               {"baseUrl", "http://127.0.0.1:" + std::to_string(serving.port()) +
                                                               "/files/models/models--tlvn--my-model/"},
                                               {"grant", serving.grant_for(kPrivateRepo, root)},
                                               {"source", "node-a"}}})}});
  }
  staging.stage_model("op-1",
                      {{"hfRepo", kPrivateRepo},
                       {"source", "private"},
                       {"downloadable", true},
                       {"revision", root},
                       {"manifest", manifest}},
                      plan);
  ASSERT_EQ(staging.reply("op-1"), "ok") << staging.log();
  for (const auto& [path, content] : files) {
    EXPECT_EQ(testing::read_text(staging.repo(kPrivateRepo) / "snapshots" / root / path), content) << path;
  }
  const auto marker = OJson::parse(testing::read_text(fs::path(staging.repo(kPrivateRepo).string() + ".tlvn.lock")));
  EXPECT_EQ(marker["source"], "peer");
}

TEST(PeerStagingE2e, AFileNoSourceDeliversAsPlannedFailsTheStagingWithEveryFailure) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  PeerPlan plan(serving);
  StagingNode staging;

  staging.stage("op-1", plan.entries(serving, serving.grant(), "config.json"));
  const auto error = staging.reply("op-1");
  EXPECT_NE(error.find("all assigned sources failed for config.json (origin: shared origin is unavailable; peer "
                       "integrity check: sha256 mismatch; upstream integrity check: sha256 mismatch)"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(staging.snapshot() / "config.json"));
  EXPECT_TRUE(
      testing::run_process({"sh", "-c", "find \"$0\" -name config.json | grep -q .", staging.primary().string()})
          .exit_code != 0)
      << "no file of that name is left";
}

// Grants signed with a token the serving node no longer holds: one renewal
// for the three files fetching at once, then the controller's answer decides.
TEST(PeerStagingE2e, ARejectedGrantIsRenewedOnceThroughTheController) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  PeerPlan plan(serving);
  StagingNode staging;

  staging.stage("op-1", plan.entries(serving, serving.grant("models", "rotated-away")));
  ASSERT_TRUE(staging.wait_for_renewal_requests(1)) << staging.log();
  const auto request = staging.renewal_requests().front();
  EXPECT_FALSE(request.contains("requestId"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : request["payload"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}));
  EXPECT_EQ(request["payload"]["sourceNodeId"], "node-a");
  EXPECT_EQ(request["payload"]["hfRepo"], kE2eRepo);
  staging.answer_renewal(request, {{"grant", serving.grant()}});
  ASSERT_EQ(staging.reply("op-1"), "ok") << staging.log();
  EXPECT_EQ(staging.renewal_requests().size(), 1u);
  EXPECT_TRUE(plan.upstream.requests().empty());
  for (const auto& [path, content] : plan.files) {
    EXPECT_EQ(testing::read_text(staging.snapshot() / path), content) << path;
  }
}

TEST(PeerStagingE2e, ARefusedOrRejectedRenewalFailsThePeer) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  PeerPlan plan(serving);
  plan.files.resize(1);
  StagingNode staging;
  plan.upstream.script(PeerPlan::upstream_target("config.json"), testing::FileScript{.status = 404});

  staging.stage("op-1", plan.entries(serving, serving.grant("models", "rotated-away")));
  ASSERT_TRUE(staging.wait_for_renewal_requests(1)) << staging.log();
  staging.answer_renewal(staging.renewal_requests().back(), {{"error", "node-a left the cluster"}});
  const auto refused = staging.reply("op-1");
  EXPECT_NE(refused.find("(origin: shared origin is unavailable; peer: node-a left the cluster; upstream: "),
            std::string::npos)
      << refused;

  staging.stage("op-2", plan.entries(serving, serving.grant("models", "rotated-away")));
  ASSERT_TRUE(staging.wait_for_renewal_requests(2)) << staging.log();
  staging.answer_renewal(staging.renewal_requests().back(), {{"grant", serving.grant("models", "also-wrong")}});
  const auto rejected = staging.reply("op-2");
  EXPECT_NE(rejected.find("; peer: peer transfer grant rejected; upstream: "), std::string::npos) << rejected;
  EXPECT_EQ(staging.renewal_requests().size(), 2u);
}

// A large file from the serving worker, cancelled while its parts arrive: the
// serving side's connections go, and a new staging continues what was kept.
TEST(PeerStagingE2e, ACancelledStagingLetsGoOfThePeerAndANewOneResumes) {
  TransferNode serving;
  ASSERT_TRUE(serving.ready());
  serving.hub().add_repo(kE2eRepo, testing::kRevisionA, {{"config.json", "{}"}});
  const auto blob = serving.repo() / "blobs" / "big-blob";
  constexpr std::uint64_t kBig = 256ull << 20;
  ASSERT_EQ(
      testing::run_process({"sh", "-c", "head -c 268435456 /dev/urandom > \"$0\"", blob.string()}, large_file_tool())
          .exit_code,
      0);
  fs::create_symlink("../../blobs/big-blob", serving.snapshot() / "big.bin");
  const std::string digest = testing::run_process({"sha256sum", blob.string()}, large_file_tool()).out.substr(0, 64);
  StagingNode staging;
  const OJson files =
      OJson::array({{{"relPath", "big.bin"},
                     {"sizeBytes", kBig},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
                     {"sources", OJson::array({{{"kind", "peer"},
                                                {"baseUrl", "http://127.0.0.1:" + std::to_string(serving.port()) +
                                                                "/files/models/models--org--model"},
                                                {"grant", serving.grant()},
                                                {"source", "node-a"}}})}}});
  const auto active = [&] {
    return serving.command("cmd:model_transfer_status", OJson::object())["data"].value("activeConnections", -1);
  };

  staging.stage("op-1", files, 32ull << 20);
  const fs::path partial =
      staging.primary() / "hub" / ".staging-tmp" / "models--org--model" / std::string(testing::kRevisionA) / "big.bin";
  // Cancelled once the parts hold more than their 8 MiB resume rewind each
  // (eight parts at 32 MiB/s): what the next staging keeps is then certain,
  // whatever the machine's speed.
  const auto peer_bytes = [&] {
    std::uint64_t most = 0;
    for (const auto& a : staging.worker().payloads("worker:activity")) {
      if (a.value("operationId", "") != "op-1" || !a["activity"].is_object() || !a["activity"].contains("sources"))
        continue;
      for (const auto& s : a["activity"]["sources"])
        if (s.value("source", "") == "node-a") most = std::max(most, s.value("bytes", std::uint64_t{0}));
    }
    return most;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return !ec && size > 0 && active() > 0 && peer_bytes() >= (112ull << 20);
      },
      180s))
      << staging.log();
  const auto cancel =
      staging.worker().command("cmd:cancel_stage_resources", {{"operationId", "op-1"}, {"targetStorage", "primary"}});
  EXPECT_EQ(cancel["success"], true) << cancel.dump();
  EXPECT_EQ(staging.reply("op-1"), "Model transfer cancelled by the operator");
  EXPECT_TRUE(testing::eventually([&] { return active() == 0; }, 30s)) << "the peer still serves the cancelled staging";
  EXPECT_TRUE(fs::exists(partial));

  staging.stage("op-2", files);
  ASSERT_EQ(staging.reply("op-2"), "ok") << staging.log();
  EXPECT_EQ(testing::run_process({"cmp", (staging.snapshot() / "big.bin").string(), blob.string()}, large_file_tool())
                .exit_code,
            0);
  const auto activities = staging.worker().payloads("worker:activity");
  EXPECT_TRUE(std::any_of(activities.begin(), activities.end(), [](const OJson& a) {
    if (a.value("operationId", "") != "op-2" || !a["activity"].is_object() || !a["activity"].contains("sources")) {
      return false;
    }
    for (const auto& s : a["activity"]["sources"]) {
      if (s["source"] == "resumed" && s["bytes"].get<std::uint64_t>() > 0) return true;
    }
    return false;
  })) << "the second staging counts what the first one kept";
  fs::remove(blob);
}

}  // namespace
}  // namespace tlvn
