#include "import/source_cleanup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "hub_fixture/hub_fixture.hpp"
#include "import/import_source.hpp"
#include "import/import_payloads.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;
using testing::kRevisionB;

const CancelCheck kCleanupProbeOn = [] { return WalkResult{}; };

// A primary cache in the test's folder (roots from the environment, no
// manifest) and a source folder beside it; probes give the `expected` of a request.
struct CleanupFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path source = base / "source";
  testing::HubFixture hub{source};
  CleanupFixture() {
    fs::create_directories(primary);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    // The manifest's folder holds the node's state: beside the sources, not above them.
    ::setenv("TLVN_MANIFEST_PATH", (base / "etc" / "absent-manifest.json").c_str(), 1);
    for (const char* name :
         {"HF_HOME", "TLVN_MODELS_SHARED_PATH", "TLVN_IDENTITY_DIR", "TLVN_RUNTIME_DIR", "TLVN_MACHINE_ID_FILE"}) {
      ::unsetenv(name);
    }
  }

  // org/m: shared config, tokenizer and mmproj, a two-shard Q4 and a one-file Q8.
  fs::path add_gguf_repo(std::string_view id = "org/m", std::string_view revision = kRevisionA) {
    return hub.add_repo(id, revision,
                        {{"config.json", "{}"},
                         {"tokenizer.json", "tok"},
                         {"mmproj-F16.gguf", "mmproj"},
                         {"Q4/m-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                         {"Q4/m-Q4_K_M-00002-of-00002.gguf", "q4-two"},
                         {"m-Q8_0.gguf", "q8-weights"}});
  }

  [[nodiscard]] ProbeModelFolderResponse probe(const fs::path& path,
                                               const std::optional<Manifest>& manifest = std::nullopt) const {
    auto plan = inspect_import_source(manifest, path.native(), kCleanupProbeOn);
    EXPECT_TRUE(plan) << plan.error().display();
    return plan ? plan->response() : ProbeModelFolderResponse{};
  }

  static std::string unit_labelled(const ProbeModelFolderResponse& r, std::string_view label) {
    for (const auto& u : r.units) {
      if (u.label() == label) return u.id();
    }
    ADD_FAILURE() << "no unit " << label;
    return {};
  }
};

CleanupRequest request_for(const fs::path& path, const ProbeModelFolderResponse& expected,
                                          std::vector<std::string> selected) {
  return {path.native(), expected, std::move(selected)};
}

CleanupResult run_cleanup(const CleanupRequest& request) {
  return run_source_cleanup(request, std::nullopt);
}

std::string outcome(const CleanupResult& r) {
  if (!r) return r.error().display();
  std::string out = "deleted";
  for (const auto& id : r->deleted_unit_ids) out += " " + id.substr(0, 6);
  out += " | absent";
  for (const auto& id : r->already_absent_unit_ids) out += " " + id.substr(0, 6);
  return out;
}

fs::path blob_of(const fs::path& repo, std::string_view content) { return repo / "blobs" / util::sha256_hex(content); }

// One of two quantisations goes: its own snapshot links, the blob only it
// used (the other blob is still linked from a second revision) and the
// folder this empties; shared files and the other quantisation stay. Again
// with the same probe reply, the unit is already absent when selected and
// a refusal when not.
TEST(SourceCleanup, OneQuantisationOfARepository) {
  CleanupFixture f;
  const fs::path repo = f.hub.add_repo("org/m", kRevisionB, {{"Q4/m-Q4_K_M-00001-of-00002.gguf", "q4-one"}});
  f.add_gguf_repo();
  const auto expected = f.probe(f.source);
  ASSERT_EQ(expected.units.size(), 2u);
  const std::string q4 = CleanupFixture::unit_labelled(expected, "Q4_K_M");
  const std::string q8 = CleanupFixture::unit_labelled(expected, "Q8_0");
  const fs::path snapshot = repo / "snapshots" / std::string(kRevisionA);

  const auto deleted = run_cleanup(request_for(f.source, expected, {q4}));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(deleted->deleted_unit_ids, std::vector<std::string>{q4});
  EXPECT_TRUE(deleted->already_absent_unit_ids.empty());
  EXPECT_EQ(link::Json(*deleted).dump(), R"({"deletedUnitIds":[")" + q4 + R"("],"alreadyAbsentUnitIds":[]})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "Q4"))) << "emptied folder removed";
  EXPECT_FALSE(fs::exists(blob_of(repo, "q4-two")));
  EXPECT_TRUE(fs::exists(blob_of(repo, "q4-one"))) << "still linked from the other revision";
  for (const char* kept : {"config.json", "tokenizer.json", "mmproj-F16.gguf", "m-Q8_0.gguf"}) {
    EXPECT_TRUE(fs::exists(snapshot / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(blob_of(repo, "q8-weights")));
  EXPECT_TRUE(fs::exists(repo / "snapshots" / std::string(kRevisionB) / "Q4" / "m-Q4_K_M-00001-of-00002.gguf"));

  EXPECT_EQ(outcome(run_cleanup(request_for(f.source, expected, {q4}))), "deleted | absent " + q4.substr(0, 6));
  const std::string before = testing::tree_listing(f.source);
  EXPECT_EQ(outcome(run_cleanup(request_for(f.source, expected, {q8}))),
            "unselected cleanup unit " + q4 + " disappeared since the probe");
  EXPECT_EQ(testing::tree_listing(f.source), before);
}

// Every unit of a repository: the whole folder when the probe listed all of
// it (its parent and the other repository stay), only the units' own files
// when it did not (a second revision).
TEST(SourceCleanup, EveryUnitOfARepository) {
  {
    CleanupFixture f;
    const fs::path repo = f.add_gguf_repo();
    f.hub.add_repo("org/other", kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "w"}});
    const auto expected = f.probe(f.source);
    ASSERT_TRUE(expected.repositories.at(0).root_fully_listed);
    const auto& ids = expected.repositories.at(0).unit_ids;
    const auto r = run_cleanup(request_for(f.source, expected, ids));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->deleted_unit_ids.size(), 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo)));
    EXPECT_TRUE(fs::is_directory(f.hub.hub()));
    EXPECT_TRUE(fs::exists(f.hub.repo_dir("org/other") / "snapshots" / std::string(kRevisionA) / "model.safetensors"));
  }
  {
    CleanupFixture f;
    const fs::path repo = f.hub.add_repo("org/m", kRevisionB, {{"config.json", "{}"}});
    f.add_gguf_repo();
    const auto expected = f.probe(f.source);
    ASSERT_FALSE(expected.repositories.at(0).root_fully_listed);
    const auto r = run_cleanup(request_for(f.source, expected, expected.repositories.at(0).unit_ids));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->deleted_unit_ids.size(), 2u);
    const fs::path snapshot = repo / "snapshots" / std::string(kRevisionA);
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "m-Q8_0.gguf")));
    EXPECT_FALSE(fs::exists(blob_of(repo, "q8-weights")));
    for (const char* kept : {"config.json", "tokenizer.json", "mmproj-F16.gguf"}) {
      EXPECT_TRUE(fs::exists(snapshot / kept)) << kept;
    }
  }
}

// Refusals of the checking phase remove nothing: the tree after the refusal
// is the tree before it.
TEST(SourceCleanup, RefusalsRemoveNothing) {
  struct Case {
    const char* name;
    std::function<void(CleanupFixture&, const fs::path& repo)> change;
    std::string error;  // "{q8}" stands for the Q8 unit's id
  };
  const Case cases[] = {
      {"a file one byte longer",
       [](CleanupFixture&, const fs::path& repo) { testing::write_file(blob_of(repo, "q8-weights"), "q8-weights+"); },
       "repository org/m contains new content since the cleanup probe"},
      {"one byte shorter passes that check and meets the unit's figures",
       [](CleanupFixture&, const fs::path& repo) { testing::write_file(blob_of(repo, "q8-weights"), "q8-weight"); },
       "cleanup unit {q8} changed since the probe"},
      {"a new repository beside the probed one",
       [](CleanupFixture& f, const fs::path&) { fs::create_directories(f.hub.hub() / "models--org--other"); },
       "cleanup source contains a new repository since the probe"},
      {"the repository folder replaced by a link",
       [](CleanupFixture& f, const fs::path& repo) {
         fs::rename(repo, f.base / "moved");
         fs::create_directory_symlink(f.base / "moved", repo);
       },
       "cleanup repository org/m is not a real directory"},
      {"the source reached through a link to another folder",
       [](CleanupFixture& f, const fs::path&) {
         fs::rename(f.source, f.base / "elsewhere");
         fs::create_directory_symlink(f.base / "elsewhere", f.source);
       },
       "cleanup source no longer resolves to its probed path"},
      {"the source gone while only some units are selected",
       [](CleanupFixture& f, const fs::path&) { fs::remove_all(f.source); },
       "cleanup source disappeared while unselected units were expected to remain"},
      {"the repository gone while only some units are selected",
       [](CleanupFixture&, const fs::path& repo) { fs::remove_all(repo); },
       "repository org/m disappeared while unselected units were expected to remain"},
      {"another revision appeared",
       [](CleanupFixture& f, const fs::path&) {
         f.hub.add_snapshot("org/m", kRevisionB, {{"config.json", "{}"}});
       },
       "repository org/m root coverage changed since the cleanup probe"},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    const fs::path repo = f.add_gguf_repo();
    const auto expected = f.probe(f.source);
    const std::string q4 = CleanupFixture::unit_labelled(expected, "Q4_K_M");
    const std::string q8 = CleanupFixture::unit_labelled(expected, "Q8_0");
    c.change(f, repo);
    const std::string before = testing::tree_listing(f.base);
    std::string want = c.error;
    if (const auto at = want.find("{q8}"); at != std::string::npos) want.replace(at, 4, q8);
    EXPECT_EQ(outcome(run_cleanup(request_for(f.source, expected, {q4}))), want) << c.name;
    EXPECT_EQ(testing::tree_listing(f.base), before) << c.name;
  }
}

// What the checks let pass: a folder that is not a repository beside the
// probed one, and a source that is gone when every unit was selected (all
// reported absent, in the order of the request).
TEST(SourceCleanup, AcceptedChangesAndAnAbsentSource) {
  {
    CleanupFixture f;
    f.add_gguf_repo();
    const auto expected = f.probe(f.source);
    fs::create_directories(f.hub.hub() / "notes");
    const std::string q4 = CleanupFixture::unit_labelled(expected, "Q4_K_M");
    EXPECT_EQ(outcome(run_cleanup(request_for(f.source, expected, {q4}))), "deleted " + q4.substr(0, 6) + " | absent");
  }
  {
    CleanupFixture f;
    f.add_gguf_repo();
    const auto expected = f.probe(f.source);
    const std::string q4 = CleanupFixture::unit_labelled(expected, "Q4_K_M");
    const std::string q8 = CleanupFixture::unit_labelled(expected, "Q8_0");
    fs::remove_all(f.source);
    const auto r = run_cleanup(request_for(f.source, expected, {q8, q4}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->deleted_unit_ids.empty());
    EXPECT_EQ(r->already_absent_unit_ids, (std::vector<std::string>{q8, q4}));
  }
}

// Raw weights folders: a change, an unselected unit (only after the re-probe),
// an absent folder still authorised, and the removal of the whole folder.
TEST(SourceCleanup, RawWeightsFolders) {
  CleanupFixture f;
  const fs::path raw = f.base / "raw";
  testing::write_file(raw / "w.bin", "1234");
  testing::write_file(raw / "sub" / "extra.txt", "x");
  const auto expected = f.probe(raw);
  ASSERT_EQ(expected.kind, ProbeSourceKind::RawWeights);
  const std::string id = expected.units.at(0).id();

  testing::write_file(raw / "w2.bin", "5");
  EXPECT_EQ(outcome(run_cleanup(request_for(raw, expected, {id}))),
            "model-folder cleanup source changed since the probe");
  fs::remove(raw / "w2.bin");
  const auto unselected = run_cleanup(request_for(raw, expected, {}));
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error(), ImportError::bad_request("raw cleanup must select its only unit"));
  EXPECT_TRUE(fs::exists(raw / "w.bin"));

  EXPECT_EQ(outcome(run_cleanup(request_for(raw, expected, {id}))), "deleted " + id.substr(0, 6) + " | absent");
  EXPECT_FALSE(fs::exists(fs::symlink_status(raw)));
  EXPECT_TRUE(fs::is_directory(f.base));
  EXPECT_EQ(outcome(run_cleanup(request_for(raw, expected, {id}))), "deleted | absent " + id.substr(0, 6));

  // Once the folder's place is no longer authorised, its absence is not taken on trust.
  auto elsewhere = expected;
  elsewhere.canonical_path = "/etc/none";
  EXPECT_EQ(outcome(run_cleanup(request_for("/etc/none", elsewhere, {id}))),
            "absent cleanup source is no longer authorized by its probed roots");
}

// A raw folder is any allowed folder with a file in it, and its clean-up
// removes it whole: never one that is, holds or lies inside the node's own
// data. Each refused after the re-probe, nothing removed.
TEST(SourceCleanup, RawCleanupNeverRemovesTheNodesOwnData) {
  struct Case {
    const char* name;
    std::string folder;  // below the test's folder
    std::function<void(const fs::path& base)> setup;
    std::string relation;  // "<relation> <label> <path below the test's folder>"
  };
  const Case cases[] = {
      {"the parent of a read-only cache root", "shelf", [](const fs::path&) {},
       "contains the read-only model cache shelf/ro"},
      {"the shared origin's folder", "origin",
       [](const fs::path& base) { ::setenv("TLVN_MODELS_SHARED_PATH", (base / "origin").c_str(), 1); },
       "is the shared model origin origin"},
      {"the application's data root", "appdata", [](const fs::path&) {}, "is the application data root appdata"},
      {"the state folder", "etc", [](const fs::path&) {}, "is the node state folder etc"},
      {"inside the identity folder", "identity/keys",
       [](const fs::path& base) { ::setenv("TLVN_IDENTITY_DIR", (base / "identity").c_str(), 1); },
       "lies inside the node identity folder identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupFixture f;
    Manifest manifest;
    manifest.image = "i";
    manifest.data_root = (f.base / "appdata").native();
    manifest.cache_disks = {CacheDisk{.host_path = f.primary.native()},
                            CacheDisk{.host_path = (f.base / "shelf" / "ro").native(), .read_only = true}};
    c.setup(f.base);
    const fs::path raw = f.base / c.folder;
    testing::write_file(raw / "w.bin", "1234");
    testing::write_file(f.base / "shelf" / "ro" / "hub" / "kept", "ro");
    const auto expected = f.probe(raw, manifest);
    ASSERT_EQ(expected.kind, ProbeSourceKind::RawWeights);
    const std::string before = testing::tree_listing(f.base);
    const std::string id = expected.units.at(0).id();
    std::string relation = c.relation;
    const auto last = relation.rfind(' ');
    relation = relation.substr(0, last + 1) + (f.base / relation.substr(last + 1)).native();
    EXPECT_EQ(outcome(run_source_cleanup(request_for(raw, expected, {id}), manifest)),
              "cleanup source " + raw.native() + " " + relation + "; the node never removes its own data");
    EXPECT_EQ(testing::tree_listing(f.base), before);
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
    ::unsetenv("TLVN_IDENTITY_DIR");
  }
}

// A probe reply that names a repository the probe never lists, nested in
// the folder with figures that match it exactly: refused, nothing removed.
TEST(SourceCleanup, ARepositoryTheProbeNeverListsIsRefused) {
  CleanupFixture f;
  f.add_gguf_repo();
  auto expected = f.probe(f.source);
  testing::HubFixture(f.source / "deep").add_repo("evil/x", kRevisionA, {{"model.safetensors", "nested weights"}});
  const auto nested = f.probe(f.source / "deep");
  ASSERT_EQ(nested.repositories.size(), 1u);
  ProbeRepository repo = nested.repositories[0];
  repo.source_relative_path = "deep/hub/models--evil--x";
  expected.repositories.push_back(repo);
  expected.units.insert(expected.units.end(), nested.units.begin(), nested.units.end());
  expected.repo_count += 1;
  expected.total_bytes += repo.size_bytes;
  const std::string before = testing::tree_listing(f.base);
  EXPECT_EQ(outcome(run_cleanup(request_for(f.source, expected, repo.unit_ids))),
            "cleanup repository evil/x is not a repository the probe of its source lists");
  EXPECT_EQ(testing::tree_listing(f.base), before);
}

// The second repository's snapshot links into the first's blobs (the plan
// accepts that). Cleaning the first, whole or one quantisation, keeps every
// blob the second uses, and the second still reads whole.
TEST(SourceCleanup, ABlobLinkedFromAnotherRepositoryStays) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole repository" : "one quantisation");
    CleanupFixture f;
    const fs::path first = f.add_gguf_repo("org/first");
    const fs::path second = f.hub.add_repo("org/second", kRevisionA, {{"config.json", "{\"second\":1}"}});
    const fs::path snapshot = second / "snapshots" / std::string(kRevisionA);
    for (const auto& [name, content] : {std::pair{"q8.gguf", "q8-weights"}, std::pair{"q4.gguf", "q4-one"}}) {
      fs::create_symlink(fs::path("../../../models--org--first/blobs") / util::sha256_hex(content), snapshot / name);
    }
    const auto expected = f.probe(f.source);
    ASSERT_TRUE(expected.repositories.at(0).root_fully_listed);
    const std::vector<std::string> selected =
        whole ? expected.repositories.at(0).unit_ids
              : std::vector<std::string>{CleanupFixture::unit_labelled(expected, "Q4_K_M")};
    const auto r = run_cleanup(request_for(f.source, expected, selected));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->deleted_unit_ids.size(), selected.size());
    EXPECT_EQ(testing::read_text(snapshot / "q8.gguf"), "q8-weights");
    EXPECT_EQ(testing::read_text(snapshot / "q4.gguf"), "q4-one");
    EXPECT_EQ(testing::read_text(snapshot / "config.json"), "{\"second\":1}");
    EXPECT_FALSE(fs::exists(blob_of(first, "q4-two"))) << "a blob nobody else links to goes";
    EXPECT_EQ(fs::exists(fs::symlink_status(first / "snapshots")), !whole);
  }
}

// A copy of `dir` under `outside`, and `dir` made a link to it (the original
// kept aside): what a user who can write in the source could do between the
// checks and the removal.
fs::path swap_for_link(const fs::path& dir, const fs::path& outside, const fs::path& aside) {
  fs::create_directories(outside.parent_path());
  fs::copy(dir, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::rename(dir, aside);
  fs::create_directory_symlink(outside, dir);
  return outside;
}

// The removal phase acts on what the checks saw: a repository folder or a
// snapshot folder swapped for a link to a copy outside stops it with the
// changed-entry text, and nothing outside (nor the original) is touched.
TEST(SourceCleanup, RemovalRefusesFoldersSwappedForLinks) {
  struct Case {
    const char* name;
    bool whole;               // every unit, a fully listed repository
    std::string swapped;      // below the repository; "" for the repository itself
    std::string entry_shown;  // the entry of the message, below the repository
  };
  const std::string snap = "snapshots/" + std::string(kRevisionA);
  const Case cases[] = {
      {"repository folder, unit files", false, "", snap + "/Q4/m-Q4_K_M-00001-of-00002.gguf"},
      {"snapshot folder, unit files", false, snap, snap + "/Q4/m-Q4_K_M-00001-of-00002.gguf"},
      {"quantisation folder, unit files", false, snap + "/Q4", snap + "/Q4/m-Q4_K_M-00001-of-00002.gguf"},
      {"repository folder, whole", true, "", ""},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    const fs::path repo = f.add_gguf_repo();
    const auto expected = f.probe(f.source);
    const std::vector<std::string> selected =
        c.whole ? expected.repositories.at(0).unit_ids
                : std::vector<std::string>{CleanupFixture::unit_labelled(expected, "Q4_K_M")};
    const SelectedUnitIds set(selected.begin(), selected.end());
    auto checked = check_cleanup_source(request_for(f.source, expected, selected), std::nullopt, set);
    ASSERT_TRUE(checked) << checked.error().display();
    ASSERT_EQ(checked->actions.size(), 1u);
    EXPECT_EQ(checked->actions[0].remove_whole, c.whole) << c.name;

    const fs::path target = c.swapped.empty() ? repo : repo / c.swapped;
    const fs::path outside = swap_for_link(target, f.base / "outside" / "copy", f.base / "aside");
    const std::string outside_before = testing::tree_listing(f.base / "outside");
    const std::string aside_before = testing::tree_listing(f.base / "aside");
    const auto removed = remove_cleanup_units(checked->actions);
    const fs::path entry = c.entry_shown.empty() ? repo : repo / c.entry_shown;
    EXPECT_EQ(outcome(removed), "cleanup entry " + entry.native() + " changed after reconciliation") << c.name;
    EXPECT_EQ(testing::tree_listing(f.base / "outside"), outside_before) << c.name;
    EXPECT_EQ(testing::tree_listing(f.base / "aside"), aside_before) << c.name;
  }
}

// A raw folder whose parent became a link after the checks: the link's
// target keeps its folder of the same name.
TEST(SourceCleanup, RawRemovalRefusesAParentSwappedForALink) {
  CleanupFixture f;
  const fs::path raw = f.base / "parent" / "raw";
  testing::write_file(raw / "w.bin", "1234");
  const auto expected = f.probe(raw);
  const std::string id = expected.units.at(0).id();
  auto checked = check_raw_cleanup_source(request_for(raw, expected, {id}), std::nullopt, SelectedUnitIds{id});
  ASSERT_TRUE(checked) << checked.error().display();
  swap_for_link(f.base / "parent", f.base / "outside" / "parent", f.base / "aside");
  EXPECT_EQ(outcome(remove_raw_cleanup_source(*checked)), "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::exists(f.base / "outside" / "parent" / "raw" / "w.bin"));
  EXPECT_TRUE(fs::exists(f.base / "aside" / "raw" / "w.bin"));
}

// The helpers on their own: the climb stops at the first folder that is not
// empty and never removes the stop folder; the tree of folders only is
// bounded, a deeper one counting as holding files; the blob search follows
// links in every revision.
TEST(SourceCleanup, HelpersOnTheirOwn) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "stop" / "a" / "b" / "c");
  testing::write_file(base / "stop" / "keep.txt", "k");
  ASSERT_TRUE(remove_empty_cleanup_dirs(base / "stop" / "a" / "b" / "c", base / "stop"));
  EXPECT_FALSE(fs::exists(base / "stop" / "a"));
  EXPECT_TRUE(fs::exists(base / "stop" / "keep.txt"));
  fs::remove(base / "stop" / "keep.txt");
  ASSERT_TRUE(remove_empty_cleanup_dirs(base / "stop", base / "stop"));
  EXPECT_TRUE(fs::exists(base / "stop"));
  fs::create_directories(base / "stop" / "x" / "y");
  testing::write_file(base / "stop" / "x" / "f", "1");
  ASSERT_TRUE(remove_empty_cleanup_dirs(base / "stop" / "x" / "y", base / "stop"));
  EXPECT_TRUE(fs::exists(base / "stop" / "x" / "f"));
  EXPECT_FALSE(fs::exists(base / "stop" / "x" / "y"));

  fs::path deep = base / "deep";
  for (int i = 0; i < 16; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(snapshot_tree_holds_no_files(base / "deep"), true);
  fs::create_directories(deep / "d");
  EXPECT_EQ(snapshot_tree_holds_no_files(base / "deep"), false) << "beyond 16 levels counts as holding files";
  testing::write_file(base / "flat" / "d" / "f", "1");
  EXPECT_EQ(snapshot_tree_holds_no_files(base / "flat"), false);
  EXPECT_EQ(snapshot_tree_holds_no_files(base / "none").error().display(),
            "cannot inspect residual active snapshot: No such file or directory (os error 2)");

  testing::HubFixture hub(base / "hub-root");
  const fs::path repo = hub.add_repo("org/r", kRevisionA, {{"a.bin", "A"}});
  hub.add_repo("org/r", kRevisionB, {{"deep/er/a.bin", "A"}, {"b.bin", "B"}});
  fs::remove(repo / "snapshots" / std::string(kRevisionA) / "a.bin");
  const fs::path blob_a = fs::canonical(blob_of(repo, "A"));
  EXPECT_EQ(snapshot_references_blob(repo / "snapshots", blob_a, 0), true);
  fs::remove(repo / "snapshots" / std::string(kRevisionB) / "deep" / "er" / "a.bin");
  EXPECT_EQ(snapshot_references_blob(repo / "snapshots", blob_a, 0), false);
  EXPECT_EQ(snapshot_references_blob(repo / "none", blob_a, 0), false);
  EXPECT_EQ(snapshot_references_blob(repo / "snapshots", blob_a, 17).error().display(),
            "snapshot tree exceeds the maximum depth of 16");
}

}  // namespace
}  // namespace tlvn::import
