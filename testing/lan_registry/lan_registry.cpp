/*
 * Runs a real docker-registry process on a loopback port for as long as one LanRegistry object
 * lives. start() and start_plain() fill the test's folder with the configuration, and for TLS also
 * with the certificate, key and password file, then call serve(), which spawns the program and
 * polls until its port accepts. The port has to be chosen before config.yml is written, because
 * the program learns it from there. The object exists before the spawn, so a failed start destroys
 * it and the destructor receives whatever pid_ then holds.
 */
#include "lan_registry/lan_registry.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tlvn::testing {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRegistryProgram = "/usr/bin/docker-registry";

// A port of the IPv6 loopback that was free a moment ago.
std::uint16_t free_ipv6_port() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(addr);
  std::uint16_t port = 0;
  // The port in `addr` is still 0, which makes bind() pick a free one; getsockname() then reads
  // back which. If either call fails the result stays 0, and start() reports that no port is free.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin6_port);
  ::close(fd);
  return port;
}

// The IPv4 twin of free_ipv6_port(), used by start_plain(); 0 means failure here too.
std::uint16_t free_ipv4_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Makes one TCP connection to the loopback and closes it at once. Success shows that something
// listens on the port; no TLS or HTTP is exchanged, so it serves both kinds of registry.
bool accepts(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ::close(fd);
  return ok;
}

std::expected<void, std::string> run_step(const std::vector<std::string>& argv, const std::string& what) {
  const auto r = run_process(argv);
  // The error carries the tool's stderr first and then its stdout, so a skipped or failed test
  // shows the cause.
  if (r.exit_code != 0) return std::unexpected(what + " failed: " + r.err + r.out);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<LanRegistry>, std::string> LanRegistry::start(const fs::path& dir,
                                                                            const std::string& ca_pem,
                                                                            const std::string& ca_key_pem,
                                                                            const std::string& password) {
  if (::access(kRegistryProgram, X_OK) != 0)
    return std::unexpected("docker-registry is not installed (scripts/install-deps installs it)");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LanRegistry> registry(new LanRegistry(dir));
  std::error_code ec;
  fs::create_directories(dir / "data", ec);
  write_text(dir / "ca.pem", ca_pem);
  write_text(dir / "ca.key", ca_key_pem);
  // "IP:::1" is the prefix "IP:" followed by the address ::1. Both names are listed so that a
  // client can verify the certificate whether it connects by name or by address.
  write_text(dir / "server.ext", "subjectAltName=DNS:" + std::string(kHostName) + ",IP:::1\nextendedKeyUsage=serverAuth\n");
  const std::string d = dir.string();
  // -nodes leaves the new key unencrypted, as the registry has nobody to ask for a passphrase.
  if (auto ok = run_step({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", d + "/server.key", "-subj", "/CN=lan-registry", "-out", d + "/server.csr"},
                         "openssl req");
      !ok)
    return std::unexpected(ok.error());
  // The test CA signs the request. The extensions come from server.ext through -extfile, so that
  // file must be written before this step.
  if (auto ok = run_step(
          {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-days", "2", "-sha256", "-extfile", d + "/server.ext", "-out", d + "/server.crt"},
          "openssl x509");
      !ok)
    return std::unexpected(ok.error());
  // The registry reads bcrypt entries only.
  const auto hashed = run_process({"python3", "-W", "ignore", "-c",
                                   "import crypt,sys; print('registry:' + crypt.crypt(sys.argv[1], "
                                   "crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))",
                                   password});
  // rounds=16 is the lowest cost crypt.mksalt takes for bcrypt, which keeps the hashing quick. The
  // script prints a whole "registry:HASH" line, so its stdout is the complete password file.
  if (hashed.exit_code != 0) return std::unexpected("bcrypt of the password failed: " + hashed.err);
  write_text(dir / "htpasswd", hashed.out);

  registry->port_ = free_ipv6_port();
  if (registry->port_ == 0) return std::unexpected("no IPv6 loopback port is free");
  // The address is quoted because a bare "[" would start a list in YAML.
  write_text(dir / "config.yml",
             "version: 0.1\n"
             "log:\n  level: info\n"
             "storage:\n  filesystem:\n    rootdirectory: " +
                 d +
                 "/data\n"
                 "  delete:\n    enabled: true\n"
                 "http:\n  addr: \"[::1]:" +
                 std::to_string(registry->port_) +
                 "\"\n"
                 "  tls:\n    certificate: " +
                 d + "/server.crt\n    key: " + d +
                 "/server.key\n"
                 "    clientcas:\n      - " +
                 d +
                 "/ca.pem\n"
                 "auth:\n  htpasswd:\n    realm: tlvn-lan\n    path: " +
                 d + "/htpasswd\n");

  // The argument picks the address family that serve() polls and must match the address in
  // config.yml.
  if (auto served = registry->serve(true); !served) return std::unexpected(served.error());
  return registry;
}

std::expected<std::unique_ptr<LanRegistry>, std::string> LanRegistry::start_plain(const fs::path& dir) {
  if (::access(kRegistryProgram, X_OK) != 0)
    return std::unexpected("docker-registry is not installed (scripts/install-deps installs it)");
  std::unique_ptr<LanRegistry> registry(new LanRegistry(dir));
  std::error_code ec;
  fs::create_directories(dir / "data", ec);
  registry->host_ = "127.0.0.1";
  registry->port_ = free_ipv4_port();
  if (registry->port_ == 0) return std::unexpected("no IPv4 loopback port is free");
  // Without "tls" and "auth" sections the registry speaks plain HTTP and asks for no credentials.
  write_text(dir / "config.yml", "version: 0.1\n"
                                 "log:\n  level: info\n"
                                 "storage:\n  filesystem:\n    rootdirectory: " +
                                     dir.string() + "/data\n" + "http:\n  addr: \"127.0.0.1:" +
                                     std::to_string(registry->port_) + "\"\n");
  if (auto served = registry->serve(false); !served) return std::unexpected(served.error());
  return registry;
}

std::expected<void, std::string> LanRegistry::serve(bool ipv6) {
  const std::string d = dir_.string();
  const std::vector<std::string> args = {kRegistryProgram, "serve", d + "/config.yml"};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = d + "/registry.log";
  // Descriptor 1 is opened on the log first and then duplicated to 2; in the other order stderr
  // would miss the file. O_TRUNC drops the log of an earlier run in the same folder.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn returns the error number itself, so `rc` and not errno goes to strerror. The child
  // gets this process's environment.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, so it goes back to -1 before the destructor
    // reads it.
    pid_ = -1;
    return std::unexpected("docker-registry could not be started: " + std::string(std::strerror(rc)));
  }
  // Polls every 20 ms for up to 30 s, on the steady clock so that a change of the system time
  // cannot stretch or cut the wait.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (accepts(port_, ipv6)) return {};
    int status = 0;
    // A registry that has already exited, for example over a bad configuration, ends the wait
    // early. waitpid has reaped it, so its pid may be reused and must be forgotten.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Both a timeout and an early exit end here, with the program's own output as the explanation.
  return std::unexpected("docker-registry did not come up:\n" + log());
}

LanRegistry::~LanRegistry() {
  // Runs after failed starts too, when pid_ can be -1.
  stop_child(pid_, 10s);
}

std::string LanRegistry::authority() const { return host_ + ":" + std::to_string(port_); }

std::string LanRegistry::log() const { return read_text(dir_ / "registry.log"); }

}  // namespace tlvn::testing
