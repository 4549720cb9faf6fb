#pragma once
// The identity directory (what enrollment gave the node) and the machine id.
//
// Identity directory (TLVN_IDENTITY_DIR, default /etc/tolvane/identity), 0700:
//   identity.json   IdentityMeta, pretty JSON (two spaces), no final newline   0600
//   key.pem         the node's private key                                     0600
//   cert.pem        the node's client certificate                              0600
//   ca.pem          the controller CA                                          0666 less umask
//
// identity.json:
//   {
//     "worker_id": "...", "org_id": "...", "role": "...", "not_after": "...",
//     "spki_pin": "...", "controller_url": "wss://host:port/ws/worker"
//   }
// Readers also take the keys in any order and the array form (six texts in
// that order); unknown keys are ignored.
//
// A new identity is written as one set: every file is first staged as
// "." + name + ".pending" (each staged file itself written atomically), the
// record last, and only then moved into place, the record last again. A staged
// record therefore marks a complete set: whoever finds one (the next load or
// the next write) finishes the moves; staged files without a staged record are
// an interrupted write and are dropped. A crash at any point leaves either the
// old key and certificate or the new ones, never a mix. The directory itself is
// flock'ed (exclusive to write or finish a set, shared to read one) so that a
// reader never takes a key and a certificate from different sets.
//
// Machine id file (TLVN_MACHINE_ID_FILE, default /etc/tolvane/machine-id), 0600:
// a lower-case version-4 UUID and a newline, created once by a hard link from
// a synced temporary file so that exactly one of several racing creators wins.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace tlvn {

struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;
  std::string spki_pin;
  std::string controller_url;

  bool operator==(const IdentityMeta&) const = default;
};

struct Identity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
};

// What an enrollment hands over to be stored.
struct EnrolledIdentity {
  std::string controller_host;
  std::uint16_t controller_port = 0;
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string cert_pem;
  std::string ca_pem;
  std::string spki_pin;
  std::string not_after;
  std::string key_pem;
};

// The identity directory and its files.
class IdentityStore {
 public:
  explicit IdentityStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // The directory named by the environment.
  [[nodiscard]] static IdentityStore from_env();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path record_path() const { return dir_ / "identity.json"; }
  [[nodiscard]] std::filesystem::path key_path() const { return dir_ / "key.pem"; }
  [[nodiscard]] std::filesystem::path cert_path() const { return dir_ / "cert.pem"; }
  [[nodiscard]] std::filesystem::path ca_path() const { return dir_ / "ca.pem"; }

  // NotEnrolled when there is no record; IdentityStore for unreadable or
  // malformed files. PEM texts are returned as read, unparsed.
  [[nodiscard]] WorkerResult<Identity> load() const;
  // Creates the directory (0700) and replaces key, certificate, CA and record
  // as one set.
  [[nodiscard]] WorkerResult<void> persist(const EnrolledIdentity& enrolled) const;

 private:
  std::filesystem::path dir_;
};

// TLVN_IDENTITY_DIR as it is (set and valid UTF-8), else /etc/tolvane/identity.
[[nodiscard]] std::filesystem::path identity_dir();
[[nodiscard]] WorkerResult<Identity> load_identity(const std::filesystem::path& dir);
[[nodiscard]] WorkerResult<void> persist_identity(const std::filesystem::path& dir, const EnrolledIdentity& enrolled);

// "wss://" + host + ":" + port + "/ws/worker".
[[nodiscard]] std::string identity_controller_url(std::string_view host, std::uint16_t port);
// The identity.json bytes: pretty JSON, keys in record order, no final newline.
[[nodiscard]] WorkerResult<std::string> serialize_identity_record(const IdentityMeta& meta);
// Strict reader: a missing key, a key given twice or a value that is not text
// is an error (the message names the key); unknown keys are ignored.
[[nodiscard]] std::expected<IdentityMeta, std::string> parse_identity_record(std::string_view text);

// Replaces path atomically with mode 0600 whatever the umask: a temporary
// "." + name + "." + UUID + ".tmp" beside it, synced, renamed over the target,
// then the directory synced. On failure the target is unchanged and the
// temporary file is gone.
[[nodiscard]] WorkerResult<void> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh random version-4 UUID, 36 lower-case characters.
[[nodiscard]] WorkerResult<std::string> new_uuid_v4();

// TLVN_MACHINE_ID_FILE (set and valid UTF-8), else /etc/tolvane/machine-id.
[[nodiscard]] std::filesystem::path machine_id_path();
[[nodiscard]] WorkerResult<std::string> load_or_create_machine_id();
[[nodiscard]] WorkerResult<std::string> load_or_create_machine_id_at(const std::filesystem::path& path);
// The trimmed, lower-cased version-4 UUID held by the file.
[[nodiscard]] WorkerResult<std::string> read_uuid_v4_file(const std::filesystem::path& path);
// The accepted form: 36 characters, dashes at 8/13/18/23, hex elsewhere,
// version 4, variant 8/9/a/b (lower case expected).
[[nodiscard]] bool is_uuid_v4_text(std::string_view text);

}  // namespace tlvn
