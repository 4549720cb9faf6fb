// The private-model record: its strict form, its validity rules and the
// lookup that checks it against the files of the repository on disk.
#include "cache/private_model_metadata.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;

// Tests the private-model record from its text to its use: strict parsing, the validity rules, the
// lookup against a repository on disk and the check against an origin's file listing. metadata_for
// derives a record whose digests, sizes, total and root hash agree with a list of files, and
// PrivateRepo writes that record into a repository built from the same files. The refusal cases
// start from such a sound record or repository and spoil it, so that the spoiled part explains the
// refusal.
constexpr std::string_view kHandle = "tlvn/my-model.v2";

PrivateModelMetadata metadata_for(const std::vector<testing::HubFile>& files) {
  PrivateModelMetadata m;
  m.handle = kHandle;
  for (const auto& f : files) {
    m.manifest.files.push_back({f.path, util::sha256_hex(f.content), f.content.size()});
    m.manifest.total_size += f.content.size();
  }
  // The root hash is computed from the finished file list, so it has to come after the loop. For
  // kFiles the total is 2 + 10 = 12 bytes.
  m.manifest.root_sha256 = compute_weights_root_sha256(m.manifest.files);
  // This is the one architecture figure set here; the round-trip test relies on others staying
  // absent and being written as null.
  m.architecture.hidden_size = 4096;
  return m;
}

const std::vector<testing::HubFile> kFiles = {{"config.json", "{}"}, {"weights/model.bin", "0123456789"}};

// A private repository laid out as the import writes it: snapshot links into
// blobs, refs/main and the record.
struct PrivateRepo {
  testing::TempDir dir;
  testing::HubFixture hub{dir.path()};
  // The root hash serves as the revision, so metadata must be initialised before repo, and repo
  // before snapshot. Reordering these members would read values that do not exist yet.
  PrivateModelMetadata metadata = metadata_for(kFiles);
  fs::path repo = hub.add_repo(kHandle, metadata.manifest.root_sha256, kFiles);
  fs::path snapshot = repo / "snapshots" / metadata.manifest.root_sha256;

  PrivateRepo() { write_record(nlohmann::ordered_json(metadata).dump(2)); }
  void write_record(const std::string& text) const { testing::write_text(repo / ".tlvn-private.json", text); }
  // Handle and revision come from the untouched metadata, so after a test alters the disk an empty
  // result can only come from what is on disk.
  [[nodiscard]] std::optional<PrivateModelMetadata> load() const {
    return load_private_model_metadata(repo, kHandle, metadata.manifest.root_sha256);
  }
};

TEST(PrivateModelLookup, ASoundRecordIsReturnedAndWhatIsAmissOnDiskGivesNothing) {
  {
    PrivateRepo r;
    EXPECT_EQ(r.load(), r.metadata);
    // The record on disk is sound in both calls; asking for another handle or another revision is
    // enough to get nothing.
    EXPECT_FALSE(load_private_model_metadata(r.repo, "tlvn/other", r.metadata.manifest.root_sha256));
    EXPECT_FALSE(load_private_model_metadata(r.repo, kHandle, std::string(64, '0')));
  }
  {  // The record itself is a link.
    PrivateRepo r;
    // The link leads to the very same bytes, so the refusal is about the record being a link and
    // not about its content.
    fs::rename(r.repo / ".tlvn-private.json", r.dir / "elsewhere.json");
    fs::create_symlink(r.dir / "elsewhere.json", r.repo / ".tlvn-private.json");
    EXPECT_FALSE(r.load());
  }
  {  // A sound record padded with white space to 64 MiB and one byte is not read.
    PrivateRepo r;
    const auto path = r.repo / ".tlvn-private.json";
    const auto text = testing::read_text(path);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    const std::string spaces(1 << 20, ' ');
    // Writes spaces in 1 MiB pieces and clips the last one, so the file ends exactly one byte past
    // the limit. White space after the record is valid to the parser, which leaves the size as the
    // sole reason for the refusal.
    for (std::uint64_t at = text.size(); at <= kPrivateMetadataMaxBytes; at += spaces.size())
      std::fwrite(spaces.data(), 1, std::min<std::uint64_t>(spaces.size(), kPrivateMetadataMaxBytes + 1 - at), f);
    std::fclose(f);
    ASSERT_EQ(fs::file_size(path), kPrivateMetadataMaxBytes + 1);
    EXPECT_FALSE(r.load());
  }
  {  // A snapshot link to a blob of another size.
    PrivateRepo r;
    testing::write_file(r.repo / "blobs" / "short", "01234");
    fs::remove(r.snapshot / "weights/model.bin");
    // The target is relative to the link's own folder, snapshots/<revision>/weights, so three
    // steps up reach the repository. The blob has 5 bytes where the record lists 10.
    fs::create_symlink("../../../blobs/short", r.snapshot / "weights/model.bin");
    EXPECT_FALSE(r.load());
  }
  {  // A link out of the repository, to a file of the right size.
    PrivateRepo r;
    testing::write_file(r.dir / "outside.bin", "0123456789");
    fs::remove(r.snapshot / "weights/model.bin");
    fs::create_symlink(r.dir / "outside.bin", r.snapshot / "weights/model.bin");
    EXPECT_FALSE(r.load());
  }
  {  // The repository entry is a link to a sound repository elsewhere.
    PrivateRepo r;
    const fs::path moved = r.dir / "moved";
    fs::rename(r.repo, moved);
    fs::create_directory_symlink(moved, r.repo);
    EXPECT_FALSE(r.load());
  }
  {  // A listed file that is missing, and a directory in a file's place.
    PrivateRepo r;
    fs::remove(r.snapshot / "config.json");
    EXPECT_FALSE(r.load());
    // The name exists again, but as a directory, so a lookup that merely tested for existence
    // would pass here.
    fs::create_directory(r.snapshot / "config.json");
    EXPECT_FALSE(r.load());
  }
}

TEST(PrivateModelRecord, WrittenFormReadsBackEqualAbsentFiguresIncluded) {
  const auto m = metadata_for(kFiles);
  const auto text = nlohmann::ordered_json(m).dump(2);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,")) << text;
  EXPECT_NE(text.find("\"numAttentionHeads\": null"), std::string::npos);
  EXPECT_EQ(deserialize_private_model_metadata(text), m);
}

TEST(PrivateModelRecord, StrictAtTheTopAndInArchitectureLenientInTheManifest) {
  auto json = nlohmann::ordered_json(metadata_for(kFiles));
  const auto reads = [](const nlohmann::ordered_json& j) { return deserialize_private_model_metadata(j.dump()); };
  ASSERT_TRUE(reads(json));

  auto extra_top = json;
  extra_top["weightBytes"] = 12;
  EXPECT_EQ(reads(extra_top).error().message,
            "unknown field `weightBytes`, expected one of `version`, `handle`, `manifest`, `architecture`");
  // Unknown members are accepted in the manifest and in its file entries, while the same kind of
  // addition at the top level or in architecture is refused.
  auto extra_in_manifest = json;
  extra_in_manifest["manifest"]["note"] = {1, 2};
  extra_in_manifest["manifest"]["files"][0]["mode"] = "0644";
  EXPECT_TRUE(reads(extra_in_manifest));
  // An empty object means that every figure is absent and is accepted; null or a missing member is
  // an error.
  auto empty_architecture = json;
  empty_architecture["architecture"] = nlohmann::ordered_json::object();
  ASSERT_TRUE(reads(empty_architecture));
  EXPECT_EQ(reads(empty_architecture)->architecture, PrivateModelArchitecture{});
  auto null_architecture = json;
  null_architecture["architecture"] = nullptr;
  EXPECT_FALSE(reads(null_architecture));
  auto no_architecture = json;
  no_architecture.erase("architecture");
  EXPECT_EQ(reads(no_architecture).error().message, "missing field `architecture`");
  auto null_manifest = json;
  null_manifest["manifest"] = nullptr;
  EXPECT_FALSE(reads(null_manifest));
  auto unknown_figure = json;
  unknown_figure["architecture"]["vocabSize"] = 5;
  EXPECT_FALSE(reads(unknown_figure));
  auto fraction = json;
  // The value is whole, but it is stored and written as 4096.0, so it is refused for its type and
  // not for its size.
  fraction["architecture"]["hiddenSize"] = 4096.0;
  EXPECT_EQ(reads(fraction).error().message, "invalid type: floating point `4096.0`, expected u64");
  EXPECT_FALSE(deserialize_private_model_metadata(json.dump() + "x"));
  EXPECT_TRUE(deserialize_private_model_metadata(json.dump() + " \n"));
  // Written out as text because assigning a member twice in a json value would just overwrite it.
  EXPECT_EQ(deserialize_private_model_metadata(R"({"version":1,"version":1})").error().message,
            "duplicate field `version`");
}

TEST(PrivateModelValidity, EachRuleRefusesOnItsOwn) {
  const auto base = metadata_for(kFiles);
  // Passes the record's own handle and root hash, so a case that changes either is not refused
  // merely for differing from what the caller asked for.
  const auto valid = [](const PrivateModelMetadata& m) {
    return private_manifest_origin_path(m, m.handle, m.manifest.root_sha256);
  };
  ASSERT_TRUE(valid(base));
  // Brings total and root hash back in line after a change to the files. Without it a case would
  // be refused for a stale sum or hash, and the rule it is meant to show would go untested.
  const auto rehash = [](PrivateModelMetadata& m) {
    m.manifest.total_size = 0;
    for (const auto& f : m.manifest.files) m.manifest.total_size += f.size;
    m.manifest.root_sha256 = compute_weights_root_sha256(m.manifest.files);
  };
  using Change = std::function<void(PrivateModelMetadata&)>;
  const std::vector<std::pair<std::string, Change>> broken = {
      {"version 2", [](auto& m) { m.version = 2; }},
      {"manifest version 2", [](auto& m) { m.manifest.version = 2; }},
      {"handle without prefix", [](auto& m) { m.handle = "org/model"; }},
      {"slug ending in a hyphen", [](auto& m) { m.handle = "tlvn/model-"; }},
      {"slug with a double hyphen", [](auto& m) { m.handle = "tlvn/a--b"; }},
      {"slug with upper case", [](auto& m) { m.handle = "tlvn/Model"; }},
      {"slug of 65 characters", [](auto& m) { m.handle = "tlvn/" + std::string(65, 'a'); }},
      {"slug with a double dot", [](auto& m) { m.handle = "tlvn/a..b"; }},
      {"slug beginning with a hyphen", [](auto& m) { m.handle = "tlvn/-ab"; }},
      {"slug ending in an underscore", [](auto& m) { m.handle = "tlvn/ab_"; }},
      {"total one more", [](auto& m) { ++m.manifest.total_size; }},
      {"root in upper case",
       [](auto& m) {
         for (auto& c : m.manifest.root_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"no files", [&](auto& m) { m.manifest.files.clear(), rehash(m); }},
      {"a path with ..", [&](auto& m) { m.manifest.files[0].path = "a/../b", rehash(m); }},
      {"a .tlvn. component", [&](auto& m) { m.manifest.files[0].path = "x/.tlvn.lock", rehash(m); }},
      {"a path twice", [&](auto& m) { m.manifest.files[1].path = m.manifest.files[0].path, rehash(m); }},
      {"an upper-case digest", [&](auto& m) { m.manifest.files[0].sha256 = std::string(64, 'A'), rehash(m); }},
      {"a size of 2^53", [&](auto& m) { m.manifest.files[0].size = std::uint64_t{1} << 53, rehash(m); }},
      {"zero key-value heads", [](auto& m) { m.architecture.num_key_value_heads = 0; }},
      {"a figure past 2^31-1", [](auto& m) { m.architecture.num_hidden_layers = 2'147'483'648; }},
  };
  for (const auto& [name, change] : broken) {
    // Each case changes a fresh copy, so faults do not pile up from one case to the next.
    auto m = base;
    change(m);
    EXPECT_FALSE(valid(m)) << name;
  }
  // Near misses of the refused forms: .tlvnx and a.tlvn.b contain .tlvn without being a component
  // that begins with .tlvn. and the slug uses dot, underscore and hyphen singly and inside.
  auto dot_name = base;
  dot_name.manifest.files[0].path = ".tlvnx/a";
  dot_name.manifest.files[1].path = "a.tlvn.b/c";
  dot_name.handle = "tlvn/a.b_c-9";
  rehash(dot_name);
  EXPECT_TRUE(valid(dot_name));
  auto longest = base;
  longest.handle = "tlvn/" + std::string(64, 'a');
  EXPECT_TRUE(valid(longest)) << "a slug of 64 characters";

  // 100,000 files is the most.
  auto many = base;
  many.manifest.files.clear();
  // The number in the name keeps the paths distinct, since a repeated path is refused by a rule of
  // its own.
  for (int i = 0; i < 100'000; ++i) many.manifest.files.push_back({"f" + std::to_string(i), std::string(64, 'a'), 1});
  rehash(many);
  EXPECT_TRUE(valid(many));
  many.manifest.files.push_back({"one-more", std::string(64, 'a'), 1});
  rehash(many);
  EXPECT_FALSE(valid(many));
}

TEST(PrivateModelValidity, TheOriginListingMustHoldEveryManifestFileAtItsSize) {
  const auto m = metadata_for(kFiles);
  const auto& revision = m.manifest.root_sha256;
  using Listing = std::vector<std::pair<std::string, std::uint64_t>>;
  const Listing exact = {{"config.json", 2}, {"weights/model.bin", 10}};
  // Listings that still pass: order does not matter, extra files are ignored, and for a repeated
  // path the last pair wins, so config.json at 3 and then at 2 counts as 2.
  const std::vector<std::pair<std::string, Listing>> cases = {
      {"extra files", {{"README.md", 7}, {"weights/model.bin", 10}, {"config.json", 2}, {"x/y", 0}}},
      {"a later pair of a path counts", {{"config.json", 3}, {"weights/model.bin", 10}, {"config.json", 2}}},
  };
  EXPECT_TRUE(read_private_metadata_origin(m, kHandle, revision, exact));
  for (const auto& [name, listing] : cases)
    EXPECT_TRUE(read_private_metadata_origin(m, kHandle, revision, listing)) << name;
  const std::vector<std::pair<std::string, Listing>> refused = {
      {"another size", {{"config.json", 2}, {"weights/model.bin", 11}}},
      {"a file missing", {{"config.json", 2}}},
      {"an empty listing", {}},
  };
  for (const auto& [name, listing] : refused)
    EXPECT_FALSE(read_private_metadata_origin(m, kHandle, revision, listing)) << name;
  // The listing is the exact one that passed above, so the other handle alone causes the refusal.
  EXPECT_FALSE(read_private_metadata_origin(m, "tlvn/other", revision, exact))
      << "the rules before the listing hold too";
}

}  // namespace
}  // namespace tlvn::cache
