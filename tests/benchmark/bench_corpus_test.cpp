// The prompt corpus against a loopback nginx: local copies by digest, the
// download with its cap and digest check, the store by temporary name.
#include "benchmark/bench_corpus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench_test_support.hpp"
#include "gateway_fixture/nginx_server.hpp"
#include "util/digest.hpp"

namespace tlvn::benchmark {
namespace {

namespace fs = std::filesystem;

// Two JSON lines of 19 bytes each, 38 bytes in all, which fits the 99-byte limit of the last test.
const std::string kCorpusBody = "{\"prompt\":\"hello\"}\n{\"prompt\":\"world\"}\n";

// The two roots are only named here, not created, so a test can tell from their absence that
// nothing was stored.
struct CorpusBed {
  testing::TempDir dir;
  testing::TempDir site;
  // Built from site.path(), so site has to be declared before it; destruction runs in reverse, and
  // the server goes before the folder it serves.
  testing::NginxServer nginx{site.path(), true};
  std::string digest = util::sha256_hex(kCorpusBody);
  fs::path root1 = dir / "root1";
  fs::path root2 = dir / "root2";

  CorpusBed() {
    fs::create_directories(site / "corpus");
    testing::write_text(site / "corpus" / "chat.jsonl", kCorpusBody);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(nginx.port()); }
  // Runs one staging operation to its end with root1 ahead of root2. The optional size acts as the
  // download cap, and leaving it out passes nullopt.
  std::expected<fs::path, std::string> stage(std::string sha, std::optional<std::uint64_t> size = std::nullopt,
                                             std::string profile = "chat") {
    BenchCorpusRequest r{std::move(profile), CorpusSpec{std::move(sha), size}, {root1, root2}, endpoint()};
    return testing::run_bench_op(stage_bench_corpus(std::move(r)));
  }
  // Counts the lines of the access log, one per request. A log that does not exist yet counts as
  // zero, so this also works before the first download.
  std::size_t requests() const {
    std::error_code ec;
    if (!fs::exists(nginx.access_log_path(), ec)) return 0;
    const auto text = testing::read_text(nginx.access_log_path());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A corpus is stored in a folder named by the first 16 characters of the lower-case digest, so
  // the tests can work out the expected path themselves.
  fs::path short_dir(const fs::path& root) const { return root / digest.substr(0, 16); }
};

TEST(BenchCorpus, RefusesMalformedRequestsBeforeAnyRead) {
  CorpusBed bed;
  ASSERT_TRUE(bed.nginx.running());
  // A SHA-256 in hex has 64 characters, so 63 and 65 miss it by one on either side. The last row
  // keeps a good digest so that only the profile name can be refused.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{bed.digest.substr(0, 63), "chat"},
       "controller sent a malformed corpus sha256 (" + bed.digest.substr(0, 63) + ")"},
      {{bed.digest + "0", "chat"}, "controller sent a malformed corpus sha256 (" + bed.digest + "0)"},
      {{bed.digest, "Load-1"}, "invalid corpus profile name (Load-1)"},
  };
  for (const auto& [input, error] : cases) {
    const auto staged = bed.stage(input.first, std::nullopt, input.second);
    ASSERT_FALSE(staged) << error;
    EXPECT_EQ(staged.error(), error);
  }
  EXPECT_EQ(bed.requests(), 0u);
  EXPECT_FALSE(fs::exists(bed.root1));
}

TEST(BenchCorpus, FetchesMatchesInAnyCaseAndStoresByRename) {
  CorpusBed bed;
  ASSERT_TRUE(bed.nginx.running());
  std::string upper = bed.digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Succeeds only if the surrounding blanks are trimmed and the letters are matched without case;
  // the folder expected below still comes from the lower-case form.
  const auto staged = bed.stage("  " + upper + " \n");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, bed.short_dir(bed.root1));
  EXPECT_EQ(testing::read_text(*staged / "chat.jsonl"), kCorpusBody);
  EXPECT_EQ(std::distance(fs::directory_iterator(*staged), fs::directory_iterator()), 1) << "no temporary file left";
  EXPECT_EQ(bed.requests(), 1u);
  // The second time it is found where it was stored.
  const auto again = bed.stage(bed.digest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(bed.requests(), 1u);
}

TEST(BenchCorpus, PrefersARightCopyUnderALaterRootToADownload) {
  CorpusBed bed;
  fs::create_directories(bed.short_dir(bed.root1));
  fs::create_directories(bed.short_dir(bed.root2));
  // Sits under the right name in the root that is listed first, but its hash differs, so only a
  // check of the content makes staging move on to root2.
  testing::write_text(bed.short_dir(bed.root1) / "chat.jsonl", "tampered\n");
  testing::write_text(bed.short_dir(bed.root2) / "chat.jsonl", kCorpusBody);
  const auto staged = bed.stage(bed.digest);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, bed.short_dir(bed.root2));
  EXPECT_EQ(bed.requests(), 0u);
  EXPECT_EQ(testing::read_text(bed.short_dir(bed.root1) / "chat.jsonl"), "tampered\n") << "never rewritten in place";
}

TEST(BenchCorpus, RefusesABadDownloadAndStoresPastAnUnusableRoot) {
  CorpusBed bed;
  ASSERT_TRUE(bed.nginx.running());
  // A size below the file's fails the download.
  const auto small = bed.stage(bed.digest, kCorpusBody.size() - 1);
  // The cap is 37 against a body of 38 bytes, so a single byte too many is enough.
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("cap is " + std::to_string(kCorpusBody.size() - 1)), std::string::npos)
      << small.error();
  // A body that is not the named one is refused, and nothing is written.
  const std::string other = util::sha256_hex("something else");
  // A well-formed digest that passes the format check, so the refusal comes from hashing the
  // downloaded body.
  const auto mismatch = bed.stage(other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "corpus chat.jsonl download hash mismatch (expected " + other + ", got " + bed.digest +
                                  ") — refusing to bench on a divergent corpus");
  EXPECT_FALSE(fs::exists(bed.root1));
  // A first root that cannot be created (a file stands there): stored under the second.
  testing::write_text(bed.root1, "not a folder");
  const auto staged = bed.stage(bed.digest);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, bed.short_dir(bed.root2));
  EXPECT_EQ(testing::read_text(*staged / "chat.jsonl"), kCorpusBody);
}

TEST(BenchCorpus, LocalCopiesThatAreNoPlainPrivateFileAreNotRead) {
  testing::TempDir dir;
  const auto open_dir = dir / "open";
  fs::create_directories(open_dir);
  testing::write_text(open_dir / "c.jsonl", kCorpusBody);
  ::chmod(open_dir.c_str(), 0777);
  const auto private_dir = dir / "private";
  fs::create_directories(private_dir);
  ::chmod(private_dir.c_str(), 0755);
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // a careless read would hang here instead of failing.
  ASSERT_EQ(::mkfifo((private_dir / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", private_dir / "zero.jsonl");
  // Points at the right content, so the refusal is for being a link.
  fs::create_symlink(open_dir / "c.jsonl", private_dir / "out.jsonl");
  // One byte over the 99-byte limit passed below.
  testing::write_text(private_dir / "big.jsonl", std::string(100, 'x'));
  testing::write_text(private_dir / "ok.jsonl", kCorpusBody);
  const std::vector<std::tuple<fs::path, std::string, std::string>> cases = {
      {open_dir, "c.jsonl", open_dir.string() + ": directory is writable by group or others"},
      {private_dir, "fifo.jsonl", "not a regular file"},
      {private_dir, "zero.jsonl", "Too many levels of symbolic links (os error 40)"},
      {private_dir, "out.jsonl", "Too many levels of symbolic links (os error 40)"},
      {private_dir, "big.jsonl", "file is larger than 99 bytes"},
  };
  for (const auto& [d, name, error] : cases) {
    const auto digest = bench_corpus_file_digest(d, name, 99);
    ASSERT_FALSE(digest) << name;
    EXPECT_EQ(digest.error(), error) << name;
  }
  const auto ok = bench_corpus_file_digest(private_dir, "ok.jsonl", 99);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, util::sha256_hex(kCorpusBody));
}

}  // namespace
}  // namespace tlvn::benchmark
