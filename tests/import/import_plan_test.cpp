/*
 * Builds small hub cache repositories in a temporary folder, plans their import with
 * plan_model_import and checks the units, ids, sizes and available modes that come out. A plan
 * splits a repository into one unit per GGUF quant group, or a single unit when it has none, and
 * each unit points at its files by index into the plan's file list. Two kinds of trouble are kept
 * apart: content that only closes the move mode while the plan succeeds, and snapshots for which
 * the plan fails with an error. Each case gets its own fixture, so the same repository name can be
 * built again and again.
 */
#include "import/import_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using testing::HubFile;
using testing::kRevisionA;
using testing::kRevisionB;

// Asked for cancellation, it answers with an empty result, which lets planning run to its end.
const CancelCheck kGoOn = [] { return WalkResult{}; };

// Member order matters: base is resolved from tmp and hub is built on base, and members are
// initialised in the order they are declared.
struct PlanFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  testing::HubFixture hub{base};

  // The source's own device is passed as the primary one, so no mode is closed because the two lie
  // on different filesystems.
  [[nodiscard]] dev_t device() const {
    struct stat st {};
    ::stat(base.c_str(), &st);
    return st.st_dev;
  }
  std::expected<RepositoryPlan, ImportError> plan(std::string_view repo_id, std::string_view revision,
                                                  SourceOwnership ownership = SourceOwnership::External) {
    // walked_size is a number that matches no repository's files, so a test can tell the size
    // handed in from a size summed over the files. The source folder is base, one level above the
    // hub folder.
    return plan_model_import({.hf_repo = std::string(repo_id),
                              .revision = std::string(revision),
                              .repository_dir = hub.repo_dir(repo_id),
                              .source_dir = base,
                              .primary_device = device(),
                              .ownership = ownership,
                              .walked_size = 77},
                             kGoOn);
  }
};

// A planned unit stores indices, which are looked up in the plan's file list. Every path is
// followed by a space, the last one too, so expected strings end in a space.
std::string files_of(const RepositoryPlan& plan, std::size_t unit) {
  std::string out;
  for (auto i : plan.planned_units[unit].files) out += plan.files[i].relative_path + " ";
  return out;
}

// Without GGUF files nothing is split, and the repository becomes one unit labelled with its own
// name.
TEST(ImportPlan, WholeRepositoryIsOneUnit) {
  PlanFixture f;
  f.hub.add_repo("org/plain", kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "weights"}});
  auto plan = f.plan("org/plain", kRevisionA);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->units.size(), 1u);
  const auto& unit = std::get<ProbeRepositoryUnit>(plan->units[0].value);
  EXPECT_EQ(unit.label, "org/plain");
  // "{}" is 2 bytes and "weights" is 7, which makes 9. The repository's size below is the walked
  // 77 instead, so the two come from different sources.
  EXPECT_EQ(unit.size_bytes, 9u);
  // The last field of the id is the quant group's key, empty for a whole repository.
  EXPECT_EQ(unit.id, import_unit_id("repository", "org/plain", kRevisionA, ""));
  EXPECT_EQ(files_of(*plan, 0), "config.json model.safetensors ");
  EXPECT_TRUE(plan->repository.root_fully_listed);
  EXPECT_EQ(plan->repository.source_relative_path, "hub/models--org--plain");
  EXPECT_EQ(plan->repository.size_bytes, 77u);
  EXPECT_EQ(plan->repository.modes, (ProbeModes{{true, {}}, {true, {}}, {true, {}}}));
}

// The Q8 shards are listed first, yet the Q4 unit must lead: it has 8 bytes of weights against 16,
// with the same shared files added to both.
TEST(ImportPlan, QuantGroupsBecomeUnitsSmallestFirst) {
  PlanFixture f;
  f.hub.add_repo("org/q", kRevisionA,
                 {{"config.json", "{}"},
                  {"mmproj-F16.gguf", "pp"},
                  {"Q8/M-Q8_0-00001-of-00002.gguf", "88888888"},
                  {"Q8/M-Q8_0-00002-of-00002.gguf", "88888888"},
                  {"Q4/M-Q4_K_M-00001-of-00002.gguf", "4444"},
                  {"Q4/M-Q4_K_M-00002-of-00002.gguf", "4444"}});
  auto plan = f.plan("org/q", kRevisionA);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->units.size(), 2u);
  const auto& small = std::get<ProbeGgufQuantUnit>(plan->units[0].value);
  const auto& large = std::get<ProbeGgufQuantUnit>(plan->units[1].value);
  EXPECT_EQ(small.label, "Q4_K_M");
  EXPECT_EQ(large.label, "Q8_0");
  // The group key is the path in lower case without its shard suffix, so both shards of a quant
  // map to one key.
  EXPECT_EQ(small.group_key, "q4/m-q4_k_m.gguf");
  EXPECT_EQ(small.shard_count, 2u);
  EXPECT_EQ(small.weight_bytes, 8u);
  // config.json and the mmproj file, 2 bytes each. The mmproj file is a GGUF too, but it is shared
  // by the quants and forms no unit. The unit's size is then 8 + 4 = 12.
  EXPECT_EQ(small.shared_bytes, 4u);
  EXPECT_EQ(small.size_bytes, 12u);
  EXPECT_EQ(small.id, import_unit_id("gguf_quant", "org/q", kRevisionA, "q4/m-q4_k_m.gguf"));
  EXPECT_EQ(files_of(*plan, 0),
            "Q4/M-Q4_K_M-00001-of-00002.gguf Q4/M-Q4_K_M-00002-of-00002.gguf config.json mmproj-F16.gguf ");
  EXPECT_EQ(plan->repository.unit_ids, (std::vector<std::string>{small.id, large.id}));

  // The same revision planned again keeps its ids; a new one changes them.
  auto again = f.plan("org/q", kRevisionA);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->repository.unit_ids, plan->repository.unit_ids);
  // Only the revision differs from the arguments that gave small.id, so the revision alone is
  // enough to change the id.
  EXPECT_NE(import_unit_id("gguf_quant", "org/q", kRevisionB, small.group_key), small.id);
}

// In each case the plan succeeds and the source's layout or ownership decides whether move is
// offered. fully_listed is checked apart from the reason, because a repository can be fully listed
// and still not be movable.
TEST(ImportPlan, StructuralReasonsCloseMove) {
  struct Case {
    const char* name;
    std::function<void(PlanFixture&)> build;
    SourceOwnership ownership;
    std::string move_reason;  // empty: open
    bool fully_listed;
  };
  // Shared by the first two cases, which differ only in ownership: for a referenced source the
  // ownership reason takes the place of the format reason.
  const std::vector<HubFile> mixed = {{"a-Q4_0.gguf", "1"}, {"model.safetensors", "2"}};
  const Case cases[] = {
      {"gguf beside safetensors", [&](PlanFixture& f) { f.hub.add_repo("org/m", kRevisionA, mixed); },
       SourceOwnership::External, "repository contains weights in another format that are not listed", false},
      {"referenced source", [&](PlanFixture& f) { f.hub.add_repo("org/m", kRevisionA, mixed); },
       SourceOwnership::Referenced, "referenced cache sources are read-only", false},
      {"an extra folder",
       [](PlanFixture& f) {
         // add_repo returns the repository's folder. An empty extra directory is enough to close
         // move.
         fs::create_directories(f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}}) / ".no_exist");
       },
       SourceOwnership::External, "repository contains cache content that is not represented by the listed revision",
       false},
      {"a second snapshot",
       [](PlanFixture& f) {
         f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}});
         f.hub.add_snapshot("org/m", kRevisionB, {{"c.json", "{}"}});
       },
       SourceOwnership::External, "repository contains another snapshot revision that is not listed", false},
      {"an unreferenced blob",
       [](PlanFixture& f) {
         // No snapshot entry links to this blob, so a move would take along content that the plan
         // does not list.
         testing::write_file(f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}}) / "blobs" / "stray", "x");
       },
       SourceOwnership::External,
       "repository contains cached model blobs that are not referenced by the listed snapshot", false},
      {"a link into the source outside the repository",
       [](PlanFixture& f) {
         const auto repo = f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}});
         testing::write_file(f.base / "elsewhere.bin", "e");
         // Four steps up from the snapshot folder pass snapshots, the repository and hub and end
         // at base. The target is outside the repository but inside the source, so the plan
         // succeeds and only move is closed.
         fs::create_symlink("../../../../elsewhere.bin", repo / "snapshots" / kRevisionA / "e.bin");
       },
       SourceOwnership::External, "repository links to model content outside its own root", false},
      {"an absolute link inside",
       [](PlanFixture& f) {
         const auto repo = f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}});
         // An absolute target keeps naming the old place after a rename. The file itself is inside
         // the repository, so this is the one case with move closed and the root still fully
         // listed.
         fs::create_symlink(fs::canonical(repo / "snapshots" / kRevisionA / "c.json"),
                            repo / "snapshots" / kRevisionA / "d.json");
       },
       SourceOwnership::External, "source cannot be renamed safely because it contains an absolute symlink", true},
      {"an extra ref",
       [](PlanFixture& f) {
         f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}});
         // The ref names a revision that has no snapshot here, and is reported with the same text
         // as an unknown folder.
         f.hub.write_ref("org/m", "pr-1", kRevisionB);
       },
       SourceOwnership::External, "repository contains cache content that is not represented by the listed revision",
       false},
      {"clean",
       [](PlanFixture& f) {
         // The only case in this table where move stays open.
         f.hub.add_repo("org/m", kRevisionA, {{"c.json", "{}"}});
       },
       SourceOwnership::Managed, "", true},
  };
  for (const auto& c : cases) {
    PlanFixture f;
    c.build(f);
    auto plan = f.plan("org/m", kRevisionA, c.ownership);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().display();
    const auto& move = plan->repository.modes.move;
    // A missing reason compares as an empty string, so an open move and a closed one go through
    // the same check.
    EXPECT_EQ(move.reason.value_or(""), c.move_reason) << c.name;
    EXPECT_EQ(move.available, c.move_reason.empty()) << c.name;
    EXPECT_EQ(plan->repository.root_fully_listed, c.fully_listed) << c.name;
    // Each unit must carry the same verdict on move as its repository, reason included.
    for (const auto& unit : plan->units) EXPECT_EQ(unit.modes().move, move) << c.name;
  }
}

TEST(ImportPlan, LabelsDuplicateLabelsAndHardErrors) {
  // The label is the quant name found in the file name, in its original case. With two candidates,
  // as in model-f16-q8_0, the later one wins. Shard suffixes are dropped, and a name with no
  // recognised quant, such as m-Q4_Kx!, gives the whole stem.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"Llama-3-8B-Instruct-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
      {"model-f16-q8_0.gguf", "q8_0"},
      {"weights.gguf", "weights"},
      {"m-IQ2_XXS.gguf", "IQ2_XXS"},
      {"m.TQ1_0.GGUF", "TQ1_0"},
      {"m_BF16.gguf", "BF16"},
      {"gpt-oss-MXFP4.gguf", "MXFP4"},
      {"m-Q4_Kx!.gguf", "m-Q4_Kx!"},
  };
  for (const auto& [name, label] : labels) EXPECT_EQ(quant_label(name), label) << name;

  PlanFixture f;
  // Both files would be labelled Q4_K_M, so the labels fall back to the path without its
  // extension. They are one byte each, so size cannot decide their order.
  f.hub.add_repo("org/d", kRevisionA, {{"a/Model-Q4_K_M.gguf", "1"}, {"b/Model-Q4_K_M.gguf", "1"}});
  auto plan = f.plan("org/d", kRevisionA);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->units[0].label(), "a/Model-Q4_K_M");
  EXPECT_EQ(plan->units[1].label(), "b/Model-Q4_K_M");

  PlanFixture empty;
  const auto repo = empty.hub.add_repo("org/e", kRevisionA, {{"c.json", "{}"}});
  // Removes the only snapshot entry but leaves the folder, which separates an empty snapshot from
  // a missing one. Revision B, planned below, was never created and gives the system's error
  // instead.
  fs::remove(repo / "snapshots" / kRevisionA / "c.json");
  EXPECT_EQ(empty.plan("org/e", kRevisionA).error().display(),
            "repository org/e active snapshot contains no regular files");
  EXPECT_EQ(empty.plan("org/e", kRevisionB).error().display(), "cannot inspect active snapshot " +
                                                                   (repo / "snapshots" / kRevisionB).native() +
                                                                   ": No such file or directory (os error 2)");
}

TEST(ImportPlan, SnapshotsThatFailThePlan) {
  // build returns the expected text because several messages contain temporary paths that are
  // known only once the repository exists.
  struct Case {
    const char* name;
    // Builds the repository; returns the failure text.
    std::function<std::string(PlanFixture&, const fs::path& repo, const fs::path& snap)> build;
  };
  const Case cases[] = {
      {"a link out of the source",
       [](PlanFixture&, const fs::path&, const fs::path& snap) {
         // Static so that it outlives this lambda: the plan runs after build has returned and must
         // still find the link's target. Leaving the source folder fails the whole plan, while a
         // link that only leaves the repository just closes move.
         static testing::TempDir outside;
         testing::write_file(outside / "w.bin", "w");
         fs::create_symlink(outside / "w.bin", snap / "w.bin");
         return "symlink " + (snap / "w.bin").native() + " escapes the selected source folder";
       }},
      {"a snapshot that is a link to a folder",
       [](PlanFixture&, const fs::path& repo, const fs::path& snap) {
         // The snapshot's content stays complete and reachable under the revision's name, but
         // through a link. The relative target "real" is resolved from the snapshots folder.
         fs::rename(snap, repo / "snapshots" / "real");
         fs::create_directory_symlink("real", snap);
         return "active snapshot " + snap.native() + " is not a real directory";
       }},
      {"a name that is not UTF-8",
       [](PlanFixture&, const fs::path&, const fs::path& snap) {
         // The byte 0xff never occurs in UTF-8. The message leaves out the path, which could not
         // be written as valid text.
         testing::write_file(snap / "bad\xff.json", "{}");
         return std::string("snapshot contains a non-UTF-8 path");
       }},
      {"a name with a backslash",
       [](PlanFixture&, const fs::path&, const fs::path& snap) {
         // A backslash is an ordinary character in a POSIX file name, so the file can be created,
         // but the plan's path rule refuses it.
         testing::write_file(snap / "a\\b.json", "{}");
         return std::string("invalid snapshot file path: expected a canonical relative path");
       }},
  };
  for (const auto& c : cases) {
    PlanFixture f;
    const auto repo = f.hub.add_repo("org/m", kRevisionA, {{"config.json", "{}"}});
    // The damage is done before planning, on a repository that is otherwise valid with its one
    // config.json.
    const std::string want = c.build(f, repo, repo / "snapshots" / std::string(kRevisionA));
    auto plan = f.plan("org/m", kRevisionA);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().display(), want) << c.name;
  }
}

// A repository at a new revision: a new id for every unit, the files unchanged.
TEST(ImportPlan, NewRevisionGivesNewIds) {
  PlanFixture f;
  const std::vector<HubFile> files = {{"config.json", "{}"}, {"m-Q4_0.gguf", "q4"}, {"m-Q8_0.gguf", "q8q8"}};
  const auto repo = f.hub.add_repo("org/m", kRevisionA, files);
  auto first = f.plan("org/m", kRevisionA);
  ASSERT_TRUE(first) << first.error().display();
  // Renaming keeps the folder at the same depth, so relative links inside the snapshot still
  // resolve and the files are the same.
  fs::rename(repo / "snapshots" / std::string(kRevisionA), repo / "snapshots" / std::string(kRevisionB));
  // The main ref has to follow the rename; a ref to a revision that is not listed would count as
  // extra content and break the fully listed check at the end.
  f.hub.write_ref("org/m", "main", kRevisionB);
  auto second = f.plan("org/m", kRevisionB);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->units.size(), 2u);
  // Comparing by index works because the unit order depends on sizes, 2 bytes for Q4_0 and 4 for
  // Q8_0, which the rename leaves alone.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(second->units[i].id(), first->units[i].id());
    EXPECT_EQ(second->units[i].label(), first->units[i].label());
    // These are indices into each plan's own file list, so equality also means that the files were
    // listed in the same order.
    EXPECT_EQ(second->planned_units[i].files, first->planned_units[i].files);
  }
  EXPECT_TRUE(second->repository.root_fully_listed);
}

TEST(ImportPlan, UnitIdHashesTagAndLengthPrefixedFields) {
  // Rebuilds the hashed bytes independently of import_unit_id, so any change to the format, which
  // would change every id, fails here.
  auto expected = [](std::vector<std::string> fields) {
    std::string bytes = "tolvane-model-import-unit-v1";
    // Added separately, since a string built from a literal stops at the first zero byte.
    bytes.push_back('\0');
    for (const auto& field : fields) {
      // Writes the length as eight bytes, highest first. "repository" has 10 characters, so it
      // gets seven zero bytes and then 0x0a; an empty field is eight zero bytes.
      for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((field.size() >> (8 * i)) & 0xff));
      bytes += field;
    }
    return util::sha256_hex(bytes);
  };
  EXPECT_EQ(import_unit_id("repository", "a", "b", ""), expected({"repository", "a", "b", ""}));
  // Joined without lengths, both lists would give the same text "repositoryab". The prefixes keep
  // a value from passing for its neighbour.
  EXPECT_NE(import_unit_id("repository", "a", "b", ""), import_unit_id("repository", "a", "", "b"));
  // A SHA-256 digest is 32 bytes, written as 64 hex digits whatever the length of the fields.
  EXPECT_EQ(import_unit_id("raw_weights", "/srv/m", "", "").size(), 64u);
}

}  // namespace
}  // namespace tlvn::import
