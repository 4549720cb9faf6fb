#pragma once
// A small NFSv3 and MOUNT3 server over TCP on 127.0.0.1 (two ports of its
// own, no portmapper), serving an in-memory tree and answering each call as
// the test's script says: normally, never, with a failing status, without
// the handle or attributes a reply may leave out, with fewer or more bytes
// than asked or sent, with listings that never end, with a chosen stability
// and verifier, held until release(), or carried out without a reply (a
// reply lost on the way). Every call is logged with its arguments.
//
//   auto server = NfsFaultServer::start();
//   const auto f = server->add(server->root(), "f", NfsFaultServer::kFile, std::string(3 << 20, 'x'));
//   server->set_script([](const NfsFaultServer::Call& c, std::size_t nth) {
//     return c.procedure == "READ" && nth == 0 ? Reply::hold() : Reply{};
//   });
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest.hpp"

namespace tlvn::testing {

class NfsFaultServer {
 public:
  static constexpr std::uint32_t kFile = 1;
  static constexpr std::uint32_t kDir = 2;
  static constexpr std::uint32_t kLink = 5;
  static constexpr std::uint32_t kFifo = 7;

  struct Call {
    std::string procedure;  // "MNT", "UMNT", "NULL", "GETATTR", "LOOKUP", "READ", "WRITE", ...
    std::string handle;     // the file or directory handle the call names
    std::string name;       // LOOKUP, CREATE, MKDIR, SYMLINK, REMOVE, RMDIR, RENAME's source
    std::string to_handle;  // RENAME's target directory and name
    std::string to_name;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    std::uint32_t stable = 0;                     // WRITE
    std::uint32_t create_mode = 0;                // CREATE: 0 UNCHECKED, 1 GUARDED, 2 EXCLUSIVE
    std::optional<std::uint32_t> mode, uid, gid;  // the sattr3 of CREATE, MKDIR, SYMLINK
    std::optional<std::uint64_t> size;
    std::uint32_t atime_how = 0, mtime_how = 0;
    std::string data;  // WRITE; SYMLINK's target
  };
  struct Reply {
    // lost: carried out, but the reply is never sent.
    enum class Kind { normal, never, status, no_handle, hold, lost };
    Kind kind = Kind::normal;
    int status = 0;
    std::optional<std::uint32_t> write_count;      // WRITE: bytes accepted
    std::optional<std::uint32_t> write_committed;  // WRITE: stable_how answered
    std::optional<std::array<char, 8>> verifier;   // WRITE and COMMIT
    std::uint32_t read_extra = 0;                  // READ: bytes sent beyond those asked for
    bool without_attributes = false;               // READDIRPLUS: entries carry no attributes
    // READDIRPLUS: every entry whatever the cookie asked, the last one
    // carrying this cookie, and no end flag.
    std::optional<std::uint64_t> readdir_cookie;
    static Reply never() { return {.kind = Kind::never}; }
    static Reply failing(int nfs_status) { return {.kind = Kind::status, .status = nfs_status}; }
    static Reply without_handle() { return {.kind = Kind::no_handle}; }
    static Reply hold() { return {.kind = Kind::hold}; }
    static Reply lost() { return {.kind = Kind::lost}; }
  };
  // `nth`: how many calls of this procedure came before this one.
  using Script = std::function<Reply(const Call& call, std::size_t nth)>;

  [[nodiscard]] static std::expected<std::unique_ptr<NfsFaultServer>, std::string> start();
  ~NfsFaultServer();
  NfsFaultServer(const NfsFaultServer&) = delete;
  NfsFaultServer& operator=(const NfsFaultServer&) = delete;

  // Host 127.0.0.1, export "/fault", both ports given.
  [[nodiscard]] NfsOrigin origin() const;

  [[nodiscard]] std::uint64_t root() const { return 1; }
  // A node below `parent`: `name` as raw bytes; `data` a file's content or a
  // link's target. `listed_handle` false: READDIRPLUS gives no handle for it.
  std::uint64_t add(std::uint64_t parent, std::string name, std::uint32_t type, std::string data = {},
                    bool listed_handle = true);
  // Lists the directory `dir` inside itself, under its own name: a cycle.
  void add_cycle(std::uint64_t dir);
  [[nodiscard]] std::string content(std::uint64_t node) const;
  [[nodiscard]] std::string handle_of(std::uint64_t node) const;
  // Read size offered in FSINFO (rtmax and rtpref).
  void set_read_size(std::uint32_t bytes);

  void set_script(Script script);
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls_of(const std::string& procedure) const;
  [[nodiscard]] std::size_t held() const;
  // Sends every held reply.
  void release();

  struct State;

 private:
  NfsFaultServer();
  std::shared_ptr<State> state_;
};

}  // namespace tlvn::testing
