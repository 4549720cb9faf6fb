/*
 * Checks how a worker's enrolled identity and its machine id are kept on disk, using real file
 * operations in temporary folders. A set written by persist is read back by load, and the tests
 * cut that path short at chosen points, remove a file or make a write fail, then look at the
 * contents, the error text, the file modes and the names left in the folder. The full list of
 * names is compared, so a leftover staged or temporary file fails a test. The machine id tests run
 * one load-or-create function on absent, valid and invalid files and from eight processes at once.
 */
#include "core/identity_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Uses lstat, so a symbolic link would be judged by itself and not by its target. The mask 07777
// drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected one of these
// also fails a comparison with 0700 or 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The tag goes into the worker id, the pin and the three PEM texts, so a test can tell from each
// loaded part which set it came from. The PEM texts are plain words, so these tests rely on the
// store not parsing them.
EnrolledIdentity sample(std::string tag) {
  return EnrolledIdentity{
      .controller_host = "ctl.example",
      .controller_port = 8443,
      .worker_id = "w-" + tag,
      .org_id = "org",
      .role = "worker",
      .cert_pem = "CERT " + tag,
      .ca_pem = "CA " + tag,
      .spki_pin = "pin-" + tag,
      .not_after = "2030-01-01T00:00:00Z",
      .key_pem = "KEY " + tag,
  };
}

class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the only way to learn the old value here. The
  // mask belongs to the whole process, so files made by other threads during this object's life
  // are affected too.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(IdentityStore, FilesArePrivateWhateverTheUmask) {
  // The key, certificate and record must be 0600 under both masks, while the CA file follows the
  // umask: 022 leaves it 0644, and 077 also clears the read bits for group and others, giving
  // 0600.
  for (const auto& [mask, ca_mode] : {std::pair<mode_t, unsigned>{022, 0644}, {077, 0600}}) {
    // The mask appears in decimal in a failure message: 18 for 022 and 63 for 077.
    SCOPED_TRACE(mask);
    // Set before the temporary folder and the store exist, so everything below is created under
    // this mask. Destruction runs in reverse, so the old mask returns after the folder is removed.
    ScopedUmask um(mask);
    TempDir tmp;
    const IdentityStore store(tmp / "identity");
    ASSERT_TRUE(store.persist(sample("a")));
    EXPECT_EQ(mode_of(store.dir()), 0700u);
    EXPECT_EQ(mode_of(store.key_path()), 0600u);
    EXPECT_EQ(mode_of(store.cert_path()), 0600u);
    EXPECT_EQ(mode_of(store.record_path()), 0600u);
    EXPECT_EQ(mode_of(store.ca_path()), ca_mode);
    EXPECT_EQ(names_in(store.dir()), (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
  }
}

TEST(IdentityStore, PersistThenLoadRoundTrips) {
  TempDir tmp;
  const IdentityStore store(tmp / "identity");
  ASSERT_TRUE(store.persist(sample("a")));
  // The record is compared byte for byte: two-space indent, fixed key order and no newline at the
  // end. The host and port are not stored as separate keys but joined into controller_url, here
  // ctl.example and 8443.
  EXPECT_EQ(read_text(store.record_path()),
            "{\n"
            "  \"worker_id\": \"w-a\",\n"
            "  \"org_id\": \"org\",\n"
            "  \"role\": \"worker\",\n"
            "  \"not_after\": \"2030-01-01T00:00:00Z\",\n"
            "  \"spki_pin\": \"pin-a\",\n"
            "  \"controller_url\": \"wss://ctl.example:8443/ws/worker\"\n"
            "}");
  auto id = store.load();
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->meta.worker_id, "w-a");
  EXPECT_EQ(id->key_pem, "KEY a");
  EXPECT_EQ(id->cert_pem, "CERT a");
  EXPECT_EQ(id->ca_pem, "CA a");
}

TEST(IdentityStore, PemFilesWithoutRecordAreNotEnrolled) {
  TempDir tmp;
  // Everything but identity.json is present. The record alone decides whether a worker counts as
  // enrolled, so this folder gives the same error kind as one that does not exist.
  for (auto name : {"key.pem", "cert.pem", "ca.pem"}) write_text(tmp / name, "x");
  auto id = load_identity(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), WorkerError::Kind::NotEnrolled);
  EXPECT_EQ(load_identity(tmp / "absent").error().kind(), WorkerError::Kind::NotEnrolled);
}

TEST(IdentityStore, RecordReaderTable) {
  const std::string full =
      R"("worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u")";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Keys may come in any order, unknown keys are skipped with their nested values, and an array of
  // six strings is taken in field order. Columns count from 1 and point at the last character
  // read: the missing field is noticed at the closing brace, column 72, and the repeated role at
  // the closing quote of its second key, column 99 (92 characters up to the end of the six fields,
  // a comma, then six for the quoted key).
  const std::vector<Case> cases = {
      {"{" + full + "}", ""},
      {R"({"controller_url":"u","spki_pin":"p","not_after":"n","role":"r","org_id":"o","worker_id":"w"})", ""},
      {"{" + full + R"(,"extra":{"nested":[1,2,{"k":null}]}})", ""},
      {R"(["w","o","r","n","p","u"])", ""},
      {R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p"})",
       "missing field `controller_url` at line 1 column 72"},
      {"{" + full + R"(,"role":"again"})", "duplicate field `role` at line 1 column 99"},
      {R"({"worker_id":5,"org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"worker_id":"w","org_id":["o"],"role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
       "invalid type: sequence, expected a string at line 1 column 27"},
      {R"(["w","o","r","n","p"])",
       "invalid length 5, expected struct IdentityMeta with 6 elements at line 1 column 21"},
      {R"(["w","o","r","n","p","u","x"])", "invalid length 7, expected fewer elements in array at line 1 column 29"},
      {R"("just text")", "invalid type: string \"just text\", expected struct IdentityMeta at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto meta = parse_identity_record(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(*meta, (IdentityMeta{"w", "o", "r", "n", "p", "u"}));
    } else {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error(), c.error);
    }
  }
  // A complete record followed by further text is refused as a whole, not read up to its closing
  // brace.
  EXPECT_FALSE(parse_identity_record("{" + full + "} trailing"));
}

TEST(IdentityStore, LoadErrorsNameTheFile) {
  TempDir tmp;
  write_text(tmp / "identity.json", R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p"})");
  EXPECT_EQ(load_identity(tmp.path()).error().display(),
            "identity store: identity.json: missing field `controller_url` at line 1 column 72");
  // Persisting over the broken record must work, so a damaged folder can be enrolled again. With
  // the record valid once more, the missing certificate is reported by file name and not as an
  // absent enrolment.
  ASSERT_TRUE(IdentityStore(tmp.path()).persist(sample("a")));
  fs::remove(tmp / "cert.pem");
  EXPECT_EQ(load_identity(tmp.path()).error().display(),
            "identity store: cert.pem: No such file or directory (os error 2)");
}

// Every point at which a set update can be cut short leaves a matching key and
// certificate: the old pair before the staged record exists, the new one after.
TEST(IdentityStore, InterruptedUpdateNeverMixesKeyAndCertificate) {
  // The order matters to both loops: the record is staged last, so its pending copy shows that the
  // other three are already there.
  const std::vector<std::string> order = {"key.pem", "cert.pem", "ca.pem", "identity.json"};
  for (std::size_t staged = 0; staged <= order.size(); ++staged) {
    // Moves begin only when all four files are staged. Staged 0 to 3 therefore pair with moved 0
    // alone, and staged 4 with moved 0 to 3, which makes eight cases; moved 4 would be a finished
    // update.
    for (std::size_t moved = 0; moved <= (staged == order.size() ? order.size() - 1 : 0); ++moved) {
      SCOPED_TRACE("staged " + std::to_string(staged) + " moved " + std::to_string(moved));
      TempDir tmp;
      const IdentityStore store(tmp / "identity");
      ASSERT_TRUE(store.persist(sample("old")));
      // Rebuild what a writer of the "new" set leaves behind at this point.
      TempDir other;
      const IdentityStore next(other / "identity");
      ASSERT_TRUE(next.persist(sample("new")));
      for (std::size_t i = 0; i < staged; ++i)
        fs::copy_file(next.dir() / order[i], store.dir() / ("." + order[i] + ".pending"));
      for (std::size_t i = 0; i < moved; ++i)
        fs::rename(store.dir() / ("." + order[i] + ".pending"), store.dir() / order[i]);

      // With staged 4 and moved 1 the folder holds the new key beside the old certificate. Load
      // must then finish the update from the pending files, while with staged 3 it must ignore
      // them and return the old set.
      auto id = store.load();
      ASSERT_TRUE(id) << id.error().display();
      const std::string tag = staged == order.size() ? "new" : "old";
      EXPECT_EQ(id->key_pem, "KEY " + tag);
      EXPECT_EQ(id->cert_pem, "CERT " + tag);
      EXPECT_EQ(id->ca_pem, "CA " + tag);
      EXPECT_EQ(id->meta.worker_id, "w-" + tag);
      // Checked after load, which has to clean up as well as read: with staged 2, the pending key
      // and certificate must be gone although they were not used.
      EXPECT_EQ(names_in(store.dir()), (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
    }
  }
}

TEST(IdentityStore, FailedUpdateLeavesThePreviousSet) {
  TempDir tmp;
  const IdentityStore store(tmp / "identity");
  ASSERT_TRUE(store.persist(sample("old")));
  // A directory where the staged CA goes makes the update fail half-way.
  fs::create_directories(store.dir() / ".ca.pem.pending" / "block");
  auto r = store.persist(sample("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  // The obstacle is taken away by hand, so the list of names below shows only what the store
  // itself left behind.
  fs::remove_all(store.dir() / ".ca.pem.pending");
  auto id = store.load();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key_pem, "KEY old");
  EXPECT_EQ(id->cert_pem, "CERT old");
  EXPECT_EQ(names_in(store.dir()), (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

TEST(IdentityStore, SecretWriteWhoseRenameFailsLeavesTargetAndNoTemporary) {
  TempDir tmp;
  // A file cannot be renamed over a directory, so the write fails at its last step, after the
  // temporary file has been made.
  fs::create_directories(tmp / "target" / "inside");
  auto r = write_secret_file(tmp / "target", "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(tmp / "target" / "inside"));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"target"});
}

TEST(MachineId, CreatedOnceInAMissingFolderAndReused) {
  TempDir tmp;
  const auto path = tmp / "a" / "b" / "machine-id";
  auto id = load_or_create_machine_id_at(path);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(is_uuid_v4_text(*id)) << *id;
  EXPECT_EQ(read_text(path), *id + "\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // The second call must return the stored id; a fresh random one would differ.
  EXPECT_EQ(load_or_create_machine_id_at(path), *id);
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"machine-id"});
}

TEST(MachineId, ReadingAcceptsCaseAndSpaceAndRejectsOtherVersions) {
  TempDir tmp;
  const auto path = tmp / "machine-id";
  // Upper case, leading blanks and a blank before the newline are tolerated on reading. The
  // returned id is trimmed and in lower case, but the file keeps its bytes.
  const std::string stored = "  0A1B2C3D-4E5F-4A6B-9C7D-8E9F0A1B2C3D \n";
  write_text(path, stored);
  EXPECT_EQ(load_or_create_machine_id_at(path), "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
  EXPECT_EQ(read_text(path), stored);

  // Only the first digit of the third group differs, 1 in place of 4, and that digit is the UUID
  // version. The file must survive the refusal, since replacing it would silently change the
  // machine's id.
  const std::string v1 = "0a1b2c3d-4e5f-1a6b-9c7d-8e9f0a1b2c3d\n";
  write_text(path, v1);
  auto r = load_or_create_machine_id_at(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "identity store: " + path.string() + " does not contain a valid UUIDv4");
  EXPECT_EQ(read_text(path), v1);
}

TEST(MachineId, RacingProcessesAgreeAndLeaveNoTemporary) {
  TempDir tmp;
  const auto path = tmp / "ids" / "machine-id";
  const auto probe = testing::build_path("testing/machine_id_probe/tlvn-machine-id-probe");
  // One instant 300 ms ahead, in nanoseconds since the epoch, is passed to all eight processes. It
  // has to come from the system clock, because the epoch of steady_clock is unspecified and need
  // not mean the same elsewhere.
  const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (std::chrono::system_clock::now() + std::chrono::milliseconds(300)).time_since_epoch())
                         .count();
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // to its own element without a lock.
  std::vector<testing::ProcessResult> results(8);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (auto& res : results)
      threads.emplace_back([&res, &probe, &path, start] {
        testing::ProcessOptions opts;
        opts.env["TLVN_MACHINE_ID_FILE"] = path.string();
        opts.timeout = std::chrono::seconds(20);
        res = testing::run_process({probe.string(), std::to_string(start)}, opts);
      });
  }
  const std::string first = results.front().out;
  // Cuts the final newline before the check. If the process printed nothing, the length wraps to a
  // huge value and substr still returns an empty text, so the check fails without an exception.
  EXPECT_TRUE(is_uuid_v4_text(first.substr(0, first.size() - 1))) << first;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, first);
  }
  EXPECT_EQ(read_text(path), first);
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"machine-id"});
}

}  // namespace
}  // namespace tlvn
