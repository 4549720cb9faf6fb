/*
 * Replaces the calling process with a fresh run of itself in private network and mount namespaces,
 * then manages an rpcbind and a ganesha child there by pid. enter_nfs_namespaces() has to succeed
 * before start(), which mounts a tmpfs and uses fixed ports. start() prepares directories, mount
 * and configuration, and leaves launching to ensure_running(), which also brings both servers back
 * after a stop or a pause. The start, stop and pause methods share the two pids, where -1 means no
 * child, and the paused flag.
 */
#include "nfs_server/nfs_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::testing {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set just before the re-run and inherited across exec, so the second pass can tell that it is
// already inside.
constexpr const char* kInsideVariable = "TLVN_NFS_NAMESPACES";

std::optional<std::string> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// A child that dies with the test process, its output in `log`. Nothing is
// allocated after the fork.
pid_t spawn_tied(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so that the child has a pid to compare its parent with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // A failed fork returns -1 here too, which alive() and stop_pid() both treat as no child.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come, and the changed parent
  // pid is the only sign of it.
  if (::getppid() != parent) ::_exit(127);
  // Appending keeps the output of earlier starts, since ensure_running() may launch the same
  // server several times with one log.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits for the killed child, so its ports are free and no zombie remains on return. Resetting the
// caller's pid makes a second stop a no-op.
void stop_pid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// With WNOHANG, waitpid gives 0 only while the child has not exited. A child halted by SIGSTOP
// still counts as alive, which is why the paused state is tracked separately.
bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

bool tcp_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a connection for any listening socket, so success shows that the port is
  // open, not that the server handles calls yet.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<void, std::string> enter_nfs_namespaces(std::vector<std::string> own) {
  if (const char* inside = std::getenv(kInsideVariable); inside != nullptr && std::string(inside) == "1") return {};
  if (::geteuid() != 0) return std::unexpected(std::string("the NFS server needs root for its network namespace"));
  for (const char* tool : {"unshare", "ip", "rpcbind", "ganesha.nfsd", "rpcinfo"}) {
    if (!find_tool(tool)) {
      return std::unexpected(std::string(tool) +
                             " is not installed (scripts/install-deps adds nfs-ganesha, nfs-ganesha-vfs and rpcbind)");
    }
  }
  ::setenv(kInsideVariable, "1", 1);
  // Loopback up, a veth pair for ganesha's non-loopback address, a private /run.
  static const std::string script =
      "set -e; ip link set lo up; ip link add tlvn-nfs0 type veth peer name tlvn-nfs1; "
      "ip addr add 10.213.0.1/24 dev tlvn-nfs0; ip link set tlvn-nfs0 up; ip link set tlvn-nfs1 up; "
      "mount -t tmpfs -o mode=0755 tlvn-nfs-run /run; exec \"$0\" \"$@\"";
  // With sh -c, the argument after the script becomes $0 and the rest become "$@", so the script's
  // final exec runs this binary with its own arguments. Private propagation keeps the mounts made
  // inside from reaching the host.
  std::vector<std::string> args = {
      *find_tool("unshare"), "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
  if (own.empty()) own = ::testing::internal::GetArgvs();
  if (own.empty()) return std::unexpected(std::string("no command line to run again"));
  // readlink adds no terminator, so the string below is built from the returned length.
  std::vector<char> self(4096);
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return std::unexpected(std::string("cannot read /proc/self/exe"));
  args.emplace_back(self.data(), static_cast<std::size_t>(n));
  // The first element, the program name, is skipped because the resolved executable path already
  // stands in its place.
  args.insert(args.end(), own.begin() + 1, own.end());
  // These pointers refer into the strings of args, which must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv fails, since on success the process image is replaced.
  return std::unexpected(std::string("cannot run unshare: ") + std::strerror(errno));
}

// root_ is declared first and so initialised first; the other two paths are built from the member,
// not from the moved-from parameter.
NfsServer::NfsServer(fs::path root) : root_(std::move(root)), export_(root_ / "export"), small_(root_ / "small") {}

NfsServer::~NfsServer() {
  // Ganesha goes before the unmount because it serves files from that tmpfs. The lazy unmount
  // detaches it even if something still holds it open.
  stop_pid(ganesha_);
  stop_pid(rpcbind_);
  ::umount2(small_.c_str(), MNT_DETACH);
}

NfsOrigin NfsServer::origin() const {
  NfsOrigin origin;
  origin.host = "127.0.0.1";
  origin.export_path = export_.string();
  return origin;
}

NfsOrigin NfsServer::small_origin() const {
  NfsOrigin origin = this->origin();
  origin.export_path = small_.string();
  return origin;
}

std::expected<std::unique_ptr<NfsServer>, std::string> NfsServer::start(const fs::path& root,
                                                                        std::uint64_t small_bytes) {
  // Owned from the start, so each early error return below runs the destructor, which stops any
  // child and detaches the tmpfs.
  std::unique_ptr<NfsServer> server(new NfsServer(root));
  fs::create_directories(server->export_);
  fs::permissions(server->export_, fs::perms(0755));
  fs::create_directories(server->small_);
  // Before ganesha starts, so that its export lies on the tmpfs.
  const std::string options = "size=" + std::to_string(small_bytes) + ",mode=0755";
  if (::mount("tlvn-nfs-small", server->small_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::unexpected(std::string("cannot mount the small export's tmpfs: ") + std::strerror(errno));
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before ganesha reads it.
  std::ofstream(root / "ganesha.conf")
      << "NFS_CORE_PARAM { Protocols=3; NFS_Port=" << kNfsPort << "; MNT_Port=" << kMountPort
      << "; NLM_Port=0; Rquota_Port=0; Enable_NLM=false; Enable_RQUOTA=false; Bind_addr=127.0.0.1; }\n"
      << "NFS_KRB5 { Active_krb5=false; }\nNFSV4 { Graceless=true; }\n"
      << "EXPORT { Export_Id=1; Path=" << server->export_.string()
      << "; Pseudo=/export; Access_Type=RW; Squash=No_Root_Squash; Protocols=3; Transports=TCP; SecType=sys; "
         "FSAL { Name=VFS; } }\n"
      << "EXPORT { Export_Id=2; Path=" << server->small_.string()
      << "; Pseudo=/small; Access_Type=RW; Squash=No_Root_Squash; Protocols=3; Transports=TCP; SecType=sys; "
         "FSAL { Name=VFS; } }\n";
  // Both pids are still -1 here, so this call launches both servers.
  if (auto ok = server->ensure_running(); !ok) return std::unexpected(ok.error());
  return server;
}

std::expected<void, std::string> NfsServer::start_rpcbind() {
  if (alive(rpcbind_)) return {};
  rpcbind_ = spawn_tied({*find_tool("rpcbind"), "-f"}, root_ / "rpcbind.log");
  if (!eventually([] { return tcp_answers(111); }, 10s)) return std::unexpected("rpcbind did not come up:\n" + log());
  return {};
}

std::expected<void, std::string> NfsServer::start_ganesha() {
  if (alive(ganesha_)) return {};
  ganesha_ = spawn_tied({*find_tool("ganesha.nfsd"), "-F", "-f", (root_ / "ganesha.conf").string(), "-L",
                         (root_ / "ganesha.log").string(), "-p", (root_ / "ganesha.pid").string(), "-N", "NIV_EVENT"},
                        root_ / "ganesha.out");
  paused_ = false;
  const std::string rpcinfo = *find_tool("rpcinfo");
  const bool up = eventually(
      [&] {
        if (!tcp_answers(kNfsPort) || !tcp_answers(kMountPort)) return false;
        // With no portmapper running there is nothing for rpcinfo to ask, so two open ports are
        // enough.
        if (!alive(rpcbind_)) return true;
        // Asks the portmapper for NFS (program 100003) and then MOUNT (100005), version 3 over
        // TCP, and calls each one. This catches a ganesha that listens but has not registered yet.
        return run_process({rpcinfo, "-t", "127.0.0.1", "100003", "3"}, {.timeout = 5s}).exit_code == 0 &&
               run_process({rpcinfo, "-t", "127.0.0.1", "100005", "3"}, {.timeout = 5s}).exit_code == 0;
      },
      20s);
  if (!up) return std::unexpected("ganesha did not come up:\n" + log());
  return {};
}

std::expected<void, std::string> NfsServer::ensure_running() {
  // A paused ganesha passes alive(), so the flag is tested too; a paused server is replaced, not
  // resumed.
  if (!paused_ && alive(rpcbind_) && alive(ganesha_)) return {};
  // Both afresh: ganesha registers with the portmapper only when it starts,
  // and a killed one leaves its registrations behind.
  stop_ganesha();
  stop_rpcbind();
  if (auto ok = start_rpcbind(); !ok) return ok;
  return start_ganesha();
}

std::expected<void, std::string> NfsServer::start_rpcbind_only() {
  // rpcbind is restarted as well, because the running one could still list the registrations of
  // the killed ganesha.
  stop_ganesha();
  stop_rpcbind();
  return start_rpcbind();
}

void NfsServer::stop_rpcbind() { stop_pid(rpcbind_); }
void NfsServer::stop_ganesha() {
  stop_pid(ganesha_);
  paused_ = false;
}
// A stop signal takes effect when each thread next reaches the kernel: a
// worker thread busy on another core can still answer a request sent just
// after kill() returns. Paused means every thread shows as stopped.
static bool every_thread_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string stat = read_text(it->path() / "stat");
    // The line reads "pid (name) state ...", and the name may itself contain ") ", so the last
    // match counts: in "41 (a) b) T" it is at index 8 and the state at index 10.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread has just ended
    const char state = stat[close + 2];
    // T is a thread stopped by a signal, t one stopped by a tracer.
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // An empty listing, or one that failed midway, does not count as stopped.
  return any && !ec;
}

void NfsServer::pause_ganesha() {
  if (ganesha_ <= 0 || ::kill(ganesha_, SIGSTOP) != 0) return;
  paused_ = true;
  // Polls every millisecond for at most ten seconds, then returns whatever the threads' state.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !every_thread_stopped(ganesha_) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
}
void NfsServer::resume_ganesha() {
  if (ganesha_ > 0) ::kill(ganesha_, SIGCONT);
  paused_ = false;
}

std::string NfsServer::log() const {
  std::string text;
  // Files that do not exist yet are skipped, so this also works for the error text of a server
  // that failed early.
  for (const char* name : {"rpcbind.log", "ganesha.out", "ganesha.log"}) {
    std::error_code ec;
    if (fs::exists(root_ / name, ec)) text += std::string("--- ") + name + "\n" + read_text(root_ / name);
  }
  return text;
}

}  // namespace tlvn::testing
