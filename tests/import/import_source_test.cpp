/*
 * Checks what a probe reports about a folder chosen as an import source, and when two probe
 * results count as equal. The probe tests build a small tree on disk in a fixture, hand its path
 * to inspect_import_source and compare the resulting plan, or its error, as text. They depend on
 * process-wide environment variables that the fixture sets, so a fixture has to exist before a
 * probe runs, and the one built last decides the primary cache. The equality test mostly edits
 * copies of a ready-made reply one field at a time, then repeats the comparison on two real probes
 * of one tree.
 */
#include "import/import_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "hub_fixture/hub_fixture.hpp"
#include "probe_fixtures.hpp"
#include "support/private_tmpfs.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;

// A cancel check that gives back a default result at each call, so the probes here run through to
// a plan or a refusal of their own.
const CancelCheck kProbeOn = [] { return WalkResult{}; };

// A primary cache in the test's folder (the roots come from the environment,
// no manifest) and a place for sources beside it.
struct ProbeFixture {
  // The order of these members matters: each path is built from the one above it, and the folder
  // must exist before fs::canonical can resolve it.
  testing::TempDir tmp;
  // Resolved up front because tests compare paths and unit ids built from here with what the probe
  // reports. If the temporary folder were reached through a link, the two spellings would differ.
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path sources = base / "sources";
  // The environment outlives the fixture, so each construction overwrites both paths and clears
  // the two other variables, which a developer's shell may have set. The manifest path names a
  // file that is not created.
  ProbeFixture() {
    fs::create_directories(primary);
    fs::create_directories(sources);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (base / "absent-manifest.json").c_str(), 1);
    ::unsetenv("HF_HOME");
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
  }
  // The manifest is passed as an argument, so a test can describe cache disks without writing a
  // manifest file.
  std::expected<ImportPlan, ImportError> probe(const fs::path& path,
                                               const std::optional<Manifest>& manifest = std::nullopt) {
    return inspect_import_source(manifest, path.native(), kProbeOn);
  }
};

// Flattens a plan or its error into one line, so that a table can hold successes and refusals in
// the same column. Repositories keep the order of the plan, which makes that order part of the
// comparison. A raw folder lists no repositories, so its line ends after the ownership, as in
// "raw_weights external".
std::string summary(const std::expected<ImportPlan, ImportError>& plan) {
  if (!plan) return plan.error().display();
  std::string out = std::string(name_of(plan->kind)) + " " + std::string(name_of(plan->ownership));
  for (const auto& r : plan->repositories) out += " " + r.hf_repo;
  return out;
}

TEST(SourceProbe, KindsOwnershipAndRefusals) {
  struct Case {
    const char* name;
    // Builds the tree and names the folder to probe; "{s}" in the outcome is that folder.
    std::function<fs::path(ProbeFixture&)> build;
    // The whole expected text from summary(), compared for equality and not as a fragment.
    std::string outcome;
  };
  // HubFixture places repositories under a hub folder inside root, so the path of org/one is
  // root/hub/models--org--one. Cases that probe the repository itself spell that path out.
  auto repo_in = [](const fs::path& root, std::string_view id) {
    testing::HubFixture(root).add_repo(id, kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "w"}});
  };
  const Case cases[] = {
      {"hub cache, repositories by id",
       [&](ProbeFixture& f) {
         // Added in the reverse of the expected order, so the result cannot pass merely by
         // following creation order.
         repo_in(f.sources / "c", "b/x");
         repo_in(f.sources / "c", "a/y");
         return f.sources / "c";
       },
       "hub_cache external a/y b/x"},
      {"hub beside a models-- folder: only hub is scanned",
       [&](ProbeFixture& f) {
         repo_in(f.sources / "c", "a/b");
         fs::create_directories(f.sources / "c" / "models--c--d");
         return f.sources / "c";
       },
       "hub_cache external a/b"},
      {"one repository folder",
       [&](ProbeFixture& f) {
         repo_in(f.sources / "c", "org/one");
         return f.sources / "c" / "hub" / "models--org--one";
       },
       "hub_repository external org/one"},
      {"through a link, at its target",
       [&](ProbeFixture& f) {
         repo_in(f.sources / "c", "org/one");
         fs::create_directory_symlink(f.sources / "c", f.base / "link");
         return f.base / "link";
       },
       "hub_cache external org/one"},
      {"an incomplete repository is never raw",
       [](ProbeFixture& f) {
         // There is a regular file here, which would be enough for a raw folder, but no refs/main.
         // The outcome must therefore come from judging the folder as a repository and not from a
         // lack of files.
         testing::write_file(f.sources / "models--org--name" / "snapshots" / "x" / "f", "1");
         return f.sources / "models--org--name";
       },
       "selected Hugging Face repository is incomplete"},
      {"only plain models-- files",
       [](ProbeFixture& f) {
         // The entry is a file and not a folder. Its name is enough for the source to be treated
         // as a cache, yet it gives no repository to import.
         testing::write_file(f.sources / "c" / "models--a--b", "1");
         return f.sources / "c";
       },
       "Hugging Face cache contains no complete repositories"},
      {"hub linking to a directory",
       [](ProbeFixture& f) {
         fs::create_directories(f.sources / "elsewhere");
         fs::create_directories(f.sources / "c");
         fs::create_directory_symlink(f.sources / "elsewhere", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "symlinked directory {s}/hub is not allowed in an import source"},
      {"hub linking to a file counts as absent",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "c" / "w.bin", "12");
         // The target is relative to the link's own folder, so it resolves to the w.bin written
         // just above.
         fs::create_symlink("w.bin", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "raw_weights external"},
      {"dangling hub link counts as absent",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "c" / "w.bin", "12");
         // Unlike the link to a file in the case before, this one has no target to resolve, and
         // the probe ends in an error naming the link even though w.bin is a usable file.
         fs::create_symlink("nowhere", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "cannot resolve symlink {s}/hub: No such file or directory (os error 2)"},
      {"raw folder with only an empty folder",
       [](ProbeFixture& f) {
         // Directories alone do not count as content: the walk has to find a regular file
         // somewhere below.
         fs::create_directories(f.sources / "raw" / "empty");
         return f.sources / "raw";
       },
       "raw model folder contains no regular files"},
      {"raw folder of links to its own files",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "raw" / "d" / "w.bin", "12");
         // The target stays inside the source, so the link does not get the folder refused.
         fs::create_symlink("d/w.bin", f.sources / "raw" / "w.bin");
         return f.sources / "raw";
       },
       "raw_weights external"},
      {"the primary itself", [](ProbeFixture& f) { return f.primary; },
       "source folder cannot be the primary cache or contain it"},
      {"the root", [](ProbeFixture&) { return fs::path("/"); },
       "source folder cannot be the primary cache or contain it"},
      {"under the primary's hub",
       [](ProbeFixture& f) {
         fs::create_directories(f.primary / "hub" / "x");
         return f.primary / "hub" / "x";
       },
       "source folder is already inside the managed primary hub"},
      {"under the primary, outside its hub",
       [](ProbeFixture& f) {
         // Being below the primary changes the ownership from external to managed, but the import
         // is still allowed because the folder is not under primary/hub.
         testing::write_file(f.primary / "imports" / "m" / "w.bin", "1");
         return f.primary / "imports" / "m";
       },
       "raw_weights managed"},
      {"a system directory", [](ProbeFixture&) { return fs::path("/etc"); },
       "source folder is outside the fixed browse scope and cache roots"},
      {"a folder that is not there", [](ProbeFixture& f) { return f.sources / "none"; },
       "cannot resolve source folder: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps one tree from showing up in the next, and points the
    // environment at the new primary.
    ProbeFixture f;
    const fs::path target = c.build(f);
    std::string want = c.outcome;
    // The placeholder can be filled in only now, since the temporary path is not known until build
    // has run. The 3 is the length of "{s}", and just the first occurrence is replaced.
    if (const auto at = want.find("{s}"); at != std::string::npos) want.replace(at, 3, target.native());
    EXPECT_EQ(summary(f.probe(target)), want) << c.name;
  }
}

TEST(SourceProbe, RawSourceAndItsModes) {
  ProbeFixture f;
  testing::write_file(f.sources / "My Model 7B" / "w.bin", "1234");
  auto plan = f.probe(f.sources / "My Model 7B");
  ASSERT_TRUE(plan) << plan.error().display();
  // The slug comes from the folder name: capitals become lower case and spaces become hyphens.
  EXPECT_EQ(plan->suggested_slug, "my-model-7b");
  EXPECT_EQ(plan->total_bytes, 4u);
  // A raw folder counts as one repository here although its plan lists none, and its four bytes
  // are the file's text "1234".
  EXPECT_EQ(plan->repo_count, 1u);
  ASSERT_EQ(plan->units.size(), 1u);
  // The id is recomputed from the kind and the path, so it holds only while the probe reports the
  // same canonical spelling of the folder.
  EXPECT_EQ(plan->units[0].id(), import_unit_id("raw_weights", (f.sources / "My Model 7B").native(), "", ""));
  EXPECT_EQ(plan->modes, (ProbeModes{{true, {}}, {true, {}}, {true, {}}}));

  // A read-only cache disk makes a source under it referenced: move closes.
  Manifest m;
  // The same folder is probed again with nothing on disk changed, so the new ownership and the
  // closed move can come only from the read_only entry in this manifest.
  m.cache_disks = {CacheDisk{.host_path = f.primary.native()},
                   CacheDisk{.host_path = f.sources.native(), .read_only = true}};
  auto referenced = f.probe(f.sources / "My Model 7B", m);
  ASSERT_TRUE(referenced) << referenced.error().display();
  EXPECT_EQ(referenced->ownership, SourceOwnership::Referenced);
  EXPECT_EQ(referenced->modes.move.reason, "referenced cache sources are read-only");
}

TEST(SourceProbe, RepositoryLimit) {
  ProbeFixture f;
  // One folder more than the limit of 512. They are all empty, so the limit must be applied before
  // incomplete repositories are dropped; otherwise the error would be that the cache holds no
  // complete repositories.
  for (int i = 0; i < 513; ++i) fs::create_directories(f.sources / "c" / ("models--o--m" + std::to_string(i)));
  EXPECT_EQ(summary(f.probe(f.sources / "c")), "source contains more than 512 Hugging Face repositories");
}

// A closed mode must carry a reason, since the optional is dereferenced without a check.
std::string mode_text(const ModeAvailability& m) { return m.available ? "open" : *m.reason; }
std::string modes_text(const ProbeModes& m) {
  return "link: " + mode_text(m.link) + " | move: " + mode_text(m.move) + " | copy: " + mode_text(m.copy);
}

// Links inside a source: a relative one that climbs with ".." stays harmless,
// an absolute one closes move (for a repository and for raw weights alike).
TEST(SourceProbe, LinksInsideTheSourceAndMove) {
  struct Case {
    const char* name;
    std::function<fs::path(ProbeFixture&)> build;
    std::string modes;
  };
  // Returns the repository folder itself and not the hub root, so these cases probe a single
  // repository.
  auto quant_repo = [](const fs::path& root) {
    return testing::HubFixture(root).add_repo("org/m", kRevisionA, {{"config.json", "{}"}, {"m-Q4_0.gguf", "q4"}});
  };
  const Case cases[] = {
      {"repository, relative links climbing into blobs", [&](ProbeFixture& f) { return quant_repo(f.sources); },
       "link: open | move: open | copy: open"},
      {"repository, an absolute link to its own blob",
       [&](ProbeFixture& f) {
         const auto repo = quant_repo(f.sources);
         const auto snap = repo / "snapshots" / std::string(kRevisionA);
         // fs::canonical follows the snapshot entry to its final file and yields an absolute path.
         // Such a link would go on naming the old location after a rename, whereas a relative link
         // travels with the tree.
         fs::create_symlink(fs::canonical(snap / "config.json"), snap / "again.json");
         return repo;
       },
       "link: open | move: at least one repository cannot be moved safely | copy: open"},
      {"raw, a relative link climbing out of a subfolder and back",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "raw" / "a" / "w.bin", "12");
         fs::create_directories(f.sources / "raw" / "b");
         // Read from raw/b, "../a/w.bin" leads to raw/a/w.bin, so the link leaves its subfolder
         // but not the source.
         fs::create_symlink("../a/w.bin", f.sources / "raw" / "b" / "w.bin");
         return f.sources / "raw";
       },
       "link: open | move: open | copy: open"},
      {"raw, an absolute link to its own file",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "raw" / "w.bin", "12");
         fs::create_symlink(f.sources / "raw" / "w.bin", f.sources / "raw" / "l.bin");
         return f.sources / "raw";
       },
       "link: open | move: source cannot be renamed safely (different filesystem or absolute symlink) | copy: open"},
  };
  for (const auto& c : cases) {
    ProbeFixture f;
    auto plan = f.probe(c.build(f));
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().display();
    EXPECT_EQ(modes_text(plan->modes), c.modes) << c.name;
  }
  ProbeFixture f;
  // Index 1 is the absolute-link repository, so reordering the table breaks this check. The plan's
  // own reason speaks of at least one repository, while the entry for that repository names the
  // absolute symlink as the cause.
  auto absolute = f.probe(cases[1].build(f));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(modes_text(absolute->repositories[0].modes),
            "link: open | move: source cannot be renamed safely because it contains an absolute symlink | copy: open");
}

// A folder under /dev/shm is refused by the folder policy (/dev is a system
// directory) before any filesystem is compared. A tmpfs at an allowed folder
// closes link and move; the same tree beside the primary keeps them open.
TEST(SourceProbe, SourcesOnOtherFilesystems) {
  ProbeFixture f;
  {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a string literal.
    char name[] = "/dev/shm/tlvn-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path shm = name;
    testing::write_file(shm / "w.bin", "1");
    // The text is taken while the folder still exists, and the folder is removed before the check
    // because it lies outside the fixture's temporary directory.
    const auto refused = summary(f.probe(shm));
    fs::remove_all(shm);
    EXPECT_EQ(refused, "source folder is outside the fixed browse scope and cache roots");
  }

  // One tree serves both kinds of probe: root holds a hub folder and is read as a cache, while
  // root/raw is probed by itself as raw weights.
  auto build = [](const fs::path& root) {
    testing::HubFixture(root).add_repo("org/m", kRevisionA, {{"config.json", "{}"}, {"m-Q4_0.gguf", "q4"}});
    testing::write_file(root / "raw" / "w.bin", "12");
  };
  // The modes of the hub cache, of its repository and unit, and of the raw folder.
  auto describe = [&](const fs::path& root) -> std::string {
    auto hub = f.probe(root);
    if (!hub) return hub.error().display();
    auto raw = f.probe(root / "raw");
    if (!raw) return raw.error().display();
    return "source " + modes_text(hub->modes) + "\nrepository " + modes_text(hub->repositories.at(0).modes) +
           "\nunit " + modes_text(hub->units.at(0).modes()) + "\nraw " + modes_text(raw->modes) + "\n";
  };

  const fs::path beside = f.sources / "beside";
  build(beside);
  const std::string open = "link: open | move: open | copy: open";
  // The control for the tmpfs run: with the same tree on the primary's filesystem all modes are
  // open, so the closed modes below come from the mount and not from the tree.
  EXPECT_EQ(describe(beside), "source " + open + "\nrepository " + open + "\nunit " + open + "\nraw " + open + "\n");

  const fs::path mounted = f.sources / "tmpfs";
  const auto on_tmpfs = testing::run_with_private_tmpfs(mounted, 16 << 20, [&] {
    // The tree has to be built inside the callback, once the tmpfs is mounted. Files written
    // earlier would lie on the ordinary disk, hidden under the mount.
    build(mounted);
    return describe(mounted);
  });
  ASSERT_TRUE(on_tmpfs) << on_tmpfs.error();
  const std::string files_elsewhere = "source files and primary cache are on different filesystems";
  const std::string repository_elsewhere = "source repository and primary cache are on different filesystems";
  // A rename cannot cross filesystems but a copy can, so copy stays open throughout. The source
  // line sums up its repositories in general words, while the repository and its unit give the
  // specific cause.
  EXPECT_EQ(*on_tmpfs,
            "source link: at least one selected source file is on another filesystem | move: at least one repository "
            "cannot be moved safely | copy: open\n"
            "repository link: " + files_elsewhere + " | move: " + repository_elsewhere + " | copy: open\n"
            "unit link: " + files_elsewhere + " | move: " + repository_elsewhere + " | copy: open\n"
            "raw link: " + files_elsewhere +
            " | move: source cannot be renamed safely (different filesystem or absolute symlink) | copy: open\n");
  EXPECT_TRUE(fs::is_empty(mounted)) << "the tmpfs stays in the child's namespace";
}

// What a fresh probe must match of an approved one: every reported field.
TEST(ImportPlanEquality, EveryReportedFieldCounts) {
  // The edits below rely on the shape of this reply: at least two repositories and two units, with
  // a GGUF quant unit first and a repository unit second. With another order std::get would throw.
  // Each new value must also differ from the one in the reply, or the edit would change nothing.
  const auto base = fixtures::hub_reply();
  EXPECT_TRUE(import_plan_eq(base, base));
  const std::pair<const char*, std::function<void(ProbeModelFolderResponse&)>> changes[] = {
      {"canonical path", [](auto& r) { r.canonical_path += "/"; }},
      {"kind", [](auto& r) { r.kind = ProbeSourceKind::HubRepository; }},
      {"ownership", [](auto& r) { r.source_ownership = SourceOwnership::Managed; }},
      {"suggested slug", [](auto& r) { r.suggested_slug = ""; }},
      {"repository count", [](auto& r) { r.repo_count = 3; }},
      {"total bytes", [](auto& r) { r.total_bytes += 1; }},
      {"source modes", [](auto& r) { r.modes.move.reason = "another reason"; }},
      {"repository size", [](auto& r) { r.repositories[0].size_bytes += 1; }},
      {"repository fully listed", [](auto& r) { r.repositories[0].root_fully_listed = false; }},
      {"repository relative path", [](auto& r) { r.repositories[0].source_relative_path = "."; }},
      {"repository id", [](auto& r) { r.repositories[0].hf_repo = "org/other"; }},
      {"repository revision", [](auto& r) { r.repositories[0].revision = fixtures::kTinyRevision; }},
      {"repository unit ids", [](auto& r) { r.repositories[0].unit_ids.push_back(fixtures::kTinyId); }},
      {"repository modes", [](auto& r) { r.repositories[1].modes.move.reason = std::nullopt; }},
      {"repositories in another order", [](auto& r) { std::swap(r.repositories[0], r.repositories[1]); }},
      {"units in another order", [](auto& r) { std::swap(r.units[0], r.units[1]); }},
      {"a unit fewer", [](auto& r) { r.units.pop_back(); }},
      {"unit label", [](auto& r) { std::get<ProbeGgufQuantUnit>(r.units[0].value).label = "Q4_K_S"; }},
      {"unit group key", [](auto& r) { std::get<ProbeGgufQuantUnit>(r.units[0].value).group_key += "x"; }},
      {"unit shard count", [](auto& r) { std::get<ProbeGgufQuantUnit>(r.units[0].value).shard_count = 3; }},
      {"unit modes", [](auto& r) { std::get<ProbeRepositoryUnit>(r.units[1].value).modes.link.available = false; }},
      {"unit kind",
       [](auto& r) {
         const auto& u = std::get<ProbeGgufQuantUnit>(r.units[0].value);
         // The id, label, size, modes, repository and revision are carried over, so the units
         // differ in their kind and in the fields only a quant unit has. The new unit is built in
         // full before the assignment replaces the object that u refers to.
         r.units[0] = ProbeImportUnit{ProbeRepositoryUnit{u.id, u.label, u.size_bytes, u.modes, u.hf_repo, u.revision}};
       }},
  };
  for (const auto& [name, change] : changes) {
    auto changed = base;
    change(changed);
    EXPECT_FALSE(import_plan_eq(base, changed)) << name;
    // Compared both ways round, so that a comparison walking just one side's list, as with a unit
    // fewer, cannot pass unnoticed.
    EXPECT_FALSE(import_plan_eq(changed, base)) << name;
  }
  // The shorter list is an exact prefix of the longer one, so only the difference in length can
  // tell them apart.
  EXPECT_FALSE(probe_units_eq(base.units, std::span(base.units).first(1)));
  auto other_repo = base.repositories[1];
  other_repo.unit_ids = {};
  EXPECT_FALSE(probe_repository_eq(base.repositories[1], other_repo));
  EXPECT_EQ(unit_hf_repo(base.units[0]), "org/llama");
  // A raw unit belongs to no repository, so the lookup gives nullopt and not an empty name.
  EXPECT_EQ(unit_hf_repo(fixtures::raw_reply().units[0]), std::nullopt);

  // The plans kept on the node are not part of what the controller approved.
  ProbeFixture f;
  // Two separate probes of one unchanged tree must agree, or an approved plan could not be matched
  // by a later probe.
  testing::HubFixture(f.sources).add_repo("org/m", kRevisionA, {{"config.json", "{}"}});
  auto first = f.probe(f.sources);
  auto second = f.probe(f.sources);
  ASSERT_TRUE(first && second);
  second->repository_plans.clear();
  EXPECT_TRUE(import_plan_eq(*first, *second));
  // Shows that the equality just above was not empty: once a reported field differs, the same two
  // plans no longer match.
  second->total_bytes += 1;
  EXPECT_FALSE(import_plan_eq(*first, *second));
}

}  // namespace
}  // namespace tlvn::import
