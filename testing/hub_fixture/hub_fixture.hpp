#pragma once
// Hub-layout repositories on disk, as a Hugging Face cache holds them:
//   ROOT/hub/models--ORG--NAME/blobs/<sha256 of the content>
//   ROOT/hub/models--ORG--NAME/snapshots/REV/<path>  -> relative link into ../../blobs
//   ROOT/hub/models--ORG--NAME/refs/main             the revision, no final newline
// plus the node's markers beside a repository directory.
//
//   HubFixture hub(dir.path());
//   auto repo = hub.add_repo("org/name", kRev, {{"config.json", "{}"}, {"q4/m.gguf", "weights"}});
//   hub.mark_owned("org/name");
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlvn::testing {

// Two revisions that pass the hub's revision rule.
inline constexpr std::string_view kRevisionA = "0123456789abcdef0123456789abcdef01234567";
inline constexpr std::string_view kRevisionB = "89abcdef0123456789abcdef0123456789abcdef";

struct HubFile {
  std::string path;  // relative to the snapshot, "/" between components
  std::string content;
};

class HubFixture {
 public:
  explicit HubFixture(std::filesystem::path root);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path hub() const;
  [[nodiscard]] std::filesystem::path repo_dir(std::string_view repo_id) const;

  // A complete repository: blobs, snapshot links, refs/main. Adds to what is
  // already there (a second revision, more files). Returns the repository directory.
  std::filesystem::path add_repo(std::string_view repo_id, std::string_view revision,
                                 const std::vector<HubFile>& files);
  // Files of a snapshot without refs: a repository left incomplete.
  std::filesystem::path add_snapshot(std::string_view repo_id, std::string_view revision,
                                     const std::vector<HubFile>& files);
  // refs/NAME with exactly `text` (no newline added).
  void write_ref(std::string_view repo_id, std::string_view ref, std::string_view text);
  // The ownership marker, as staging writes it.
  std::filesystem::path mark_owned(std::string_view repo_id, std::string_view source = "test");
  // A directory beside the repository: REPO + suffix (".staging-tmp", ".staging-tmp-REV").
  std::filesystem::path add_sibling_dir(std::string_view repo_id, std::string_view suffix,
                                        const std::vector<HubFile>& files = {});

 private:
  std::filesystem::path root_;
};

// The ownership marker's path beside a repository directory: the
// directory's path with ".tlvn.lock" appended.
[[nodiscard]] std::filesystem::path ownership_marker_of(const std::filesystem::path& repo_dir);
// The marker's bytes as the node writes them, stamped now: one compact JSON
// object, keys in this order:
//   {"repo":"org/name","revision":"<rev>"|null,"node_id":"...",
//    "staged_at":<unix seconds>,"source":"...","by":"tolvane-worker"}
[[nodiscard]] std::string ownership_record(std::string_view repo_id, std::optional<std::string_view> revision,
                                           std::string_view node_id, std::string_view source);

// Hands the tree at `dir` (a repository, say) to `uid`, its folders and files
// at these modes; links are handed over and keep theirs. Throws when the
// process may not.
void give_to_user(const std::filesystem::path& dir, uid_t uid, mode_t folders, mode_t files);

// Writes `content` at `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tlvn::testing
