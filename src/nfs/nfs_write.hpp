#pragma once
// The write side of the origin: FSSTAT, CREATE, WRITE and COMMIT, each one
// call under the session's 20 s limit. CREATE and COMMIT judge the reply's
// status themselves; FSSTAT and WRITE hand back the reply whatever its status.
// The attributes that CREATE, MKDIR and SYMLINK send are built by one helper.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "nfs/nfs_session.hpp"
#include "nfs/origin_transfer_error.hpp"

struct sattr3;

namespace tlvn::nfs {

// The fields of an RFC 1813 sattr3 that are set; unset ones leave the choice
// to the server, and both times are always DONT_CHANGE.
struct NfsSetAttributes {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
};
// An empty sattr3 leaves modes to the server, and some (ganesha's VFS) make
// files 0600 and directories 0000: other uids could neither list a seeded
// tree nor create files in a new directory.
inline constexpr NfsSetAttributes kCreateFileAttributes{.mode = 0644};
inline constexpr NfsSetAttributes kMakeDirAttributes{.mode = 0755};
inline constexpr NfsSetAttributes kSymlinkAttributes{};
void fill_sattr3(const NfsSetAttributes& wanted, sattr3& out);

struct NfsFsstatReply {
  int status = kNfs3Ok;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t free_files = 0;
  std::uint64_t available_files = 0;
  std::uint32_t invarsec = 0;
};
[[nodiscard]] boost::asio::awaitable<std::expected<NfsFsstatReply, std::string>> nfs_fsstat_call(
    NfsOriginSession& session, FileHandle root, std::string operation = "fsstat");

// UNCHECKED: an existing file of that name is kept as it is. A reply without
// the new handle is followed by one LOOKUP of the name.
[[nodiscard]] boost::asio::awaitable<std::expected<FileHandle, OriginTransferError>> nfs_create_file(
    NfsOriginSession& session, FileHandle dir, std::string name);

enum class NfsStableHow : std::uint32_t { unstable = 0, data_sync = 1, file_sync = 2 };
using NfsWriteVerifier = std::array<char, 8>;
struct NfsWriteReply {
  int status = kNfs3Ok;
  std::uint32_t count = 0;
  NfsStableHow committed = NfsStableHow::unstable;
  NfsWriteVerifier verifier{};
};
// `data` must stay alive until the call completes.
[[nodiscard]] boost::asio::awaitable<std::expected<NfsWriteReply, std::string>> nfs_write_call(
    NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::span<const char> data,
    NfsStableHow stable, std::string operation = "write");

// COMMIT of the whole file (offset 0, count 0). `write_verifier`: the verifier
// of the WRITE replies it follows; a COMMIT answered with another one means
// the server restarted and lost what was not yet stable.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginTransferError>> nfs_commit_file(
    NfsOriginSession& session, FileHandle file, NfsWriteVerifier write_verifier);

inline constexpr std::string_view kCommitVerifierChangedText =
    "nfs origin commit: the server restarted before the data was committed (write verifier changed)";

}  // namespace tlvn::nfs
