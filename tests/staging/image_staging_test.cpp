// Engine image staging against the scripted Docker API: the presence check,
// alias files, the upstream pull with its parameters, progress lines and
// failures, and the LAN step's fall-back text.
#include "staging/image_staging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "docker/running_containers.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/outbound_channel.hpp"
#include "staging/image_pull.hpp"
#include "staging/lan_registry_pull.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeReply;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// The reference has a tag but no registry host, so the pull tests expect it to be completed to
// docker.io/org/engine, while results and error texts keep the short form.
constexpr std::string_view kImage = "org/engine:1.4";
// "sha256:" plus 64 hex digits, the length of a full image id. It differs from kImage, so a result
// shows whether staging returned the reference or an id.
const std::string kImageId = "sha256:" + std::string(64, 'b');

using testing::ScopedEnv;

// A connection's context on the test's io_context, a scripted Docker daemon
// reached through DOCKER_HOST, and the node's runtime folder.
struct ImageNode {
  // Declared first because the runtime path, the socket and DOCKER_HOST are all built from it.
  // Members are destroyed in reverse order, so the folder also outlives the fake daemon that has
  // its socket inside.
  testing::TempDir tmp;
  fs::path runtime = tmp.path() / "runtime";
  testing::FakeDockerServer docker{tmp.path() / "docker.sock"};
  ScopedEnv docker_host{"DOCKER_HOST", "unix://" + (tmp.path() / "docker.sock").string()};
  // Nothing runs this context in the background. Coroutines move only while a test runs it, so the
  // state between two runs is stable and can be checked without locks.
  asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  // Read end of the context's outbound channel, assigned in the constructor. What the staging code
  // sends stays queued here until sent() takes it.
  link::OutboundReceiver receiver;
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();

  ImageNode() {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 256);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io.get_executor();
    ctx->clock = clock;
    ctx->runtime_dir = runtime;
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The coroutine is queued, not run: its first step waits until the test runs io. An exception
    // thrown inside it comes out of the future's get().
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
  template <class T, class Done>
  void run_until(std::future<T>& f, Done done) {
    // The limit is 20 seconds of real time, independent of the manual clock. On reaching it the
    // function simply returns, so a caller that depends on the condition has to assert it
    // afterwards.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // An io_context that ran out of work is stopped, and run_for would then return at once
      // without doing anything. Restarting before each 5 ms slice lets handlers queued later still
      // run.
      io.restart();
      io.run_for(5ms);
    }
    (void)f;
  }
  // Runs one staging to its end, so it suits replies that are complete from the start. A test that
  // must act during the pull, by pushing lines, moving the clock or answering a request, uses
  // spawn with run_until instead.
  std::expected<std::string, link::ModuleError> stage(std::optional<LanRegistrySource> source = std::nullopt,
                                                      std::optional<std::string> operation_id = std::nullopt,
                                                      std::string image = std::string(kImage)) {
    auto f = spawn(stage_engine_image(ctx, std::move(image), std::move(source), std::move(operation_id)));
    return testing::run_to_result(io, f);
  }
  // Drains the channel: a message is handed out once, and a second call returns only what came
  // later. Tests that look at the messages more than once keep the returned vector.
  std::vector<link::WsMessage> sent() {
    std::vector<link::WsMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // The details of the image activity snapshots sent so far.
  std::vector<std::string> details(const std::vector<link::WsMessage>& sent) {
    std::vector<std::string> out;
    // Snapshots whose activity is not an object, such as null, are passed over. An object without
    // a detail still counts, as an empty string.
    for (const auto& m : sent)
      if (m.type == "worker:activity" && m.payload["activity"].is_object())
        out.push_back(m.payload["activity"].value("detail", ""));
    return out;
  }
  // Images by encoded path segment (as the client sends it) answer an inspect.
  void present(std::vector<std::pair<std::string, std::string>> names_to_ids) {
    // The list is captured by value because the handler runs long after present() has returned. A
    // name not listed gets a 404, so present({}) makes every inspect fail and pushes staging
    // towards a pull.
    docker.on("GET", "/images/*/json", [names_to_ids](const RecordedRequest& r) {
      for (const auto& [name, id] : names_to_ids)
        if (r.path == "/images/" + docker::url_encode(name) + "/json") return FakeReply::json(200, {{"Id", id}});
      return FakeReply::error(404, "No such image");
    });
  }
  void pull_answers(const std::string& body) {
    // The status is 200 even for bodies that describe a failed pull: Docker reports such failures
    // as an "error" line inside the stream.
    docker.on("POST", "/images/create", FakeReply{200, body, "application/json"});
  }
  std::vector<RecordedRequest> pulls() const { return docker.requests_for("/images/create"); }
  // The path is fixed to kImage, so the file matters only to tests that stage that reference.
  void write_alias(const std::string& text) { testing::write_file(image_alias_path(runtime, kImage), text); }
};

TEST(ImageStaging, PresentImageIsReturnedWithoutPullActivityOrEventAndItsUseIsRecorded) {
  ImageNode n;
  n.present({{std::string(kImage), kImageId}});
  // Named by the node's 16-digit FNV-1a of the reference, as the age sweep reads it.
  const fs::path record = image_use_marker_path(n.runtime, kImage);
  ASSERT_EQ(record.filename().string().size(), 16u);
  // The marker starts with wrong text and a modification time 1000 seconds after the epoch.
  // Rewriting the text and refreshing the time can then each be seen separately below.
  testing::write_file(record, "old");
  const struct utimbuf long_ago { 1000, 1000 };
  ASSERT_EQ(::utime(record.c_str(), &long_ago), 0);

  const auto staged = n.stage();
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(*staged, kImage);
  EXPECT_TRUE(n.pulls().empty());
  EXPECT_TRUE(n.sent().empty()) << "no activity, no images event";
  EXPECT_EQ(testing::read_text(record), kImage);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
}

// One alias file and its outcome. The alias is used only where the file parses, its canonical name
// equals the staged reference and the id still answers an inspect; each row expecting a pull
// breaks one of these or has no file.
struct AliasCase {
  std::string name;
  std::string alias_text;  // empty: no alias file
  bool id_exists;
  bool used;  // the alias's id is the result, no pull
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class ImageAliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ImageAliases, AValidAliasOfAnExistingImageSavesThePull) {
  const auto& c = GetParam();
  ImageNode n;
  // Only the id can answer an inspect, never the reference. The presence check on kImage therefore
  // misses in every case and the alias alone decides between the id and a pull.
  n.present(c.id_exists ? std::vector<std::pair<std::string, std::string>>{{kImageId, kImageId}}
                        : std::vector<std::pair<std::string, std::string>>{});
  n.pull_answers(R"({"status":"Pulling from org/engine"})"
                 "\n");
  if (!c.alias_text.empty()) n.write_alias(c.alias_text);
  // Read before staging so the comparison at the end also covers rejected aliases: a malformed or
  // outdated file is ignored, not deleted or rewritten.
  const auto before = c.alias_text.empty() ? std::string() : testing::read_text(image_alias_path(n.runtime, kImage));

  const auto staged = n.stage();
  ASSERT_TRUE(staged) << staged.error().display();
  // A used alias yields the image id, since the reference itself is not known to the daemon; a
  // pull yields the reference.
  EXPECT_EQ(*staged, c.used ? kImageId : std::string(kImage));
  EXPECT_EQ(n.pulls().size(), c.used ? 0u : 1u);
  if (!c.alias_text.empty()) {
    EXPECT_EQ(testing::read_text(image_alias_path(n.runtime, kImage)), before) << "untouched";
  }
}

// Built from kImageId during dynamic initialization, which follows definition order within one
// source file. It has to stay below kImageId and above the suite that uses it.
const std::string kAliasObject = R"({"canonical":"org/engine:1.4","image_id":")" + kImageId + R"("})";
// The rejected rows fail for different reasons: the id is gone, the canonical name is 1.5 instead
// of 1.4, a member is missing or repeated, or text follows the value. The case name becomes part
// of the test name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageAliases,
    ::testing::Values(
        AliasCase{"Object", kAliasObject, true, true},
        AliasCase{"ArrayForm", R"(["org/engine:1.4",")" + kImageId + R"("])", true, true},
        AliasCase{"ExtraMember", R"({"x":1,"canonical":"org/engine:1.4","image_id":")" + kImageId + R"("})", true,
                  true},
        AliasCase{"ImageGone", kAliasObject, false, false},
        AliasCase{"OtherReference", R"({"canonical":"org/engine:1.5","image_id":")" + kImageId + R"("})", true, false},
        AliasCase{"MemberMissing", R"({"canonical":"org/engine:1.4"})", true, false},
        AliasCase{"MemberRepeated",
                  R"({"canonical":"org/engine:1.4","canonical":"x","image_id":")" + kImageId + R"("})", true, false},
        AliasCase{"TextAfterTheValue", kAliasObject + "x", true, false}, AliasCase{"NoAlias", "", true, false}),
    [](const auto& info) { return info.param.name; });

TEST(ImageStaging, UpstreamPullUsesTheReferencesParametersAndPublishesTheImages) {
  struct Case {
    std::string reference;
    std::string from_image;
    std::string tag;
  };
  const std::string digest = "sha256:" + std::string(64, 'd');
  // The three rows cover the ways a reference splits. A name without a host gets docker.io/; a
  // digest stays in fromImage and leaves the tag empty; a missing tag becomes "latest". In the
  // last row the colon in registry.local:5000 introduces a port, not a tag.
  for (const auto& c : {Case{"org/engine:1.4", "docker.io/org/engine", "1.4"},
                        Case{"org/engine@" + digest, "docker.io/org/engine@" + digest, ""},
                        Case{"registry.local:5000/engine", "registry.local:5000/engine", "latest"}}) {
    ImageNode n;
    n.present({});
    n.pull_answers(R"({"status":"Downloaded newer image"})"
                   "\n");
    n.docker.set_images({testing::FakeImage{kImageId, {c.reference}, {}, 10}});
    const auto staged = n.stage(std::nullopt, std::nullopt, c.reference);
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(*staged, c.reference);
    const auto pulls = n.pulls();
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].query.at("fromImage"), c.from_image) << c.reference;
    // at() throws for a missing key, so the digest row requires the tag parameter to be sent even
    // though it is empty.
    EXPECT_EQ(pulls[0].query.at("tag"), c.tag) << c.reference;
    // The upstream pull sends no credentials; the auth header belongs to the LAN pull, which
    // carries a grant.
    EXPECT_FALSE(pulls[0].headers.contains("x-registry-auth"));
    const auto sent = n.sent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& m) { return m.type == "worker:images_event"; }));
    // The manual clock never moves here, so the "Downloaded newer image" line falls within the
    // first second after the phase snapshot and is dropped by the throttle.
    EXPECT_EQ(n.details(sent), std::vector<std::string>{"pulling from registry"}) << "the phase, once";
  }
}

TEST(ImageStaging, ProgressLinesGoOutAtMostOnceASecondSinceTheLastSnapshot) {
  ImageNode n;
  auto handle = new_activity_progress_handle(*n.ctx, "op-1", "image", std::string(kImage));
  // This snapshot goes out at once and starts the one-second window that the lines below are
  // measured against.
  import_engine_progress_update(handle, "pulling from registry");
  // Each line after the clock moved by the given time; sent or dropped.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> steps = {
      {0ms, "a"}, {999ms, "b"}, {1ms, "c"}, {400ms, "d"}, {600ms, "e"}, {5000ms, "f"}, {0ms, "g"}};
  for (const auto& [advance, text] : steps) {
    n.clock->advance(advance);
    emit_progress_throttled(handle, text);
  }
  EXPECT_EQ(n.details(n.sent()), (std::vector<std::string>{"pulling from registry", "c", "e", "f"}));

  struct TextCase {
    std::string item;
    std::string text;
  };
  // Status, id and progress are joined in that order, whatever their order in the JSON, and empty
  // or missing parts leave no separator behind. If none of them has text, the fixed phrase is
  // used.
  for (const auto& c :
       {TextCase{R"({"status":"Downloading","id":"a1","progress":"[=> ] 1MB"})",
                 "Downloading \u00b7 a1 \u00b7 [=> ] 1MB"},
        TextCase{R"({"progress":"x","id":"b2","status":""})", "b2 \u00b7 x"},
        TextCase{R"({"progressDetail":{}})", "pulling image layers"}, TextCase{"{}", "pulling image layers"}}) {
    EXPECT_EQ(pull_progress_text(link::Json::parse(c.item)), c.text) << c.item;
  }
}

TEST(ImageStaging, PullProgressReachesTheOperationsActivity) {
  ImageNode n;
  n.present({});
  // The feed keeps the reply body open, so lines can be delivered while the coroutine is in the
  // middle of the pull.
  auto feed = std::make_shared<testing::FakeStreamFeed>();
  FakeReply streamed{200, "", "application/json"};
  streamed.feed = feed;
  n.docker.on("POST", "/images/create", streamed);
  auto f = n.spawn(stage_engine_image(n.ctx, std::string(kImage), std::nullopt, "op-1"));
  // Waits for the daemon to record the request, so the pull is under way before the test looks for
  // its snapshots.
  n.run_until(f, [&] { return !n.pulls().empty(); });
  std::vector<link::WsMessage> sent;
  // sent() drains the channel, so the messages are collected in one vector across calls. Searching
  // the whole vector also finds a detail that arrived during an earlier wait.
  const auto wait_for_detail = [&](const std::string& detail) {
    n.run_until(f, [&] {
      for (auto& m : n.sent()) sent.push_back(std::move(m));
      const auto details = n.details(sent);
      return std::find(details.begin(), details.end(), detail) != details.end();
    });
  };
  wait_for_detail("pulling from registry");
  // Must come before the push: with less than a second since the phase snapshot the line would be
  // throttled away and its detail would never appear.
  n.clock->advance(1000ms);
  feed->push("{}\n");
  wait_for_detail("pulling image layers");
  // Ends the response body. The pull reads until the stream finishes, so the coroutine could not
  // complete with the feed still open.
  feed->close();
  const auto staged = testing::run_to_result(n.io, f);
  ASSERT_TRUE(staged) << staged.error().display();
  for (const auto& m : sent) {
    if (m.type == "worker:activity") {
      EXPECT_EQ(m.payload.value("operationId", ""), "op-1") << m.payload.dump();
    }
  }
}

TEST(ImageStaging, FailuresNameEverySourceTriedLanFirst) {
  ImageNode n;
  n.present({});
  // The reply is a 200 whose second line carries the failure. The expected text takes "manifest
  // unknown" from "error", not the "x" inside errorDetail.
  n.pull_answers(R"({"status":"Pulling"})"
                 "\n"
                 R"({"errorDetail":{"message":"x"},"error":"manifest unknown"})"
                 "\n");
  const auto upstream_only = n.stage();
  ASSERT_FALSE(upstream_only);
  EXPECT_EQ(upstream_only.error().display(),
            "All engine image sources failed for org/engine:1.4: upstream registry: pull org/engine:1.4: manifest "
            "unknown");
  EXPECT_EQ(upstream_only.error().kind(), link::ModuleError::Kind::Other);

  // With no identity files the LAN step fails while loading them. The wording after "load worker
  // identity: " is left open, which is why the checks below compare only the start and the end of
  // the text.
  ScopedEnv identity("TLVN_IDENTITY_DIR", (n.tmp.path() / "no-identity").string());
  const auto both = n.stage(LanRegistrySource{"10.0.0.7", 5443, "grant", "node-2"});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().display().starts_with(
      "All engine image sources failed for org/engine:1.4: LAN registry: load worker identity: "))
      << both.error().display();
  EXPECT_TRUE(both.error().display().ends_with("; upstream registry: pull org/engine:1.4: manifest unknown"))
      << both.error().display();
}

TEST(ImageStaging, WithoutDockerTheConnectErrorIsReturnedAndNothingRecorded) {
  ImageNode n;
  // Overrides the fixture's DOCKER_HOST after the node is built. The variable has to be read when
  // staging connects, otherwise the fixture's working socket would be used.
  ScopedEnv gone("DOCKER_HOST", "unix://" + (n.tmp.path() / "none.sock").string());
  const auto staged = n.stage();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(), "capability unavailable: docker socket unavailable: Socket not found: " +
                                          (n.tmp.path() / "none.sock").string());
  EXPECT_FALSE(fs::exists(n.runtime / "image-use"));
}

TEST(ImageAliasText, ReadsTheObjectAndArrayFormsIgnoringOtherMembers) {
  const ImageAlias expected{"a", "b"};
  // Besides the two plain forms, the texts put an unknown member first and, in the last one, swap
  // the order and add a nested value, so unknown members of any shape must be skipped.
  for (const std::string text :
       {R"({"canonical":"a","image_id":"b"})", R"(["a","b"])", R"({"x":1,"canonical":"a","image_id":"b"})",
        R"({"image_id":"b","canonical":"a","y":[1,{"z":2}]})"}) {
    const auto alias = util::read_json_text<ImageAlias>(text);
    EXPECT_TRUE(alias) << text << ": " << (alias ? "" : alias.error().message);
    EXPECT_EQ(parse_image_alias(text), expected) << text;
  }
  // Writing has a single form, the object with canonical first, although reading accepts the array
  // too.
  EXPECT_EQ(image_alias_text(expected), R"({"canonical":"a","image_id":"b"})");
}

TEST(LanRegistryNames, AuthorityRepositoryAndCanonicalTag) {
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  // A host that already has them is not wrapped twice.
  EXPECT_EQ(registry_authority("fd00::7", 5443), "[fd00::7]:5443");
  EXPECT_EQ(registry_authority("[fd00::7]", 5443), "[fd00::7]:5443");
  EXPECT_EQ(registry_authority("10.0.0.7", 5443), "10.0.0.7:5443");
  // Each byte of the name becomes two lowercase hex digits: "d" gives 64 and "B" gives 42.
  // Slashes, dots and capitals thus fit into a single path component, and different names stay
  // different.
  EXPECT_EQ(lan_repository_name("docker.io/a/B"), "tlvn/646f636b65722e696f2f612f42");
  const std::string digest = "@sha256:" + std::string(64, 'e');
  EXPECT_EQ(canonical_tag("org/engine:1.4"), "1.4");
  EXPECT_EQ(canonical_tag("org/engine"), "latest");
  EXPECT_EQ(canonical_tag("org/engine:1.4" + digest), "1.4");
  // A reference with only a digest has no tag, so a fixed one is used; the row above shows that a
  // tag next to a digest wins. The port in host:5000 is not mistaken for a tag.
  EXPECT_EQ(canonical_tag("host:5000/org/engine" + digest), "tlvn-digest");
  EXPECT_EQ(docker::registry_auth_header(lan_registry_credentials("g")),
            "eyJ1c2VybmFtZSI6InJlZ2lzdHJ5IiwicGFzc3dvcmQiOiJnIn0=");
}

// An enrolled node's identity files.
void write_identity(const fs::path& dir) {
  IdentityMeta meta{"node-1", "org", "worker", "2030-01-01T00:00:00Z", "pin", "wss://127.0.0.1:1/ws/worker"};
  // The three PEM files written below have different texts, so the certificate test can tell which
  // of them ended up under which name.
  testing::write_file(dir / "identity.json", *serialize_identity_record(meta));
  testing::write_file(dir / "key.pem", "KEY PEM");
  testing::write_file(dir / "cert.pem", "CERT PEM");
  testing::write_file(dir / "ca.pem", "CA PEM");
}

// Recovers the grant from a pull request: the header is base64url text holding a JSON object with
// a password. A missing header gives an empty string and a bad encoding gives "undecodable", so
// both show up in the recorded list.
std::string decoded_password(const RecordedRequest& r) {
  const auto header = r.headers.find("x-registry-auth");
  if (header == r.headers.end()) return "";
  const auto json = util::base64url_decode(header->second);
  if (!json) return "undecodable";
  return nlohmann::json::parse(*json).value("password", "");
}

// A LAN registry behind the scripted daemon that refuses "g-old" as a stale
// grant and serves the image for "g-new".
struct LanNode : ImageNode {
  // The base class is built first, so tmp already exists here. Both variables point into it,
  // keeping the test away from the machine's real identity and Docker certificate folders.
  ScopedEnv identity{"TLVN_IDENTITY_DIR", (tmp.path() / "identity").string()};
  ScopedEnv certs{"TLVN_DOCKER_CERTS_DIR", (tmp.path() / "certs.d").string()};
  // One entry per pull request, in order of arrival. The handler fills it through this, so a node
  // must not be copied or moved once built.
  std::vector<std::string> passwords;

  LanNode() {
    write_identity(tmp.path() / "identity");
    docker.on("POST", "/images/create", [this](const RecordedRequest& r) {
      passwords.push_back(decoded_password(r));
      // The refusal comes as an error line inside a 200 reply. This "unauthorized" text is what
      // makes the LAN step ask for a fresh grant.
      if (passwords.back() != "g-new")
        return FakeReply{200,
                         R"({"error":"unauthorized: authentication required"})"
                         "\n",
                         "application/json"};
      return FakeReply{200,
                       R"({"status":"Pull complete","id":"l1"})"
                       "\n",
                       "application/json"};
    });
    docker.on("GET", "/images/*/json", [](const RecordedRequest& r) {
      // Encoded LAN names contain "tlvn" and inspect as kImageId, while org/engine:1.4 gets a 404.
      // The presence check therefore misses and the LAN pull is really attempted.
      if (r.path.find("tlvn") != std::string::npos) return FakeReply::json(200, {{"Id", kImageId}});
      return FakeReply::error(404, "No such image");
    });
    docker.on("POST", "/images/*/tag", FakeReply{201, "", "application/json"});
    // Every removal is refused, so a successful staging also proves that failing to drop the LAN
    // name is tolerated.
    docker.on("DELETE", "/images/*", FakeReply::error(409, "conflict: image is in use"));
  }

  // Stages with the LAN source, answering the one grant refresh with "g-new".
  std::expected<std::string, link::ModuleError> stage_lan(std::string host, std::vector<link::Json>& refreshes) {
    auto f =
        spawn(stage_engine_image(ctx, std::string(kImage), LanRegistrySource{host, 5443, "g-old", "node-2"}, "op-1"));
    std::vector<link::WsMessage> kept;
    // The coroutine is suspended until its refresh request is answered, so the answer has to be
    // given from inside the polling condition. Messages are drained before readiness is tested, so
    // those sent in the last slice are kept as well.
    run_until(f, [&] {
      for (auto& m : sent()) {
        if (m.type == "worker:transfer_grant_refresh_request") {
          refreshes.push_back(m.payload);
          // The request id ties the new grant to the waiting request; complete() is expected to
          // report that it found one.
          EXPECT_TRUE(ctx->state->part<link::LinkState>().grant_refreshes.complete(
              m.payload["requestId"].get<std::string>(), std::string("g-new")));
        }
        kept.push_back(std::move(m));
      }
      return f.wait_for(0s) == std::future_status::ready;
    });
    // Stored on the node because the loop above has already emptied the channel; a later sent()
    // would not return these messages.
    for (auto& m : kept) sent_messages.push_back(std::move(m));
    return f.get();
  }
  std::vector<link::WsMessage> sent_messages;
};

TEST(LanRegistryPull, StaleGrantIsRefreshedOnceThenTheImageIsTaggedAndItsLanNameRemoved) {
  LanNode n;
  std::vector<link::Json> refreshes;
  // An IPv6 host is used so that the bracketed authority is checked in the pull name, the tag call
  // and the certificate folder alike.
  const auto staged = n.stage_lan("fd00::7", refreshes);
  ASSERT_TRUE(staged) << staged.error().display();
  // A LAN pull returns the id found by inspecting the LAN name, not the reference as an upstream
  // pull does.
  EXPECT_EQ(*staged, kImageId);

  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["kind"], "registry");
  EXPECT_EQ(refreshes[0]["sourceNodeId"], "node-2");
  EXPECT_FALSE(refreshes[0].contains("hfRepo") && !refreshes[0]["hfRepo"].is_null());
  // The second pull carries the new grant and there is no third attempt.
  EXPECT_EQ(n.passwords, (std::vector<std::string>{"g-old", "g-new"}));

  // The encoded name is the full docker.io/org/engine, not the short reference, so the same image
  // gets the same LAN repository however it was written.
  const std::string lan_name = "[fd00::7]:5443/" + lan_repository_name("docker.io/org/engine");
  const auto pulls = n.pulls();
  ASSERT_EQ(pulls.size(), 2u);
  for (const auto& p : pulls) {
    EXPECT_EQ(p.query.at("fromImage"), lan_name);
    EXPECT_EQ(p.query.at("tag"), "1.4");
  }
  // The LAN image is given its upstream name: the path holds the LAN name with its tag,
  // percent-encoded, and the query holds the target repository and tag.
  const auto tags = n.docker.requests_for("/images/" + docker::url_encode(lan_name + ":1.4") + "/tag");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].query.at("repo"), "docker.io/org/engine");
  EXPECT_EQ(tags[0].query.at("tag"), "1.4");
  // The inspect and tag calls end in /json and /tag, so the bare path matches just the removal.
  EXPECT_EQ(n.docker.requests_for("/images/" + docker::url_encode(lan_name + ":1.4")).size(), 1u)
      << "the LAN name is removed; its refusal does not fail the step";

  // Docker looks up per-registry certificates in a folder named host:port and recognises the files
  // by these names and extensions, so both are fixed from outside.
  const fs::path registry = n.tmp.path() / "certs.d" / "[fd00::7]:5443";
  EXPECT_EQ(testing::read_text(registry / "ca.crt"), "CA PEM");
  EXPECT_EQ(testing::read_text(registry / "client.cert"), "CERT PEM");
  EXPECT_EQ(testing::read_text(registry / "client.key"), "KEY PEM");
  struct stat st {};
  ASSERT_EQ(::stat((registry / "client.key").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The private key must be readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(registry)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "client.cert", "client.key"})) << "no temporary file left";

  // The alias links the reference to the pulled id. A later staging of the same reference can then
  // use the image without a pull, as the ImageAliases cases show.
  const auto alias = parse_image_alias(testing::read_text(image_alias_path(n.runtime, kImage)));
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, (ImageAlias{std::string(kImage), kImageId}));
  EXPECT_TRUE(std::any_of(n.sent_messages.begin(), n.sent_messages.end(),
                          [](const auto& m) { return m.type == "worker:images_event"; }));
  EXPECT_EQ(n.details(n.sent_messages).front(), "pulling from LAN image registry");
}

// A LAN registry that answers and then sends nothing more: the pull is given
// up after the idle limit with its text and the next source is tried; a
// moment short of the limit it still waits.
TEST(LanRegistryPull, AStalledRegistryIsLeftAfterTheIdleLimitForTheNextSource) {
  LanNode n;
  auto stalled = std::make_shared<testing::FakeStreamFeed>();
  n.docker.on("POST", "/images/create", [stalled](const RecordedRequest& r) {
    // The two sources share one endpoint and differ only in fromImage: the LAN pull starts with
    // the host and port, the upstream one does not. Only the LAN reply is held open, without a
    // single line.
    if (r.query.at("fromImage").starts_with("10.0.0.7:5443/")) {
      FakeReply held{200, "", "application/json"};
      held.feed = stalled;
      return held;
    }
    return FakeReply{200,
                     R"({"error":"no route"})"
                     "\n",
                     "application/json"};
  });
  auto f = n.spawn(stage_engine_image(n.ctx, std::string(kImage), LanRegistrySource{"10.0.0.7", 5443, "g", "node-2"}));
  const auto ready = [&] { return f.wait_for(0s) == std::future_status::ready; };
  // The clock may move only after the idle wait has begun. Advancing earlier would put the start
  // of the wait at the later time, and the limit would not be reached by the steps below.
  n.run_until(f, [&] { return n.clock->sleeping() == 1; });
  ASSERT_EQ(n.clock->sleeping(), 1u) << "the idle wait of the LAN pull";
  // The limit is 300 seconds, as the error text states, so this stops at 299. The loop then gives
  // a timer that fired too early about half a second of real time to show itself.
  n.clock->advance(kImagePullIdleLimit - 1s);
  for (int i = 0; i < 100; ++i) {
    n.io.restart();
    n.io.run_for(5ms);
  }
  EXPECT_FALSE(ready());
  // Brings the total to exactly 300 seconds, at which the wait must end.
  n.clock->advance(1s);
  n.run_until(f, ready);
  // Closed only after the wait for the result, so the end of the stream cannot be what ended the
  // LAN pull.
  stalled->close();
  ASSERT_TRUE(ready());
  const auto staged = f.get();
  ASSERT_FALSE(staged);
  const std::string lan = "10.0.0.7:5443/" + lan_repository_name("docker.io/org/engine") + ":1.4";
  EXPECT_EQ(staged.error().display(),
            fmt::format("All engine image sources failed for {}: LAN registry: pull {}: no progress for 300 seconds; "
                        "the registry stalled; upstream registry: pull {}: no route",
                        kImage, lan, kImage));
  // One request per source: a stall moves on to the upstream registry and is not retried on the
  // LAN.
  EXPECT_EQ(n.pulls().size(), 2u);
}

TEST(LanRegistryPull, RefusalsBeforeThePullFallBackUpstreamLanFirst) {
  struct Case {
    std::string host;
    std::string reference;
    std::string lan_error;
    bool certs_written;
  };
  // "reg.local/" has 10 characters, so the name is 125 long and encodes to 5 + 250 = 255. The
  // extra "x" in the case below makes it 126 and 257, just over the limit; the tag ":1" is not
  // part of the encoded name.
  const std::string repo125 = "reg.local/" + std::string(115, 'r');
  // The rows also fix the order of the checks: a bad host is refused before certificates are
  // written, while an overlong repository is noticed only after they are in place.
  for (const auto& c :
       {Case{"10.0.0/7", std::string(kImage), "invalid registry host", false},
        Case{"10.0.0.7", repo125 + "x:1", "image repository is too long for the LAN registry encoding", true}}) {
    LanNode n;
    // Takes the place of the handler set by LanNode, so the upstream pull fails as well and the
    // combined error text can be compared in full.
    n.docker.on("POST", "/images/create",
                FakeReply{200,
                          R"({"error":"no route"})"
                          "\n",
                          "application/json"});
    auto f = n.spawn(stage_engine_image(n.ctx, c.reference, LanRegistrySource{c.host, 5443, "g", "node-2"}));
    const auto staged = testing::run_to_result(n.io, f);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().display(), fmt::format("All engine image sources failed for {}: LAN registry: {}; "
                                                    "upstream registry: pull {}: no route",
                                                    c.reference, c.lan_error, c.reference));
    EXPECT_EQ(fs::exists(n.tmp.path() / "certs.d" / "10.0.0.7:5443" / "client.key"), c.certs_written) << c.host;
    // Both refusals happen before the LAN step contacts the daemon for a pull, so the single
    // recorded request is the upstream one.
    EXPECT_EQ(n.pulls().size(), 1u) << "upstream only";
  }
  // 125 bytes still fit: 5 + 250 characters.
  EXPECT_EQ(lan_repository_name(repo125).size(), 255u);
}

}  // namespace
}  // namespace tlvn::staging
