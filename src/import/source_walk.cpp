/*
 * Walks a source or snapshot folder depth first and records its regular files, the files its links
 * resolve to, and flags such as a file on another device or a link leaving the repository. The two
 * public tree walks turn the start folder into a relative prefix and run one shared recursion,
 * each with its own visitor that adds to an object the caller owns. The link targets gathered from
 * snapshots are the set the blob search compares against, so the snapshots have to be walked
 * first. The first error or cancellation ends a walk and leaves what was recorded so far in the
 * caller's object.
 */
#include "import/source_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "cache/relative_path.hpp"
#include "core/cache_roots.hpp"
#include "import/probe_reply.hpp"
#include "import/source_access.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

ImportError walk_error(std::string text) { return ImportError::other(std::move(text)); }

// Every name of a directory ("." and ".." left out), or the errno of the
// failed listing. A folder others can write may be swapped for a link between
// two steps of a walk: no step follows one.
std::expected<std::vector<std::string>, int> list_names(const fs::path& dir) { return names_without_links(dir); }

// The directory's names, read whole and sorted by their bytes.
std::expected<std::vector<std::string>, ImportError> sorted_listing(const fs::path& dir) {
  auto names = list_names(dir);
  if (!names)
    return std::unexpected(walk_error("cannot read " + display_path(dir) + ": " + os_error_text(names.error())));
  // Directory order is not guaranteed by the system, so sorting makes the order of recorded files,
  // and which error is met first, repeatable for an unchanged tree.
  std::stable_sort(names->begin(), names->end());
  return std::move(*names);
}

// The start folder normally has depth 0, so a folder exactly kMaxWalkDepth levels below it is
// still listed and one a level deeper is refused, even if it is empty.
WalkResult depth_check(unsigned depth) {
  if (depth > kMaxWalkDepth) {
    return std::unexpected(walk_error("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth)));
  }
  return {};
}

std::expected<std::string, int> link_text(const fs::path& p) { return link_text_without_links(p); }

std::string child_relative(std::string_view parent, std::string_view name) {
  // The start folder has an empty prefix, so its entries get no leading slash: "" and "a" give
  // "a", then "a" and "b" give "a/b".
  if (parent.empty()) return std::string(name);
  std::string rel(parent);
  rel += '/';
  rel += name;
  return rel;
}

// A symlink's target, resolved and checked the same way by both tree walks.
struct LinkTarget {
  fs::path path;
  // Status of the file the link leads to, not of the link itself.
  struct stat st {};
};

std::expected<LinkTarget, ImportError> resolve_link(const fs::path& link, const fs::path& allowed_root) {
  auto target = resolve_links_stepwise(link);
  if (!target) {
    return std::unexpected(
        walk_error("cannot resolve symlink " + display_path(link) + ": " + os_error_text(target.error())));
  }
  // The test is on the resolved path, not on the link's text: a target written with ".."
  // components passes as long as it ends inside the allowed root.
  if (!path_components_within(target->path, allowed_root)) {
    return std::unexpected(walk_error("symlink " + display_path(link) + " escapes the selected source folder"));
  }
  // The status of what the resolution reached, through its descriptor.
  LinkTarget out{std::move(target->path)};
  if (::fstat(target->entry.get(), &out.st) != 0) {
    return std::unexpected(
        walk_error("cannot inspect symlink target " + display_path(link) + ": " + os_error_text(errno)));
  }
  // A link to a directory is refused here, so the walks never descend through a link and a cycle
  // of links cannot trap them.
  if (!S_ISREG(out.st.st_mode)) {
    return std::unexpected(walk_error("symlink " + display_path(link) + " does not target a regular file"));
  }
  return out;
}

// The relative-path checks of one entry: UTF-8, then the canonical form.
WalkResult check_relative(const std::string& rel, std::string_view utf8_message, std::string_view label) {
  // The whole relative path is tested, and before the entry is inspected or entered, so a badly
  // named directory is refused without being listed.
  if (!util::is_valid_utf8(rel)) return std::unexpected(walk_error(std::string(utf8_message)));
  if (auto ok = cache::validate_canonical_relative_path(rel, label); !ok) {
    return std::unexpected(walk_error(std::move(ok).error()));
  }
  return {};
}

// What a tree walk says of a name that is not UTF-8 and of one that is not canonical.
struct TreeWording {
  std::string_view non_utf8;
  std::string_view label;
};
using EntryVisitor = std::function<WalkResult(const fs::path& path, const std::string& rel, const struct stat& st)>;

// The steps both tree walks share: the depth bound, the directory read whole
// and sorted, the cancel check, the name checks and the entry's own status
// per entry; a directory is entered (depth first), every other entry visited.
WalkResult walk_tree(const fs::path& dir, const std::string& rel_dir, unsigned depth, const TreeWording& wording,
                     const CancelCheck& cancel, const EntryVisitor& visit) {
  if (auto d = depth_check(depth); !d) return d;
  auto names = sorted_listing(dir);
  if (!names) return std::unexpected(std::move(names).error());
  for (const auto& name : *names) {
    if (auto c = cancel(); !c) return c;
    const fs::path path = dir / name;
    const std::string rel = child_relative(rel_dir, name);
    if (auto ok = check_relative(rel, wording.non_utf8, wording.label); !ok) return ok;
    // This must be the status of the entry itself: with the status of a link's target, the
    // visitors would take a linked file for a plain one and skip the link checks.
    const auto seen = status_without_links(path);
    if (!seen) {
      return std::unexpected(walk_error("cannot inspect " + display_path(path) + ": " + os_error_text(seen.error())));
    }
    const struct stat& st = *seen;
    auto step = S_ISDIR(st.st_mode) ? walk_tree(path, rel, depth + 1, wording, cancel, visit) : visit(path, rel, st);
    if (!step) return step;
  }
  return {};
}

// With count_targets a link adds its target's size as if it were a file of its own. A 100-byte
// file and a link to it give 200 bytes with the flag and 100 without; either way file_count rises
// by 2 and both entries carry the same device and inode.
WalkResult source_tree(const fs::path& dir, const std::string& rel_dir, const fs::path& allowed_root, dev_t device,
                       bool count_targets, unsigned depth, SourceWalkSummary& summary, const CancelCheck& cancel) {
  auto count = [&](std::uint64_t size) -> WalkResult {
    auto total = add_source_size(summary.total_bytes, size);
    if (!total) return std::unexpected(std::move(total).error());
    summary.total_bytes = *total;
    return {};
  };
  const TreeWording wording{"source contains a non-UTF-8 path", "source path"};
  return walk_tree(dir, rel_dir, depth, wording, cancel,
                   [&](const fs::path& path, const std::string& rel, const struct stat& st) -> WalkResult {
                     if (S_ISREG(st.st_mode)) {
                       if (auto c = count(static_cast<std::uint64_t>(st.st_size)); !c) return c;
                       if (summary.file_count != UINT64_MAX) ++summary.file_count;
                       // Once one file lies on another device the flag stays false for the rest of
                       // the walk.
                       summary.same_filesystem = summary.same_filesystem && st.st_dev == device;
                       summary.files.push_back({rel, {st.st_dev, st.st_ino}});
                       return {};
                     }
                     if (!S_ISLNK(st.st_mode)) {
                       return std::unexpected(walk_error("unsupported source entry " + display_path(path)));
                     }
                     const auto text = link_text(path);
                     // An absolute or unreadable link text only sets the flag; whether the walk
                     // goes on is decided by the resolution below.
                     if (!text || text->starts_with('/')) summary.unsafe_symlink = true;
                     auto target = resolve_link(path, allowed_root);
                     if (!target) return std::unexpected(std::move(target).error());
                     summary.same_filesystem = summary.same_filesystem && target->st.st_dev == device;
                     if (summary.file_count != UINT64_MAX) ++summary.file_count;
                     if (count_targets) {
                       if (auto c = count(static_cast<std::uint64_t>(target->st.st_size)); !c) return c;
                     }
                     summary.files.push_back({rel, {target->st.st_dev, target->st.st_ino}});
                     return {};
                   });
}

// Unlike the source walk, this one keeps no running total: each file is recorded with its own size
// and device match. For a link, the recorded path is the resolved target while the relative path
// stays the link's own.
WalkResult snapshot_tree(const fs::path& dir, const std::string& rel_dir, const fs::path& repository,
                         const fs::path& allowed_root, dev_t device, unsigned depth, SnapshotWalkState& state,
                         const CancelCheck& cancel) {
  const TreeWording wording{"snapshot contains a non-UTF-8 path", "snapshot file path"};
  return walk_tree(
      dir, rel_dir, depth, wording, cancel,
      [&](const fs::path& path, const std::string& rel, const struct stat& st) -> WalkResult {
        if (S_ISREG(st.st_mode)) {
          state.files.push_back(
              {rel, path, static_cast<std::uint64_t>(st.st_size), st.st_dev == device, {st.st_dev, st.st_ino}});
          return {};
        }
        if (!S_ISLNK(st.st_mode)) {
          return std::unexpected(walk_error("unsupported snapshot entry " + display_path(path)));
        }
        const auto text = link_text(path);
        if (!text) {
          return std::unexpected(walk_error("cannot read " + display_path(path) + ": " + os_error_text(text.error())));
        }
        if (text->starts_with('/')) state.absolute_symlink = true;
        auto target = resolve_link(path, allowed_root);
        if (!target) return std::unexpected(std::move(target).error());
        // Leaving the repository is only noted, since the target may still lie inside the allowed
        // root; leaving that root has already failed in resolve_link.
        if (!path_components_within(target->path, repository)) state.links_outside_repository = true;
        // Two links to one blob add two file entries but a single path here. Regular files in the
        // snapshot are not added, as they are not blobs reached through a link.
        state.referenced_blobs.insert(target->path);
        state.files.push_back({rel,
                               target->path,
                               static_cast<std::uint64_t>(target->st.st_size),
                               target->st.st_dev == device,
                               {target->st.st_dev, target->st.st_ino}});
        return {};
      });
}

}  // namespace

// For messages only: the conversion may replace bytes that are not UTF-8, so the text must not be
// used to open the path again.
std::string display_path(const fs::path& path) { return util::lossy_utf8(path.native()); }

std::string os_error_text(int err) { return util::IoError::from_errno(err).display(); }

std::expected<fs::path, int> resolve_all_links(const fs::path& path) {
  auto resolved = resolve_links_stepwise(path);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->path);
}

std::expected<std::uint64_t, ImportError> add_source_size(std::uint64_t total, std::uint64_t size) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, size, &sum)) return std::unexpected(walk_error("source size overflow"));
  // The limit itself is already refused: a total of kSafeIntegerLimit - 1 passes, and one more
  // byte fails. The wrap-around check comes first because a wrapped sum could look small enough.
  if (sum >= kSafeIntegerLimit) {
    return std::unexpected(walk_error("source size exceeds the protocol's safe integer range"));
  }
  return sum;
}

std::expected<SourceWalkSummary, ImportError> walk_source_summary(const fs::path& root, const fs::path& allowed_root,
                                                                  dev_t device, bool count_symlink_targets,
                                                                  const CancelCheck& cancel) {
  SourceWalkSummary summary;
  if (auto ok = walk_source_tree(root, root, allowed_root, device, count_symlink_targets, 0, summary, cancel); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return summary;
}

// Totals and files are added to the summary as passed in, so one summary can collect several
// folders. A caller starting below the root passes the matching depth, or the depth bound is
// counted from the wrong level.
WalkResult walk_source_tree(const fs::path& root, const fs::path& dir, const fs::path& allowed_root, dev_t device,
                            bool count_symlink_targets, unsigned depth, SourceWalkSummary& summary,
                            const CancelCheck& cancel) {
  const fs::path rel = dir.lexically_relative(root);
  // The comparison is purely textual: for root "/m", "/m/a" gives "a", "/m" gives ".", and "/x"
  // gives "../x", which is refused. The "." becomes an empty prefix, as "./a" would otherwise be
  // recorded instead of "a".
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(walk_error("source path escaped its root"));
  const std::string rel_dir = rel == "." ? std::string() : rel.native();
  return source_tree(dir, rel_dir, allowed_root, device, count_symlink_targets, depth, summary, cancel);
}

WalkResult walk_import_snapshot(const fs::path& snapshot_root, const fs::path& dir, const fs::path& repository,
                                const fs::path& allowed_root, dev_t device, unsigned depth, SnapshotWalkState& state,
                                const CancelCheck& cancel) {
  const fs::path rel = dir.lexically_relative(snapshot_root);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(walk_error("snapshot path escaped its root"));
  const std::string rel_dir = rel == "." ? std::string() : rel.native();
  return snapshot_tree(dir, rel_dir, repository, allowed_root, device, depth, state, cancel);
}

// Answers true at the first entry no link accounts for, without looking at the rest, so the
// unsorted listing is enough.
std::expected<bool, ImportError> find_unreferenced_blobs(const fs::path& blobs, const std::set<fs::path>& referenced,
                                                         unsigned depth, const CancelCheck& cancel) {
  if (auto d = depth_check(depth); !d) return std::unexpected(std::move(d).error());
  auto names = list_names(blobs);
  if (!names) {
    // A missing folder holds no blobs and is not an error; this also covers a subfolder that
    // disappears during the search.
    if (names.error() == ENOENT) return false;
    return std::unexpected(walk_error("cannot inspect repository blobs: " + os_error_text(names.error())));
  }
  for (const auto& name : *names) {
    if (auto c = cancel(); !c) return std::unexpected(std::move(c).error());
    const fs::path path = blobs / name;
    const auto seen = status_without_links(path);
    if (!seen) return std::unexpected(walk_error("cannot inspect repository blob: " + os_error_text(seen.error())));
    const struct stat& st = *seen;
    if (S_ISREG(st.st_mode)) {
      // The referenced set holds resolved paths, so the blob's path has to be brought to the same
      // form before the lookup.
      auto resolved = resolve_all_links(path);
      if (!resolved) {
        return std::unexpected(walk_error("cannot resolve repository blob: " + os_error_text(resolved.error())));
      }
      if (!referenced.contains(*resolved)) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto found = find_unreferenced_blobs(path, referenced, depth + 1, cancel);
      // An error or a find ends the search; only a clean false lets the loop go on to the next
      // name.
      if (!found || *found) return found;
    } else {
      // Anything that is neither a file nor a directory, a link included, counts as unreferenced.
      return true;
    }
  }
  return false;
}

}  // namespace tlvn::import
