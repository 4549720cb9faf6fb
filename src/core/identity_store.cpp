/*
 * Keeps a node's enrolled identity, a key, two certificates and a JSON record, as one set of files
 * that changes together, and also its machine id. persist_identity writes the four files under
 * staged names, the record last, and settle_pending_set then renames them into place.
 * load_identity first finishes or drops what an interrupted update left behind, then reads the
 * record and the PEM files. Both coordinate through flock on the identity folder itself. The
 * machine id is a separate file that is created once and afterwards just read.
 */
#include "core/identity_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/random.hpp"
#include "util/state_write.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn {
namespace fs = std::filesystem;
namespace {

using util::IoError;
using util::UniqueFd;
using util::write_all;

// The files of one identity set, in the order they are staged and moved into
// place. The record comes last: a staged record marks a complete set.
constexpr std::array<std::string_view, 4> kSetFiles = {"key.pem", "cert.pem", "ca.pem", "identity.json"};
constexpr std::string_view kRecordFile = "identity.json";

// The staged file sits in the same folder as its target, for example ".key.pem.pending", so the
// later rename stays within one filesystem and replaces the target atomically.
fs::path staged_path(const fs::path& dir, std::string_view name) {
  return dir / ("." + std::string(name) + ".pending");
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink under a staged name also counts as present.
  return ::lstat(p.c_str(), &st) == 0;
}

int flock_retry(int fd, int op) {
  // A signal can interrupt flock while it waits for another holder; the call is then repeated
  // instead of being reported as a failure.
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The result becomes part of a temporary file's name. The fallback covers paths without a final
// name, such as one ending in a slash, and names that are not UTF-8.
std::string file_name_or(const fs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// A bare file name has an empty parent, which could not be opened or synced as a folder.
fs::path parent_or_dot(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The CA is public: it keeps the umask's say over its mode, but is published
// by rename like the rest of the set.
std::expected<void, IoError> write_public_file(const fs::path& path, std::string_view bytes) {
  const util::StateWriteGuard in_flight;
  const fs::path tmp = parent_or_dot(path) / ("." + file_name_or(path, "ca.pem") + "." + util::random_hex(16) + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(IoError::last());
  // The error is captured by the caller before close and unlink run, since either could overwrite
  // errno.
  auto fail = [&](IoError err) -> std::expected<void, IoError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error());
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  return {};
}

// Finishes or drops an interrupted set update. The caller holds the
// directory's exclusive lock.
std::expected<void, IoError> settle_pending_set(const fs::path& dir) {
  // A staged record means all four files were staged, so the update is carried forward; without it
  // the staged files are partial and the old set stays in force.
  if (path_exists(staged_path(dir, kRecordFile))) {
    for (auto name : kSetFiles) {
      const fs::path staged = staged_path(dir, name);
      // ENOENT is accepted because an earlier attempt may have moved this file already. After a
      // crash that followed key.pem and cert.pem, the next run skips those two and moves ca.pem
      // and the record. Since the record moves last, it marks the work as unfinished until then.
      if (::rename(staged.c_str(), (dir / name).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(IoError::last());
    }
    (void)util::sync_dir(dir);
    return {};
  }
  for (auto name : kSetFiles) ::unlink(staged_path(dir, name).c_str());
  return {};
}

// Looks for all four names, not just the record, so that leftovers of an incomplete staging are
// cleaned up as well.
bool has_pending_set(const fs::path& dir) {
  for (auto name : kSetFiles)
    if (path_exists(staged_path(dir, name))) return true;
  return false;
}

WorkerResult<void> io_err(IoError e) { return std::unexpected(WorkerError::io(std::move(e))); }

}  // namespace

fs::path identity_dir() {
  if (auto v = util::env_var_raw("TLVN_IDENTITY_DIR")) return fs::path(*v);
  return "/etc/tolvane/identity";
}

IdentityStore IdentityStore::from_env() { return IdentityStore(identity_dir()); }

std::string identity_controller_url(std::string_view host, std::uint16_t port) {
  return "wss://" + std::string(host) + ":" + std::to_string(port) + "/ws/worker";
}

WorkerResult<std::string> serialize_identity_record(const IdentityMeta& meta) {
  nlohmann::ordered_json j;
  j["worker_id"] = meta.worker_id;
  j["org_id"] = meta.org_id;
  j["role"] = meta.role;
  j["not_after"] = meta.not_after;
  j["spki_pin"] = meta.spki_pin;
  j["controller_url"] = meta.controller_url;
  try {
    // dump throws if a string is not valid UTF-8; the exception becomes an error value here.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(WorkerError::json(e.what()));
  }
}

// The record's keys, required, in their written order (also the order of the
// array form); other keys are skipped.
constexpr util::JsonField kIdentityFields[] = {{"worker_id", true}, {"org_id", true},   {"role", true},
                                               {"not_after", true}, {"spki_pin", true}, {"controller_url", true}};
constexpr util::JsonRecord kIdentityRecord{"struct IdentityMeta", kIdentityFields, util::UnknownKeys::Skip};

util::JsonResult<void> read_json(util::JsonReader& r, IdentityMeta& m) {
  return r.record(kIdentityRecord, [&](std::size_t field, util::JsonReader& r) {
    // The numbers are positions in kIdentityFields, with default standing for the last one, so the
    // table and this switch must be changed together.
    switch (field) {
      case 0:
        return r.read(m.worker_id);
      case 1:
        return r.read(m.org_id);
      case 2:
        return r.read(m.role);
      case 3:
        return r.read(m.not_after);
      case 4:
        return r.read(m.spki_pin);
      default:
        return r.read(m.controller_url);
    }
  });
}

std::expected<IdentityMeta, std::string> parse_identity_record(std::string_view text) {
  auto meta = util::read_json_text<IdentityMeta>(text);
  if (!meta) return std::unexpected(meta.error().display());
  return std::move(*meta);
}

WorkerResult<Identity> IdentityStore::load() const { return load_identity(dir_); }
WorkerResult<void> IdentityStore::persist(const EnrolledIdentity& enrolled) const {
  return persist_identity(dir_, enrolled);
}

WorkerResult<Identity> load_identity(const fs::path& dir) {
  // A shared lock on the folder keeps a writer from swapping the set between
  // our reads of the key and the certificate.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing folder is the normal state before enrollment. After other open errors the function
  // goes on without a lock, and the reads below report what is wrong.
  if (!dir_fd.valid() && (errno == ENOENT || errno == ENOTDIR)) return std::unexpected(WorkerError::not_enrolled());
  if (dir_fd.valid()) {
    (void)flock_retry(dir_fd.get(), LOCK_SH);
    // Finishing the set renames files, which needs the exclusive lock. flock may release the
    // shared lock before granting the other, so another process can settle the set in between;
    // settle_pending_set then finds nothing staged and succeeds.
    if (has_pending_set(dir)) {
      (void)flock_retry(dir_fd.get(), LOCK_EX);
      if (auto r = settle_pending_set(dir); !r)
        return std::unexpected(
            WorkerError::identity_store("cannot finish an interrupted identity update: " + r.error().display()));
      (void)flock_retry(dir_fd.get(), LOCK_SH);
    }
  }

  const fs::path record = dir / kRecordFile;
  struct stat st {};
  // Just ENOENT means not enrolled. Other failures fall through to the read, whose error is
  // returned as an identity store error.
  if (::stat(record.c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(WorkerError::not_enrolled());
  auto text = util::read_file(record);
  if (!text) return std::unexpected(WorkerError::identity_store(text.error().display()));
  if (!util::is_valid_utf8(*text))
    return std::unexpected(WorkerError::identity_store("stream did not contain valid UTF-8"));
  auto meta = parse_identity_record(*text);
  if (!meta) return std::unexpected(WorkerError::identity_store("identity.json: " + meta.error()));

  Identity id{std::move(*meta), {}, {}, {}};
  // The pointers refer to members of id, so id must stay where it is until the loop has filled
  // them.
  const std::array<std::pair<std::string_view, std::string*>, 3> pems = {
      {{"key.pem", &id.key_pem}, {"cert.pem", &id.cert_pem}, {"ca.pem", &id.ca_pem}}};
  for (const auto& [name, out] : pems) {
    auto pem = util::read_file(dir / name);
    if (!pem) return std::unexpected(WorkerError::identity_store(std::string(name) + ": " + pem.error().display()));
    if (!util::is_valid_utf8(*pem))
      return std::unexpected(WorkerError::identity_store(std::string(name) + ": stream did not contain valid UTF-8"));
    *out = std::move(*pem);
  }
  return id;
}

WorkerResult<void> persist_identity(const fs::path& dir, const EnrolledIdentity& e) {
  const util::StateWriteGuard in_flight;
  const IdentityMeta meta{e.worker_id, e.org_id,   e.role,
                          e.not_after, e.spki_pin, identity_controller_url(e.controller_host, e.controller_port)};
  std::error_code ec;
  // The mode of a folder created here depends on the umask, hence the chmod after it, which also
  // narrows a folder that already existed.
  fs::create_directories(dir, ec);
  if (ec) return io_err(IoError(ec));
  (void)::chmod(dir.c_str(), 0700);

  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return io_err(IoError::last());
  // Held until dir_fd closes on return. Without it, a concurrent load could take the half-staged
  // files for the remains of a crash and delete them. Unlike in load_identity, failing to get the
  // lock is an error.
  if (flock_retry(dir_fd.get(), LOCK_EX) != 0) return io_err(IoError::last());
  // A set left staged by a crash is finished first, so that a failure below
  // still leaves a matching key and certificate.
  if (auto r = settle_pending_set(dir); !r) return io_err(r.error());

  // For failures before the record is staged: the set in use has not been touched, and removing
  // the staged files leaves it as it was.
  auto drop_staged = [&] {
    for (auto name : kSetFiles) ::unlink(staged_path(dir, name).c_str());
  };
  if (auto r = write_secret_file(staged_path(dir, "key.pem"), e.key_pem); !r) {
    drop_staged();
    return r;
  }
  if (auto r = write_secret_file(staged_path(dir, "cert.pem"), e.cert_pem); !r) {
    drop_staged();
    return r;
  }
  if (auto r = write_public_file(staged_path(dir, "ca.pem"), e.ca_pem); !r) {
    drop_staged();
    return io_err(r.error());
  }
  auto record = serialize_identity_record(meta);
  if (!record) {
    drop_staged();
    return std::unexpected(record.error());
  }
  // Staging the record commits the set: from here on it is finished, now or
  // by the next reader.
  if (auto r = write_secret_file(staged_path(dir, kRecordFile), *record); !r) {
    // An error from write_secret_file means its rename did not happen, so no record is staged and
    // the rest can still be dropped.
    drop_staged();
    return r;
  }
  // On failure the staged files are deliberately left in place: the record is there, so the next
  // load or persist completes the move.
  if (auto r = settle_pending_set(dir); !r) return io_err(r.error());
  return {};
}

WorkerResult<void> write_secret_file(const fs::path& path, std::string_view bytes) {
  const util::StateWriteGuard in_flight;
  const fs::path dir = parent_or_dot(path);
  const std::string name = file_name_or(path, "secret");
  TLVN_TRY(uuid, new_uuid_v4());
  const fs::path tmp = dir / ("." + name + "." + uuid + ".tmp");

  // Created as 0600 so that the file is at no time open to others, not even before the fchmod.
  // O_EXCL refuses a name that already exists, so an existing file is not written through.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_err(IoError::last());
  auto fail = [&](IoError err) -> WorkerResult<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return io_err(std::move(err));
  };
  // The umask may have narrowed the creation mode; a secret is 0600 exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(IoError::last());
  if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  // The file is in place by now, so the result of the folder sync is ignored; an error return
  // therefore means that the target was not replaced.
  fd.reset();
  (void)util::sync_dir(dir);
  return {};
}

WorkerResult<std::string> new_uuid_v4() {
  auto id = util::new_uuid_v4();
  if (!id) return std::unexpected(WorkerError::cert_generation("could not generate installation UUID"));
  return std::move(*id);
}

// Accepts lower-case hex digits only, which is why read_uuid_v4_file lowers the text before
// calling this.
bool is_uuid_v4_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit and index 19 the variant: in
  // "00000000-0000-4000-8000-000000000000" they are '4' and '8'.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

fs::path machine_id_path() {
  if (auto v = util::env_var_raw("TLVN_MACHINE_ID_FILE")) return fs::path(*v);
  return "/etc/tolvane/machine-id";
}

WorkerResult<std::string> read_uuid_v4_file(const fs::path& path) {
  // This form is for messages; the file is opened through the unchanged path.
  const std::string shown = util::lossy_utf8(path.string());
  auto text = util::read_file(path);
  if (!text) return std::unexpected(WorkerError::identity_store(shown + ": " + text.error().display()));
  if (!util::is_valid_utf8(*text))
    return std::unexpected(WorkerError::identity_store(shown + ": stream did not contain valid UTF-8"));
  // Trimming removes the newline that load_or_create_machine_id_at writes after the id.
  std::string id = util::to_lower_ascii(util::trim(*text));
  if (!is_uuid_v4_text(id))
    return std::unexpected(WorkerError::identity_store(shown + " does not contain a valid UUIDv4"));
  return id;
}

WorkerResult<std::string> load_or_create_machine_id() { return load_or_create_machine_id_at(machine_id_path()); }

WorkerResult<std::string> load_or_create_machine_id_at(const fs::path& path) {
  std::error_code ec;
  // An existing file with unusable content is returned as an error and not replaced, so the node
  // does not silently take on a new id. If the check itself fails, creation goes on, and the link
  // below still refuses to overwrite.
  if (fs::exists(path, ec)) return read_uuid_v4_file(path);
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(WorkerError::io(IoError(ec)));
  }
  TLVN_TRY(id, new_uuid_v4());
  // The temporary name has a UUID of its own, so two processes creating the id at once write to
  // different files.
  TLVN_TRY(tmp_uuid, new_uuid_v4());
  const fs::path dir = parent_or_dot(path);
  const fs::path tmp = dir / ("." + file_name_or(path, "machine-id") + "." + tmp_uuid + ".tmp");

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::optional<IoError> failure;
  // The chain stops at the first step that fails and saves its error at once, before the close and
  // unlink below can change errno.
  if (!fd.valid()) {
    failure = IoError::last();
  } else if (::fchmod(fd.get(), 0600) != 0) {
    failure = IoError::last();
  } else if (auto r = write_all(fd.get(), id + "\n"); !r) {
    failure = r.error();
  } else if (::fsync(fd.get()) != 0) {
    failure = IoError::last();
  } else if (::link(tmp.c_str(), path.c_str()) != 0) {
    // The link refuses an existing target: a concurrent creator is never
    // overwritten, and the loser takes the winner's id below.
    failure = IoError::last();
  }
  fd.reset();
  // After the link, both names refer to the same file, so removing the temporary one leaves the id
  // under its final name.
  if (!failure) {
    ::unlink(tmp.c_str());
    (void)util::sync_dir(dir);
    return id;
  }
  // Tests for the file instead of for one error code: whichever step failed here, an id that
  // another process has published meanwhile is used, and the error is returned only if there is
  // none.
  const bool created_by_other = fs::exists(path, ec);
  ::unlink(tmp.c_str());
  if (created_by_other) return read_uuid_v4_file(path);
  return std::unexpected(WorkerError::io(*failure));
}

}  // namespace tlvn
