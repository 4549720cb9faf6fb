// The node's markers in a hub that another local user can write (a shared
// Hugging Face cache without the sticky bit) while the node runs as root:
// a verification marker that user forged, a FIFO planted at its name, the
// node's ownership marker moved beside that user's repository, and a hub
// that is a link. A hub writer is a forked child as uid 2000. Nothing they do
// makes the node vouch for bytes it never hashed, wait for ever, or remove a
// folder that is not its own; the node's own markers, old and new, still count.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache/cache_audit.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/weights_verification.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace repository_markers {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;

constexpr uid_t kHubWriter = testing::kHubWriterUid;

using testing::as_hub_writer;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A primary cache whose hub anyone may write (0777, no sticky bit).
struct SharedHub {
  testing::TempDir dir;
  fs::path root = dir.path() / "root";
  testing::HubFixture hub{root};
  CommandState state;
  SharedHub() {
    fs::create_directories(hub.hub());
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(root, fs::perms(0755));
    fs::permissions(hub.hub(), fs::perms(0777));
  }
  [[nodiscard]] fs::path snapshot(std::string_view id) const {
    return hub.repo_dir(id) / "snapshots" / std::string(kRevisionA);
  }
};

// The manifest of one file "w.bin" whose bytes are `content`.
WeightsManifest manifest_for(const std::string& content) {
  WeightsManifest m;
  m.files.push_back({"w.bin", util::sha256_hex(content), content.size()});
  m.total_size = content.size();
  m.root_sha256 = compute_weights_root_sha256(m.files);
  return m;
}

const HashCheck kNoCheck = [](std::optional<std::uint64_t>) -> std::expected<void, WeightsError> { return {}; };

// A verification marker as the node writes one, vouching for `manifest` with
// the stamps and identities the files and the folder have now: everything a
// writer of the hub can read and copy.
std::string forged_marker(const fs::path& repo, const fs::path& files, const WeightsManifest& manifest) {
  nlohmann::ordered_json marker;
  marker["version"] = 2;
  marker["manifest"] = nlohmann::ordered_json::parse(weights_manifest_text(manifest));
  marker["verified_at"] = 1;
  marker["node_id"] = "node-1";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : manifest.files) {
    struct stat st {};
    ::stat((files / f.path).c_str(), &st);
    list.push_back({{"path", f.path},
                    {"size", f.size},
                    {"mtime_ns", static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec)},
                    {"dev", static_cast<std::uint64_t>(st.st_dev)},
                    {"ino", static_cast<std::uint64_t>(st.st_ino)}});
  }
  marker["files"] = list;
  struct stat st {};
  ::stat(repo.c_str(), &st);
  marker["repo_dev"] = static_cast<std::uint64_t>(st.st_dev);
  marker["repo_ino"] = static_cast<std::uint64_t>(st.st_ino);
  return marker.dump();
}

// A hub writer's verification marker claims the digests of other bytes for a
// file of the right size: the node takes none of it (no listing answer, no
// skipped hash, no import "already present") and hashes the file itself.
TEST(HubWriterMarkers, AForgedVerificationMarkerVouchesForNothing) {
  SharedHub h;
  const std::string good = "good bytes";
  const std::string bad = "evil bytes";
  const fs::path repo = h.hub.add_repo("org/model", kRevisionA, {{"w.bin", bad}});
  const fs::path files = h.snapshot("org/model");
  const WeightsManifest claimed = manifest_for(good);
  EXPECT_EQ(as_hub_writer([&] {
              put(manifest_ok_marker_path(repo), forged_marker(repo, files, claimed));
              return std::string("planted");
            }),
            "planted");

  EXPECT_FALSE(read_verification_marker(repo)) << "a marker of the hub writer's was read as the node's";
  EXPECT_FALSE(weights_marker_matches(repo, files, claimed));
  const auto verified = run_weights_verification({repo, files, claimed, "node-1", false}, kNoCheck);
  ASSERT_FALSE(verified) << "verification PASSED for a file that does not match its manifest";
  EXPECT_EQ(verified.error().kind(), WeightsError::Kind::Mismatch);
}

// Whether the thread `tid` sleeps in openat (a blocking open of a FIFO that
// has no writer).
bool sleeping_in_openat(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string stat = testing::read_text(task + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  const std::string call = testing::read_text(task + "/syscall");
  return call.starts_with(std::to_string(SYS_openat) + " ");
}

// A FIFO a hub writer planted at the verification marker's name: the node's
// verification opens it without waiting for a writer, refuses it as no
// marker, and hashes the files.
TEST(HubWriterMarkers, AFifoAtTheVerificationMarkerNeverHoldsTheNode) {
  SharedHub h;
  const std::string content = "weights";
  const fs::path repo = h.hub.add_repo("org/model", kRevisionA, {{"w.bin", content}});
  const fs::path fifo = manifest_ok_marker_path(repo);
  EXPECT_EQ(as_hub_writer([&] { return std::string(::mkfifo(fifo.c_str(), 0666) == 0 ? "planted" : "mkfifo failed"); }),
            "planted");

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::expected<void, WeightsError> verified;
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    verified =
        run_weights_verification({repo, h.snapshot("org/model"), manifest_for(content), "node-1", false}, kNoCheck);
    done = true;
  });
  bool held = false;
  while (!done) {
    if (tid != 0 && sleeping_in_openat(tid)) {
      held = true;
      // Lets the waiting open through, so that the test ends.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      break;
    }
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_FALSE(held) << "the verification waited in openat on the FIFO";
  EXPECT_TRUE(verified) << (verified ? "" : verified.error().display());
}

// The node's ownership marker, renamed by a hub writer beside the writer's
// own repository folder, makes it no repository of the node's: the deletion of
// an owned model refuses it and its files stay.
TEST(HubWriterMarkers, AMovedOwnershipMarkerOwnsNothing) {
  SharedHub h;
  h.hub.add_repo("org/mine", kRevisionA, {{"w.bin", "mine"}});
  const fs::path mine_marker = h.hub.mark_owned("org/mine");
  const fs::path theirs = h.hub.repo_dir("org/theirs");
  EXPECT_EQ(as_hub_writer([&] {
              put(theirs / "snapshots" / std::string(kRevisionA) / "w.bin", "theirs");
              put(theirs / "refs" / "main", std::string(kRevisionA));
              fs::rename(mine_marker, testing::ownership_marker_of(theirs));
              return std::string("moved");
            }),
            "moved");

  EXPECT_FALSE(has_cache_lock_marker(theirs));
  const auto deleted = delete_cached_model(h.state, h.hub.hub(), "org/theirs", {});
  ASSERT_FALSE(deleted) << "the hub writer's repository was removed as the node's";
  EXPECT_TRUE(deleted.error().starts_with("cached_model_unowned")) << deleted.error();
  EXPECT_TRUE(fs::exists(theirs / "snapshots" / std::string(kRevisionA) / "w.bin"));
  // The node's own repository lost its marker with the move: it stays too.
  EXPECT_TRUE(fs::exists(h.hub.repo_dir("org/mine")));
}

// A hub that is itself a link (ROOT/hub leading to another cache's hub) holds
// no repository of the node's: neither the ownership question nor the
// deletions reach through it.
TEST(HubWriterMarkers, AHubThatIsALinkHoldsNoRepositoryOfTheNodes) {
  testing::TempDir dir;
  testing::HubFixture outside(dir.path() / "outside");
  const fs::path victim = outside.add_repo("org/victim", kRevisionA, {{"victim-Q4_K_M.gguf", "quant"}});
  outside.mark_owned("org/victim");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::create_directory_symlink(outside.hub(), root / "hub");
  CommandState state;
  const fs::path linked = root / "hub" / "models--org--victim";

  EXPECT_FALSE(has_cache_lock_marker(linked));
  (void)delete_cached_model(state, root / "hub", "org/victim", {});
  (void)delete_cached_model_files(state, root / "hub", "org/victim", "victim-Q4_K_M.gguf", {});
  EXPECT_TRUE(fs::exists(victim / "snapshots" / std::string(kRevisionA) / "victim-Q4_K_M.gguf"));
  EXPECT_TRUE(fs::exists(testing::ownership_marker_of(victim)));
}

// Markers of an older build (no binding to their folder) beside a repository
// folder of the node's own: the ownership marker still counts, so the
// repository is the node's; the verification marker binds no change time, so
// it spares no hash: the files are hashed once more, and the marker written
// again, bound, where the node writes the hub (sticky); in a hub where others
// may move entries nothing is written and every verification hashes.
TEST(HubWriterMarkers, AnOlderBuildsMarkersBesideTheNodesFolder) {
  for (const mode_t mode : {01777, 0777}) {
    SCOPED_TRACE(mode);
    SharedHub h;
    fs::permissions(h.hub.hub(), fs::perms(mode));
    const std::string content = "weights of old";
    const fs::path repo = h.hub.add_repo("org/model", kRevisionA, {{"w.bin", content}});
    const fs::path files = h.snapshot("org/model");
    h.hub.mark_owned("org/model");
    const WeightsManifest manifest = manifest_for(content);
    struct stat st {};
    ASSERT_EQ(::stat((files / "w.bin").c_str(), &st), 0);
    const std::uint64_t mtime_ns =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    put(manifest_ok_marker_path(repo), R"({"version":2,"manifest":)" + weights_manifest_text(manifest) +
                                           R"(,"verified_at":1,"node_id":"node-old","files":[{"path":"w.bin","size":)" +
                                           std::to_string(content.size()) + R"(,"mtime_ns":)" +
                                           std::to_string(mtime_ns) + "}]}");

    EXPECT_TRUE(has_cache_lock_marker(repo));
    EXPECT_TRUE(read_verification_marker(repo));
    EXPECT_FALSE(weights_marker_matches(repo, files, manifest));
    std::uint64_t hashed = 0;
    const HashCheck counting = [&](std::optional<std::uint64_t> bytes) -> std::expected<void, WeightsError> {
      hashed += bytes.value_or(0);
      return {};
    };
    ASSERT_TRUE(run_weights_verification({repo, files, manifest, "node-1", false}, counting));
    EXPECT_EQ(hashed, content.size()) << "the older build's marker spared the hash";
    const auto rewritten = nlohmann::json::parse(testing::read_text(manifest_ok_marker_path(repo)));
    EXPECT_EQ(rewritten.contains("repo_ino"), mode == 01777) << rewritten.dump();
    EXPECT_EQ(weights_marker_matches(repo, files, manifest), mode == 01777);

    const auto deleted = delete_cached_model(h.state, h.hub.hub(), "org/model", {});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(repo));
  }
}

}  // namespace
}  // namespace repository_markers
}  // namespace tlvn::cache
