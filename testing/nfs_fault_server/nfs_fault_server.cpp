/*
 * Serves a small file tree held in memory over NFSv3 and the mount protocol, on two loopback
 * ports, and lets a test's script alter or withhold replies. One thread runs the io_context:
 * accept() starts a serve() coroutine for a connection, which joins record fragments, decodes the
 * call, gets the results from answer_to() and either sends the reply through the connection's
 * ReplyWriter or parks it in `held`. Test threads share State with that loop, so the tree, script,
 * call log and held replies are used under `mu`. start() creates the root, node 1, before the loop
 * thread begins.
 */
#include "nfs_fault_server/nfs_fault_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tlvn::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Calls are told apart by these program numbers and not by port, so either port answers both
// protocols.
constexpr std::uint32_t kMountProgram = 100005;
constexpr std::uint32_t kNfsProgram = 100003;
// Sent with WRITE and COMMIT unless the script sets another. A client that sees the verifier
// change must assume its uncommitted writes are lost.
constexpr std::array<char, 8> kDefaultVerifier{'v', 'e', 'r', 'f', '0', '0', '0', '1'};

// Reads XDR, which is made of big-endian 4-byte units. It only views the bytes, so they must
// outlive it. Running past the end throws, and serve() then ends that connection.
class XdrIn {
 public:
  explicit XdrIn(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t u32() {
    if (at_ + 4 > bytes_.size()) throw std::runtime_error("short call");
    // Read as unsigned char, since a plain char of 0x80 or more could be sign-extended and spoil
    // the upper bits.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + at_);
    at_ += 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  std::uint64_t u64() {
    // The high word is read in its own statement because C++ does not fix which operand of | is
    // evaluated first.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string fixed(std::size_t n) {
    if (at_ + n > bytes_.size()) throw std::runtime_error("short call");
    std::string out(bytes_.substr(at_, n));
    // XDR pads to a multiple of four: 5 bytes move the position by 8, 8 bytes by 8.
    at_ += (n + 3) / 4 * 4;
    return out;
  }
  std::string opaque() { return fixed(u32()); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Writes what XdrIn reads. The calls return the object, so a reply can be written as one chain in
// wire order.
class XdrOut {
 public:
  XdrOut& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  XdrOut& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  XdrOut& fixed(std::string_view bytes) {
    out_ += bytes;
    // The outer % 4 turns a padding of 4 into 0: 5 bytes get 3 zeros, 8 bytes get none. The length
    // that opaque() writes does not count them.
    out_.append((4 - bytes.size() % 4) % 4, '\0');
    return *this;
  }
  XdrOut& opaque(std::string_view bytes) { return u32(static_cast<std::uint32_t>(bytes.size())).fixed(bytes); }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// One file, folder or link of the tree. `data` is a file's content or a link's target, and
// `children` holds ids whose order is the listing order. With `listed_handle` false, READDIRPLUS
// names the entry but gives no handle for it.
struct FaultNode {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string name;
  std::uint32_t type = NfsFaultServer::kFile;
  std::string data;
  bool listed_handle = true;
  std::vector<std::uint64_t> children;
};

// A handle is an 8-byte tag and the big-endian id, 16 bytes in all, which is exactly what
// node_of() accepts.
std::string handle_bytes(std::uint64_t id) {
  XdrOut out;
  out.fixed("tlvnfalt");
  out.u64(id);
  return out.bytes();
}

}  // namespace

// Everything the loop thread and the test share. `io` is declared first and so destroyed last,
// after the acceptors and the held writers whose sockets depend on it.
struct NfsFaultServer::State {
  asio::io_context io;
  tcp::acceptor nfs{io};
  tcp::acceptor mount{io};
  std::thread loop;
  mutable std::mutex mu;
  std::map<std::uint64_t, FaultNode> nodes;
  // Starts at 2 because start() gives 1 to the root. Ids are not reused, so the handle of a
  // removed node stays stale.
  std::uint64_t next_id = 2;
  std::uint32_t read_size = 1u << 20;
  Script script;
  std::vector<Call> calls;
  std::map<std::string, std::size_t> counts;
  // A connection's replies, written one after the other: a held reply that
  // is released must not interleave with a reply being written to a client
  // that keeps several calls in flight.
  struct ReplyWriter : std::enable_shared_from_this<ReplyWriter> {
    std::shared_ptr<tcp::socket> socket;
    std::deque<std::string> queue;
    bool writing = false;
    // Called from serve() and from the handler that release() posts, both on the loop thread, so
    // the queue needs no lock.
    void send(std::string bytes) {
      queue.push_back(std::move(bytes));
      if (!writing) next();
    }
    void next() {
      if (queue.empty()) {
        writing = false;
        return;
      }
      writing = true;
      // The buffer points into the front string, which stays in place while others are appended to
      // the deque and is popped only once the write has ended. `self` keeps the writer and its
      // socket alive until then.
      asio::async_write(*socket, asio::buffer(queue.front()), [self = shared_from_this()](auto error, auto) {
        self->queue.pop_front();
        if (error) {
          // After a write error the stream may end in the middle of a record, so the waiting
          // replies are dropped.
          self->queue.clear();
          self->writing = false;
          return;
        }
        self->next();
      });
    }
  };
  // The strong pointer keeps the connection's socket open even when its serve() has already ended.
  struct Held {
    std::shared_ptr<ReplyWriter> writer;
    std::string reply;
  };
  std::vector<Held> held;

  // Gives nothing for a handle of another form and for one whose node has been removed.
  std::optional<std::uint64_t> node_of(const std::string& handle) const {
    if (handle.size() != 16 || handle.substr(0, 8) != "tlvnfalt") return std::nullopt;
    XdrIn in(std::string_view(handle).substr(8));
    const std::uint64_t id = in.u64();
    if (!nodes.contains(id)) return std::nullopt;
    return id;
  }

  // The fields follow the wire order of NFSv3 attributes, and the three times are all zero. A
  // folder reports a size of 4096, other nodes the length of `data`.
  void attributes(XdrOut& out, const FaultNode& node) const {
    out.u32(node.type)
        .u32(node.type == kDir ? 0755 : 0644)
        .u32(1)
        .u32(0)
        .u32(0)
        .u64(node.type == kDir ? 4096 : node.data.size())
        .u64(node.data.size())
        .u32(0)
        .u32(0)
        .u64(1)
        .u64(node.id);
    for (int t = 0; t < 3; ++t) out.u32(0).u32(0);
  }
  // Optional attributes: a 0 word alone when absent, otherwise a 1 and the attributes. An id
  // passed in must be in `nodes`, as at() throws otherwise.
  void post_op(XdrOut& out, std::optional<std::uint64_t> id) const {
    if (!id) {
      out.u32(0);
      return;
    }
    out.u32(1);
    attributes(out, nodes.at(*id));
  }
  // One zero word for the attributes before the change and one for those after: neither is
  // present.
  static void no_wcc(XdrOut& out) { out.u32(0).u32(0); }

  // Each setting is a flag word, followed by its value if the flag is set. For the two times, 2
  // means that the client sent a time of its own; the time is read and dropped, since SYMLINK's
  // target comes after these fields and would be misread otherwise.
  static void read_sattr3(XdrIn& in, Call& call) {
    if (in.u32() != 0) call.mode = in.u32();
    if (in.u32() != 0) call.uid = in.u32();
    if (in.u32() != 0) call.gid = in.u32();
    if (in.u32() != 0) call.size = in.u64();
    call.atime_how = in.u32();
    if (call.atime_how == 2) in.u64();
    call.mtime_how = in.u32();
    if (call.mtime_how == 2) in.u64();
  }
  std::optional<std::uint64_t> child_named(const FaultNode& dir, const std::string& name) const {
    for (auto child : dir.children)
      if (nodes.at(child).name == name) return child;
    return std::nullopt;
  }
  void unlink_child(std::uint64_t dir, std::uint64_t child) {
    auto& children = nodes.at(dir).children;
    // The child must be in the list, since erasing end() is undefined; callers pass what
    // child_named() found.
    children.erase(std::find(children.begin(), children.end(), child));
    nodes.erase(child);
  }

  // Decodes the call's arguments into `call` (procedure names by number).
  static void read_arguments(std::uint32_t program, std::uint32_t proc, XdrIn& in, Call& call) {
    if (program == kMountProgram) {
      call.procedure = proc == 0 ? "NULL" : proc == 1 ? "MNT" : proc == 3 ? "UMNT" : "MOUNT" + std::to_string(proc);
      if (proc == 1 || proc == 3) call.name = in.opaque();
      return;
    }
    static const std::map<std::uint32_t, std::string> kNames = {
        {0, "NULL"},         {1, "GETATTR"}, {3, "LOOKUP"},   {5, "READLINK"}, {6, "READ"},   {7, "WRITE"},
        {8, "CREATE"},       {9, "MKDIR"},   {10, "SYMLINK"}, {12, "REMOVE"},  {13, "RMDIR"}, {14, "RENAME"},
        {17, "READDIRPLUS"}, {18, "FSSTAT"}, {19, "FSINFO"},  {21, "COMMIT"}};
    const auto name = kNames.find(proc);
    // A number outside the table still gets a usable name, such as "NFS4" for 4, under which it is
    // logged and counted.
    call.procedure = name != kNames.end() ? name->second : "NFS" + std::to_string(proc);
    if (proc == 0) return;
    // Apart from NULL, the arguments begin with a handle: the file itself, or the folder that
    // holds the name.
    call.handle = in.opaque();
    switch (proc) {
      case 3:
        call.name = in.opaque();
        break;
      case 6:
      case 21:
        call.offset = in.u64();
        call.count = in.u32();
        break;
      case 7:
        call.offset = in.u64();
        call.count = in.u32();
        call.stable = in.u32();
        call.data = in.opaque();
        break;
      case 8: {
        call.name = in.opaque();
        call.create_mode = in.u32();
        // Create mode 2 (exclusive) carries a verifier in place of the attributes. It is the last
        // argument, so it can stay unread.
        if (call.create_mode == 2) break;
        read_sattr3(in, call);
        break;
      }
      case 9:
        call.name = in.opaque();
        read_sattr3(in, call);
        break;
      case 10:
        call.name = in.opaque();
        read_sattr3(in, call);
        call.data = in.opaque();  // the link's target
        break;
      case 12:
      case 13:
        call.name = in.opaque();
        break;
      case 14:
        call.name = in.opaque();
        call.to_handle = in.opaque();
        call.to_name = in.opaque();
        break;
      case 17:
        // The cookie is the only argument the listing uses; the verifier and size limits after it
        // stay unread.
        call.offset = in.u64();  // the cookie
        break;
      default:
        break;
    }
  }

  struct Answer {
    std::string results;
    bool hold = false;
  };
  // The procedure's results (after the accepted-reply header); nothing for
  // a call that is not answered.
  std::optional<Answer> answer_to(std::uint32_t program, std::uint32_t proc, const Call& call) {
    auto results = results_of(program, proc, call);
    if (!results) return std::nullopt;
    return Answer{std::move(results->first), results->second};
  }
  std::optional<std::pair<std::string, bool>> results_of(std::uint32_t program, std::uint32_t proc, const Call& call) {
    Reply reply;
    {
      // The script runs under `mu`, which is not recursive: a script that calls calls(), add() or
      // another locking method of the server would deadlock. The lock ends with this block because
      // results_for() takes it again.
      std::lock_guard lock(mu);
      calls.push_back(call);
      // Counts from 0 for each procedure name, so the script sees the first READ as 0 whatever
      // other calls came before.
      const std::size_t nth = counts[call.procedure]++;
      if (script) reply = script(call, nth);
    }
    if (reply.kind == Reply::Kind::never) return std::nullopt;
    // The call takes effect on the tree with a default Reply, but the client hears nothing, as
    // when a reply is lost on the network. With `never` the tree stays untouched.
    if (reply.kind == Reply::Kind::lost) {
      Reply carried_out;
      (void)results_for(program, proc, call, carried_out);
      return std::nullopt;
    }
    return results_for(program, proc, call, reply);
  }
  // Carries out the call on the tree and encodes its results; the flag in the pair tells serve()
  // to park the reply. `reply` is a copy, so a stale handle can turn it into a status below.
  std::optional<std::pair<std::string, bool>> results_for(std::uint32_t program, std::uint32_t proc, const Call& call,
                                                          Reply reply) {
    const bool hold = reply.kind == Reply::Kind::hold;
    std::lock_guard lock(mu);
    XdrOut out;
    const bool failing = reply.kind == Reply::Kind::status;
    if (program == kMountProgram) {
      if (proc == 1) {
        out.u32(failing ? static_cast<std::uint32_t>(reply.status) : 0);
        // The root's handle, then a list of one authentication flavour, number 1 (AUTH_SYS).
        if (!failing) out.opaque(handle_bytes(1)).u32(1).u32(1);
      }
      return std::pair{out.bytes(), hold};
    }
    if (proc == 0) return std::pair{out.bytes(), hold};
    const auto target = node_of(call.handle);
    // A stale handle joins the path of scripted failures. A status set by the script comes first,
    // even when the handle is stale as well.
    if (!failing && !target) {
      reply.kind = Reply::Kind::status;
      reply.status = 70;  // NFS3ERR_STALE
    }
    if (reply.kind == Reply::Kind::status) {
      out.u32(static_cast<std::uint32_t>(reply.status));
      // What follows a failing status depends on the procedure, and a client would misread the
      // reply otherwise: changing calls carry two empty words, RENAME four for its two folders,
      // GETATTR nothing, the rest one.
      if (proc == 7 || proc == 8 || proc == 9 || proc == 10 || proc == 12 || proc == 13 || proc == 21) {
        no_wcc(out);
      } else if (proc == 14) {
        no_wcc(out);
        no_wcc(out);
      } else if (proc != 1) {
        out.u32(0);  // no attributes
      }
      return std::pair{out.bytes(), hold};
    }
    // References into a std::map survive insertions, so `node` stays valid while CREATE, MKDIR and
    // SYMLINK add entries.
    FaultNode& node = nodes.at(*target);
    switch (proc) {
      case 1:
        out.u32(0);
        attributes(out, node);
        break;
      case 3: {
        std::optional<std::uint64_t> found;
        // The loop does not stop at a match, so among children of the same name the last one is
        // found.
        for (auto child : node.children)
          if (nodes.at(child).name == call.name) found = child;
        if (!found) {
          out.u32(2).u32(0);  // NFS3ERR_NOENT
          break;
        }
        out.u32(0).opaque(handle_bytes(*found));
        post_op(out, found);
        post_op(out, node.id);
        break;
      }
      case 5:
        out.u32(0);
        post_op(out, node.id);
        out.opaque(node.data);
        break;
      case 6: {
        // Clamps to the file: with 10 bytes, offset 8 and count 5 give 2 bytes and end-of-file,
        // and offset 20 gives none. The '!' bytes of read_extra are added to the reported count
        // but do not affect the end-of-file flag.
        const std::uint64_t from = std::min<std::uint64_t>(call.offset, node.data.size());
        const std::uint64_t n = std::min<std::uint64_t>(call.count, node.data.size() - from);
        std::string bytes = node.data.substr(from, n) + std::string(reply.read_extra, '!');
        out.u32(0);
        post_op(out, node.id);
        out.u32(static_cast<std::uint32_t>(bytes.size())).u32(from + n >= node.data.size() ? 1 : 0);
        out.opaque(bytes);
        break;
      }
      case 7: {
        // The script can report another count than was sent, but no more than the sent bytes are
        // stored. For 10 bytes, a write_count of 4 stores and reports 4, while 20 stores 10 and
        // reports 20.
        const std::uint32_t accepted = reply.write_count.value_or(static_cast<std::uint32_t>(call.data.size()));
        const std::uint64_t upto = call.offset + std::min<std::uint64_t>(accepted, call.data.size());
        // A write beyond the end fills the gap with zeros; one inside the file does not shorten
        // it.
        if (node.data.size() < upto) node.data.resize(upto, '\0');
        node.data.replace(call.offset, upto - call.offset, call.data.substr(0, upto - call.offset));
        out.u32(0);
        no_wcc(out);
        out.u32(accepted).u32(reply.write_committed.value_or(call.stable));
        const auto verifier = reply.verifier.value_or(kDefaultVerifier);
        out.fixed(std::string_view(verifier.data(), verifier.size()));
        break;
      }
      case 8: {
        std::optional<std::uint64_t> made;
        for (auto child : node.children)
          if (nodes.at(child).name == call.name) made = child;
        // A name that exists is answered with its present node, whose data stay as they are.
        if (!made) {
          const std::uint64_t id = next_id++;
          nodes[id] = FaultNode{id, node.id, call.name, kFile, {}, true, {}};
          nodes.at(node.id).children.push_back(id);
          made = id;
        }
        out.u32(0);
        // The protocol lets a server leave out the new handle; the file exists all the same, and
        // the client has to look it up.
        if (reply.kind == Reply::Kind::no_handle) {
          out.u32(0);
        } else {
          out.u32(1).opaque(handle_bytes(*made));
        }
        post_op(out, made);
        no_wcc(out);
        break;
      }
      case 9:
      case 10: {
        if (child_named(node, call.name)) {
          out.u32(17);  // NFS3ERR_EXIST
          no_wcc(out);
          break;
        }
        const std::uint64_t id = next_id++;
        // A link keeps its target in `data`, where READLINK finds it; a folder's `data` stays
        // empty.
        nodes[id] = FaultNode{id, node.id, call.name, proc == 9 ? kDir : kLink, proc == 9 ? std::string() : call.data,
                              true, {}};
        nodes.at(node.id).children.push_back(id);
        out.u32(0);
        if (reply.kind == Reply::Kind::no_handle) {
          out.u32(0);
        } else {
          out.u32(1).opaque(handle_bytes(id));
        }
        post_op(out, id);
        no_wcc(out);
        break;
      }
      case 12:
      case 13: {
        const auto child = child_named(node, call.name);
        // Each outcome writes only the status here, as the two empty words after it are the same
        // for success and failure.
        if (!child) {
          out.u32(2);  // NFS3ERR_NOENT
        } else if (proc == 12 && nodes.at(*child).type == kDir) {
          out.u32(21);  // NFS3ERR_ISDIR
        } else if (proc == 13 && nodes.at(*child).type != kDir) {
          out.u32(20);  // NFS3ERR_NOTDIR
        } else if (proc == 13 && !nodes.at(*child).children.empty()) {
          out.u32(66);  // NFS3ERR_NOTEMPTY
        } else {
          unlink_child(node.id, *child);
          out.u32(0);
        }
        no_wcc(out);
        break;
      }
      case 14: {
        const auto child = child_named(node, call.name);
        const auto to = node_of(call.to_handle);
        if (!child) {
          out.u32(2);  // NFS3ERR_NOENT
        } else if (!to) {
          // Only the target folder can be stale here: the source handle was checked before the
          // switch.
          out.u32(70);  // NFS3ERR_STALE
        } else if (child_named(nodes.at(*to), call.to_name)) {
          out.u32(17);  // NFS3ERR_EXIST
        } else {
          auto& siblings = node.children;
          // The node keeps its id, so handles to it stay valid. It leaves the old list before
          // joining the new one, so a rename within one folder moves it to the end of the listing.
          siblings.erase(std::find(siblings.begin(), siblings.end(), *child));
          nodes.at(*child).parent = *to;
          nodes.at(*child).name = call.to_name;
          nodes.at(*to).children.push_back(*child);
          out.u32(0);
        }
        no_wcc(out);
        no_wcc(out);
        break;
      }
      case 17: {
        out.u32(0);
        post_op(out, node.id);
        out.fixed("cookieve");
        std::uint64_t cookie = 0;
        // A scripted cookie makes the listing ignore where the client wants to resume: all entries
        // are sent again, the last one carries that cookie, and end-of-listing is not set, so the
        // client has a reason to ask once more.
        const bool forced = reply.readdir_cookie.has_value();
        for (auto child : node.children) {
          ++cookie;
          // Cookies are positions counted from 1. A call with cookie 2 on five children skips two
          // and lists the third to the fifth.
          if (!forced && cookie <= call.offset) continue;
          const FaultNode& entry = nodes.at(child);
          const bool last = child == node.children.back();
          out.u32(1).u64(entry.id).opaque(entry.name).u64(forced && last ? *reply.readdir_cookie : cookie);
          post_op(out, reply.without_attributes ? std::nullopt : std::optional<std::uint64_t>(entry.id));
          if (entry.listed_handle && reply.kind != Reply::Kind::no_handle) {
            out.u32(1).opaque(handle_bytes(entry.id));
          } else {
            out.u32(0);
          }
        }
        // The 0 ends the list of entries; the word after it says whether the listing is complete.
        out.u32(0).u32(forced ? 0 : 1);
        break;
      }
      case 18:
        out.u32(0);
        post_op(out, node.id);
        // In bytes: 1 GiB in total, 512 MiB free, 256 MiB available to the caller; then the same
        // three for file counts.
        out.u64(1u << 30).u64(1u << 29).u64(1u << 28).u64(1000).u64(500).u64(400).u32(0);
        break;
      case 19:
        out.u32(0);
        post_op(out, node.id);
        // `read_size` is given as both the largest and the preferred READ size. It is only
        // announced: READ itself does not enforce it.
        out.u32(read_size).u32(read_size).u32(4096).u32(1u << 20).u32(1u << 20).u32(4096).u32(65536);
        out.u64(~0ull).u32(0).u32(1).u32(0x1b);
        break;
      case 21: {
        out.u32(0);
        no_wcc(out);
        const auto verifier = reply.verifier.value_or(kDefaultVerifier);
        out.fixed(std::string_view(verifier.data(), verifier.size()));
        break;
      }
      default:
        out.u32(10004).u32(0);  // NFS3ERR_NOTSUPP
        break;
    }
    return std::pair{out.bytes(), hold};
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    auto writer = std::make_shared<ReplyWriter>();
    writer->socket = socket;
    // Any exception, such as a read error when the client closes or a short call, ends this
    // connection alone; the other coroutines go on.
    try {
      for (;;) {
        std::string record;
        for (bool last = false; !last;) {
          std::array<unsigned char, 4> marker{};
          co_await asio::async_read(*socket, asio::buffer(marker), asio::use_awaitable);
          // A record comes in fragments, each after a 4-byte header whose top bit marks the last
          // one and whose other 31 bits are the length: 0x80000028 is a final fragment of 40
          // bytes.
          last = (marker[0] & 0x80) != 0;
          const std::size_t length = ((std::size_t(marker[0]) & 0x7f) << 24) | (std::size_t(marker[1]) << 16) |
                                     (std::size_t(marker[2]) << 8) | marker[3];
          const std::size_t at = record.size();
          record.resize(at + length);
          co_await asio::async_read(*socket, asio::buffer(record.data() + at, length), asio::use_awaitable);
        }
        XdrIn in(record);
        const std::uint32_t xid = in.u32();
        (void)in.u32();  // CALL
        (void)in.u32();  // RPC version 2
        const std::uint32_t program = in.u32();
        (void)in.u32();  // program version
        const std::uint32_t proc = in.u32();
        (void)in.u32();
        (void)in.opaque();  // credential
        (void)in.u32();
        (void)in.opaque();  // verifier
        Call call;
        read_arguments(program, proc, in, call);
        auto answer = answer_to(program, proc, call);
        // The connection stays open and later calls are still served; only this one remains
        // unanswered.
        if (!answer) continue;
        XdrOut reply;
        // The first word is a placeholder for the record header, as the length is not known yet.
        // The others are the call's id, the reply type, accepted, an empty verifier in two words,
        // and success.
        reply.u32(0).u32(xid).u32(1).u32(0).u32(0).u32(0).u32(0);
        reply.bytes() += answer->results;
        // The header does not count itself: empty results make 28 bytes, so the length is 24 and
        // the header 0x80000018.
        const auto length = static_cast<std::uint32_t>(reply.bytes().size() - 4);
        XdrOut marker;
        marker.u32(0x80000000u | length);
        reply.bytes().replace(0, 4, marker.bytes());
        // Only this reply waits. The loop goes on reading, so later calls on the same connection
        // can overtake it.
        if (answer->hold) {
          std::lock_guard lock(mu);
          held.push_back(Held{writer, std::move(reply.bytes())});
          continue;
        }
        writer->send(std::move(reply.bytes()));
      }
    } catch (...) {
    }
  }

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      // as_tuple returns the error as a value instead of throwing, so a failed accept ends this
      // loop quietly.
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
};

NfsFaultServer::NfsFaultServer() : state_(std::make_shared<State>()) {}

std::expected<std::unique_ptr<NfsFaultServer>, std::string> NfsFaultServer::start() {
  std::unique_ptr<NfsFaultServer> server(new NfsFaultServer());
  auto& s = *server->state_;
  try {
    for (tcp::acceptor* acceptor : {&s.nfs, &s.mount}) {
      acceptor->open(tcp::v4());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      // Port 0 lets the system choose; origin() reads the chosen ports back from the acceptors.
      acceptor->bind({asio::ip::make_address("127.0.0.1"), 0});
      acceptor->listen();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("fault server: ") + e.what());
  }
  // The root is its own parent. It is written without the lock, which works because the loop
  // thread has not started.
  s.nodes[1] = FaultNode{1, 1, "", kDir, {}, true, {}};
  asio::co_spawn(s.io, s.accept(s.nfs), asio::detached);
  asio::co_spawn(s.io, s.accept(s.mount), asio::detached);
  // The thread holds its own reference to the state, so `io` outlives run(). Both acceptors listen
  // already, so a client may connect as soon as start() returns.
  s.loop = std::thread([state = server->state_] { state->io.run(); });
  return server;
}

NfsFaultServer::~NfsFaultServer() {
  // stop() makes run() return without waiting for open connections; without it join() would block
  // as long as the acceptors wait for clients.
  state_->io.stop();
  if (state_->loop.joinable()) state_->loop.join();
}

NfsOrigin NfsFaultServer::origin() const {
  NfsOrigin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/fault";
  origin.nfs_port = state_->nfs.local_endpoint().port();
  origin.mount_port = state_->mount.local_endpoint().port();
  return origin;
}

std::uint64_t NfsFaultServer::add(std::uint64_t parent, std::string name, std::uint32_t type, std::string data,
                                  bool listed_handle) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next_id++;
  state_->nodes[id] = FaultNode{id, parent, std::move(name), type, std::move(data), listed_handle, {}};
  // at() throws when the parent does not exist, so parents are added before their children.
  state_->nodes.at(parent).children.push_back(id);
  return id;
}

void NfsFaultServer::add_cycle(std::uint64_t dir) {
  std::lock_guard lock(state_->mu);
  // The folder becomes its own child, listed under its own name and handle, so a client that
  // descends without checking for repeats does not finish.
  state_->nodes.at(dir).children.push_back(dir);
}

std::string NfsFaultServer::content(std::uint64_t node) const {
  std::lock_guard lock(state_->mu);
  return state_->nodes.at(node).data;
}

std::string NfsFaultServer::handle_of(std::uint64_t node) const { return handle_bytes(node); }

void NfsFaultServer::set_read_size(std::uint32_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->read_size = bytes;
}

void NfsFaultServer::set_script(Script script) {
  // Waits for a call in progress, then the new script applies from the next call on. Replies
  // already held do not change.
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

std::vector<NfsFaultServer::Call> NfsFaultServer::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<NfsFaultServer::Call> NfsFaultServer::calls_of(const std::string& procedure) const {
  std::vector<Call> out;
  // Filters the copy that calls() returns and takes no lock of its own, since calls() locks `mu`
  // itself.
  for (auto& call : calls())
    if (call.procedure == procedure) out.push_back(call);
  return out;
}

std::size_t NfsFaultServer::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

// Returns before anything is sent, because the writers belong to the loop thread. held() may count
// the replies until the posted handler runs.
void NfsFaultServer::release() {
  // A weak hold: a release still queued when the server is destroyed stays in
  // the stopped loop, and a strong one there would keep the whole state alive.
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    const auto state = weak.lock();
    if (!state) return;
    std::vector<State::Held> held;
    {
      std::lock_guard lock(state->mu);
      // Takes the list out under the lock and sends after it is released, in the order the replies
      // were held. Replies held later wait for another release().
      held.swap(state->held);
    }
    for (auto& h : held) h.writer->send(std::move(h.reply));
  });
}

}  // namespace tlvn::testing
