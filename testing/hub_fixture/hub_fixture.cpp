/*
 * Builds Hugging Face cache trees under a test's folder, with real files as blobs and relative
 * symbolic links as snapshot entries. hub() and repo_dir() derive a repository's place from root_
 * and the id, and the other methods build on them. add_repo() is add_snapshot() followed by a
 * write_ref() of "main", so calling add_snapshot() alone leaves a tree without refs. File
 * contents, refs and markers go to disk through write_file(), which makes missing parent folders
 * first.
 */
#include "hub_fixture/hub_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "util/digest.hpp"

namespace tlvn::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream failed, so this one test covers a path that cannot be
  // opened and a refused write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path ownership_marker_of(const fs::path& repo_dir) {
  fs::path out = repo_dir;
  // += extends the last path component without a separator, which puts the marker beside the
  // repository; /= would put it inside.
  out += cache::kOwnershipMarkerSuffix;
  return out;
}

std::string ownership_record(std::string_view repo_id, std::optional<std::string_view> revision,
                             std::string_view node_id, std::string_view source) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the file.
  nlohmann::ordered_json record;
  record["repo"] = repo_id;
  record["revision"] = revision ? nlohmann::ordered_json(std::string(*revision)) : nlohmann::ordered_json(nullptr);
  record["node_id"] = node_id;
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0.
  record["staged_at"] = static_cast<std::uint64_t>(secs > 0 ? secs : 0);
  record["source"] = source;
  record["by"] = "tolvane-worker";
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HubFixture::HubFixture(fs::path root) : root_(std::move(root)) { fs::create_directories(hub()); }

fs::path HubFixture::hub() const { return cache::join_hub_dir(root_); }

fs::path HubFixture::repo_dir(std::string_view repo_id) const { return hub() / cache::hf_repo_dir_name(repo_id); }

fs::path HubFixture::add_snapshot(std::string_view repo_id, std::string_view revision,
                                  const std::vector<HubFile>& files) {
  const fs::path repo = repo_dir(repo_id);
  const fs::path snapshot = repo / "snapshots" / std::string(revision);
  fs::create_directories(snapshot);
  fs::create_directories(repo / "blobs");
  for (const auto& file : files) {
    // The blob is named by its content, so files with equal bytes share one blob.
    const std::string digest = util::sha256_hex(file.content);
    write_file(repo / "blobs" / digest, file.content);
    const fs::path entry = snapshot / file.path;
    fs::create_directories(entry.parent_path());
    // The link climbs out of the snapshot (and the file's own folders) to the repository.
    fs::path target = "../..";
    const fs::path rel = file.path;
    // Adds one ".." per folder in the file's path: "config.json" gives ../../blobs/DIGEST,
    // "q4/m.gguf" gives ../../../blobs/DIGEST. The path must not be empty, since std::next would
    // step past its end.
    for (auto it = rel.begin(); std::next(it) != rel.end(); ++it) target /= "..";
    target /= "blobs";
    target /= digest;
    std::error_code ec;
    // create_symlink fails on an existing entry, so a link from an earlier call is removed first.
    fs::remove(entry, ec);
    fs::create_symlink(target, entry);
  }
  return repo;
}

fs::path HubFixture::add_repo(std::string_view repo_id, std::string_view revision, const std::vector<HubFile>& files) {
  const fs::path repo = add_snapshot(repo_id, revision, files);
  write_ref(repo_id, "main", revision);
  return repo;
}

void HubFixture::write_ref(std::string_view repo_id, std::string_view ref, std::string_view text) {
  write_file(repo_dir(repo_id) / "refs" / std::string(ref), text);
}

fs::path HubFixture::mark_owned(std::string_view repo_id, std::string_view source) {
  const fs::path marker = ownership_marker_of(repo_dir(repo_id));
  write_file(marker, ownership_record(repo_id, std::nullopt, "node-test", source));
  return marker;
}

fs::path HubFixture::add_sibling_dir(std::string_view repo_id, std::string_view suffix,
                                     const std::vector<HubFile>& files) {
  fs::path dir = repo_dir(repo_id);
  dir += std::string(suffix);
  fs::create_directories(dir);
  for (const auto& file : files) write_file(dir / file.path, file.content);
  return dir;
}

void give_to_user(const std::filesystem::path& dir, uid_t uid, mode_t folders, mode_t files) {
  const auto hand = [&](const std::filesystem::path& path, bool link, bool folder) {
    // lchown changes a link itself, but chmod would follow it to its target, so links skip chmod.
    // `uid` serves as the group id too.
    if (::lchown(path.c_str(), uid, uid) != 0 || (!link && ::chmod(path.c_str(), folder ? folders : files) != 0))
      throw std::runtime_error("cannot hand " + path.string() + " to uid " + std::to_string(uid));
  };
  // The iterator does not visit `dir` itself, hence the separate call after the loop.
  // is_directory() looks through links, so is_symlink() is asked first.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    hand(e.path(), e.is_symlink(), !e.is_symlink() && e.is_directory());
  hand(dir, false, true);
}

}  // namespace tlvn::testing
