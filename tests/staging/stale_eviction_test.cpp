// The age sweep of models and engine images: the lenient day counts, the
// model sweep with the census and the controller's advice, and the image
// sweep over a scripted Docker daemon.
#include "staging/stale_eviction.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "modules/staging/staging_commands.hpp"
#include "../cache/cache_link_support.hpp"
#include "core/model_target_lock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/session/inbound_handler.hpp"
#include "staging/image_pull.hpp"

namespace tlvn::staging {
namespace {

namespace fs = std::filesystem;
using link::Json;
using namespace std::chrono_literals;

// The sweep's day counts are turned into the seconds that set_age and SweepNode::now use, so 10 *
// kDay is 864,000.
constexpr std::int64_t kDay = 86'400;

// Holds an environment variable at a value, or unset when given nullopt, for the lifetime of the
// object. The destructor puts back what was there before, including the difference between an
// empty variable and none at all.
class SweepEnv {
 public:
  SweepEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string first, because setenv may overwrite or move the
    // storage that getenv's pointer refers to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~SweepEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the object. The users here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Sets access and modification time to `when`, in whole seconds since the epoch. lutimes changes a
// symbolic link itself and not its target. Call it after the path has been filled, since adding an
// entry to a directory renews its modification time. The assertion leaves only this function, so a
// test goes on after a failure here.
void set_age(const fs::path& p, std::int64_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// A connection over a primary cache, a scripted Docker daemon and the runtime folder.
struct SweepNode {
  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // paths below derive from it, and the environment is set before the constructor body creates the
  // link, so the link and what it starts see the scripted daemon.
  testing::TempDir dir;
  fs::path primary = dir.path() / "primary";
  fs::path runtime = dir.path() / "run";
  testing::HubFixture hub{primary};
  testing::FakeDockerServer docker{dir.path() / "docker.sock"};
  SweepEnv docker_host{"DOCKER_HOST", "unix://" + (dir.path() / "docker.sock").string()};
  // Without process_runtime the variable is unset and not merely left alone, so a value from the
  // machine running the tests cannot change the outcome.
  SweepEnv engine_runtime;
  std::unique_ptr<testing::CacheLink> link;
  std::optional<link::CommandTaskList> tasks;
  // Seconds on the link's own clock, read once at construction. Ages are laid out relative to it,
  // so they agree with the clock the connection carries and not with a separately read one.
  std::int64_t now = 0;

  // manifest_extra is passed on for the cache manifest, and the callers here give JSON members
  // that start with a comma, so it reads as a continuation of an existing object.
  explicit SweepNode(bool process_runtime = false, const std::string& manifest_extra = "")
      : engine_runtime("TLVN_ENGINE_RUNTIME", process_runtime ? std::optional<std::string>("process") : std::nullopt) {
    fs::create_directories(primary / "hub");
    link = std::make_unique<testing::CacheLink>(testing::write_cache_manifest(dir.path(), primary, manifest_extra));
    link->ctx->runtime_dir = runtime;
    tasks.emplace(link->io.get_executor());
    now = link->clock->unix_millis() / 1000;
  }
  // Only starts the sweep. It makes no progress until the link is run, which lets a test play the
  // controller through advise and then run the link until the future is ready.
  std::future<link::ModuleResult> sweep(const std::string& payload) {
    return link->spawn(modules::evict_stale_command(link->ctx, Json::parse(payload)));
  }
  // Starts the sweep and drives it to its end in one call. It suits sweeps that ask for no advice,
  // since nothing here would answer the request.
  link::ModuleResult run(const std::string& payload) { return link->run(modules::evict_stale_command(link->ctx, Json::parse(payload))); }
  // Answers the next eviction advice request with `allowed`; the offered repositories.
  // `meanwhile` runs between the request and its answer.
  std::vector<std::string> advise(const Json& allowed, std::vector<link::WsMessage>& others,
                                  const std::function<void()>& meanwhile = {}) {
    std::vector<std::string> offered;
    // The predicate empties the receiver each time it is polled. Messages of other types go to
    // `others` and are not dropped, because a test may still have to count events that arrived
    // ahead of the request.
    const bool asked = link->run_until([&] {
      while (auto m = link->receiver.try_receive()) {
        if (m->type != "worker:eviction_advice_request") {
          others.push_back(std::move(*m));
          continue;
        }
        for (const auto& c : m->payload["candidates"]) offered.push_back(c["hfRepo"]);
        // At this point the candidates have been chosen but the sweep has no answer yet, so a
        // change made here can only be noticed by checks that the sweep makes after the advice.
        if (meanwhile) meanwhile();
        // The answer repeats the request's id, by which it is matched to the waiting sweep, and
        // goes in through the same handler as a frame from the controller.
        Json frame{{"type", "cmd:eviction_advice_response"},
                   {"payload", {{"requestId", m->payload["requestId"]}, {"allowed", allowed}}},
                   {"timestamp", 1}};
        EXPECT_FALSE(link::handle_controller_message(frame.dump(), link->ctx, nullptr, *tasks));
        return true;
      }
      return false;
    });
    EXPECT_TRUE(asked);
    return offered;
  }
};

TEST(StaleDayCount, OnlyPositiveIntegersCountAndHugeCountsSaturate) {
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and turn a huge age into one day, so
  // it has to stop at 4294967295. 1e3 is a whole number in value, but JSON parsing yields a
  // floating-point number for it, so it counts as absent just as 1.5 does.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"5", 5u},         {"0", std::nullopt},  {"-3", std::nullopt}, {"1.5", std::nullopt},
      {"\"3\"", std::nullopt}, {"null", std::nullopt}, {"4294967297", 4294967295u},
      {"18446744073709551615", 4294967295u}, {"1e3", std::nullopt}};
  for (const auto& [value, want] : cases)
    EXPECT_EQ(modules::stale_day_count(Json::parse(R"({"modelsOlderThanDays":)" + value + "}"), "modelsOlderThanDays"), want)
        << value;
  // A missing key gives the same result as an unusable value, so a caller needs one check for
  // both.
  EXPECT_EQ(modules::stale_day_count(Json::object(), "modelsOlderThanDays"), std::nullopt);
}

// Each payload has no usable day count, so the sweep succeeds with zero counts and does not report
// an error.
TEST(StaleSweep, SkippedSweepsTakeNoCensusAndReachNoDocker) {
  SweepNode node;
  node.hub.add_repo("org/old", testing::kRevisionA, {{"config.json", "{}"}});
  node.hub.mark_owned("org/old");
  // Second 1000 of the epoch lies before any cutoff of a few days, and the repository is owned and
  // unused. Had one of the payloads, such as the string "3", been taken as a day count, this
  // repository would have been a candidate.
  set_age(node.hub.repo_dir("org/old"), 1000);
  for (const std::string payload :
       {R"({})", R"({"modelsOlderThanDays":0,"imagesOlderThanDays":0})", R"({"modelsOlderThanDays":"3"})",
        R"({"modelsOlderThanDays":-3,"imagesOlderThanDays":-3})", R"({"modelsOlderThanDays":1.5})"}) {
    const auto r = node.run(payload);
    ASSERT_TRUE(r) << payload;
    EXPECT_EQ(r->dump(), R"({"removed":0,"freedBytes":0})") << payload;
  }
  // The container census also goes through the daemon, so an empty request list shows that neither
  // the census nor the image listing was begun.
  EXPECT_TRUE(node.docker.requests().empty());
  EXPECT_TRUE(fs::exists(node.hub.repo_dir("org/old")));
}

TEST(StaleSweep, OffersOldOwnedUnusedDirectoriesOldestFirstAndRemovesWhatIsAllowed) {
  SweepNode node;
  // The age is set last, because laying the files would otherwise renew the directory's
  // modification time and make it look fresh.
  const auto lay = [&](const std::string& id, std::int64_t days_old, bool owned) {
    node.hub.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(10000, 'w')}});
    if (owned) node.hub.mark_owned(id);
    set_age(node.hub.repo_dir(id), node.now - days_old * kDay);
  };
  // With a limit of 5 days, org/old at 10 and org/older at 20 qualify. org/young is only 1 day
  // old, org/unowned has no ownership marker, and org/used is old and owned but named by a
  // container.
  lay("org/old", 10, true);
  lay("org/older", 20, true);
  lay("org/young", 1, true);
  lay("org/unowned", 30, false);
  lay("org/used", 30, true);
  // A marker file and a link beside the repositories are never offered.
  set_age(testing::ownership_marker_of(node.hub.repo_dir("org/old")), node.now - 40 * kDay);
  fs::create_symlink(node.hub.repo_dir("org/old"), node.primary / "hub" / "models--org--link");
  testing::FakeContainer engine;
  engine.id = std::string(64, 'e');
  engine.name = "recipe-used";
  engine.cmd = {"serve", "--model", "org/used"};
  node.docker.set_containers({engine});

  // An allowed revision that is not the repository's own removes nothing.
  auto first = node.sweep(R"({"modelsOlderThanDays":5})");
  std::vector<link::WsMessage> others;
  // The repository was laid with kRevisionA and the answer allows kRevisionB, so the allowance
  // does not match. The offered list also fixes the order: 20 days comes before 10.
  EXPECT_EQ(node.advise(Json::parse(R"([{"hfRepo":"org/old","revision":")" + std::string(testing::kRevisionB) + R"("}])"),
                        others),
            (std::vector<std::string>{"org/older", "org/old"}));
  // advise returns as soon as the answer is handed in. The sweep still has to act on it, so the
  // link is run until the future is ready.
  ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(first); }));
  EXPECT_EQ(first.get()->dump(), R"({"removed":0,"freedBytes":0})");

  auto second = node.sweep(R"({"modelsOlderThanDays":5})");
  // Of the three allowed names only the second counts: ORG/OLD differs in letter case from the
  // candidate, and org/used was not offered, so the controller's consent alone does not remove it.
  node.advise(Json::parse(R"([{"hfRepo":"ORG/OLD"},{"hfRepo":"org/old"},{"hfRepo":"org/used"}])"), others);
  ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(second); }));
  const auto r = second.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)["removed"], 1);
  // A lower bound, as w.bin alone holds 10,000 bytes and the repository directory may hold further
  // files.
  EXPECT_GE((*r)["freedBytes"].get<std::uint64_t>(), 10000u);
  EXPECT_FALSE(fs::exists(node.hub.repo_dir("org/old")));
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(node.hub.repo_dir("org/old"))));
  for (const std::string id : {"org/older", "org/young", "org/unowned", "org/used"})
    EXPECT_TRUE(fs::exists(node.hub.repo_dir(id))) << id;
  // The event is sent after the advice was answered, so it is still in the link and has to be
  // joined with the messages that advise set aside.
  for (const auto& m : node.link->take()) others.push_back(m);
  const auto evicted = std::count_if(others.begin(), others.end(), [](const link::WsMessage& m) {
    return m.type == "worker:models_event" && m.payload.value("reason", "") == "evicted";
  });
  // `others` spans both sweeps, so a count of one also shows that the first, which removed
  // nothing, announced no eviction.
  EXPECT_EQ(evicted, 1);
}

// While the controller decides, a staging may take the model up (it holds
// its target lock) or a launch may start an engine on it: the allowed model
// stays, and the sweep counts nothing for it.
TEST(StaleSweep, AnAllowedModelThatWasTakenUpWhileTheControllerDecidedStays) {
  using Hold = std::optional<ModelTargetGuard>;
  struct Case {
    const char* name;
    // The hold is passed in by reference so that a guard taken in the callback can outlive it and
    // still be held when the sweep acts on the answer.
    std::function<void(SweepNode&, Hold&)> meanwhile;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](SweepNode&, Hold&) {}, false},
      {"another staging holds it",
       [](SweepNode& node, Hold& hold) {
         // The registry is taken from the state of the connection's own context, which the sweep
         // also runs with. A lock from a separate registry would not stand in the sweep's way.
         const auto& locks = node.link->ctx->state->part<ModelTargetLockRegistry>();
         auto taken = try_acquire_model_target_lock(locks.lock({"org/old", ModelTargetKind::Primary}));
         ASSERT_TRUE(taken);
         // Left in the local variable, the guard would give the lock back as the callback returns,
         // before the answer is even sent.
         hold.emplace(std::move(*taken));
       },
       true},
      {"an engine was launched on it",
       [](SweepNode& node, Hold&) {
         // The container appears only after the request, so the census behind the offer could not
         // have shown it. The model stays only if use is looked at again after the answer.
         testing::FakeContainer engine;
         engine.id = std::string(64, 'e');
         engine.name = "recipe-old";
         engine.cmd = {"serve", "--model", "org/old"};
         node.docker.set_containers({engine});
       },
       true},
      {"a staging used it", [](SweepNode& node, Hold&) { set_age(node.hub.repo_dir("org/old"), node.now); }, true},
  };
  for (const auto& c : cases) {
    SweepNode node;
    node.hub.add_repo("org/old", testing::kRevisionA, {{"w.bin", std::string(10000, 'w')}});
    node.hub.mark_owned("org/old");
    set_age(node.hub.repo_dir("org/old"), node.now - 30 * kDay);
    // Declared after the node, so the guard is released before the node and its lock registry go
    // away.
    Hold hold;
    auto sweep = node.sweep(R"({"modelsOlderThanDays":7})");
    std::vector<link::WsMessage> others;
    // org/old is offered in each case, which places the difference between the cases after the
    // request. The case that changes nothing is the control: there the same setup ends in a
    // removal.
    EXPECT_EQ(node.advise(Json::parse(R"([{"hfRepo":"org/old"}])"), others, [&] { c.meanwhile(node, hold); }),
              std::vector<std::string>{"org/old"})
        << c.name;
    ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(sweep); })) << c.name;
    const auto r = sweep.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["removed"], c.kept ? 0 : 1) << c.name;
    EXPECT_EQ(fs::exists(node.hub.repo_dir("org/old")), c.kept) << c.name;
    // Directory and marker go or stay together. A marker left behind would claim ownership of a
    // directory that is gone, and a lost one would make a kept repository look unmanaged.
    EXPECT_EQ(fs::exists(testing::ownership_marker_of(node.hub.repo_dir("org/old"))), c.kept) << c.name;
  }
}

TEST(StaleSweep, UnmanagedRepositoriesAreOfferedWhenTheRootsAllowThem) {
  // The repository is left without an ownership marker, so only this setting can make it a
  // candidate.
  SweepNode node(false, R"(,"eviction":{"allowUnmanaged":true})");
  node.hub.add_repo("org/unowned", testing::kRevisionA, {{"config.json", "{}"}});
  set_age(node.hub.repo_dir("org/unowned"), node.now - 30 * kDay);
  auto sweep = node.sweep(R"({"modelsOlderThanDays":7})");
  std::vector<link::WsMessage> others;
  // An empty list of allowed repositories is a valid answer and means no to all candidates, so the
  // sweep ends with zero counts.
  EXPECT_EQ(node.advise(Json::array(), others), std::vector<std::string>{"org/unowned"});
  ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(sweep); }));
  EXPECT_EQ(sweep.get()->dump(), R"({"removed":0,"freedBytes":0})");
}

TEST(StaleSweep, AHugeDayCountRemovesNothing) {
  SweepNode node(false, R"(,"eviction":{"allowUnmanaged":true})");
  node.hub.add_repo("org/ancient", testing::kRevisionA, {{"config.json", "{}"}});
  node.hub.mark_owned("org/ancient");
  // Second 1 of the epoch, owned and unmanaged allowed, so that only the age can protect it. The
  // count saturates at 4,294,967,295 days, about 371 trillion seconds, which puts the cutoff far
  // before the epoch. Wrapped to 1 day, or multiplied in 32 bits, it could pass this repository as
  // old.
  set_age(node.hub.repo_dir("org/ancient"), 1);
  const auto r = node.run(R"({"modelsOlderThanDays":4294967297,"imagesOlderThanDays":4294967297})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"removed":0,"freedBytes":0})");
  EXPECT_TRUE(fs::exists(node.hub.repo_dir("org/ancient")));
  // Both ways of doing it are accepted: listing the images once and finding none old enough, or
  // not listing them at all.
  EXPECT_TRUE(node.docker.requests_for("/images/json").size() <= 1u);
}

// Images a year old: one unused, one known only by id, one a stopped
// container uses, one staged yesterday, one a running container uses by id.
struct ImageSweep {
  SweepNode node;
  // Guards `deleted`, which the daemon's request handler fills and the test reads.
  std::mutex mu;
  std::vector<std::string> deleted;
  // Uses node, so it must stay declared after it.
  std::int64_t year_ago = node.now - 365 * kDay;

  explicit ImageSweep(bool process_runtime = false) : node(process_runtime) {
    // Creation dates are equal and sizes all differ, so the freed byte count tells which image was
    // removed: 5000 can only be sha256:old.
    const auto image = [&](std::string id, std::vector<std::string> tags, std::int64_t size) {
      testing::FakeImage i{std::move(id), std::move(tags), {}, size};
      i.created = year_ago;
      return i;
    };
    node.docker.set_images({image("sha256:old", {"<none>:<none>", "old:1"}, 5000),
                            image("sha256:dangling", {"<none>:<none>"}, 7000),
                            image("sha256:stopped", {"stopped:1"}, 11), image("sha256:marked", {"marked:1"}, 13),
                            image("sha256:running", {"running:1"}, 17)});
    testing::FakeContainer stopped;
    stopped.id = std::string(64, 's');
    stopped.name = "someone-else";
    stopped.image = "stopped:1";
    // A stopped container still needs its image to be started again, so its image counts as used
    // although nothing is running.
    stopped.state = "exited";
    testing::FakeContainer running;
    running.id = std::string(64, 'r');
    running.name = "other";
    // This container gives the image id and not the tag, so comparing container images with tags
    // alone would miss the use.
    running.image = "sha256:running";
    node.docker.set_containers({stopped, running});
    // The marker must exist before its age can be set. The image was created a year ago but its
    // marker is one day old, so the last use has to outweigh the creation date.
    record_image_use(node.runtime, "marked:1");
    set_age(image_use_marker_path(node.runtime, "marked:1"), node.now - kDay);
    record_image_use(node.runtime, "old:1");
    set_age(image_use_marker_path(node.runtime, "old:1"), year_ago);
    // Records each deletion along with whether it was forced, so the test can check both what was
    // removed and how.
    node.docker.on("DELETE", "/images/*", [this](const testing::RecordedRequest& r) {
      std::lock_guard lock(mu);
      deleted.push_back(r.path + (r.query.contains("force") ? "?force" : ""));
      return testing::FakeReply::json(200, nlohmann::json::parse(R"([{"Untagged":"old:1"}])"));
    });
  }
};

TEST(StaleImageSweep, RemovesOnlyUnusedTaggedImagesLastUsedBeforeTheCutoff) {
  ImageSweep s;
  const auto r = s.node.run(R"({"imagesOlderThanDays":7})");
  ASSERT_TRUE(r) << r.error().display();
  // With a cutoff of 7 days, sha256:stopped and sha256:running are in use, sha256:dangling has no
  // real tag and sha256:marked was used yesterday. That leaves one image of 5000 bytes.
  EXPECT_EQ(r->dump(), R"({"removed":1,"freedBytes":5000})");
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.deleted.size(), 1u);
    EXPECT_NE(s.deleted[0].find("old"), std::string::npos) << s.deleted[0];
    // An unforced deletion lets the daemon refuse if a container has come to use the image since
    // the census.
    EXPECT_EQ(s.deleted[0].find("force"), std::string::npos);
  }
  // The marker goes with its image. Kept, it would give a later image with the same tag a false
  // date of last use.
  EXPECT_FALSE(fs::exists(image_use_marker_path(s.node.runtime, "old:1")));
  EXPECT_TRUE(fs::exists(image_use_marker_path(s.node.runtime, "marked:1")));
  bool images_event = false;
  for (const auto& m : s.node.link->take()) images_event = images_event || m.type == "worker:images_event";
  EXPECT_TRUE(images_event);
}

TEST(StaleImageSweep, TheProcessRuntimeLeavesImagesAlone) {
  // The images and containers are the same as in the test above, so only the runtime setting can
  // explain why nothing is removed.
  ImageSweep s(true);
  const auto r = s.node.run(R"({"imagesOlderThanDays":7})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"removed":0,"freedBytes":0})");
  // Not even a listing or a census is sent, so a node without a Docker daemon can run this sweep.
  EXPECT_TRUE(s.node.docker.requests().empty());
}

// The node's own copies of other users' repositories (HUB/.tlvn-own-copies)
// are its repositories too: an old unused one is offered and removed like
// any, one an engine runs on is never offered.
TEST(StaleSweep, TheNodesOwnCopiesGoByTheSameRules) {
  SweepNode node;
  testing::HubFixture own{node.primary / "hub" / ".tlvn-own-copies"};
  for (const std::string id : {"org/copy", "org/served"}) {
    // Both copies are equally old and marked as owned, so the container below is what separates
    // them.
    own.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(10000, 'c')}});
    own.mark_owned(id);
    set_age(own.repo_dir(id), node.now - 30 * kDay);
  }
  testing::FakeContainer engine;
  engine.id = std::string(64, 'e');
  engine.name = "recipe-served";
  engine.cmd = {"serve", "--model", "org/served"};
  node.docker.set_containers({engine});

  auto sweep = node.sweep(R"({"modelsOlderThanDays":5})");
  std::vector<link::WsMessage> others;
  // org/served is allowed by the answer without having been offered, and it must still be there at
  // the end.
  EXPECT_EQ(node.advise(Json::parse(R"([{"hfRepo":"org/copy"},{"hfRepo":"org/served"}])"), others),
            std::vector<std::string>{"org/copy"});
  ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(sweep); }));
  const auto r = sweep.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)["removed"], 1);
  EXPECT_FALSE(fs::exists(own.repo_dir("org/copy")));
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(own.repo_dir("org/copy"))));
  EXPECT_TRUE(fs::exists(own.repo_dir("org/served")));
}

}  // namespace
}  // namespace tlvn::staging
