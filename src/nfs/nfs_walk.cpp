/*
 * Walks directory trees on an NFS version 3 origin: looks names up, lists directories, follows
 * symlinks and reads small files. The functions are coroutines that share one session and await
 * each reply before they send the next request. An absent name comes back as an empty optional
 * inside a successful result, while failed calls and other bad statuses come back as an error
 * string. The tree walks list a directory through nfs_readdir_all, which joins the pages and fills
 * in missing attributes, and then recurse. Symlinks met on the way are resolved against a stack of
 * directory handles, so a target cannot climb above the bottom of that stack.
 */
#include "nfs/nfs_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "util/text.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

namespace {

// Accepts exactly 40 or 64 hex digits in either case. Surrounding whitespace fails the test, so
// callers trim first.
bool is_revision_text(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Keeps empty pieces: "../a//b" gives "..", "a", "", "b", and an empty target gives one empty
// name. nfs_resolve_symlinks skips the empty ones.
std::vector<std::string> split_link_target(std::string_view target) {
  std::vector<std::string> names;
  for (;;) {
    const auto slash = target.find('/');
    names.emplace_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return names;
}

// The test subtracts from the maximum instead of adding, so it cannot wrap itself. With a two
// below the maximum and b = 5, 5 > 2 holds and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

asio::awaitable<std::expected<std::optional<NfsLookupResult>, std::string>> nfs_lookup_path(NfsOriginSession& session,
                                                                                            FileHandle dir,
                                                                                            std::string name) {
  // The name is passed without a move because the error message below still needs it.
  auto calling = nfs_lookup_call(session, std::move(dir), name);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(reply.error());
  // A missing name is an answer, not a failure: callers test the outer result for errors and the
  // inner optional for existence.
  if (reply->status == kNfs3ErrNoent) co_return std::optional<NfsLookupResult>();
  if (reply->status != kNfs3Ok) {
    co_return std::unexpected(
        fmt::format("nfs origin lookup {}: {}", util::lossy_utf8(name), nfs_status_name(reply->status)));
  }
  co_return std::optional<NfsLookupResult>(NfsLookupResult{std::move(reply->handle), reply->attributes});
}

asio::awaitable<std::expected<std::optional<FileHandle>, std::string>> nfs_lookup_optional(NfsOriginSession& session,
                                                                                           FileHandle dir,
                                                                                           std::string name) {
  auto looking = nfs_lookup_path(session, std::move(dir), std::move(name));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<FileHandle>();
  // An object known not to be a directory counts as absent. One whose reply carried no attributes
  // is passed on, since its type is unknown here.
  if ((*found)->attributes && (*found)->attributes->type != kNfsDirectory) co_return std::optional<FileHandle>();
  co_return std::optional<FileHandle>(std::move((*found)->handle));
}

asio::awaitable<std::expected<NfsDirPage, std::string>> nfs_readdirplus_page(NfsOriginSession& session, FileHandle dir,
                                                                             std::uint64_t cookie,
                                                                             NfsCookieVerifier verifier) {
  auto calling = nfs_readdirplus_call(session, std::move(dir), cookie, verifier);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin readdir: " + nfs_status_name(reply->status));
  NfsDirPage page;
  // The last entry's cookie is where the next page resumes. An empty page hands back the cookie it
  // was asked with, which nfs_readdir_all takes as no progress unless eof is set.
  page.next_cookie = reply->entries.empty() ? cookie : reply->entries.back().cookie;
  page.next_verifier = reply->verifier;
  page.eof = reply->eof;
  // Counted before "." and ".." are dropped, so the entry limit in nfs_readdir_all covers what the
  // server sent, not what was kept.
  page.listed = reply->entries.size();
  for (auto& raw : reply->entries) {
    if (raw.name == "." || raw.name == "..") continue;
    NfsDirEntry entry;
    // Two forms of the name are kept: readable text for paths and messages, and the server's own
    // bytes for later lookups. The text has to be made before the bytes are moved away.
    entry.name = util::lossy_utf8(raw.name);
    entry.raw_name = std::move(raw.name);
    entry.handle = std::move(raw.handle);
    if (raw.attributes) {
      entry.size = raw.attributes->size;
      entry.type = raw.attributes->type;
    } else {
      entry.attributed = false;
    }
    page.entries.push_back(std::move(entry));
  }
  co_return page;
}

asio::awaitable<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_readdir_all(NfsOriginSession& session,
                                                                                      FileHandle dir) {
  std::vector<NfsDirEntry> entries;
  std::uint64_t cookie = 0;
  NfsCookieVerifier verifier{};
  // Holds the starting cookie too, so a page that points back to the beginning is caught as a
  // repeat.
  std::unordered_set<std::uint64_t> asked{cookie};
  std::size_t listed = 0;
  for (;;) {
    auto asking = nfs_readdirplus_page(session, dir, cookie, verifier);
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(page.error());
    listed += page->listed;
    // Bounds memory and time even against a listing whose cookies are all new and which never
    // reports its end.
    if (listed > kReaddirMaxEntries) {
      co_return std::unexpected(
          fmt::format("nfs origin readdir: the server listed more than {} entries in one directory", kReaddirMaxEntries));
    }
    std::move(page->entries.begin(), page->entries.end(), std::back_inserter(entries));
    // Tested before the cookie checks, since a final page may well be empty or leave the cookie
    // unchanged.
    if (page->eof) break;
    // Also a page with entries: one that leaves the cookie where it was would
    // be asked for again and again, its entries appended without end.
    if (page->next_cookie == cookie)
      co_return std::unexpected(std::string("nfs origin readdir: server made no progress"));
    // Cookies that come round again (A, B, A) would list the same pages for ever.
    if (!asked.insert(page->next_cookie).second)
      co_return std::unexpected(std::string("nfs origin readdir: the server repeated a cookie"));
    cookie = page->next_cookie;
    // Cookie and verifier advance together, both taken from the same page.
    verifier = page->next_verifier;
  }
  // Without its attributes an entry would pass for an empty regular file: a
  // snapshot link or a blob fetched as nothing.
  for (auto& entry : entries) {
    if (entry.attributed) continue;
    // With neither handle nor attributes, only the name is left to go by. The lookup often returns
    // both, which saves the GETATTR below.
    if (!entry.handle) {
      auto looking = nfs_lookup_path(session, dir, entry.raw_name);
      auto found = co_await std::move(looking);
      if (!found) co_return std::unexpected(found.error());
      // The entry was listed but is gone by now. The whole listing fails instead of returning an
      // entry of unknown type.
      if (!*found) co_return std::unexpected("nfs origin getattr: " + nfs_status_name(kNfs3ErrNoent));
      entry.handle = std::move((*found)->handle);
      if ((*found)->attributes) {
        entry.type = (*found)->attributes->type;
        entry.size = (*found)->attributes->size;
        entry.attributed = true;
        continue;
      }
    }
    auto asking = nfs_getattr_call(session, *entry.handle);
    auto attr = co_await std::move(asking);
    if (!attr) co_return std::unexpected(attr.error());
    if (attr->status != kNfs3Ok) co_return std::unexpected("nfs origin getattr: " + nfs_status_name(attr->status));
    entry.type = attr->attributes.type;
    entry.size = attr->attributes.size;
    entry.attributed = true;
  }
  co_return entries;
}

// Issues a single READ from offset 0. A longer file is cut to its first `count` bytes, and a short
// reply is not followed by another READ.
asio::awaitable<std::expected<std::string, std::string>> nfs_read_whole_small_file(NfsOriginSession& session,
                                                                                   FileHandle file,
                                                                                   std::uint32_t count) {
  std::string bytes(count, '\0');
  auto reading = nfs_read_call(session, std::move(file), 0, std::span<char>(bytes.data(), bytes.size()));
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin read: " + nfs_status_name(reply->status));
  bytes.resize(reply->count);
  co_return bytes;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> nfs_read_repo_revision(
    NfsOriginSession& session, FileHandle repo) {
  using Revision = std::optional<std::string>;
  auto finding = nfs_lookup_optional(session, std::move(repo), "refs");
  auto refs = co_await std::move(finding);
  if (!refs) co_return std::unexpected(refs.error());
  if (!*refs) co_return Revision();
  auto listing = nfs_readdir_all(session, **refs);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  if (entries->empty()) co_return Revision();
  // "main" wins wherever it is listed; otherwise the smallest name in byte order does, so the
  // choice does not depend on the server's listing order. With "dev" and "beta", "beta" is taken.
  const NfsDirEntry* chosen = nullptr;
  for (const auto& e : *entries) {
    if (e.raw_name == "main") {
      chosen = &e;
      break;
    }
    if (chosen == nullptr || e.raw_name < chosen->raw_name) chosen = &e;
  }
  // Looked up by name because a listed entry that came with attributes may still lack a handle.
  auto looking = nfs_lookup_path(session, **refs, chosen->raw_name);
  auto ref = co_await std::move(looking);
  if (!ref) co_return std::unexpected(ref.error());
  if (!*ref) co_return Revision();
  auto reading = nfs_read_whole_small_file(session, (*ref)->handle, kRevisionReadBytes);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  // Trimmed before the check: 40 digits and a newline are 41 bytes, which is_revision_text would
  // refuse.
  const std::string text(util::trim(util::lossy_utf8(*bytes)));
  if (!is_revision_text(text)) co_return Revision();
  co_return Revision(text);
}

// Walks `names` one by one from `dir`. `stack` holds the handles from the topmost permitted
// directory down to the current one, which is at its back. The result is set only when the last
// name leads to something that is neither a directory nor a symlink.
asio::awaitable<std::expected<std::optional<NfsLookupResult>, std::string>> nfs_resolve_symlinks(
    NfsOriginSession& session, HandleStack stack, FileHandle dir, std::vector<std::string> names,
    std::uint32_t expansions) {
  using Result = std::optional<NfsLookupResult>;
  // Each followed link adds one to `expansions`, so links that point at each other end here with
  // an error instead of recursing for ever.
  if (expansions > kSymlinkMaxExpansions) co_return std::unexpected(std::string("nfs origin: symlink chain too deep"));
  // Pushing a directory that is already on top would make the next ".." pop back into the same
  // directory.
  if (stack.empty() || stack.back() != dir) stack.push_back(dir);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || name == ".") continue;
    // Popping the handle goes to the parent without asking the server. The bottom handle is never
    // popped, which keeps a target such as "../../x" inside the tree.
    if (name == "..") {
      if (stack.size() <= 1) co_return std::unexpected(std::string("nfs origin: symlink escapes the repository"));
      stack.pop_back();
      continue;
    }
    auto looking = nfs_lookup_path(session, stack.back(), name);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return Result();
    NfsLookupResult object = std::move(**found);
    // The type decides how the walk goes on, so it is fetched when the lookup reply left it out.
    if (!object.attributes) {
      auto asking = nfs_getattr_call(session, object.handle);
      auto attr = co_await std::move(asking);
      if (!attr) co_return std::unexpected(attr.error());
      if (attr->status != kNfs3Ok) co_return std::unexpected("nfs origin getattr: " + nfs_status_name(attr->status));
      object.attributes = attr->attributes;
    }
    if (object.attributes->type == kNfsDirectory) {
      stack.push_back(std::move(object.handle));
      continue;
    }
    if (object.attributes->type == kNfsSymlink) {
      auto reading = nfs_readlink_call(session, object.handle);
      auto link = co_await std::move(reading);
      if (!link) co_return std::unexpected(link.error());
      if (link->status != kNfs3Ok) co_return std::unexpected("nfs origin readlink: " + nfs_status_name(link->status));
      // The target's own bytes go back to the server, not their text.
      if (link->target.starts_with('/')) {
        co_return std::unexpected(std::string("nfs origin: absolute symlink target refused"));
      }
      std::vector<std::string> next = split_link_target(link->target);
      // The names still to be walked go after the target's own. With names "a", "link", "b" and a
      // target of "../x", the walk continues with "..", "x", "b" from inside "a".
      next.insert(next.end(), std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                  std::make_move_iterator(names.end()));
      // A relative target starts in the directory that holds the link. Its handle is copied out
      // first because the stack is moved in the same call.
      FileHandle top = stack.back();
      auto following = nfs_resolve_symlinks(session, std::move(stack), std::move(top), std::move(next), expansions + 1);
      co_return co_await std::move(following);
    }
    // A file ends the path. With names left over, even an empty one from a trailing slash, it
    // counts as not found.
    if (i + 1 == names.size()) co_return Result(std::move(object));
    co_return Result();
  }
  // Reached when the path ends on a directory, so a link to a directory resolves to nothing.
  co_return Result();
}

// Appends path and size for each file found to `out`, with paths relative to the first call's
// directory and `prefix` in front. On an error, `out` keeps what was appended before it.
asio::awaitable<std::expected<void, std::string>> walk_snapshot_tree(NfsOriginSession& session, HandleStack stack,
                                                                     std::string prefix, SnapshotFiles* out,
                                                                     std::uint32_t depth) {
  if (depth > kSnapshotMaxDepth) co_return std::unexpected(std::string("nfs origin: snapshot tree too deep"));
  if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty snapshot walk stack"));
  auto listing = nfs_readdir_all(session, stack.back());
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    std::string path = prefix.empty() ? entry.name : fmt::format("{}/{}", prefix, entry.name);
    if (entry.type == kNfsDirectory) {
      if (!entry.handle) continue;
      // Each subdirectory gets its own copy, so its siblings still start from this level's stack.
      HandleStack below = stack;
      below.push_back(*entry.handle);
      auto walking = walk_snapshot_tree(session, std::move(below), std::move(path), out, depth + 1);
      auto walked = co_await std::move(walking);
      if (!walked) co_return walked;
    } else if (entry.type == kNfsRegular) {
      out->emplace_back(std::move(path), entry.size);
    } else if (entry.type == kNfsSymlink) {
      auto resolving = nfs_resolve_symlinks(session, stack, stack.back(), {entry.raw_name}, 0);
      auto target = co_await std::move(resolving);
      if (!target) co_return std::unexpected(target.error());
      // The link's own path is recorded with its target's size. Dangling links and links to
      // anything but a regular file are left out.
      if (*target && (*target)->attributes && (*target)->attributes->type == kNfsRegular) {
        out->emplace_back(std::move(path), (*target)->attributes->size);
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

// Adds up the sizes of all entries below `dir` that are not directories. Symlinks are not followed
// and count with their own size. Beyond the depth limit a subtree adds 0 instead of failing as
// walk_snapshot_tree does, so the total can be too low.
asio::awaitable<std::expected<std::uint64_t, std::string>> walk_step_future(NfsOriginSession& session, FileHandle dir,
                                                                            std::uint32_t depth) {
  if (depth > kSnapshotMaxDepth) co_return std::uint64_t{0};
  auto listing = nfs_readdir_all(session, std::move(dir));
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.type == kNfsDirectory) {
      if (!entry.handle) continue;
      auto summing = walk_step_future(session, *entry.handle, depth + 1);
      auto below = co_await std::move(summing);
      if (!below) co_return below;
      total = saturating_add(total, *below);
    } else {
      total = saturating_add(total, entry.size);
    }
  }
  co_return total;
}

// Compares the readable name, not the raw bytes; if two entries share it, the first is returned.
// The pointer goes into `entries` and is valid only while that vector lives unchanged; null means
// no match.
const NfsDirEntry* find_entry_named(const std::vector<NfsDirEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace tlvn::nfs
