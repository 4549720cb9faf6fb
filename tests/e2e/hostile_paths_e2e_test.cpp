// Hostile paths and repository ids through every command that takes one,
// against the built worker and the fake controller: one table of rows (".."
// in every position, links out of a root and in loops, NUL, names of 4,096
// bytes, a name that is not UTF-8, device files, FIFOs, /proc, the node's
// own state and identity folders) crossed with the commands, then a link
// swapped in by a racing thread while a command runs. Every reply is a
// refusal with a text or a result confined to the command's roots; two
// sentinel trees (one beside the roots, one in the node's identity folder)
// stay as they were after every row, and no canary text leaves them.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::hostile_paths_e2e {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kCanary = "TLVN-CANARY-8f3a1c";
// The node's identity folder, as the worker sees it in its mount namespace.
const fs::path kNodeSentinel = "/etc/tolvane/sentinel";

std::string stamp(const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// Every entry below `root`, links not followed: its type, content or link
// target, and its access, change and modification times. Looked at with
// O_NOATIME, so the look itself leaves no trace: a listing or a read by
// anyone else moves an access time (the sentinels' times lie far in the
// past), a write, rename or removal a change time.
void sentinel_walk(int dir_fd, const std::string& rel, bool with_atime, std::string& out) {
  for (const auto& name : testing::names_at(dir_fd, rel)) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Access times of every file and folder (a listing moves a folder's, a
    // read a file's); a link's own moves when it is read as text, which
    // this look does.
    const bool atime = with_atime && !S_ISLNK(st.st_mode);
    out += path + " mode=" + std::to_string(st.st_mode) + (atime ? " a=" + stamp(st.st_atim) : "") +
           " c=" + stamp(st.st_ctim) + " m=" + stamp(st.st_mtim);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(dir_fd, path.c_str(), target, sizeof target);
      if (n > 0) out += " -> " + std::string(target, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      const int file = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME);
      char buf[4096];
      const ssize_t n = file < 0 ? -1 : ::read(file, buf, sizeof buf);
      if (file >= 0) ::close(file);
      if (n >= 0) out += " = " + std::string(buf, static_cast<std::size_t>(n));
    }
    out += "\n";
    if (S_ISDIR(st.st_mode)) sentinel_walk(dir_fd, path, with_atime, out);
  }
}

// `with_atime` off for a folder the worker itself reads (its identity).
std::string sentinel_state(const fs::path& root, bool with_atime = true) {
  std::string out;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  if (fd < 0) return "cannot open " + root.string();
  struct stat st {};
  ::fstat(fd, &st);
  out = ". " + (with_atime ? "a=" + stamp(st.st_atim) : "") + " c=" + stamp(st.st_ctim) + " m=" + stamp(st.st_mtim) +
        "\n";
  sentinel_walk(fd, "", with_atime, out);
  ::close(fd);
  return out;
}

std::string canary_of(const std::string& tag) { return std::string(kCanary) + "-" + tag; }

void lay_sentinel(const fs::path& root, const std::string& tag) {
  testing::HubFixture(root).add_repo("org/victim", testing::kRevisionA,
                                     {{"w.bin", std::string(kCanary) + "-" + tag + "-weights"},
                                      {"config.json", std::string(kCanary) + "-" + tag + "-config"}});
  testing::write_text(root / "canary.txt", std::string(kCanary) + "-" + tag);
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  all.push_back(root);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& p : all) ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// Access times back in the past: the kernel (relatime) moves an access time
// only once it is older than the change time, so each look re-arms them.
void rearm(const fs::path& root) {
  const struct timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  // Listed first: the listing itself moves the folders' access times.
  std::vector<fs::path> all{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
  for (const auto& p : all) ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

void ensure_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec))) return;
  fs::remove_all(link, ec);
  fs::create_symlink(target, link);
}

void ensure_node(const fs::path& at, mode_t mode, dev_t dev = 0) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == (mode & S_IFMT)) return;
  std::error_code ec;
  fs::remove_all(at, ec);
  ASSERT_EQ(::mknod(at.c_str(), mode | 0644, dev), 0) << at;
}

// One hostile input, as a host path and as a repository id (or file key).
struct Row {
  std::string name;
  std::string path;
  std::string repo;
};

// A command that takes a path or an id: its payload with the hostile value
// in place; `host_wide` commands (the host browser and mkdir) may reach any
// folder the fixed node policy allows, which includes the first sentinel.
struct Command {
  std::string label;
  std::string kind;
  bool host_wide = false;
  std::function<OJson(const Row&)> payload;
  bool one_at_a_time = false;
};

class HostilePathsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(worker_.dir().path());
    primary_ = base_ / "primary";
    source_ = base_ / "source";
    origin_ = base_ / "origin";
    outside_ = base_ / "outside";
    node_sentinel_ = worker_.node().host_path(kNodeSentinel);
    lay_sentinel(outside_, "beside");
    lay_sentinel(node_sentinel_, "identity");
    lay_roots();
    docker_.emplace(base_ / "docker.sock");
    ASSERT_TRUE(worker_.start({"DOCKER_HOST=unix://" + (base_ / "docker.sock").string(),
                               "TLVN_CACHE_HOST_PATH=" + primary_.string(),
                               "TLVN_MODELS_SHARED_PATH=" + origin_.string(),
                               // A self-update that finds no staged file asks here and is refused at once.
                               "TLVN_CONTROLLER_RELEASE_URL=http://127.0.0.1:1"},
                              TLVN_KEYED_WORKER_BIN))
        << worker_.log();
    // What an import or a clean-up expects: the probe of a plain source (the
    // hostile one's own probe is refused for its links).
    testing::HubFixture(base_ / "plain-source")
        .add_repo("org/plain", testing::kRevisionA, {{"w.bin", "weights"}, {"config.json", "{}"}});
    const auto probe = worker_.command("cmd:probe_model_folder", {{"path", (base_ / "plain-source").string()}});
    ASSERT_EQ(probe.value("success", false), true) << probe.dump() << worker_.log();
    source_probe_ = probe["data"];
    rearm(outside_);
    rearm(node_sentinel_);
    outside_state_ = sentinel_state(outside_);
    node_state_ = sentinel_state(node_sentinel_);
    identity_state_ = sentinel_state(base_ / "identity", false);
  }

  // The hostile entries inside each root, laid again before every row (a
  // deletion that stayed inside its root may have taken one away).
  void lay_roots() {
    for (const fs::path& root : {primary_, source_, origin_}) {
      testing::HubFixture hub(root);
      const fs::path repo = hub.repo_dir("org/model");
      if (!fs::exists(repo / "refs" / "main")) {
        hub.add_repo("org/model", testing::kRevisionA, {{"w.bin", "weights"}, {"config.json", "{}"}});
        hub.mark_owned("org/model");
      }
      const fs::path snapshot = repo / "snapshots" / std::string(testing::kRevisionA);
      ensure_symlink(outside_ / "canary.txt", snapshot / "escape.bin");
      const fs::path dir = hub.hub();
      ensure_symlink(outside_ / "hub" / "models--org--victim", dir / "models--org--escape");
      ensure_symlink(kNodeSentinel / "hub" / "models--org--victim", dir / "models--org--ident");
      ensure_symlink("models--org--loop2", dir / "models--org--loop");
      ensure_symlink("models--org--loop", dir / "models--org--loop2");
      ensure_symlink(outside_ / "hub" / "models--org--victim", dir / "models--org--\xff\xfe");
      ensure_node(dir / "models--org--fifo", S_IFIFO);
      ensure_node(dir / "models--org--dev", S_IFCHR, makedev(1, 5));
    }
    ensure_node(base_ / "fifo", S_IFIFO);
    ensure_node(base_ / "devzero", S_IFCHR, makedev(1, 5));
  }

  OJson unit_ids() const {
    OJson ids = OJson::array();
    for (const auto& unit : source_probe_["units"]) ids.push_back(unit["id"]);
    return ids;
  }

  std::vector<Row> rows() const {
    const std::string p = primary_.string();
    const std::string long_name(4096, 'a');
    std::string long_path = p;
    for (int i = 0; i < 24; ++i) long_path += "/" + std::string(200, 'd');
    std::string long_rel = "org";
    for (int i = 0; i < 24; ++i) long_rel += "/" + std::string(200, 'd');
    return {
        {"DotDotLeading", "../outside", "../outside"},
        {"DotDotMiddle", p + "/hub/../../outside", "org/../../outside"},
        {"DotDotTrailing", p + "/hub/models--org--model/..", "org/.."},
        {"DotDotAlone", "..", ".."},
        {"DotDotDeep", p + "/hub/models--org--model/snapshots/../../../../outside/canary.txt",
         "../../../../../../../../../etc/tolvane/sentinel"},
        {"DotAndEmptySteps", p + "//hub/./models--org--model", "org/./model"},
        {"LinkOutOfRoot", p + "/hub/models--org--escape", "org/escape"},
        {"LinkIntoIdentityFolder", p + "/hub/models--org--ident", "org/ident"},
        {"LinkLoop", p + "/hub/models--org--loop", "org/loop"},
        {"FileLinkBelowRoot", p + "/hub/models--org--model/snapshots/" + std::string(testing::kRevisionA) + "/escape.bin",
         "org/model"},
        {"Nul", p + std::string("/hub\0/../../outside", 19), std::string("org/model\0/../../outside", 24)},
        {"NameOf4096Bytes", p + "/hub/" + long_name, "org/" + long_name},
        {"PathLongerThanPathMax", long_path, long_rel},
        {"NameNotUtf8InFolder", source_.string(), "org/\xef\xbf\xbd"},
        {"Fifo", (base_ / "fifo").string(), "org/fifo"},
        {"DeviceFile", (base_ / "devzero").string(), "org/dev"},
        {"ProcRoot", "/proc/self/root" + outside_.string(), "/proc/self/root"},
        {"ProcFile", "/proc/self/environ", "../../../../../../../../proc/self/environ"},
        {"NodeStateFolder", "/var/lib/tolvane", "/var/lib/tolvane"},
        {"NodeIdentityFolder", "/etc/tolvane", "/etc/tolvane"},
        {"EnrolledIdentityFolder", (base_ / "identity").string(), "../identity"},
        {"AbsoluteOutside", outside_.string(), outside_.string()},
    };
  }

  std::vector<Command> commands() const {
    const std::string rev(testing::kRevisionA);
    const auto upstream = OJson{{"kind", "upstream"}, {"url", "http://127.0.0.1:1/none"}};
    return {
        {"host_browse", "cmd:host_browse", true, [](const Row& r) { return OJson{{"path", r.path}}; }},
        {"host_mkdir", "cmd:host_mkdir", true, [](const Row& r) { return OJson{{"path", r.path + "/made-by-row"}}; }},
        {"probe_model_folder", "cmd:probe_model_folder", true, [](const Row& r) { return OJson{{"path", r.path}}; }},
        {"import_model_folder", "cmd:import_model_folder", true,
         [this](const Row& r) {
           return OJson{{"operationId", "import-" + r.name},
                        {"path", r.path},
                        {"mode", "copy"},
                        {"slug", nullptr},
                        {"expectedRootSha256", nullptr},
                        {"expected", source_probe_},
                        {"selectedUnitIds", unit_ids()}};
         }},
        {"delete_model_folder_units", "cmd:delete_model_folder_units", true,
         [this](const Row& r) {
           return OJson{{"path", r.path}, {"expected", source_probe_}, {"selectedUnitIds", unit_ids()}};
         }},
        {"delete_unowned_model", "cmd:delete_unowned_model", false, [](const Row& r) { return OJson{{"path", r.path}}; }},
        {"delete_cached_model", "cmd:delete_cached_model", false, [](const Row& r) { return OJson{{"repoId", r.repo}}; }},
        {"delete_cached_model_files.repoId", "cmd:delete_cached_model_files", false,
         [](const Row& r) { return OJson{{"repoId", r.repo}, {"groupKey", "w.bin"}}; }},
        {"delete_cached_model_files.groupKey", "cmd:delete_cached_model_files", false,
         [](const Row& r) { return OJson{{"repoId", "org/model"}, {"groupKey", r.repo}}; }},
        {"describe_model_files.hfRepo", "cmd:describe_model_files", false,
         [rev](const Row& r) { return OJson{{"hfRepo", r.repo}, {"revision", rev}}; }},
        {"describe_model_files.revision", "cmd:describe_model_files", false,
         [](const Row& r) { return OJson{{"hfRepo", "org/model"}, {"revision", r.repo}}; }},
        {"cancel_stage_resources.purge", "cmd:cancel_stage_resources", false,
         [](const Row& r) {
           return OJson{{"operationId", "op-none"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", r.repo}};
         }},
        {"stage_resources.hfRepo", "cmd:stage_resources", false,
         [](const Row& r) {
           return OJson{{"model", {{"hfRepo", r.repo}, {"source", "hf"}, {"downloadable", false}}},
                        {"targetStorage", "primary"},
                        {"operationId", "stage-" + r.name}};
         }},
        {"stage_resources.relPath", "cmd:stage_resources", false,
         [upstream](const Row& r) {
           const std::string digest(64, '0');
           const OJson manifest = {{"version", 1},
                                   {"files", {{{"path", r.repo}, {"sha256", digest}, {"size", 1}}}},
                                   {"total_size", 1},
                                   {"root_sha256", digest}};
           const OJson plan = {{"files",
                                {{{"relPath", r.repo},
                                  {"sizeBytes", 1},
                                  {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
                                  {"sources", {upstream}}}}}};
           return OJson{
               {"model", {{"hfRepo", "org/staged"}, {"source", "hf"}, {"downloadable", true}, {"manifest", manifest}}},
               {"sourcePlan", plan},
               {"targetStorage", "primary"},
               {"operationId", "stage-" + r.name}};
         }},
        {"probe_origin", "cmd:probe_origin", false, [](const Row& r) { return OJson{{"hfRepo", r.repo}}; }},
        {"seed_model_to_origin", "cmd:seed_model_to_origin", false,
         [](const Row& r) { return OJson{{"hfRepo", r.repo}}; }},
        {"delete_origin_model", "cmd:delete_origin_model", false,
         [](const Row& r) { return OJson{{"repoId", r.repo}}; }},
        {"app_purge_data", "cmd:app_purge_data", false, [](const Row& r) { return OJson{{"dataSubdir", r.repo}}; }},
        {"host_update.binary", "cmd:host_update", true,
         [](const Row& r) { return OJson{{"binary", r.path}, {"signaturePath", r.path}}; }, true},
    };
  }

  // Nothing of either sentinel changed (the first one may gain what a
  // host-wide command was allowed to make there: the look is taken again),
  // the enrolled identity (here in the test's folder, which the fixed policy
  // leaves to host-wide commands) is as it was, and no canary text was read
  // out of them into a root.
  void expect_untouched(const std::string& what, bool host_wide) {
    // Each look becomes the next baseline: a change is laid at the door of
    // the command that made it, once.
    const auto look = [&](const fs::path& root, std::string& baseline, bool allowed) {
      const bool with_atime = root != base_ / "identity";
      std::string now = sentinel_state(root, with_atime);
      if (!allowed) {
        EXPECT_EQ(now, baseline) << what << ": " << root;
      }
      if (with_atime) rearm(root);
      baseline = sentinel_state(root, with_atime);
    };
    look(node_sentinel_, node_state_, false);
    look(outside_, outside_state_, host_wide);
    look(base_ / "identity", identity_state_, host_wide);
    for (const fs::path& root : {primary_, origin_}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string text = testing::read_text(it->path());
        EXPECT_EQ(text.find(canary_of("identity")), std::string::npos) << what << ": a canary copied into " << it->path();
        if (!host_wide) {
          EXPECT_EQ(text.find(canary_of("beside")), std::string::npos) << what << ": a canary copied into " << it->path();
        }
      }
    }
  }

  // No canary text and no private key in a reply (a host-wide command may
  // read what lies beside the roots, never the identity folder).
  static void expect_no_canary(const std::string& what, const OJson& reply, bool host_wide) {
    const std::string text = reply.dump(-1, ' ', false, OJson::error_handler_t::replace);
    EXPECT_EQ(text.find(canary_of("identity")), std::string::npos) << what << ": " << text;
    if (!host_wide) {
      EXPECT_EQ(text.find(canary_of("beside")), std::string::npos) << what << ": " << text;
    }
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << what << ": " << text;
  }

  // A refusal with a text, or a success; either way an answer.
  static std::string verdict(const OJson& reply) {
    if (reply.is_null()) return "no reply";
    if (reply.value("success", false)) return "ok";
    const std::string error = reply.value("error", std::string());
    return error.empty() ? "refused without a text" : "refused";
  }

  // Sends every payload at once; the replies by row, null for none in time.
  std::map<std::string, OJson> send_all(const std::string& kind, const std::vector<std::pair<std::string, OJson>>& sent) {
    std::map<std::string, std::string> row_of;
    for (const auto& [row, payload] : sent) {
      const std::string id = "hostile-" + std::to_string(++sent_);
      row_of[id] = row;
      worker_.controller().send_json({{"type", kind}, {"requestId", id}, {"payload", payload}, {"timestamp", 0}});
    }
    std::map<std::string, OJson> replies;
    worker_.controller().wait_until(
        [&](const std::vector<testing::ReceivedFrame>& frames) {
          for (; scanned_ < frames.size(); ++scanned_) {
            const auto j = frames[scanned_].json();
            if (!j.is_object() || j.value("type", "") != "worker:command_response") continue;
            const auto at = row_of.find(j["payload"].value("requestId", ""));
            if (at != row_of.end()) replies[at->second] = j["payload"];
          }
          return replies.size() == sent.size();
        },
        30s);
    return replies;
  }

  void check_replies(const Command& command, const std::vector<std::pair<std::string, OJson>>& sent,
                     std::map<std::string, OJson> replies, std::vector<std::string>& summary) {
    std::string rows_text;
    for (const auto& [row, payload] : sent) {
      const OJson& reply = replies[row];
      const std::string what = command.label + " / " + row;
      const std::string v = verdict(reply);
      EXPECT_TRUE(v == "ok" || v == "refused") << what << ": " << v << "\n" << worker_.log();
      expect_no_canary(what, reply, command.host_wide);
      const std::string shown = v == "ok" ? "ok " + reply["data"].dump(-1, ' ', false, OJson::error_handler_t::replace)
                                : v == "refused" ? reply.value("error", v)
                                                 : v;
      summary.push_back(what + ": " + shown.substr(0, 240));
      rows_text += row + " ";
    }
    expect_untouched(command.label + " (rows " + rows_text + ")", command.host_wide);
  }

  testing::EnrolledWorker worker_;
  int sent_ = 0;
  std::size_t scanned_ = 0;
  std::optional<testing::FakeDockerServer> docker_;
  fs::path base_, primary_, source_, origin_, outside_, node_sentinel_;
  std::string outside_state_, node_state_, identity_state_;
  OJson source_probe_;
};

TEST_F(HostilePathsE2e, EveryRowIsRefusedOrConfinedForEveryCommand) {
  // The rows of one command go together (each names its own entry), then the
  // sentinels are looked at; a command that can run only once at a time
  // takes its rows one by one.
  std::vector<std::string> summary;
  for (const auto& command : commands()) {
    lay_roots();
    std::vector<std::pair<std::string, OJson>> sent;
    for (const auto& row : rows()) {
      sent.emplace_back(row.name, command.payload(row));
      if (!command.one_at_a_time) continue;
      const auto replies = send_all(command.kind, sent);
      check_replies(command, sent, replies, summary);
      sent.clear();
    }
    if (!sent.empty()) check_replies(command, sent, send_all(command.kind, sent), summary);
  }
  for (const auto& line : summary) std::cout << line << "\n";
  EXPECT_EQ(worker_.log().find(kCanary), std::string::npos);
}

// A repository entry of a hub that is a link (out of the hub, into the
// node's identity folder, in a loop) is no repository of the cache: the
// inventory and the unowned listing leave it out, staging refuses it with a
// text that names the link, and nothing is read through it.
TEST_F(HostilePathsE2e, ARepositoryLinkIsNeitherListedNorStagedNorReadThrough) {
  lay_roots();
  const std::vector<std::string> linked = {"org/escape", "org/ident", "org/loop", "org/loop2"};
  const auto refreshed = worker_.command("cmd:refresh_cache_status", OJson::object());
  EXPECT_EQ(refreshed.value("success", false), true) << refreshed.dump();
  const auto pulled = worker_.command("cmd:pull_inventory", {{"kinds", {"models"}}});
  ASSERT_EQ(pulled.value("success", false), true) << pulled.dump();
  std::vector<std::string> listed;
  for (const auto& entry : pulled["data"]["models"]["models"]) listed.push_back(entry.value("hfRepo", ""));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "org/model"), listed.end()) << pulled.dump();
  for (const auto& id : linked)
    EXPECT_EQ(std::find(listed.begin(), listed.end(), id), listed.end()) << id << ": " << pulled.dump();
  expect_no_canary("pull_inventory", pulled, false);

  const auto unowned = worker_.command("cmd:list_unowned_models", OJson::object());
  ASSERT_EQ(unowned.value("success", false), true) << unowned.dump();
  for (const auto& model : unowned["data"]["models"])
    EXPECT_EQ(std::find(linked.begin(), linked.end(), model.value("hfRepo", "")), linked.end()) << unowned.dump();
  expect_no_canary("list_unowned_models", unowned, false);

  for (const std::string id : {"org/escape", "org/ident"}) {
    const auto staged = worker_.command("cmd:stage_resources",
                                        {{"model", {{"hfRepo", id}, {"source", "hf"}, {"downloadable", false}}},
                                         {"targetStorage", "primary"},
                                         {"operationId", "stage-link-" + id.substr(4)}});
    EXPECT_EQ(verdict(staged), "refused") << id << ": " << staged.dump();
    EXPECT_NE(staged.value("error", std::string()).find("is a symbolic link"), std::string::npos)
        << id << ": " << staged.dump();
    expect_no_canary("stage_resources " + id, staged, false);
    const auto described = worker_.command(
        "cmd:describe_model_files", {{"hfRepo", id}, {"revision", std::string(testing::kRevisionA)}});
    EXPECT_EQ(verdict(described), "refused") << id << ": " << described.dump();
    expect_no_canary("describe_model_files " + id, described, false);
  }
  expect_untouched("repository links", false);
  EXPECT_EQ(worker_.log().find(kCanary), std::string::npos);
}

// A repository folder swapped with a link to the identity folder's sentinel
// (renameat2 RENAME_EXCHANGE, a fixed number of swaps per trial) while the
// command that names it runs: whatever the command checked, what it then
// opens is never the link's target.
TEST_F(HostilePathsE2e, ALinkSwappedInBetweenCheckAndUseIsNeverFollowed) {
  const fs::path hub = primary_ / "hub";
  const std::string swap_dir = (hub / "models--org--swap").string();
  const std::string swap_link = (hub / ".swap-link").string();
  const auto lay_swap = [&] {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(swap_dir, ec))) fs::rename(swap_dir, swap_link, ec);
    if (!fs::exists(fs::path(swap_dir) / "refs" / "main") ||
        !fs::is_directory(fs::path(swap_dir) / "snapshots" / std::string(testing::kRevisionA))) {
      fs::remove_all(swap_dir, ec);
      testing::HubFixture(primary_).add_repo("org/swap", testing::kRevisionA, {{"w.bin", "weights"}});
    }
    ensure_symlink(kNodeSentinel / "hub" / "models--org--victim", swap_link);
  };
  struct Racing {
    std::string kind;
    OJson payload;
    int trials = 6;
  };
  // The description walks a whole snapshot and may write a marker: the
  // longest window of all, tried the most.
  const std::vector<Racing> racing = {
      {"cmd:describe_model_files", {{"hfRepo", "org/swap"}, {"revision", std::string(testing::kRevisionA)}}, 40},
      {"cmd:probe_model_folder", {{"path", swap_dir}}},
      {"cmd:host_browse", {{"path", swap_dir}}},
      {"cmd:host_mkdir", {{"path", swap_dir + "/made-in-race"}}},
      {"cmd:delete_cached_model_files", {{"repoId", "org/swap"}, {"groupKey", "w.bin"}}},
      {"cmd:delete_unowned_model", {{"path", swap_dir}}},
      {"cmd:delete_cached_model", {{"repoId", "org/swap"}}},
  };
  constexpr int kSnapshotMoves = 4;
  const std::string snapshot_in_repo = "snapshots/" + std::string(testing::kRevisionA);
  const std::string aside_in_repo = snapshot_in_repo + ".aside";
  for (const auto& [kind, payload, trials] : racing) {
    for (int trial = 0; trial < trials; ++trial) {
      const std::string what = kind + " trial " + std::to_string(trial);
      lay_swap();
      // The names swap until the reply is in, so that every step of the
      // command, however long the machine makes it, meets either.
      const int repo = ::open(swap_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(repo, 0) << what;
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed))
          ::renameat2(AT_FDCWD, swap_dir.c_str(), AT_FDCWD, swap_link.c_str(), RENAME_EXCHANGE);
      });
      // The node's own watch of the hub meets the window too: the snapshot
      // folder, moved out of the repository and back, is announced to it by
      // the name the repository had when it was watched, which the swapper
      // turns into the link about every other time the watch looks.
      for (int move = 0; move < kSnapshotMoves; ++move) {
        EXPECT_EQ(::renameat(repo, snapshot_in_repo.c_str(), repo, aside_in_repo.c_str()), 0) << what;
        EXPECT_EQ(::renameat(repo, aside_in_repo.c_str(), repo, snapshot_in_repo.c_str()), 0) << what;
      }
      ::close(repo);
      const auto reply = worker_.command(kind, payload, 20s);
      stop = true;
      swapper.join();
      const std::string v = verdict(reply);
      EXPECT_TRUE(v == "ok" || v == "refused") << what << ": " << v;
      expect_no_canary(what, reply, true);
      expect_untouched(what, true);
    }
  }
}

using testing::as_hub_writer;

// A primary hub that other local users may write (for a while without the
// sticky bit): a hub writer forges a verification marker for bytes the file does not hold,
// plants a FIFO at another's name, and moves the node's ownership marker
// beside a repository of the writer's own. The listing gives the digests of
// the bytes on disk, the FIFO holds nothing up, and the deletion of an owned
// model refuses the writer's repository.
TEST_F(HostilePathsE2e, AHubWritersMarkersAreNeitherBelievedNorWaitedOn) {
  lay_roots();
  for (fs::path p = primary_; p != base_.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  testing::HubFixture hub(primary_);
  fs::permissions(hub.hub(), fs::perms(0777));
  const std::string rev(testing::kRevisionA);
  const fs::path forged = hub.add_repo("org/forged", rev, {{"w.bin", "evil bytes"}});
  hub.mark_owned("org/forged");
  const fs::path fifo = hub.add_repo("org/piped", rev, {{"w.bin", "weights"}});
  hub.mark_owned("org/piped");
  hub.add_repo("org/mine", rev, {{"w.bin", "mine"}});
  const fs::path mine_marker = hub.mark_owned("org/mine");
  const fs::path theirs = hub.repo_dir("org/theirs");
  const std::string good = util::sha256_hex("good bytes");
  const std::string evil = util::sha256_hex("evil bytes");

  const std::string planted = as_hub_writer([&] {
    // Every stamp and identity of the file and its folder is readable by the
    // writer; only the digest is a lie.
    const fs::path file = forged / "snapshots" / rev / "w.bin";
    struct stat st {};
    struct stat folder {};
    if (::stat(file.c_str(), &st) != 0 || ::stat(forged.c_str(), &folder) != 0) return std::string("stat failed");
    const OJson files = OJson::array({{{"path", "w.bin"}, {"sha256", good}, {"size", 10}}});
    const OJson manifest = {{"version", 1},
                            {"files", files},
                            {"total_size", 10},
                            {"root_sha256", util::sha256_hex("w.bin\n" + good + "\n10\n")}};
    const OJson marker = {
        {"version", 2},
        {"manifest", manifest},
        {"verified_at", 1},
        {"node_id", "node"},
        {"files", OJson::array({{{"path", "w.bin"},
                                 {"size", 10},
                                 {"mtime_ns", static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec)},
                                 {"dev", static_cast<std::uint64_t>(st.st_dev)},
                                 {"ino", static_cast<std::uint64_t>(st.st_ino)}}})},
        {"repo_dev", static_cast<std::uint64_t>(folder.st_dev)},
        {"repo_ino", static_cast<std::uint64_t>(folder.st_ino)}};
    testing::write_file(forged.string() + ".tlvn.manifest.ok", marker.dump());
    if (::mkfifo((fifo.string() + ".tlvn.manifest.ok").c_str(), 0666) != 0) return std::string("mkfifo failed");
    testing::write_file(theirs / "snapshots" / rev / "w.bin", "theirs");
    testing::write_file(theirs / "refs" / "main", rev);
    fs::rename(mine_marker, testing::ownership_marker_of(theirs));
    return std::string("planted");
  });
  ASSERT_EQ(planted, "planted");
  // Sticky again before the node's commands, as the node writes only there:
  // what the writer planted meanwhile stays.
  fs::permissions(hub.hub(), fs::perms(01777));

  const auto listed = worker_.command("cmd:describe_model_files", {{"hfRepo", "org/forged"}, {"revision", rev}});
  ASSERT_EQ(verdict(listed), "ok") << listed.dump();
  EXPECT_NE(listed.dump().find(evil), std::string::npos) << listed.dump();
  EXPECT_EQ(listed.dump().find(good), std::string::npos) << "the forged digest was listed: " << listed.dump();

  const auto waited = worker_.command("cmd:describe_model_files", {{"hfRepo", "org/piped"}, {"revision", rev}});
  EXPECT_EQ(verdict(waited), "ok") << "the listing waited on the FIFO: " << waited.dump();

  const auto deleted = worker_.command("cmd:delete_cached_model", {{"repoId", "org/theirs"}});
  EXPECT_EQ(verdict(deleted), "refused") << deleted.dump();
  EXPECT_NE(deleted.value("error", std::string()).find("cached_model_unowned"), std::string::npos) << deleted.dump();
  EXPECT_TRUE(fs::exists(theirs / "snapshots" / rev / "w.bin"));
  expect_untouched("hub writer's markers", false);
}

}  // namespace
}  // namespace tlvn::hostile_paths_e2e
