/*
 * Builds small folder trees on disk, probes them with inspect_import_source and checks the
 * resulting plan or refusal. ProbeFixture supplies the folders and the environment that the probe
 * takes its cache roots from, so it has to exist before a tree is built or probed. Most outcomes
 * are compared as one line of text made by summary; the later tests read single plan fields, add a
 * manifest with a read-only disk, or go past the repository limit.
 */
#include "modules/model_import/import_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules::model_import {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;

// Stands in for a cancel request that does not come: the default WalkResult lets the walk run on.
const CancelCheck kProbeOn = [] { return WalkResult{}; };

// A primary cache in the test's folder (the roots come from the environment,
// no manifest) and a place for sources beside it.
struct ProbeFixture {
  testing::TempDir tmp;
  // The path is resolved up front because expected messages and unit ids contain it; a temp folder
  // reached through a link would otherwise differ from what the probe reports. The members below
  // are built from base, so their order matters.
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path sources = base / "sources";
  // The variables belong to the whole process, so the newest fixture decides the roots: use one at
  // a time. Two are unset to keep values from the surrounding shell out of the probe.
  ProbeFixture() {
    fs::create_directories(primary);
    fs::create_directories(sources);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (base / "absent-manifest.json").c_str(), 1);
    ::unsetenv("HF_HOME");
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
  }
  std::expected<ImportPlan, link::ModuleError> probe(const fs::path& path,
                                                     const std::optional<Manifest>& manifest = std::nullopt) {
    return inspect_import_source(manifest, path.native(), kProbeOn);
  }
};

// Repositories are printed in plan order, so comparing the text checks their order too. A raw
// source has none and ends after the ownership, as in "raw_weights external".
std::string summary(const std::expected<ImportPlan, link::ModuleError>& plan) {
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
    std::string outcome;
  };
  auto repo_in = [](const fs::path& root, std::string_view id) {
    testing::HubFixture(root).add_repo(id, kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "w"}});
  };
  const Case cases[] = {
      {"hub cache, repositories by id",
       [&](ProbeFixture& f) {
         // b/x is created before a/y, but the outcome lists a/y first: the order comes from the
         // ids, not from creation.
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
         // Pointing at the repository folder itself, below hub, gives the kind hub_repository
         // instead of hub_cache.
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
         // The folder holds a regular file and could pass as raw weights; its models-- name makes
         // the probe refuse it instead.
         testing::write_file(f.sources / "models--org--name" / "snapshots" / "x" / "f", "1");
         return f.sources / "models--org--name";
       },
       "selected Hugging Face repository is incomplete"},
      {"only plain models-- files",
       [](ProbeFixture& f) {
         // The name alone is enough to rule out a raw import, but a plain file does not count as a
         // repository.
         testing::write_file(f.sources / "c" / "models--a--b", "1");
         return f.sources / "c";
       },
       "Hugging Face cache contains no complete repositories"},
      {"hub linking to a directory",
       [](ProbeFixture& f) {
         fs::create_directories(f.sources / "elsewhere");
         fs::create_directories(f.sources / "c");
         // The link is refused although its target is an ordinary folder; following it would lead
         // the scan outside the selected source.
         fs::create_directory_symlink(f.sources / "elsewhere", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "symlinked directory {s}/hub is not allowed in an import source"},
      {"hub linking to a file counts as absent",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "c" / "w.bin", "12");
         // The relative target is resolved from the link's own folder, so hub points at the w.bin
         // beside it and the source is still raw.
         fs::create_symlink("w.bin", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "raw_weights external"},
      {"dangling hub link counts as absent",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "c" / "w.bin", "12");
         // Unlike the link to a file above, this one ends the probe: w.bin is there, but the link
         // cannot be resolved and no raw plan is returned.
         fs::create_symlink("nowhere", f.sources / "c" / "hub");
         return f.sources / "c";
       },
       "cannot resolve symlink {s}/hub: No such file or directory (os error 2)"},
      {"raw folder with only an empty folder",
       [](ProbeFixture& f) {
         // Folders do not count as content, so a tree without a file is refused.
         fs::create_directories(f.sources / "raw" / "empty");
         return f.sources / "raw";
       },
       "raw model folder contains no regular files"},
      {"raw folder of links to its own files",
       [](ProbeFixture& f) {
         testing::write_file(f.sources / "raw" / "d" / "w.bin", "12");
         // A file link is accepted when its target lies inside the same source.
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
         // Being under the primary is not what refuses this folder, since the next case is
         // accepted as managed; being under its hub is.
         fs::create_directories(f.primary / "hub" / "x");
         return f.primary / "hub" / "x";
       },
       "source folder is already inside the managed primary hub"},
      {"under the primary, outside its hub",
       [](ProbeFixture& f) {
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
    // A new fixture for each case keeps one tree from showing up in the next and points the
    // environment at the new folders.
    ProbeFixture f;
    const fs::path target = c.build(f);
    std::string want = c.outcome;
    // The temp path is known only after build has run, so the placeholder is filled in here; just
    // the first {s} is replaced.
    if (const auto at = want.find("{s}"); at != std::string::npos) want.replace(at, 3, target.native());
    EXPECT_EQ(summary(f.probe(target)), want) << c.name;
  }
}

TEST(SourceProbe, RawSourceAndItsModes) {
  ProbeFixture f;
  testing::write_file(f.sources / "My Model 7B" / "w.bin", "1234");
  auto plan = f.probe(f.sources / "My Model 7B");
  ASSERT_TRUE(plan) << plan.error().display();
  // The slug is the folder name in lower case with blanks turned into dashes.
  EXPECT_EQ(plan->suggested_slug, "my-model-7b");
  EXPECT_EQ(plan->total_bytes, 4u);
  // A raw source counts as one, although it holds no Hugging Face repository.
  EXPECT_EQ(plan->repo_count, 1u);
  ASSERT_EQ(plan->units.size(), 1u);
  // The id depends on the source path, which changes with the temp folder, so it is computed here
  // and not written out.
  EXPECT_EQ(plan->units[0].id(), import_unit_id("raw_weights", (f.sources / "My Model 7B").native(), "", ""));
  EXPECT_EQ(plan->modes, (ProbeModes{{true, {}}, {true, {}}, {true, {}}}));

  // A read-only cache disk makes a source under it referenced: move closes.
  Manifest m;
  // The same folder is probed again and only the manifest differs, so the changed ownership comes
  // from the disk entry.
  m.cache_disks = {CacheDisk{.host_path = f.primary.native()},
                   CacheDisk{.host_path = f.sources.native(), .read_only = true}};
  auto referenced = f.probe(f.sources / "My Model 7B", m);
  ASSERT_TRUE(referenced) << referenced.error().display();
  EXPECT_EQ(referenced->ownership, SourceOwnership::Referenced);
  EXPECT_EQ(referenced->modes.move.reason, "referenced cache sources are read-only");
}

TEST(SourceProbe, RepositoryLimit) {
  ProbeFixture f;
  // 513 is one over the limit. The folders are empty, so getting this message and not the one
  // about complete repositories shows that the count is checked first.
  for (int i = 0; i < 513; ++i) fs::create_directories(f.sources / "c" / ("models--o--m" + std::to_string(i)));
  EXPECT_EQ(summary(f.probe(f.sources / "c")), "source contains more than 512 Hugging Face repositories");
}

}  // namespace
}  // namespace tlvn::modules::model_import
