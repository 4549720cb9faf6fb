// Weight verification and its marker over real files whose digests come from
// sha256sum.
#include "cache/weights_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using tlvn::testing::run_process;
using tlvn::testing::TempDir;

std::string sha256sum_of(const fs::path& p) {
  const auto r = run_process({"sha256sum", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

WeightsManifest manifest_of(const fs::path& files_dir, const std::vector<std::string>& paths) {
  WeightsManifest m;
  for (const auto& rel : paths) {
    const auto p = files_dir / rel;
    m.files.push_back({rel, sha256sum_of(p), fs::file_size(p)});
    m.total_size += fs::file_size(p);
  }
  m.root_sha256 = compute_weights_root_sha256(m.files);
  return m;
}

// A repository with a snapshot of three files and its manifest.
struct VerifiedRepo {
  TempDir dir;
  fs::path repo = dir.path() / "hub" / "models--org--name";
  fs::path files = repo / "snapshots" / "rev";
  WeightsManifest manifest;
  VerifiedRepo() {
    put(files / "config.json", "{\"a\":1}");
    put(files / "model.safetensors", std::string(3 << 20, 'w') + "tail");
    put(files / "sub/tokenizer.json", "tok");
    manifest = manifest_of(files, {"model.safetensors", "config.json", "sub/tokenizer.json"});
  }
  [[nodiscard]] VerificationInputs inputs(bool force = false) const { return {repo, files, manifest, "node-1", force}; }
};

// Counts every call of the hasher's check; reads of file content show as calls with a count.
struct CountingCheck {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  HashCheck fn() const {
    return [c = calls, b = bytes](std::optional<std::uint64_t> n) -> std::expected<void, WeightsError> {
      ++*c;
      if (n) *b += *n;
      return {};
    };
  }
};

void run_tool(const std::vector<std::string>& argv) {
  const auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(WeightsVerification, MarkerPathSitsBesideTheDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/cache/hub/models--a--b", "/cache/hub/models--a--b.tlvn.manifest.ok"},
      {"/cache/hub/models--a--b/", "/cache/hub/models--a--b.tlvn.manifest.ok"},
      {"/", "/.tlvn.manifest.ok"},
      {"/cache/..", "/cache/../.tlvn.manifest.ok"},
  };
  for (const auto& [dir, marker] : cases) EXPECT_EQ(manifest_ok_marker_path(dir).string(), marker) << dir;
  // The temporary file is the marker's name followed by ".tmp".
  EXPECT_EQ(std::string(kVerificationMarkerTempSuffix), std::string(kVerificationMarkerSuffix) + ".tmp");
}

TEST(WeightsVerification, ValidMarkerAnswersWithoutReadingContentAndTouchMakesItHashAgain) {
  VerifiedRepo r;
  tlvn::testing::LogCapture logs;
  CountingCheck first;
  ASSERT_TRUE(run_weights_verification(r.inputs(), first.fn()));
  EXPECT_EQ(*first.bytes, r.manifest.total_size);
  EXPECT_EQ(logs.count("verified 3 files (" + std::to_string(r.manifest.total_size) + " bytes) against manifest " +
                       r.manifest.root_sha256.substr(0, 12) + " in "),
            1u)
      << logs.all();
  const auto marker = read_verification_marker(r.repo);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, 2u);
  EXPECT_EQ(marker->manifest, r.manifest);
  EXPECT_EQ(marker->node_id, "node-1");
  ASSERT_EQ(marker->files.size(), 3u);
  EXPECT_EQ(marker->files[0].path, "model.safetensors");  // manifest order
  // Keys in field order on disk.
  const auto text = tlvn::testing::read_text(manifest_ok_marker_path(r.repo));
  EXPECT_TRUE(text.starts_with("{\"version\":2,\"manifest\":{\"version\":1,\"files\":[{\"path\":\"model.safetensors\""))
      << text;
  EXPECT_NE(text.find("\"verified_at\":"), std::string::npos);
  EXPECT_LT(text.find("\"node_id\":\"node-1\",\"files\":[{\"path\":\"model.safetensors\",\"size\":"),
            std::string::npos);

  // Unchanged: accepted, nothing read, nothing logged.
  const auto lines_before = logs.lines().size();
  CountingCheck unchanged;
  ASSERT_TRUE(run_weights_verification(r.inputs(), unchanged.fn()));
  EXPECT_EQ(*unchanged.calls, 0);
  EXPECT_EQ(logs.lines().size(), lines_before);

  // Content replaced with the same size and modification time: the change
  // time the kernel set tells, so the marker is not honoured and the
  // replaced content is found without forcing.
  const auto cfg = r.files / "config.json";
  const auto kept = r.dir.path() / "stamp";
  run_tool({"touch", "-r", cfg.string(), kept.string()});
  put(cfg, "{\"b\":2}");
  run_tool({"touch", "-r", kept.string(), cfg.string()});
  EXPECT_FALSE(weights_marker_matches(r.repo, r.files, r.manifest));
  CountingCheck second;
  auto found = run_weights_verification(r.inputs(), second.fn());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "file \"config.json\" content does not match its sha256");

  // Force hashes every file: the replaced content is found.
  CountingCheck forced;
  auto refused = run_weights_verification(r.inputs(true), forced.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WeightsError::Kind::Mismatch);
  EXPECT_EQ(refused.error().display(), "file \"config.json\" content does not match its sha256");

  // The original content back, then a plain touch: the marker no longer
  // fits, everything is hashed and the marker is rewritten.
  put(cfg, "{\"a\":1}");
  run_tool({"touch", "-d", "2001-02-03 04:05:06", cfg.string()});
  EXPECT_FALSE(weights_marker_matches(r.repo, r.files, r.manifest));
  CountingCheck third;
  ASSERT_TRUE(run_weights_verification(r.inputs(), third.fn()));
  EXPECT_EQ(*third.bytes, r.manifest.total_size);
  const auto rewritten = read_verification_marker(r.repo);
  ASSERT_TRUE(rewritten);
  const auto touched = regular_file_stamp(r.files, "config.json");
  ASSERT_TRUE(touched);
  EXPECT_EQ(rewritten->files[1].mtime_ns, touched->mtime_ns);
  EXPECT_NE(rewritten->files[1].mtime_ns, marker->files[1].mtime_ns);
  EXPECT_TRUE(weights_marker_matches(r.repo, r.files, r.manifest));
  EXPECT_FALSE(fs::exists(manifest_ok_marker_path(r.repo).string() + ".tmp"));
}

// A marker of the node's vouches only for files of the node's uid that
// nobody else may write, each with the change time it had when hashed:
// whatever moved that time (a chmod, a chown, a write with the modification
// time put back) or made the file another's, the files are hashed again, and
// no marker is written for files that are not the node's own.
TEST(WeightsVerification, MarkerIsHonouredOnlyOnTheNodesOwnFilesWithTheirChangeTime) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool own_after;  // whether a new marker may vouch for the file afterwards
  };
  const std::vector<Case> cases = {
      {"mode set again to what it was", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0644), 0); }, true},
      {"given to uid 2000", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 2000, 2000), 0); }, false},
      {"writable by its group", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0664), 0); }, false},
      {"writable by others", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0646), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedRepo r;
    const auto weights = r.files / "model.safetensors";
    ASSERT_EQ(::chmod(weights.c_str(), 0644), 0);
    ASSERT_TRUE(run_weights_verification(r.inputs(), CountingCheck{}.fn()));
    const auto marker = read_verification_marker(r.repo);
    ASSERT_TRUE(marker);
    ASSERT_TRUE(weights_marker_matches(r.repo, r.files, r.manifest));
    // A change time of its own: a step of the clock's resolution or more.
    struct stat before {};
    ASSERT_EQ(::stat(weights.c_str(), &before), 0);
    struct stat now {};
    do {
      c.change(weights);
      ASSERT_EQ(::stat(weights.c_str(), &now), 0);
    } while (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    EXPECT_FALSE(weights_marker_matches(r.repo, r.files, r.manifest));
    CountingCheck again;
    ASSERT_TRUE(run_weights_verification(r.inputs(), again.fn()));
    EXPECT_EQ(*again.bytes, r.manifest.total_size);
    // A new marker only for the node's own files; for another's, the old one
    // is left, honoured on nothing, and every verification hashes again.
    EXPECT_EQ(weights_marker_matches(r.repo, r.files, r.manifest), c.own_after);
    CountingCheck third;
    ASSERT_TRUE(run_weights_verification(r.inputs(), third.fn()));
    EXPECT_EQ(*third.bytes, c.own_after ? 0u : r.manifest.total_size);
  }
}

// A marker written before it bound the change time (an older build's) is
// not honoured: the files are hashed once more and the marker written anew.
TEST(WeightsVerification, AMarkerWithoutChangeTimesIsNotHonoured) {
  VerifiedRepo r;
  ASSERT_TRUE(run_weights_verification(r.inputs(), CountingCheck{}.fn()));
  const auto path = manifest_ok_marker_path(r.repo);
  auto json = nlohmann::json::parse(tlvn::testing::read_text(path));
  for (auto& f : json["files"]) f.erase("ctime_ns");
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << json.dump();
  }
  EXPECT_FALSE(weights_marker_matches(r.repo, r.files, r.manifest));
  CountingCheck again;
  ASSERT_TRUE(run_weights_verification(r.inputs(), again.fn()));
  EXPECT_EQ(*again.bytes, r.manifest.total_size);
  EXPECT_TRUE(weights_marker_matches(r.repo, r.files, r.manifest));
}

// The hub may be writable by users: a symbolic or a hard link planted at
// the marker's temporary name never lets the write reach the linked file.
TEST(WeightsVerification, MarkerWriteLeavesAFilePlantedAtItsTemporaryNameUntouched) {
  for (const bool hard : {false, true}) {
    VerifiedRepo r;
    const auto victim = r.dir.path() / "victim";
    put(victim, "precious");
    const fs::path tmp = manifest_ok_marker_path(r.repo).string() + ".tmp";
    if (hard) {
      fs::create_hard_link(victim, tmp);
    } else {
      fs::create_symlink(victim, tmp);
    }
    CountingCheck check;
    ASSERT_TRUE(run_weights_verification(r.inputs(), check.fn())) << hard;
    EXPECT_EQ(tlvn::testing::read_text(victim), "precious") << hard;
    EXPECT_TRUE(read_verification_marker(r.repo)) << hard;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << hard;
  }
}

TEST(WeightsVerification, FailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(VerifiedRepo&)> change;
    WeightsError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing", [](VerifiedRepo& r) { fs::remove(r.files / "sub/tokenizer.json"); }, WeightsError::Kind::Mismatch,
       "missing file \"sub/tokenizer.json\""},
      {"directory",
       [](VerifiedRepo& r) {
         fs::remove(r.files / "sub/tokenizer.json");
         fs::create_directory(r.files / "sub/tokenizer.json");
       },
       WeightsError::Kind::Mismatch, "missing file \"sub/tokenizer.json\""},
      {"size", [](VerifiedRepo& r) { put(r.files / "config.json", "{}"); }, WeightsError::Kind::Mismatch,
       "file \"config.json\" has 2 bytes, the manifest declares 7"},
      {"content", [](VerifiedRepo& r) { put(r.files / "config.json", "{\"a\":2}"); }, WeightsError::Kind::Mismatch,
       "file \"config.json\" content does not match its sha256"},
      {"upper-case digest",
       [](VerifiedRepo& r) {
         auto& d = r.manifest.files[1].sha256;
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.manifest.root_sha256 = compute_weights_root_sha256(r.manifest.files);
       },
       WeightsError::Kind::Mismatch, "file \"config.json\" content does not match its sha256"},
      {"inconsistent", [](VerifiedRepo& r) { r.manifest.total_size += 1; }, WeightsError::Kind::InvalidManifest,
       "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> "
       "Import"},
      // A hub writer's link out of the repository, to a file of the very
      // content the manifest declares: nothing outside is hashed.
      {"link out of the repository",
       [](VerifiedRepo& r) {
         put(r.dir.path() / "outside.json", "{\"a\":1}");
         fs::remove(r.files / "config.json");
         fs::create_symlink(r.dir.path() / "outside.json", r.files / "config.json");
       },
       WeightsError::Kind::Mismatch, "missing file \"config.json\""},
      {"folder linked out of the repository",
       [](VerifiedRepo& r) {
         put(r.dir.path() / "outside" / "tokenizer.json", "tok");
         fs::remove_all(r.files / "sub");
         fs::create_directory_symlink(r.dir.path() / "outside", r.files / "sub");
       },
       WeightsError::Kind::Mismatch, "missing file \"sub/tokenizer.json\""},
      {"path",
       [](VerifiedRepo& r) {
         r.manifest.files[2].path = "../escape";
         r.manifest.root_sha256 = compute_weights_root_sha256(r.manifest.files);
       },
       WeightsError::Kind::InvalidManifest, "invalid weights manifest file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    VerifiedRepo r;
    c.change(r);
    auto verified = run_weights_verification(r.inputs(), CountingCheck{}.fn());
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().kind(), c.kind) << c.name;
    EXPECT_EQ(verified.error().display(), c.text) << c.name;
    EXPECT_FALSE(fs::exists(manifest_ok_marker_path(r.repo))) << c.name;
  }
}

TEST(WeightsVerification, CancellationEndsTheHashWithinOneRead) {
  VerifiedRepo r;
  std::atomic<bool> cancelled{false};
  std::atomic<int> chunks_after_cancel{0};
  const HashCheck check = [&](std::optional<std::uint64_t> n) -> std::expected<void, WeightsError> {
    if (cancelled) {
      if (n) ++chunks_after_cancel;
      return std::unexpected(WeightsError::cancelled());
    }
    if (n) cancelled = true;  // the operator cancels during the first chunk
    return {};
  };
  auto verified = run_weights_verification(r.inputs(), check);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), WeightsError::Kind::Cancelled);
  EXPECT_EQ(verified.error().display(), "Model transfer cancelled by the operator");
  EXPECT_EQ(chunks_after_cancel, 0);
  EXPECT_FALSE(fs::exists(manifest_ok_marker_path(r.repo)));
}

// Acceptance refuses manifests the protocol cannot carry, whatever the files on disk say.
TEST(WeightsVerification, MarkerIsNeverAcceptedForOversizedOrRepeatedManifests) {
  VerifiedRepo r;
  ASSERT_TRUE(run_weights_verification(r.inputs(), CountingCheck{}.fn()));
  auto marker = read_verification_marker(r.repo);
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker_accepts_manifest(*marker, r.manifest, r.files));

  auto refit = [](WeightsManifest m) {
    m.total_size = 0;
    for (const auto& f : m.files) m.total_size += f.size;
    m.root_sha256 = compute_weights_root_sha256(m.files);
    return m;
  };
  auto marker_for = [&](const WeightsManifest& m) {
    VerificationMarker k = *marker;
    k.manifest = m;
    k.files.clear();
    for (const auto& f : m.files) {
      const auto stamp = regular_file_stamp(r.files, f.path);
      k.files.push_back({f.path, f.size, stamp ? stamp->mtime_ns : 0});
    }
    return k;
  };
  const auto digest = r.manifest.files[1].sha256;

  auto many = r.manifest;
  for (int i = 0; many.files.size() <= kMaxMarkerFiles; ++i)
    many.files.push_back({"x/" + std::to_string(i), digest, 0});
  many = refit(many);
  EXPECT_FALSE(marker_accepts_manifest(marker_for(many), many, r.files));

  auto huge = r.manifest;
  huge.files.push_back({"huge.bin", digest, kProtocolSizeLimit});
  huge = refit(huge);
  EXPECT_FALSE(marker_accepts_manifest(marker_for(huge), huge, r.files));

  // A repeated path: verification hashes that file twice and writes a
  // marker, which is never accepted.
  auto twice = r.manifest;
  twice.files.push_back(twice.files[1]);
  twice = refit(twice);
  VerificationInputs in{r.repo, r.files, twice, "node-1", false};
  CountingCheck check;
  ASSERT_TRUE(run_weights_verification(in, check.fn()));
  EXPECT_EQ(*check.bytes, twice.total_size);
  ASSERT_TRUE(read_verification_marker(r.repo));
  EXPECT_FALSE(weights_marker_matches(r.repo, r.files, twice));

  // Another revision's marker, or one of version 1, is refused.
  auto other = *marker;
  other.manifest.root_sha256 = std::string(64, 'a');
  EXPECT_FALSE(marker_accepts_manifest(other, r.manifest, r.files));
  auto old = *marker;
  old.version = 1;
  EXPECT_FALSE(marker_accepts_manifest(old, r.manifest, r.files));
}

TEST(WeightsVerification, MarkerWithTrailingTextOrMissingNodeIdReadsAsAbsent) {
  VerifiedRepo r;
  ASSERT_TRUE(run_weights_verification(r.inputs(), CountingCheck{}.fn()));
  const auto path = manifest_ok_marker_path(r.repo);
  const auto text = tlvn::testing::read_text(path);
  tlvn::testing::write_text(path, "\n " + text + " \n");
  EXPECT_TRUE(read_verification_marker(r.repo));
  tlvn::testing::write_text(path, text + "x");
  EXPECT_FALSE(read_verification_marker(r.repo));
  auto j = nlohmann::json::parse(text);
  j.erase("node_id");
  tlvn::testing::write_text(path, j.dump());
  EXPECT_FALSE(read_verification_marker(r.repo));
}

}  // namespace
}  // namespace tlvn::cache
