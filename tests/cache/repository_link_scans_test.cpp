// Scans of a hub whose repository entry is a link (out of the hub or to a
// sibling), or whose hub is itself a link: such an entry is no repository of
// the cache. Every scan answers absent (not complete, no revision, size 0,
// not listed, no snapshot listing) and reads nothing through it, which the
// access times of the tree it points to show.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cache/cache_audit.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/directory_size.hpp"
#include "cache/gguf_groups.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/origin_listing.hpp"
#include "cache/revision_removal.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/snapshot_listing.hpp"
#include "cache/weights_verification.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::HubFixture;
using testing::kRevisionA;

std::string atime_text(const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// Every entry below the folder open at `dir_fd` with its access time, looked
// at with O_NOATIME so that the look leaves none.
void link_scan_times_at(int dir_fd, const std::string& rel, std::string& out) {
  for (const auto& name : testing::names_at(dir_fd, rel)) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link's own access time moves when it is read as text, which only
    // this look does; what it leads to is looked at under its own name.
    if (!S_ISLNK(st.st_mode)) out += path + " a=" + atime_text(st.st_atim) + "\n";
    if (S_ISDIR(st.st_mode)) link_scan_times_at(dir_fd, path, out);
  }
}

std::string link_scan_times(const fs::path& root) {
  std::string out;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  if (fd < 0) return "cannot open " + root.string();
  struct stat st {};
  ::fstat(fd, &st);
  out = ". a=" + atime_text(st.st_atim) + "\n";
  link_scan_times_at(fd, "", out);
  ::close(fd);
  return out;
}

// Access times far in the past, so that any read moves them (relatime).
void age_times(const fs::path& root) {
  std::vector<fs::path> all{root};
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  const struct timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const auto& p : all) ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

struct RepoLinkLayout {
  testing::TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  RepoLinkLayout() {
    HubFixture(outside).add_repo("org/victim", kRevisionA,
                                 {{"config.json", "{}"}, {"victim-Q4_K_M.gguf", std::string(300, 'v')}});
    HubFixture(root).add_repo("org/model", kRevisionA, {{"config.json", "{}"}, {"model-Q8_0.gguf", "weights"}});
  }
};

struct RepoLinkCase {
  std::string name;
  // Plants the hostile entry; gives the configured root to scan and the
  // repository entry's name in its hub.
  std::function<std::pair<fs::path, std::string>(const RepoLinkLayout&)> plant;
};

void PrintTo(const RepoLinkCase& c, std::ostream* os) { *os << c.name; }

class RepositoryLinkScans : public ::testing::TestWithParam<RepoLinkCase> {};

TEST_P(RepositoryLinkScans, AnswerAbsentAndReadNothingThroughTheLink) {
  RepoLinkLayout l;
  const auto [root, entry] = GetParam().plant(l);
  const fs::path hub = root / "hub";
  const fs::path repo = hub / entry;
  const std::string id = *hf_cache_dir_to_repo_id(entry);
  const fs::path snapshot = repo / "snapshots" / std::string(kRevisionA);
  age_times(l.outside);
  const std::string before = link_scan_times(l.outside);

  EXPECT_FALSE(repo_snapshot_complete(repo));
  EXPECT_EQ(read_repo_revision(repo), std::nullopt);
  EXPECT_EQ(dir_size_bytes(repo), 0u);
  EXPECT_EQ(repo_directory_size_bytes(repo), 0u);
  for (const auto& record : scan_cache_repositories(hub)) EXPECT_NE(record.name, entry);
  EXPECT_TRUE(list_gguf_quant_groups(repo).empty());
  EXPECT_FALSE(resolve_model_snapshot(repo, snapshot));
  EXPECT_FALSE(list_snapshot_for_transfer(repo, snapshot, "node-1"));
  for (const auto& row : scan_path_origin_inventory(root, 100)) EXPECT_NE(row.hf_repo, id);
  const auto origin_view = read_path_origin_repo(root, id);
  EXPECT_TRUE(origin_view && !*origin_view) << "the mounted origin's listing went through the link";
  const auto unowned = list_unowned_models(hub);
  for (const auto& model : unowned["models"]) EXPECT_NE(model["hfRepo"], id);
  EXPECT_EQ(regular_file_stamp(snapshot, "config.json"), std::nullopt);
  EXPECT_FALSE(remove_repo_revision(repo, kRevisionA)) << "a removal went through the link";

  EXPECT_EQ(link_scan_times(l.outside), before) << "something was read through the link";

  // The real repository beside it is scanned as ever.
  const fs::path model = l.root / "hub" / "models--org--model";
  EXPECT_TRUE(repo_snapshot_complete(model));
  EXPECT_EQ(read_repo_revision(model), std::string(kRevisionA));
  EXPECT_GT(dir_size_bytes(model), 0u);
  EXPECT_EQ(repo_directory_size_bytes(model), dir_size_bytes(model));
  EXPECT_EQ(list_gguf_quant_groups(model).size(), 1u);
  EXPECT_TRUE(list_snapshot_for_transfer(model, model / "snapshots" / std::string(kRevisionA), "node-1"));
  const auto stamp = regular_file_stamp(model / "snapshots" / std::string(kRevisionA), "model-Q8_0.gguf");
  ASSERT_TRUE(stamp) << "a snapshot link into the repository's blobs is followed";
  EXPECT_EQ(stamp->size, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepositoryLinkScans,
    ::testing::Values(
        RepoLinkCase{"AbsoluteLinkOutOfTheHub",
                 [](const RepoLinkLayout& l) {
                   fs::create_directory_symlink(l.outside / "hub" / "models--org--victim",
                                                l.root / "hub" / "models--org--escape");
                   return std::pair{l.root, std::string("models--org--escape")};
                 }},
        RepoLinkCase{"RelativeLinkOutOfTheHub",
                 [](const RepoLinkLayout& l) {
                   fs::create_directory_symlink("../../outside/hub/models--org--victim",
                                                l.root / "hub" / "models--org--relative");
                   return std::pair{l.root, std::string("models--org--relative")};
                 }},
        RepoLinkCase{"LinkToASiblingRepository",
                 [](const RepoLinkLayout& l) {
                   fs::create_directory_symlink("models--org--model", l.root / "hub" / "models--org--alias");
                   return std::pair{l.root, std::string("models--org--alias")};
                 }},
        RepoLinkCase{"HubThatIsALink",
                 [](const RepoLinkLayout& l) {
                   const fs::path linked = l.dir / "linked";
                   fs::create_directories(linked);
                   fs::create_directory_symlink(l.outside / "hub", linked / "hub");
                   return std::pair{linked, std::string("models--org--victim")};
                 }}),
    [](const auto& info) { return info.param.name; });

// Links planted inside a real repository's snapshot that lead out of the
// repository (to a folder or a file of another tree): the GGUF quant listing
// of the inventory names and sizes nothing through them and reads nothing
// they lead to; the repository's own weights are listed as ever.
struct SnapshotLinkCase {
  std::string name;
  std::function<void(const RepoLinkLayout&, const fs::path& snapshot)> plant;
};

void PrintTo(const SnapshotLinkCase& c, std::ostream* os) { *os << c.name; }

class SnapshotLinkScans : public ::testing::TestWithParam<SnapshotLinkCase> {};

TEST_P(SnapshotLinkScans, TheQuantListingNamesNothingThroughTheLink) {
  RepoLinkLayout l;
  const fs::path model = l.root / "hub" / "models--org--model";
  GetParam().plant(l, model / "snapshots" / std::string(kRevisionA));
  age_times(l.outside);
  const std::string before = link_scan_times(l.outside);

  const auto groups = list_gguf_quant_groups(model);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].files, std::vector<std::string>{"model-Q8_0.gguf"});
  EXPECT_EQ(groups[0].weight_bytes, 7u);
  EXPECT_EQ(groups[0].revision, std::string(kRevisionA));

  EXPECT_EQ(link_scan_times(l.outside), before) << "something was read through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotLinkScans,
    ::testing::Values(
        SnapshotLinkCase{"FolderLinkOutOfTheRepository",
                         [](const RepoLinkLayout& l, const fs::path& snapshot) {
                           fs::create_directory_symlink(
                               l.outside / "hub" / "models--org--victim" / "snapshots" / std::string(kRevisionA),
                               snapshot / "extra");
                         }},
        SnapshotLinkCase{"RelativeFolderLinkUpAndOut",
                         [](const RepoLinkLayout&, const fs::path& snapshot) {
                           fs::create_directory_symlink("../../../../../outside/hub/models--org--victim/snapshots/" +
                                                            std::string(kRevisionA),
                                                        snapshot / "up");
                         }},
        SnapshotLinkCase{"FileLinkOutOfTheRepository",
                         [](const RepoLinkLayout& l, const fs::path& snapshot) {
                           fs::create_symlink(l.outside / "hub" / "models--org--victim" / "snapshots" /
                                                  std::string(kRevisionA) / "victim-Q4_K_M.gguf",
                                              snapshot / "customer-Q4_K_M.gguf");
                         }},
        SnapshotLinkCase{"FolderLinkInsideTheRepository",
                         [](const RepoLinkLayout&, const fs::path& snapshot) {
                           // Not a file: a folder is walked only where it stands.
                           fs::create_directory_symlink("../../blobs", snapshot / "blobs-again");
                         }}),
    [](const auto& info) { return info.param.name; });

// The real repository's listing and size, exactly as before: the link beside
// it changes nothing of them.
TEST(RepositoryLinkScans, ARealRepositoryBesideALinkIsListedWithItsSize) {
  RepoLinkLayout l;
  fs::create_directory_symlink(l.outside / "hub" / "models--org--victim", l.root / "hub" / "models--org--escape");
  const auto rows = scan_path_origin_inventory(l.root, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hf_repo, "org/model");
  EXPECT_EQ(rows[0].revision, std::string(kRevisionA));
  // config.json, the weights and refs/main: each blob once.
  EXPECT_EQ(rows[0].size_bytes, 2u + 7u + fs::file_size(l.root / "hub" / "models--org--model" / "refs" / "main"));
  EXPECT_EQ(list_hub_repo_dirs(l.root / "hub").size(), 2u);
}

// A snapshot file of the mounted origin that is a link out of its
// repository is no file of the repository: the listing leaves it out (a link
// into the repository's blobs counts with the blob's size, as ever).
TEST(RepositoryLinkScans, AnOriginFileLinkedOutOfItsRepositoryIsNotListed) {
  RepoLinkLayout l;
  const fs::path snapshot = l.root / "hub" / "models--org--model" / "snapshots" / std::string(kRevisionA);
  const fs::path victim = l.outside / "hub" / "models--org--victim" / "snapshots" / std::string(kRevisionA);
  fs::create_symlink(victim / "victim-Q4_K_M.gguf", snapshot / "leak.gguf");
  fs::create_symlink("../../../../../outside/hub/models--org--victim/snapshots/" + std::string(kRevisionA) +
                         "/config.json",
                     snapshot / "leak.json");
  const auto view = read_path_origin_repo(l.root, "org/model");
  ASSERT_TRUE(view && *view);
  std::vector<std::string> names;
  for (const auto& [path, size] : (*view)->files) names.push_back(path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "model-Q8_0.gguf"}));
  EXPECT_EQ((*view)->total_bytes, 2u + 7u);
}

}  // namespace
}  // namespace tlvn::cache
