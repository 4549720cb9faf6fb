/*
 * Runs a real containerd as a child process and drives it through ctr. The constructor writes the
 * config, forks and polls the gRPC socket; pid_ is set only once that socket accepts a connection,
 * so running() stays false after any failed start. ctr and import_image use the same socket, and
 * stop ends the child.
 */
#include "containerd/containerd_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child_process.hpp"

namespace tlvn::testing {

namespace fs = std::filesystem;

namespace {

bool containerd_answers(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = socket.string();
  // sun_path has 108 bytes on Linux and needs one for the ending zero: a path of 107 bytes fits,
  // one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// dir_ is declared before socket_, so it already exists when the default socket path is built from
// it.
ContainerdServer::ContainerdServer(fs::path grpc_socket)
    : socket_(grpc_socket.empty() ? dir_ / "c.sock" : std::move(grpc_socket)) {
  const auto d = dir_.path().string();
  fs::create_directories(socket_.parent_path());
  write_text(dir_ / "config.toml", "version = 2\nroot = \"" + d + "/root\"\nstate = \"" + d +
                                       "/state\"\n[grpc]\n  address = \"" + socket_.string() +
                                       "\"\n[ttrpc]\n  address = \"" + d + "/t.sock\"\n[debug]\n  address = \"" + d +
                                       "/d.sock\"\n");
  // Nothing allocates after the fork: another thread of the test (a gateway
  // already serving) may hold the allocator's lock, which the child would
  // wait on for ever.
  const std::string log_path = (dir_ / "containerd.log").string();
  const std::string config_path = (dir_ / "config.toml").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Close-on-exec drops this descriptor at the exec; the copy that dup2 puts on stderr does not
    // inherit the flag and stays open for containerd.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    ::execlp("containerd", "containerd", "--config", config_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Generous: a loaded two-core machine starts it in seconds, not the usual tenth.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // The child has ended, for instance with 127 because the exec failed. It is reaped here and
    // pid_ stays -1, so stop never gets a pid that is no longer ours.
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    if (containerd_answers(socket_)) {
      pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Time ran out with the child still alive. pid_ was never set, so the destructor could not find
  // it; it has to be stopped here.
  stop_child(pid, std::chrono::seconds(2));
}

ContainerdServer::~ContainerdServer() { stop(); }

void ContainerdServer::stop() {
  stop_child(pid_, std::chrono::seconds(5));
  // A second call, such as the destructor's after an explicit stop, must not pass on the old pid,
  // which the system may have reused.
  pid_ = -1;
}

std::string ContainerdServer::log() const {
  try {
    return read_text(dir_ / "containerd.log");
  } catch (...) {
    return {};
  }
}

ProcessResult ContainerdServer::ctr(const std::vector<std::string>& args, const std::string& ns) const {
  std::vector<std::string> argv{"ctr", "-a", socket_.string(), "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

bool ContainerdServer::import_image(const fs::path& tarball, const std::string& ns) const {
  const auto r = ctr({"images", "import", "--no-unpack", tarball.string()}, ns);
  return r.exit_code == 0;
}

}  // namespace tlvn::testing
