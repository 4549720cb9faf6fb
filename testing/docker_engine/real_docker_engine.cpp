/*
 * Spawns dockerd as a child process, polls its socket until a ping succeeds, and only then puts
 * the recording proxy in front of it. The image imports and the destructor's network listing all
 * go through docker(), which runs the command line client against the engine. pid_ tells whether a
 * child is left to stop: start() sets it back to -1 when the spawn fails or the child has already
 * been reaped, and the destructor then skips the teardown. import_busybox_image() has to succeed
 * before import_busybox_image_as(), which reuses the tar left in root_.
 */
#include "docker_engine/real_docker_engine.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

extern char** environ;

namespace tlvn::testing {

namespace {

using namespace std::chrono_literals;

// Tries /usr/sbin and /sbin ahead of PATH, since a user's PATH may lack them. Empty entries are
// skipped: with PATH=/a::/b the folders tried are /usr/sbin, /sbin, /a and /b.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string("/usr/sbin:/sbin:") + (path ? path : "/usr/bin:/bin");
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    // The last entry has no colon after it. Without this break npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// GET /_ping straight on the engine's socket: true once it answers 200.
bool engine_answers(const std::filesystem::path& socket) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(socket.string()));
    // HTTP/1.0 has the server close the connection after its reply, which is what ends the read
    // below.
    const std::string request = "GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // Reading up to the close ends with an end-of-file error. Taking it in ec keeps it from being
    // thrown, which would turn a good reply into false.
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    // Expected while the engine starts: connect throws as long as the socket is absent or nobody
    // listens on it, and the caller polls again.
    return false;
  }
}

}  // namespace

// Once the engine object exists, each early return destroys it, so its destructor ends a child
// that is still running. `root` must exist beforehand, as the log file is opened in it.
std::expected<std::unique_ptr<RealDockerEngine>, std::string> RealDockerEngine::start(
    const std::filesystem::path& root, const std::filesystem::path& socket, const std::vector<std::string>& launcher) {
  const auto dockerd = find_program("dockerd");
  if (!dockerd) return std::unexpected("dockerd is not installed (scripts/install-deps installs docker.io)");
  if (::geteuid() != 0) return std::unexpected("dockerd needs root");

  std::unique_ptr<RealDockerEngine> engine(new RealDockerEngine(root));
  engine->socket_ = socket;
  std::vector<std::string> args = launcher;
  // No firewall rules and no default bridge, so the host's network setup is left alone. The vfs
  // driver copies layers as plain folders and needs no overlay mount.
  const std::vector<std::string> dockerd_args = {*dockerd,
                                                 "--iptables=false",
                                                 "--ip6tables=false",
                                                 "--bridge=none",
                                                 "--storage-driver=vfs",
                                                 "--data-root",
                                                 (root / "root").string(),
                                                 "--exec-root",
                                                 (root / "exec").string(),
                                                 "--pidfile",
                                                 (root / "d.pid").string(),
                                                 "-H",
                                                 "unix://" + engine->socket().string()};
  args.insert(args.end(), dockerd_args.begin(), dockerd_args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, so args must not change until the spawn is
  // done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root / "dockerd.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open above: descriptor 2 becomes a copy of whatever 1 is at that moment, so
  // both streams end up in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does not search PATH, so argv[0] must be a path; a launcher has to bring its own.
  // pid_ is later waited for and stopped, which is why a launcher must exec dockerd and not fork
  // it.
  const int rc = ::posix_spawn(&engine->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    engine->pid_ = -1;
    return std::unexpected("dockerd could not be started: " + std::string(std::strerror(rc)));
  }

  // Ready in well under a second here; a loaded machine gets some slack.
  bool up = false;
  // With a pause of 50 ms between pings, 30 s allows at most about 600 attempts.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (engine_answers(engine->socket())) {
      up = true;
      break;
    }
    int status = 0;
    // A dockerd that has exited cannot come up any more, so the wait ends early. This call also
    // reaps it; its number may then go to another process, so pid_ is cleared before the
    // destructor could signal it.
    if (::waitpid(engine->pid_, &status, WNOHANG) == engine->pid_) {
      engine->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The log text is copied into the error before the engine object goes.
  if (!up) return std::unexpected("dockerd did not come up:\n" + engine->log());

  engine->proxy_ = std::make_unique<FakeDockerServer>(root / "proxy.sock");
  engine->proxy_->proxy_to(engine->socket(), std::string(kEngineApiVersion));
  return engine;
}

// The order matters: network ids can be listed only while the engine answers, and their bridges
// are removed after it has stopped.
RealDockerEngine::~RealDockerEngine() {
  proxy_.reset();
  if (pid_ <= 0) return;
  // The bridge of a network a test made stays in the host's namespace once
  // the engine stops; a few dozen runs later the engines' address pools are
  // all taken and "network create" fails. Only this engine's own are removed
  // (other tests' engines may be running).
  const auto networks = docker({"network", "ls", "-q", "--no-trunc", "--filter", "type=custom"});
  stop_child(pid_, 20s);
  // A stopped engine may leave its default network namespace mounted.
  ::umount2((root_ / "exec" / "netns" / "default").c_str(), MNT_DETACH);
  std::istringstream ids(networks.out);
  for (std::string id; std::getline(ids, id);) {
    id = std::string(util::trim(id));
    // Passes over blank lines and anything too short to give a full bridge name.
    if (id.size() < 12) continue;
    // Docker names the bridge after the first 12 characters of the network id: 0123456789abcdef...
    // gives br-0123456789ab, 15 characters, the longest interface name Linux takes.
    const std::string bridge = "br-" + id.substr(0, 12);
    // Networks of other drivers have no such bridge, hence the lookup. The result is dropped
    // because a destructor has no one to report it to.
    if (::if_nametoindex(bridge.c_str()) != 0) (void)run_process({"ip", "link", "delete", bridge});
  }
}

std::string RealDockerEngine::log() const { return read_text(root_ / "dockerd.log"); }

// Uses the engine's own socket and not the proxy's, so these commands do not show up among the
// requests the proxy records.
RealDockerEngine::Cli RealDockerEngine::docker(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"docker", "-H", "unix://" + socket().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  // The command line must not pick up a context or settings of the machine's user.
  options.env["DOCKER_CONFIG"] = (root_ / "cli").string();
  options.env["DOCKER_HOST"] = std::nullopt;
  options.env["DOCKER_CONTEXT"] = std::nullopt;
  options.timeout = 120s;
  auto r = run_process(argv, options);
  return {r.exit_code, std::move(r.out), std::move(r.err)};
}

std::expected<void, std::string> RealDockerEngine::import_busybox_image() {
  const std::filesystem::path busybox = "/bin/busybox";
  if (::access(busybox.c_str(), X_OK) != 0) {
    return std::unexpected("/bin/busybox is missing (scripts/install-deps installs busybox-static)");
  }
  const auto rootfs = root_ / "busybox-rootfs";
  std::error_code ec;
  std::filesystem::create_directories(rootfs / "bin", ec);
  std::filesystem::create_directories(rootfs / "tmp", ec);
  std::filesystem::copy_file(busybox, rootfs / "bin" / "busybox", std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return std::unexpected("copying busybox failed: " + ec.message());
  std::filesystem::copy_file(TLVN_ENGINE_STAND_IN, rootfs / "bin" / kEngineStandIn.substr(5),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copying the stand-in engine failed: " + ec.message());
  for (const char* applet : {"sh", "sleep", "echo", "cat", "true", "false", "printf", "env", "ls", "kill", "seq", "yes",
                             "head", "wc", "date", "wget", "nc", "httpd"}) {
    // The relative target resolves inside the image's own /bin, and busybox picks the applet by
    // the name it is called with. An error here is not checked; on a second call the links already
    // exist.
    std::filesystem::create_symlink("busybox", rootfs / "bin" / applet, ec);
  }
  const auto tar = root_ / "busybox.tar";
  // -C with "." stores paths relative to rootfs, so its bin and tmp land at the root of the image.
  auto packed = run_process({"tar", "-C", rootfs.string(), "-cf", tar.string(), "."});
  if (packed.exit_code != 0) return std::unexpected("tar failed: " + packed.err);
  auto imported = docker({"import", tar.string(), std::string(kBusyboxImage)});
  if (imported.exit_code != 0) return std::unexpected("docker import failed: " + imported.err + imported.out);
  return {};
}

std::expected<void, std::string> RealDockerEngine::import_busybox_image_as(std::string_view name,
                                                                           std::string_view entrypoint) {
  const auto tar = root_ / "busybox.tar";
  // The entrypoint becomes the single element of a JSON array, which Docker runs without a shell:
  // "/bin/x -v" would be looked up as one program name, not split into words.
  auto imported = docker(
      {"import", "--change", "ENTRYPOINT [\"" + std::string(entrypoint) + "\"]", tar.string(), std::string(name)});
  if (imported.exit_code != 0) return std::unexpected("docker import failed: " + imported.err + imported.out);
  return {};
}

}  // namespace tlvn::testing
