// Hashing a raw weights folder: the walk's refusals, the digests against
// sha256sum, the size limit, changes seen while hashing, and the
// architecture figures of config.json.
#include "import/engine/private_hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>

#include "core/build_info.hpp"
#include "import_engine_fixtures.hpp"
#include "private_fixtures.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using engine_fixtures::SteppingClock;
using private_fixtures::make_raw_folder;
using private_fixtures::operation_with_slug;
using private_fixtures::sha256sum_of;
using private_fixtures::sha256sum_of_text;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the failure text.
std::string hash_outcome(const ImportResult<PrivateContentProof>& r) { return r ? "ok" : r.error().display(); }

// Members are built in declaration order and lean on the ones above them: base on tmp, raw on
// base, activity on clock. The base path is made canonical because the tests compare the proof's
// paths with paths built from it.
struct HashFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path raw = base / "raw";
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  ModelImportOperationPtr operation = operation_with_slug();
  staging::ActivityProgressHandle activity = engine_fixtures::test_activity(clock, "tlvn/my-model");

  HashFixture() { fs::create_directories(raw); }
  // Reads raw and operation at the time of the call, so a test may fill the folder or replace the
  // operation first.
  ImportResult<PrivateContentProof> hash() { return hash_private_model(raw, *operation, activity); }
  // Runs `change` once, at the first progress step that counted bytes.
  void after_first_bytes(std::function<void()> change) {
    // The hook keeps `done` between clock readings, hence `mutable`, and sets it before calling
    // `change` so that the change is made once. It captures `this`, so the fixture must stay where
    // it is while the hook can run.
    clock->hook = [this, change = std::move(change), done = false]() mutable {
      if (!done && activity.state->transferred_bytes > 0) {
        done = true;
        change();
      }
    };
  }
};

TEST(PrivateHash, DigestsSizesAndRootAgreeWithSha256sumInByteOrder) {
  HashFixture f;
  make_raw_folder(f.raw);
  auto proof = f.hash();
  ASSERT_EQ(hash_outcome(proof), "ok");
  // Byte order puts capitals before small letters, so B.bin (0x42) comes before a.bin (0x61), and
  // sub/b.bin comes before sub/deep/c.bin.
  const std::vector<std::string> order = {"B.bin", "a.bin", "config.json", "sub/b.bin", "sub/deep/c.bin"};
  ASSERT_EQ(proof->files.size(), order.size());
  std::string lines;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& file = proof->files[i];
    const auto& entry = proof->metadata.manifest.files[i];
    EXPECT_EQ(file.relative_path, order[i]);
    EXPECT_EQ(entry.path, order[i]);
    // Both sha256sum and file_size follow links, so a.bin is expected to have the digest and size
    // of sub/b.bin, not those of the link itself.
    EXPECT_EQ(entry.sha256, sha256sum_of(f.raw / order[i])) << order[i];
    EXPECT_EQ(file.sha256, entry.sha256);
    EXPECT_EQ(entry.size, fs::file_size(f.raw / order[i]));
    // Builds the text the root digest is taken over: path, hex digest and decimal size, each ended
    // by a newline, in manifest order. B.bin ends its part with "9\n".
    lines += order[i] + "\n" + entry.sha256 + "\n" + std::to_string(entry.size) + "\n";
  }
  EXPECT_EQ(proof->metadata.manifest.root_sha256, sha256sum_of_text(lines));
  // In manifest order the sizes add up to 119. The 9 bytes of sub/b.bin count twice, once through
  // a.bin.
  EXPECT_EQ(proof->metadata.manifest.total_size, 9u + 9 + 91 + 9 + 1);
  // The link is read at its target, which it shares with sub/b.bin.
  EXPECT_EQ(proof->files[1].source_path, f.raw / "sub" / "b.bin");
  EXPECT_EQ(proof->files[1].sha256, proof->files[3].sha256);
  EXPECT_FALSE(proof->has_absolute_symlink);
  EXPECT_EQ(proof->metadata.handle, "tlvn/my-model");
  EXPECT_EQ(proof->metadata.version, 1u);
  EXPECT_EQ(proof->metadata.architecture.num_attention_heads, 32u);
  EXPECT_EQ(proof->metadata.architecture.num_key_value_heads, 8u);
  // The config has no such key, and a missing figure stays empty instead of becoming zero.
  EXPECT_FALSE(proof->metadata.architecture.max_position_embeddings);
  EXPECT_EQ(proof->source_root, f.raw);
  EXPECT_EQ(proof->source_identity.inode, engine_fixtures::inode_of(f.raw));
}

// One folder layout and its expected outcome. `outside` is a sibling of raw, for link targets
// beyond the source; `absolute_flag` is compared only when hashing succeeds, as a failure carries
// no proof.
struct WalkCase {
  std::string name;
  std::function<void(const fs::path& raw, const fs::path& outside)> setup;
  std::string expected;  // "ok" or the failure text
  bool absolute_flag = false;
};

// Counts folders, not the file: 2 levels give raw/d1/d2/w.bin. The cases use it on both sides of
// the depth limit, 16 and 17.
void make_chain(const fs::path& raw, int levels) {
  fs::path dir = raw;
  for (int i = 1; i <= levels; ++i) dir /= "d" + std::to_string(i);
  testing::write_file(dir / "w.bin", "w");
}

TEST(PrivateHash, WalkRefusesWhatCannotBeImportedAndFlagsAbsoluteLinks) {
  const std::vector<WalkCase> cases = {
      {"only empty folders", [](const fs::path& raw, const fs::path&) { fs::create_directories(raw / "x" / "y"); },
       "raw model folder contains no files to import"},
      {"reserved file deep down",
       [](const fs::path& raw, const fs::path&) { testing::write_file(raw / "sub" / "deep" / ".tlvn.cache", "x"); },
       "private model source contains reserved Tolvane entry sub/deep/.tlvn.cache"},
      {"reserved folder",
       [](const fs::path& raw, const fs::path&) { testing::write_file(raw / ".tlvn.stage" / "w.bin", "x"); },
       "private model source contains reserved Tolvane entry .tlvn.stage"},
      {"reserved-looking name inside a component",
       [](const fs::path& raw, const fs::path&) { testing::write_file(raw / "model.tlvn.bin", "x"); }, "ok"},
      {"16 levels", [](const fs::path& raw, const fs::path&) { make_chain(raw, 16); }, "ok"},
      {"17 levels", [](const fs::path& raw, const fs::path&) { make_chain(raw, 17); },
       "source tree exceeds the maximum depth of 16"},
      {"absolute link inside the folder",
       [](const fs::path& raw, const fs::path&) {
         testing::write_file(raw / "w.bin", "w");
         // An absolute target that stays inside raw is accepted but flagged in the proof.
         fs::create_symlink(raw / "w.bin", raw / "abs.bin");
       },
       "ok", true},
      {"absolute link out of the folder",
       [](const fs::path& raw, const fs::path& outside) {
         testing::write_file(outside / "secret", "s");
         // The target exists, so the expected refusal is about leaving the folder and not about a
         // dangling link.
         fs::create_symlink(outside / "secret", raw / "out.bin");
       },
       "private model symlink out.bin escapes its source"},
      {"relative link out of the folder",
       [](const fs::path& raw, const fs::path& outside) {
         testing::write_file(outside / "secret", "s");
         fs::create_directories(raw / "sub");
         // A relative target is resolved from the link's own folder: from raw/sub, two steps up
         // reach base, and outside/secret lies there.
         fs::create_symlink("../../outside/secret", raw / "sub" / "up.bin");
       },
       "private model symlink sub/up.bin escapes its source"},
      {"dangling link",
       [](const fs::path& raw, const fs::path&) { fs::create_symlink("gone.bin", raw / "dangling.bin"); },
       "resolve private model symlink: No such file or directory (os error 2)"},
      {"link to a folder",
       [](const fs::path& raw, const fs::path&) {
         testing::write_file(raw / "sub" / "w.bin", "w");
         fs::create_symlink("sub", raw / "l");
       },
       "private model symlink l does not target a regular file"},
      {"pipe",
       [](const fs::path& raw, const fs::path&) {
         // With a regular file beside the pipe, the folder is not empty, so the refusal can only
         // concern the pipe.
         testing::write_file(raw / "w.bin", "w");
         // A failed ASSERT leaves only this lambda; the loop below would still hash the folder and
         // compare the outcome.
         ASSERT_EQ(::mkfifo((raw / "p.fifo").c_str(), 0600), 0);
       },
       "unsupported private model entry p.fifo"},
      {"name that is not UTF-8",
       [](const fs::path& raw, const fs::path&) { testing::write_file(raw / "bad\xff.bin", "w"); },
       "private model path is not valid UTF-8"},
      {"backslash in a name", [](const fs::path& raw, const fs::path&) { testing::write_file(raw / "a\\b.bin", "w"); },
       "invalid private model file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the entries of one layout out of the next.
    HashFixture f;
    fs::create_directories(f.base / "outside");
    c.setup(f.raw, f.base / "outside");
    auto proof = f.hash();
    EXPECT_EQ(hash_outcome(proof), c.expected) << c.name;
    if (proof) {
      EXPECT_EQ(proof->has_absolute_symlink, c.absolute_flag) << c.name;
    }
  }
}

TEST(PrivateHash, ARequestWithoutSlugFailsAfterHashing) {
  HashFixture f;
  // Has to come before hash(), which passes on whatever operation the fixture holds at that
  // moment.
  f.operation = operation_with_slug(std::nullopt);
  make_raw_folder(f.raw);
  EXPECT_EQ(hash_outcome(f.hash()), "private import lost its slug");
}

TEST(PrivateHash, TotalUpToTheProtocolLimitIsHashedOneByteMoreIsRefusedBeforeAnyRead) {
  private_fixtures::ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  const fs::path raw = shm.path() / "raw";
  fs::create_directories(raw);
  // 2^53 - 1 is 9007199254740991 bytes. truncate sets that length without writing data, so the
  // file takes up almost no memory.
  const std::string limit = std::to_string((std::uint64_t{1} << 53) - 1);
  ASSERT_EQ(testing::run_process({"truncate", "-s", limit, (raw / "huge.bin").string()}).exit_code, 0);

  auto clock = std::make_shared<SteppingClock>();
  auto operation = operation_with_slug();
  const auto activity = engine_fixtures::test_activity(clock, "tlvn/my-model");
  int byte_steps = -1;  // the first reading is the phase text
  clock->hook = [&] {
    // Starting from -1, the first reading gives 0, the next 1, and the third gives 2 and cancels.
    // Cancelling shows that a total exactly at the limit gets as far as hashing, without reading
    // the whole file.
    if (++byte_steps == 2) cancel_import_operation(*operation);
  };
  auto started = hash_private_model(raw, *operation, activity);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is_cancelled()) << started.error().display();
  EXPECT_EQ(byte_steps, 2);  // stopped within the chunk after the cancel

  // One more byte brings the total to 2^53, just past the limit.
  testing::write_file(raw / "one.bin", "1");
  // The earlier operation stays cancelled and would hide the size refusal, so the second attempt
  // gets its own.
  operation = operation_with_slug();
  byte_steps = -1;
  clock->hook = [&] { ++byte_steps; };
  auto refused = hash_private_model(raw, *operation, activity);
  EXPECT_EQ(hash_outcome(refused), "private model size exceeds the protocol limit");
  // Only the phase text read the clock, so the refusal came before any byte step.
  EXPECT_EQ(byte_steps, 0);
}

TEST(PrivateHash, ChangesSeenFromTheProgressObserverAskForANewProbe) {
  {  // b.bin grows while a.bin is hashed.
    HashFixture f;
    // a.bin sorts first and holds 2097157 bytes, so progress is reported while b.bin still waits
    // its turn.
    testing::write_file(f.raw / "a.bin", std::string((2 << 20) + 5, 'a'));
    testing::write_file(f.raw / "b.bin", "b");
    f.after_first_bytes([&] { testing::write_file(f.raw / "b.bin", "bb"); });
    EXPECT_EQ(hash_outcome(f.hash()),
              (f.raw / "b.bin").string() + " changed size before hashing; probe the folder again");
  }
  {  // a.bin's modification time moves while it is read.
    HashFixture f;
    testing::write_file(f.raw / "a.bin", std::string((3 << 20) + 5, 'a'));
    f.after_first_bytes([&] {
      // Sets both times to 1000000 seconds after the epoch. Size and content stay the same, so
      // only the timestamps can give the change away.
      const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (f.raw / "a.bin").c_str(), times, 0), 0);
    });
    EXPECT_EQ(hash_outcome(f.hash()),
              (f.raw / "a.bin").string() + ": changed while it was being hashed; probe the folder again");
  }
  {  // b.bin replaced by another file of the same size before its turn.
    HashFixture f;
    testing::write_file(f.raw / "a.bin", std::string((2 << 20) + 5, 'a'));
    testing::write_file(f.raw / "b.bin", "b");
    testing::write_file(f.base / "other", "x");
    // Both files hold one byte, so comparing sizes would not tell them apart, but the rename puts
    // another inode under the name. `other` is kept outside raw so that the walk does not list it.
    f.after_first_bytes([&] { fs::rename(f.base / "other", f.raw / "b.bin"); });
    EXPECT_EQ(hash_outcome(f.hash()),
              (f.raw / "b.bin").string() + " changed size before hashing; probe the folder again");
  }
}

TEST(PrivateHash, ConfigOfFourMebibytesIsReadOneByteMoreIsOnlyHashed) {
  for (const std::uint64_t size : {std::uint64_t{4'194'304}, std::uint64_t{4'194'305}}) {
    HashFixture f;
    std::string text = R"({"hidden_size": 4096})";
    // JSON allows trailing spaces, so the padded text still parses and only its length separates
    // the two rounds.
    text.resize(size, ' ');
    testing::write_file(f.raw / "config.json", text);
    auto proof = f.hash();
    ASSERT_EQ(hash_outcome(proof), "ok");
    // At 4194304 bytes the figure is read; at 4194305 it stays empty, yet the file is still listed
    // with its right digest.
    EXPECT_EQ(proof->metadata.architecture.hidden_size.has_value(), size == 4'194'304) << size;
    ASSERT_EQ(proof->metadata.manifest.files.size(), 1u);
    EXPECT_EQ(proof->metadata.manifest.files[0].sha256, sha256sum_of(f.raw / "config.json"));
  }
}

TEST(PrivateHash, ArchitectureFiguresFromConfig) {
  using Figures = std::array<std::optional<std::uint64_t>, 5>;  // heads, kv heads, positions, hidden, layers
  struct ArchitectureCase {
    std::string config;
    Figures expected;
  };
  constexpr auto N = std::nullopt;
  // Nested configs win over top-level keys, as 32 over 64, but a nested zero falls back to the
  // outer 1024. Zero, negative, fractional, null or malformed values count as absent, so the next
  // alias is tried: hidden_size 0 gives way to d_model 4096. Strings may carry spaces or a plus
  // sign. Missing key-value heads take the number of heads, but not the reverse. 2147483647 is
  // accepted and 2147483648 is not.
  const std::vector<ArchitectureCase> cases = {
      {R"({"num_attention_heads":64,"text_config":{"num_attention_heads":32}})", Figures{{32, 32, N, N, N}}},
      {R"({"num_attention_heads":32,"num_key_value_heads":" 8 "})", Figures{{32, 8, N, N, N}}},
      {R"({"hidden_size":0,"d_model":4096})", Figures{{N, N, N, 4096, N}}},
      {R"({"n_head":"+16","n_ctx":2048,"n_embd":"768","n_layer":12})", Figures{{16, 16, 2048, 768, 12}}},
      {R"({"num_attention_heads":-4,"n_head":12.0,"num_heads":"-5"})", Figures{}},
      {R"({"max_position_embeddings":2147483648,"n_positions":2147483647})", Figures{{N, N, 2147483647, N, N}}},
      {R"({"num_hidden_layers":null,"n_layer":{},"num_layers":"4x"})", Figures{}},
      {R"({"llm_config":5,"language_config":{"num_hidden_layers":40},"num_hidden_layers":2})",
       Figures{{N, N, N, N, 40}}},
      {R"({"text_config":{"hidden_size":0},"hidden_size":1024})", Figures{{N, N, N, 1024, N}}},
      {R"({"num_kv_heads":4})", Figures{{N, 4, N, N, N}}},
      {R"([{"num_attention_heads":8}])", Figures{}},
      {R"({"num_attention_heads":8)", Figures{}},
  };
  for (const auto& c : cases) {
    const auto a = private_architecture_from_config(c.config);
    // All five share one type, so a swapped pair would still compile; the order must match the one
    // noted at Figures.
    const Figures got = {a.num_attention_heads, a.num_key_value_heads, a.max_position_embeddings, a.hidden_size,
                         a.num_hidden_layers};
    EXPECT_EQ(got, c.expected) << c.config;
  }
}

TEST(PrivateHash, BlockingJobYieldsTheProof) {
  // OpenSSL's first use on this thread, not on the pool's.
  ASSERT_TRUE(build_info().has_value());
  HashFixture f;
  make_raw_folder(f.raw);
  auto proof = engine_fixtures::run_async(run_private_hash_job(f.raw, f.operation, f.activity));
  ASSERT_EQ(hash_outcome(proof), "ok");
  // The root depends on relative paths, digests and sizes, not on where the folder lies, so it is
  // the same in every temporary folder. Changing a name or byte in make_raw_folder changes this
  // value.
  EXPECT_EQ(proof->metadata.manifest.root_sha256, "85c846c834eea4b7c55c79bb13488d77e4c6d7f01c96ad6f8bc229fc2f4433ca");
}

}  // namespace
}  // namespace tlvn::import
