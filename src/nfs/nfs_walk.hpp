#pragma once
// Navigation of a hub-layout repository over an NFS session: lookups, whole
// directory listings, small-file heads, the repository's revision, symbolic
// links resolved without leaving the repository, the regular files of a
// snapshot and the size of a tree. One call at a time in the calling task;
// recursion is by nested coroutines, so depth costs heap, not stack.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nfs/nfs_session.hpp"

namespace tlvn::nfs {

inline constexpr std::uint32_t kSnapshotMaxDepth = 16;
inline constexpr std::uint32_t kSymlinkMaxExpansions = 8;
inline constexpr std::uint32_t kRevisionReadBytes = 4096;
// No repository directory comes near it; a server that never ends a listing
// (cookies that keep moving, no end flag) is stopped here.
inline constexpr std::size_t kReaddirMaxEntries = 100000;

// One listed entry. `name` is for display and name tests; every call made
// from the entry sends `raw_name`, the server's own bytes.
struct NfsDirEntry {
  std::string name;      // the server's bytes as UTF-8, invalid sequences as U+FFFD
  std::string raw_name;  // the server's bytes
  std::optional<FileHandle> handle;
  std::uint64_t size = 0;
  std::uint32_t type = kNfsRegular;
  // False when the page carried no attributes for it (READDIRPLUS may leave
  // them out); nfs_readdir_all asks for them before handing the entry on.
  bool attributed = true;
};

struct NfsLookupResult {
  FileHandle handle;
  std::optional<NfsAttributes> attributes;
};

// Directory handles from the repository directory (first; no ".." leaves it)
// to the current directory (last).
using HandleStack = std::vector<FileHandle>;

struct NfsDirPage {
  std::vector<NfsDirEntry> entries;
  std::uint64_t next_cookie = 0;
  NfsCookieVerifier next_verifier{};
  bool eof = false;
  std::size_t listed = 0;  // entries in the reply, "." and ".." included
};

using SnapshotFiles = std::vector<std::pair<std::string, std::uint64_t>>;

// None when the name does not exist (NFS3ERR_NOENT).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<NfsLookupResult>, std::string>> nfs_lookup_path(
    NfsOriginSession& session, FileHandle dir, std::string name);
// None when missing or not a directory (a result without attributes counts as one).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<FileHandle>, std::string>> nfs_lookup_optional(
    NfsOriginSession& session, FileHandle dir, std::string name);
[[nodiscard]] boost::asio::awaitable<std::expected<NfsDirPage, std::string>> nfs_readdirplus_page(
    NfsOriginSession& session, FileHandle dir, std::uint64_t cookie, NfsCookieVerifier verifier);
// Every entry but "." and "..", in the server's order, each with its type and
// size: an entry listed without attributes costs one GETATTR (a LOOKUP first
// when it came without a handle too). Fails on a cookie the server hands out
// twice and past kReaddirMaxEntries entries.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_readdir_all(
    NfsOriginSession& session, FileHandle dir);
// At most `count` bytes from the start of the file.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> nfs_read_whole_small_file(
    NfsOriginSession& session, FileHandle file, std::uint32_t count);
// The revision the repository's refs name ("main", else the first ref in
// byte order): 40 or 64 hexadecimal digits, else none.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> nfs_read_repo_revision(
    NfsOriginSession& session, FileHandle repo);
// The object at `names` below `dir` (pushed on `stack` when not its top),
// following links inside the repository. None for a missing name, a path to a
// directory, or a path that goes on below a file.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<NfsLookupResult>, std::string>> nfs_resolve_symlinks(
    NfsOriginSession& session, HandleStack stack, FileHandle dir, std::vector<std::string> names,
    std::uint32_t expansions);
// Appends (path below the stack's top, size) of each regular file, links to
// regular files counted by their target's size.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> walk_snapshot_tree(
    NfsOriginSession& session, HandleStack stack, std::string prefix, SnapshotFiles* out, std::uint32_t depth);
// The sizes of every entry below `dir`; levels past 16 count 0.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, std::string>> walk_step_future(
    NfsOriginSession& session, FileHandle dir, std::uint32_t depth);
// The entry of `entries` called `name`, or none.
[[nodiscard]] const NfsDirEntry* find_entry_named(const std::vector<NfsDirEntry>& entries, std::string_view name);

}  // namespace tlvn::nfs
