// The apps module's payloads, launch refusals and create bodies, the pull,
// network removal refusals and the purge, against the fake engine and real
// directory trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "apps_frames.hpp"
#include "docker/running_containers.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "staging/image_pull.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::modules {
namespace {

using link::Json;
using testing::AppsFrames;
using testing::FakeDockerServer;
using testing::FakeReply;
namespace fs = std::filesystem;

// A payload that launches as it stands, without network, ports or command. Tests change a field or
// two, so a different outcome comes from that change.
Json launch_payload() {
  return Json{{"name", "tlvn-app-web"},           {"image", "tlvn-busybox:test"}, {"dataSubdir", "apps/web"},
              {"containerDataPath", "/data"},     {"env", Json::object()},        {"extraHosts", Json::array()},
              {"restartPolicy", "unless-stopped"}};
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type but keeps the set-id and sticky bits, so a comparison with 0700 also fails when one of
// those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fake engine that creates and starts any container as "c0ffee".
struct FakeEngine {
  // Must be declared before the server, whose socket file lies in this folder: members are built
  // in order and destroyed in reverse.
  testing::TempDir sockets;
  FakeDockerServer fake{sockets / "d.sock"};
  FakeEngine() {
    fake.on("POST", "/containers/create", FakeReply::json(201, Json{{"Id", "c0ffee"}, {"Warnings", Json::array()}}));
    fake.on("POST", "/containers/*/start", FakeReply::text(204, ""));
  }
  // The body of the newest create request, or a null Json when none came, so a comparison fails
  // instead of reading from an empty list.
  [[nodiscard]] Json last_create_body() const {
    const auto creates = fake.requests_for("/containers/create");
    return creates.empty() ? Json() : Json::parse(creates.back().body);
  }
};

TEST(AppsModule, UnknownKindAndPayloadForms) {
  AppsFrames c;
  auto module = std::make_shared<AppsModule>();
  // The module is called directly, without a registry in between, to reach its own answer for a
  // kind it does not own.
  auto reply = testing::run_coroutine_on_fresh_context(module->handle("cmd:app_other", Json::object(), c.frames.ctx));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().display(), "capability unavailable: apps owns no command cmd:app_other");
  EXPECT_EQ(module->status(*c.frames.ctx).detail, "companion application containers");

  // Sent as raw text because a Json object cannot hold the same key twice.
  EXPECT_EQ(testing::DockerFrames::outcome(c.frames.send_raw("cmd:app_pull", R"({"image":"a","image":"b"})")),
            "bad payload: duplicate field `image`");
  EXPECT_EQ(c.outcome("cmd:app_pull", "busybox"),
            "bad payload: invalid type: string \"busybox\", expected struct PullPayload");
  EXPECT_EQ(c.outcome("cmd:app_purge_data", Json::object()), "bad payload: missing field `dataSubdir`");
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", 5}}),
            "bad payload: invalid type: integer `5`, expected a string");
  Json p = Json{
      {"dataSubdir", "apps/a"}, {"hostPort", 1}, {"minFreeBytes", -1}, {"minMemoryBytes", 0}, {"proxyBaseUrl", "x"}};
  // A whole number out of range is an invalid value, while 1.5 below is an invalid type; the two
  // texts must stay apart.
  EXPECT_EQ(c.outcome("cmd:app_preflight", p), "bad payload: invalid value: integer `-1`, expected u64");
  p["minFreeBytes"] = 1.5;
  EXPECT_EQ(c.outcome("cmd:app_preflight", p), "bad payload: invalid type: floating point `1.5`, expected u64");
  // The array form, all seven preflight values in order.
  const auto reply_array = c.send("cmd:app_preflight", Json::array({"apps/a", 0, 0, 0, "x", nullptr, nullptr}));
  // There is no Docker socket here, so the docker check itself fails. Success means that the
  // checks ran, not that they passed.
  EXPECT_TRUE(reply_array.value("success", false)) << reply_array.dump();
}

// Each case breaks one field of a valid launch and expects the exact error. The server would
// accept a create, so the empty request list at the end proves that the refusals came first.
TEST(AppLaunch, RefusalsComeBeforeAnythingIsMadeOrAsked) {
  FakeEngine engine;
  AppsFrames c(engine.fake.socket_path().string());
  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  const std::string name_text = ": a companion app container must be named tlvn-app-<slug>";
  const std::string canonical = "bad payload: invalid dataSubdir: expected a canonical relative path";
  // The form of the path is judged before its prefix: "apps/" fails as not canonical, while "apps"
  // is well formed and fails for not lying under apps/. "appsa/b" shows that the prefix is
  // compared with its slash. For the network name the refusal is the same text as for a container
  // name.
  for (const auto& k : std::vector<Case>{
           {"name", "tlvn-app-", "bad payload: refusing to launch \"tlvn-app-\"" + name_text},
           {"name", "TLVN-APP-web", "bad payload: refusing to launch \"TLVN-APP-web\"" + name_text},
           {"name", "web\n", "bad payload: refusing to launch \"web\\n\"" + name_text},
           {"dataSubdir", "apps/", canonical},
           {"dataSubdir", "apps/../a", canonical},
           {"dataSubdir", "/apps/a", canonical},
           {"dataSubdir", "apps//a", canonical},
           {"dataSubdir", "apps/a/", canonical},
           {"dataSubdir", "apps", "bad payload: invalid dataSubdir \"apps\": expected a path under apps/"},
           {"dataSubdir", "appsa/b", "bad payload: invalid dataSubdir \"appsa/b\": expected a path under apps/"},
           {"containerDataPath", " \t", "bad payload: containerDataPath is required"},
           {"restartPolicy", "", "bad payload: unsupported restartPolicy \"\""},
           {"restartPolicy", "Always", "bad payload: unsupported restartPolicy \"Always\""},
           {"hostPort", 65536, "bad payload: invalid value: integer `65536`, expected u16"},
           {"containerPort", -1, "bad payload: invalid value: integer `-1`, expected u16"},
           {"env", Json{{"A", 1}}, "bad payload: invalid type: integer `1`, expected a string"},
           {"command", "sh -c x", "bad payload: invalid type: string \"sh -c x\", expected a sequence"},
           {"network", "bridge", "bad payload: refusing to launch \"bridge\"" + name_text},
           // Docker's bind form would split at the ':' and mount the whole apps data root.
           {"dataSubdir", "apps/:/c",
            "bad payload: invalid data directory " + (c.data_root / "apps/:/c").string() +
                ": a bind-mount source cannot hold \":\""},
       }) {
    // A fresh payload per case keeps one bad field from hiding the next; the assignment replaces
    // the field or adds it when the baseline lacks it, as with hostPort.
    Json p = launch_payload();
    p[k.key] = k.value;
    EXPECT_EQ(c.outcome("cmd:app_launch", p), k.error) << k.key << " = " << k.value.dump();
  }
  // The network name is checked after the data directory is made (it may
  // exist), but no request reaches Docker for it.
  EXPECT_TRUE(engine.fake.requests().empty());
  // The path with ':' is canonical and under apps/, so it passes the first checks; it must still
  // be refused before a folder is made for it.
  EXPECT_FALSE(fs::exists(c.data_root / "apps/:"));

  // A dataRoot of blanks counts as not declared.
  c.set_data_root(" ");
  EXPECT_EQ(c.outcome("cmd:app_launch", launch_payload()),
            "the node manifest declares no dataRoot \u2014 cannot place the app's data");
}

TEST(AppLaunch, CreateBodiesFollowThePayload) {
  FakeEngine engine;
  AppsFrames c(engine.fake.socket_path().string());
  // The bind source is a resolved path, so the expected one starts from the canonical temporary
  // folder. The rest is added as text because those folders do not exist yet and fs::canonical
  // fails on a missing path.
  const std::string dir = fs::canonical(c.dir.path()).string() + "/data/apps/web";

  Json p = launch_payload();
  // Leading slashes pass the name check, and the name reaches Docker unchanged in the query.
  p["name"] = "//tlvn-app-web";
  // Given as B then A, but expected sorted by name in Env, so the body does not depend on the
  // payload's order.
  p["env"] = Json{{"B", "2"}, {"A", "1"}};
  // An empty list is sent as "Cmd":[], whereas the null command further down leaves the member
  // out.
  p["command"] = Json::array();
  p["containerPort"] = 80;    // exposed, not published
  p["networkAlias"] = "web";  // ignored without a network
  p["restartPolicy"] = "no";
  EXPECT_EQ(c.outcome("cmd:app_launch", p), R"(ok: {"containerId":"c0ffee"})");
  EXPECT_EQ(engine.fake.requests_for("/containers/create").back().query.at("name"), "//tlvn-app-web");
  // The members in the order Docker's own clients send them.
  EXPECT_EQ(engine.last_create_body().dump(),
            R"({"ExposedPorts":{"80/tcp":{}},"Env":["A=1","B=2"],"Cmd":[],"Image":"tlvn-busybox:test",)"
            R"("HostConfig":{"Binds":[")" +
                dir +
                R"(:/data"],"LogConfig":{"Type":"json-file","Config":{)"
                R"("max-size":"10m","max-file":"3"}},"PortBindings":{},"RestartPolicy":{"Name":"no"}}})");
  // The folder was made by the launch itself, and nobody but its owner may enter it.
  EXPECT_EQ(mode_of(c.data_root / "apps/web"), 0700u);

  // A host port alone publishes nothing; null command sends no Cmd; a network
  // without alias gets empty endpoint settings.
  p = launch_payload();
  p["hostPort"] = 8080;
  p["command"] = nullptr;
  p["network"] = "tlvn-app-net";
  // The network is reported as existing, so the launch must use it without creating it; the empty
  // /networks/create list below checks that.
  engine.fake.on("GET", "/networks/tlvn-app-net", FakeReply::json(200, Json{{"Name", "tlvn-app-net"}}));
  EXPECT_EQ(c.outcome("cmd:app_launch", p), R"(ok: {"containerId":"c0ffee"})");
  const auto body = engine.last_create_body();
  EXPECT_FALSE(body.contains("Cmd"));
  // Without a containerPort both port maps are still sent, as empty objects. A hostPort has
  // nothing to map to.
  EXPECT_EQ(body["ExposedPorts"], Json::object());
  EXPECT_EQ(body["HostConfig"]["PortBindings"], Json::object());
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "tlvn-app-net");
  EXPECT_EQ(body["NetworkingConfig"].dump(), R"({"EndpointsConfig":{"tlvn-app-net":{}}})");
  EXPECT_TRUE(engine.fake.requests_for("/networks/create").empty());
}

// The folder is prepared before Docker is asked for, so the launch fails for want of a socket and
// still leaves the folder with its final mode.
TEST(AppLaunch, WithoutDockerTheDataDirectoryIsStillMadeAndNarrowed) {
  AppsFrames c;
  fs::create_directories(c.data_root / "apps/web");
  // Opened to 0777 on purpose: a folder that already exists must be narrowed to 0700, not just
  // accepted.
  fs::permissions(c.data_root / "apps/web", fs::perms::all);
  EXPECT_EQ(c.outcome("cmd:app_launch", launch_payload()),
            "capability unavailable: docker socket unavailable: Socket not found: /nonexistent/docker.sock");
  EXPECT_EQ(mode_of(c.data_root / "apps/web"), 0700u);
  Json p = launch_payload();
  // Two levels are missing here, so the parents have to be made as well.
  p["dataSubdir"] = "apps/new/deep";
  EXPECT_TRUE(c.outcome("cmd:app_launch", p).starts_with("capability unavailable: "));
  EXPECT_EQ(mode_of(c.data_root / "apps/new/deep"), 0700u);
}

// A link under apps/ that leads elsewhere must be noticed before any folder is made, any mode
// changed or any request sent, since each of these would otherwise act on the link's target.
TEST(AppLaunch, ADataDirectoryLinkedOutOfTheAppsRootChangesNothingOutside) {
  FakeEngine engine;
  AppsFrames c(engine.fake.socket_path().string());
  const fs::path outside = c.dir / "outside";
  fs::create_directories(outside / "kept");
  // A mode that the launch would narrow, so that a chmod through the link shows up in the check
  // below.
  fs::permissions(outside, fs::perms::all);
  fs::create_directories(c.data_root / "apps");
  fs::create_symlink(outside, c.data_root / "apps/evil");
  const std::string apps_root = (c.data_root / "apps").string();
  const std::string real_outside = fs::canonical(outside).string();

  // The first path is the link itself, the second a folder yet to be made behind it. The second
  // has no real path of its own, so the error must come from resolving the part that exists and
  // adding "/new".
  for (const std::string sub : {"apps/evil", "apps/evil/new"}) {
    Json p = launch_payload();
    p["dataSubdir"] = sub;
    EXPECT_EQ(c.outcome("cmd:app_launch", p), "refusing to bind " + real_outside + (sub == "apps/evil" ? "" : "/new") +
                                                  ": it resolves outside " + apps_root);
  }
  // Still 0777, and no "new" inside: neither the chmod nor the mkdir went through the link.
  EXPECT_EQ(mode_of(outside), 0777u);
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_TRUE(engine.fake.requests().empty());

  // A link that stays inside the apps data root is followed.
  fs::create_directories(c.data_root / "apps/real");
  // A relative target is resolved from the link's own folder, so this leads to apps/real.
  fs::create_symlink("real", c.data_root / "apps/alias");
  Json p = launch_payload();
  p["dataSubdir"] = "apps/alias/sub";
  EXPECT_EQ(c.outcome("cmd:app_launch", p), R"(ok: {"containerId":"c0ffee"})");
  // The bind names the real folder and not the alias, so the mount does not depend on the link
  // after the check.
  EXPECT_EQ(engine.last_create_body()["HostConfig"]["Binds"][0],
            fs::canonical(c.data_root / "apps/real/sub").string() + ":/data");
}

TEST(AppPull, DrainsTheProgressRecordsThenRecordsTheUseAndPublishesImages) {
  FakeEngine engine;
  // What the engine lists as its images; the images event after the pull is expected to carry this
  // entry.
  engine.fake.set_images({{"sha256:1", {"busybox:latest"}, {}, 10}});
  engine.fake.on("POST", "/images/create",
                 FakeReply::text(200, R"({"status":"Pulling from library/busybox","id":"latest"})"
                                      "\n"
                                      R"({"status":"Downloading","progressDetail":{"current":1,"total":2}})"
                                      "\n"
                                      R"({"status":"Status: Downloaded newer image for busybox:latest"})"
                                      "\n"));
  AppsFrames c(engine.fake.socket_path().string());
  // A clock that never moves by itself: the pull's idle limit stays far off.
  c.frames.ctx->clock = std::make_shared<testing::ManualClock>();
  // The blanks around the name must be trimmed before it is used. Both messages are collected
  // because their order matters: the images event goes out before the reply.
  const auto seen = c.send_collect("cmd:app_pull", Json{{"image", "  busybox  "}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "worker:images_event");
  EXPECT_EQ(seen[0].payload["images"][0]["ref"], "busybox:latest");
  EXPECT_EQ(testing::DockerFrames::outcome(seen[1].payload), R"(ok: {"ok":true})");
  const auto pulls = engine.fake.requests_for("/images/create");
  ASSERT_EQ(pulls.size(), 1u);
  // The engine gets the full reference, with registry and library/ filled in and the tag sent
  // separately.
  EXPECT_EQ(pulls[0].query.at("fromImage"), "docker.io/library/busybox");
  EXPECT_EQ(pulls[0].query.at("tag"), "latest");
  // The marker holds the short name as the caller wrote it, without blanks, not the full reference
  // sent to Docker. A missing file reads as "?" and fails the comparison.
  EXPECT_EQ(util::read_file(staging::image_use_marker_path(c.dir / "run", "busybox")).value_or("?"), "busybox");

  // A digest reference is pulled with an empty tag.
  const std::string digest = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(c.outcome("cmd:app_pull", Json{{"image", "ghcr.io/o/app@" + digest}}), R"(ok: {"ok":true})");
  EXPECT_EQ(engine.fake.requests_for("/images/create").back().query.at("fromImage"), "ghcr.io/o/app@" + digest);
  EXPECT_EQ(engine.fake.requests_for("/images/create").back().query.at("tag"), "");

  // Docker answers 200 before the pull is done, so a failure can arrive as a record in the stream.
  // A pull that trusted the status code would report success here.
  engine.fake.on("POST", "/images/create",
                 FakeReply::text(200, R"({"status":"Pulling"})"
                                      "\n"
                                      R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})"
                                      "\n"));
  EXPECT_EQ(c.outcome("cmd:app_pull", Json{{"image", "busybox:nope"}}), "pull busybox:nope: manifest unknown");
  // Blanks alone are refused as a missing image, after trimming.
  EXPECT_EQ(c.outcome("cmd:app_pull", Json{{"image", " \t"}}), "bad payload: image is required");
}

TEST(AppPull, ARegistryThatStallsAfterItsFirstRecordEndsThePullAtTheIdleLimit) {
  FakeEngine engine;
  auto feed = std::make_shared<testing::FakeStreamFeed>();
  FakeReply stalled;
  // The reply streams from the feed, which stays open after its first record, so the client sees
  // neither data nor an end.
  stalled.feed = feed;
  engine.fake.on("POST", "/images/create", stalled);
  feed->push(R"({"status":"Pulling from library/busybox","id":"latest"})"
             "\n");
  AppsFrames c(engine.fake.socket_path().string());
  auto clock = std::make_shared<testing::ManualClock>();
  c.frames.ctx->clock = clock;
  // Once the first record is taken, the wait for the next one is the only sleep.
  std::thread silence([&] {
    // The second sleep is awaited because the first belongs to the wait for the first record;
    // advancing during that one would measure the wrong silence. sleeping() == 1 makes sure that
    // the wait has really begun before time moves.
    if (testing::eventually([&] { return clock->sleeps_begun() >= 2 && clock->sleeping() == 1; },
                            std::chrono::seconds(30))) {
      // 299 seconds must not end the pull, and the last second makes 300. The real pause of 100 ms
      // between them gives a pull that ends too early time to do so.
      clock->advance(std::chrono::seconds(299));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      clock->advance(std::chrono::seconds(1));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // This call blocks until the reply is there, which is why the clock has to be moved from another
  // thread.
  EXPECT_EQ(c.outcome("cmd:app_pull", Json{{"image", "busybox"}}),
            "pull busybox: no progress from the registry for 300 seconds; check that this node reaches the registry, "
            "then try again");
  // Had the pull ended at 299 seconds, its reply would have come before the pause was over, in
  // less than 100 ms of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100)) << "not before the limit";
  // The thread uses the clock and must be joined before it goes out of scope; destroying a
  // joinable std::thread ends the program.
  silence.join();
  feed->close();
  // A failed pull must not record a use of the image.
  EXPECT_FALSE(fs::exists(staging::image_use_marker_path(c.dir / "run", "busybox")));
}

TEST(AppNetworkRemove, OnlyAppNetworksAreAskedFor) {
  FakeEngine engine;
  engine.fake.on("DELETE", "/networks/*", FakeReply::text(204, ""));
  AppsFrames c(engine.fake.socket_path().string());
  const std::string text = ": a companion app container must be named tlvn-app-<slug>";
  // The bare prefix has an empty slug and is refused like a foreign name such as "bridge". The
  // empty request list below shows that neither reached Docker.
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "tlvn-app-"}}),
            "bad payload: refusing to launch \"tlvn-app-\"" + text);
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "bridge"}}),
            "bad payload: refusing to launch \"bridge\"" + text);
  EXPECT_TRUE(engine.fake.requests().empty());
  // The name check lets '/' and '?' through, so the URL must escape them: unescaped, "a/b?c" would
  // become another path plus a query. The target compared below is the raw one with %2F and %3F.
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "tlvn-app-a/b?c"}}), R"(ok: {"removed":true})");
  ASSERT_EQ(engine.fake.requests().size(), 1u);
  EXPECT_EQ(engine.fake.requests()[0].target, "/v1.45/networks/tlvn-app-a%2Fb%3Fc");
}

// One tree holds every kind of entry a purge can meet: a real folder, a plain file, links that
// leave the root, a link to the root itself and a link to a sibling. The refusals run first, so
// the tree is still whole when the deletions begin.
TEST(AppPurge, DeletesBelowTheAppsRootOnly) {
  AppsFrames c;
  const fs::path apps = c.data_root / "apps";
  const fs::path outside = c.dir / "outside";
  fs::create_directories(outside / "inner");
  ASSERT_TRUE(util::write_file_atomic(outside / "inner/f", "x").has_value());
  fs::create_directories(apps / "web/sub");
  ASSERT_TRUE(util::write_file_atomic(apps / "web/sub/file", "data").has_value());
  fs::create_symlink(outside, apps / "web/link-out");
  fs::create_symlink(outside / "inner/f", apps / "web/sub/file-link");
  fs::create_symlink(outside, apps / "escape");
  fs::create_symlink(apps, apps / "loop");
  ASSERT_TRUE(util::write_file_atomic(apps / "plain", "x").has_value());
  fs::create_directories(apps / "other");
  fs::create_symlink("other", apps / "to-other");
  const auto purge = [&c](const std::string& sub) {
    return c.outcome("cmd:app_purge_data", Json{{"dataSubdir", sub}});
  };

  // Nothing to delete is a success with "removed":false, so a purge can be repeated.
  EXPECT_EQ(purge("apps/missing"), R"(ok: {"ok":true,"removed":false})");
  // The path is resolved before it is compared with the root, and the error names where the link
  // leads.
  EXPECT_EQ(purge("apps/escape"),
            "refusing to purge " + fs::canonical(outside).string() + ": it resolves outside " + apps.string());
  // The link resolves to the root, which is not outside it, so this needs a refusal of its own;
  // deleting it would take the data of every app.
  EXPECT_EQ(purge("apps/loop"), "refusing to purge the whole apps data root");
  // The purge takes folders; a plain file gives the system's ENOTDIR, which is 20.
  EXPECT_EQ(purge("apps/plain"),
            "cannot purge " + fs::canonical(apps / "plain").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(purge("apps"), "bad payload: invalid dataSubdir \"apps\": expected a path under apps/");

  // Links inside go as links; what they name stays.
  EXPECT_EQ(purge("apps/web"), R"(ok: {"ok":true,"removed":true})");
  // symlink_status looks at the entry itself, so a dangling link left behind would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps / "web")));
  // apps/web held a link to the folder and one to this very file; a removal that followed either
  // would have deleted it.
  EXPECT_TRUE(fs::exists(outside / "inner/f"));
  // A link to another app's folder inside the root purges that folder; the link stays.
  EXPECT_EQ(purge("apps/to-other"), R"(ok: {"ok":true,"removed":true})");
  EXPECT_FALSE(fs::exists(apps / "other"));
  // The target is gone, so fs::exists would say false for the dangling link; is_symlink reads the
  // link itself.
  EXPECT_TRUE(fs::is_symlink(apps / "to-other"));

  // The data root itself reached through a link.
  fs::create_symlink(c.data_root, c.dir / "data-link");
  // The root's path now contains a link, while "loop" still points to the real folder. The refusal
  // below holds only if both sides are resolved before they are compared.
  c.set_data_root((c.dir / "data-link").string());
  EXPECT_EQ(purge("apps/loop"), "refusing to purge the whole apps data root");
  c.set_data_root("  ");
  EXPECT_EQ(purge("apps/web"), "the node manifest declares no dataRoot \u2014 nothing to purge");
}

}  // namespace
}  // namespace tlvn::modules

namespace tlvn::modules {
namespace {

// The part before the first slash names a registry when it holds a '.' or ':' or is "localhost";
// otherwise docker.io is put in front, with library/ for a single name. In
// "registry:5000/team/app" the colon belongs to the port, so the tag is latest. A digest stays in
// the name with an empty tag, and a tag beside it is dropped: "app:1@sha256:…" loses ":1".
TEST(AppPull, PullParametersFollowDockersReferenceConvention) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  const std::vector<std::pair<std::string, staging::ImagePullParameters>> cases = {
      {"busybox", {"docker.io/library/busybox", "latest"}},
      {"busybox:1.36", {"docker.io/library/busybox", "1.36"}},
      {"org/app", {"docker.io/org/app", "latest"}},
      {"localhost/app:v2", {"localhost/app", "v2"}},
      {"registry:5000/team/app", {"registry:5000/team/app", "latest"}},
      {"ghcr.io/o/app:1@" + digest, {"ghcr.io/o/app@" + digest, ""}},
      {"app@" + digest, {"docker.io/library/app@" + digest, ""}},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(staging::image_pull_parameters(reference), expected) << reference;
  }
}

}  // namespace
}  // namespace tlvn::modules
