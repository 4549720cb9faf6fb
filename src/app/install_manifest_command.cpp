// `install-manifest`: puts a manifest rendered by the node's installer in
// place of the node manifest. By default it merges, so that what was changed
// on the node since the last installation survives; with --reset it replaces
// the file whole, archives the old one beside it and reports what the new one
// no longer carries.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "app/subcommands.hpp"
#include "core/manifest.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::app {
namespace {

using Json = nlohmann::ordered_json;

// own_env names the environment keys that a merge removes from the node's manifest before the
// fresh environment is laid over it; a reset does not use it.
struct InstallOptions {
  std::optional<std::string> from;
  bool reset = false;
  std::vector<std::string> own_env;
};

// The top-level keys the installer renders; a reset treats their changes as expected.
constexpr std::array<std::string_view, 13> kInstallerOwnedKeys = {
    "schemaVersion", "image", "containerName", "mode",      "cluster",   "networkMode", "gpus",
    "restartPolicy", "dataRoot", "ports",      "env",       "secretsRef", "cacheDisks"};

constexpr std::string_view kNotJsonLost = "(the previous file is not valid JSON \u2014 read the archive by hand)";

void write_fd(int fd, std::string_view text) { (void)util::write_all(fd, text); }

std::string show(const std::filesystem::path& p) { return util::lossy_utf8(p.string()); }

// Empty pieces are dropped, so "A,,B," gives A and B. After a trailing comma start equals the
// size, which substr still accepts, and the loop ends on the empty piece.
std::vector<std::string> split_keys(std::string_view value) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

// A repeated option replaces its earlier value, so "--own-env A --own-env B" leaves only B.
WorkerResult<InstallOptions> parse_options(const std::vector<std::string>& args) {
  InstallOptions o;
  // args[0] is the subcommand; options are read in order and a flag's value is
  // the next argument whatever it looks like.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--from") {
      // A trailing --from without a value leaves the option empty, which install_manifest then
      // reports as missing.
      o.from = i + 1 < args.size() ? std::optional(args[++i]) : std::nullopt;
    } else if (a == "--reset") {
      o.reset = true;
    } else if (a == "--own-env") {
      o.own_env = i + 1 < args.size() ? split_keys(args[++i]) : std::vector<std::string>{};
    } else {
      return std::unexpected(WorkerError::config("unknown install-manifest option '" + a +
                                                 "' (expected: --from <file> [--own-env K1,K2] [--reset])"));
    }
  }
  return o;
}

bool is_not_found(const util::IoError& e) { return e.code() == std::errc::no_such_file_or_directory; }

WorkerError invalid_manifest(std::string text) { return WorkerError::config(std::move(text)); }

// The merge result: fixed fields from the fresh manifest, the first cache disk
// and the environment combined, everything else kept from the node.
WorkerResult<Manifest> merge_manifests(Manifest current, const Manifest& fresh, const std::vector<std::string>& owned) {
  current.image = fresh.image;
  current.mode = fresh.mode;
  current.cluster = fresh.cluster;
  current.network_mode = fresh.network_mode;
  current.data_root = fresh.data_root;
  current.ports = fresh.ports;
  current.secrets_ref = fresh.secrets_ref;
  current.schema_version = fresh.schema_version;

  // Only the first disk belongs to the installer. A node with /a and /b merged with a fresh /c
  // ends with /c and /b; if the fresh disk is /a too, the node's own entry stays with whatever
  // else was set on it. A fresh manifest without disks changes nothing.
  if (!fresh.cache_disks.empty()) {
    const CacheDisk& first = fresh.cache_disks.front();
    if (current.cache_disks.empty()) current.cache_disks.push_back(first);
    else if (current.cache_disks.front().host_path != first.host_path) current.cache_disks.front() = first;
  }

  // Erasing comes first, so that an owned key the installer no longer renders disappears. With A
  // and B owned, a node holding A=1, B=2, C=3 and a fresh A=9 end as A=9, C=3.
  for (const auto& key : owned) current.env.erase(key);
  for (const auto& [key, value] : fresh.env) current.env.insert_or_assign(key, value);

  // The fresh manifest was checked alone, but the combination is new. Nothing has been written
  // yet, so a refusal leaves the node's file as it was.
  if (auto valid = validate_manifest(current); !valid) return std::unexpected(invalid_manifest(valid.error()));
  return current;
}

// ordered_json keeps members in insertion order and compares them in that order, so comparing it
// directly would report settings that were merely written in another order.
bool json_equal(const Json& a, const Json& b) {
  // Compared as plain JSON values: object key order does not matter.
  return nlohmann::json(a) == nlohmann::json(b);
}

// What the old file held that the fresh manifest no longer carries, sorted.
std::vector<std::string> lost_settings(std::string_view old_bytes, const Manifest& fresh) {
  // Parsing without exceptions turns bad input into a discarded value, so a reset can go on with
  // an old file that is not JSON and say so in its report.
  const Json old = Json::parse(old_bytes, nullptr, false);
  if (old.is_discarded() || !old.is_object()) return {std::string(kNotJsonLost)};
  const Json fresh_value = manifest_to_value(fresh);
  auto owned = [](std::string_view k) {
    return std::find(kInstallerOwnedKeys.begin(), kInstallerOwnedKeys.end(), k) != kInstallerOwnedKeys.end();
  };
  std::vector<std::string> lost;
  for (auto it = old.begin(); it != old.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // A key that held nothing cannot have lost anything (the node writes every
    // key, absent values as null).
    if (value.is_null()) continue;
    const auto fresh_it = fresh_value.find(key);
    // Absent or null in the fresh manifest counts as lost even for a key the installer owns.
    if (fresh_it == fresh_value.end() || fresh_it->is_null()) {
      lost.push_back(key);
    } else if (!owned(key) && !json_equal(*fresh_it, value)) {
      // For a key outside the installer's list a changed value is a loss as well, because the
      // node's own value is gone.
      lost.push_back(key);
    } else if ((key == "env" || key == "secretsRef") && value.is_object() && fresh_it->is_object()) {
      // Here only names are compared. An old env of A=1, B=2 against a fresh A=9 reports env.B and
      // says nothing of A.
      for (auto sub = value.begin(); sub != value.end(); ++sub) {
        if (!fresh_it->contains(sub.key())) lost.push_back(key + "." + sub.key());
      }
    } else if (key == "cacheDisks") {
      // Disks are compared by count, not by path. Three old disks against one fresh disk report
      // indexes 1 and 2, each with its host path, or "?" where the entry has no text hostPath.
      const std::size_t n = fresh_it->is_array() ? fresh_it->size() : 0;
      const std::size_t m = value.is_array() ? value.size() : 0;
      for (std::size_t i = n; i < m; ++i) {
        const Json& disk = value[i];
        std::string host = "?";
        if (disk.is_object()) {
          const auto hp = disk.find("hostPath");
          if (hp != disk.end() && hp->is_string()) host = hp->get<std::string>();
        }
        lost.push_back("cacheDisks[" + std::to_string(i) + "] (" + host + ")");
      }
    }
  }
  // Sorting keeps the report independent of the key order in the old file.
  std::sort(lost.begin(), lost.end());
  return lost;
}

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What a finished install reports: result is printed as JSON on standard output, stderr_text is
// the message for people and stays empty after a merge.
struct Outcome {
  Json result;
  std::string stderr_text;
};

// Without an existing manifest the fresh one is written unchanged and "merged" is false. The
// caller holds the manifest lock across the load and the write.
WorkerResult<Outcome> merge_install(const std::filesystem::path& target, const Manifest& fresh,
                                    const InstallOptions& o) {
  Manifest result = fresh;
  bool merged = false;
  auto current = load_manifest(target);
  if (current) {
    auto m = merge_manifests(std::move(*current), fresh, o.own_env);
    if (!m) return std::unexpected(std::move(m).error());
    result = std::move(*m);
    merged = true;
  } else if (!is_not_found(current.error())) {
    // Only a missing file may be treated as a first installation. Writing over one that fails to
    // load would discard the node's settings.
    return std::unexpected(WorkerError::config("existing manifest is unreadable at " + show(target) + " (" +
                                               current.error().display() +
                                               "); fix or remove it before reinstalling"));
  }
  if (auto w = write_manifest(result, target); !w) {
    return std::unexpected(
        WorkerError::config("cannot persist manifest at " + show(target) + ": " + w.error().display()));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["merged"] = merged;
  out["manifest"] = manifest_summary(result);
  return Outcome{std::move(out), {}};
}

// Works from the raw bytes rather than load_manifest, so a manifest that no longer parses can
// still be archived and replaced. The bytes are read before the rename, because the comparison
// needs them afterwards.
WorkerResult<Outcome> reset_install(const std::filesystem::path& target, const Manifest& fresh) {
  std::optional<std::filesystem::path> archive;
  std::vector<std::string> lost;
  auto bytes = util::read_file(target);
  if (!bytes && !is_not_found(bytes.error())) {
    return std::unexpected(WorkerError::config("cannot read " + show(target) + ": " + bytes.error().display()));
  }
  if (bytes) {
    // The archive sits in the same directory, which keeps the move a plain rename. A file name of
    // node.json at second 1700000000 becomes node.json.before-reset.1700000000; a second reset
    // within that second meets the same name and is refused.
    const auto path = target.parent_path() /
                      (manifest_file_name(target) + ".before-reset." + std::to_string(unix_seconds()));
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing archive.
    if (::lstat(path.c_str(), &st) == 0) {
      return std::unexpected(WorkerError::config("archive already exists: " + show(path)));
    }
    // No-replace rename: an archive is never overwritten, even by a racing
    // writer; filesystems without it get the plain rename after the check above.
    int rc = ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(target.c_str(), path.c_str());
    if (rc != 0) {
      // Taken at once, before building the message can change errno.
      const auto err = util::IoError::last();
      if (err.code() == std::errc::file_exists) {
        return std::unexpected(WorkerError::config("archive already exists: " + show(path)));
      }
      return std::unexpected(WorkerError::config("cannot archive " + show(target) + " as " + show(path) + ": " +
                                                 err.display()));
    }
    archive = path;
    lost = lost_settings(*bytes, fresh);
  }
  if (auto w = write_manifest(fresh, target); !w) {
    // Moves the old manifest back, so that a failed write does not leave the node without one. The
    // result is ignored because the write error is the one to report.
    if (archive) (void)::rename(archive->c_str(), target.c_str());
    return std::unexpected(
        WorkerError::config("cannot persist manifest at " + show(target) + ": " + w.error().display()));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["reset"] = true;
  out["archive"] = archive ? Json(show(*archive)) : Json(nullptr);
  out["lost"] = lost;
  out["manifest"] = manifest_summary(fresh);

  std::string err = archive ? "[worker] previous manifest archived at " + show(*archive) + "\n"
                            : std::string("[worker] no previous manifest; the fresh one is written\n");
  if (lost.empty()) {
    err += "[worker] nothing from the previous manifest is lost\n";
  } else {
    err += "[worker] NOT carried over (recover them from the archive, then set them again from the UI): ";
    for (std::size_t i = 0; i < lost.size(); ++i) {
      if (i > 0) err += ", ";
      err += lost[i];
    }
    err += "\n";
  }
  return Outcome{std::move(out), std::move(err)};
}

// The fresh manifest is loaded and validated before the lock is taken, so a bad rendering fails
// without touching the node's file.
WorkerResult<int> install_manifest(const std::vector<std::string>& args) {
  TLVN_TRY(options, parse_options(args));
  if (!options.from) return std::unexpected(WorkerError::config("install-manifest needs --from <rendered manifest>"));
  const std::filesystem::path target = manifest_path();
  auto fresh = load_manifest(*options.from);
  if (!fresh) {
    return std::unexpected(WorkerError::config("cannot read the rendered manifest " + *options.from + ": " +
                                               fresh.error().display()));
  }
  if (auto valid = validate_manifest(*fresh); !valid) return std::unexpected(invalid_manifest(valid.error()));

  // The result needs some value before the locked block assigns the real one; it is declared out
  // here because it is printed after the lock is released.
  WorkerResult<Outcome> outcome = std::unexpected(WorkerError::config(""));
  {
    // Held from reading the old manifest to writing the new one, so a change made by another
    // holder of this lock cannot fall between the two and be lost.
    auto lock = lock_manifest_file(target);
    if (!lock) {
      return std::unexpected(
          WorkerError::config("cannot lock the manifest at " + show(target) + ": " + lock.error().display()));
    }
    outcome = options.reset ? reset_install(target, *fresh) : merge_install(target, *fresh, options);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    write_fd(STDERR_FILENO, outcome->stderr_text);
  }
  // Printed as one compact line. The replace handler substitutes invalid UTF-8, where the default
  // handler would throw after the manifest is already installed.
  write_fd(STDOUT_FILENO, outcome->result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return 0;
}

}  // namespace

boost::asio::awaitable<WorkerResult<int>> install_manifest_command(std::vector<std::string> args) {
  // A one-shot command: nothing else runs in this process, so waiting for the
  // manifest lock on this thread holds nobody up.
  co_return install_manifest(args);
}

}  // namespace tlvn::app
