#pragma once
// A real NFSv3 server for tests: rpcbind and nfs-ganesha (FSAL VFS, NFSv3
// only) on 127.0.0.1 of a network namespace of the test's own, so their
// fixed ports (111, and the NFS and MOUNT ports below) collide with nothing
// on the host. The test binary first re-runs itself inside new network and
// mount namespaces (a veth pair gives ganesha the non-loopback IPv4 address
// it needs; a tmpfs on /run holds rpcbind's socket), so the client under
// test, and any process it starts, share that loopback. Both servers are
// started and stopped by pid and die with the test process.
//
//   static void SetUpTestSuite() {
//     if (auto inside = testing::enter_nfs_namespaces(); !inside) skip = inside.error();
//     else server = testing::NfsServer::start(dir);   // skip with .error() on failure
//   }
//   origin = server->origin();   // host 127.0.0.1, the real export path
//
// A second export lies on a tmpfs of a chosen size (mounted in the test's own
// mount namespace), for cases that need an origin that fills up.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/manifest.hpp"

namespace tlvn::testing {

// Re-runs this process inside fresh network and mount namespaces unless it
// already runs there (then returns). The error says why it cannot (not root,
// a tool missing): callers skip with it. `argv` is the command line to run
// again (a test binary's own, from GoogleTest, when empty).
[[nodiscard]] std::expected<void, std::string> enter_nfs_namespaces(std::vector<std::string> argv = {});

class NfsServer {
 public:
  static constexpr std::uint16_t kNfsPort = 2049;
  static constexpr std::uint16_t kMountPort = 20048;

  static constexpr std::uint64_t kSmallExportBytes = 4u << 20;

  // Exports ROOT/export (created) and ROOT/small, a tmpfs of `small_bytes`;
  // logs and configuration in ROOT. Waits until the portmapper names both
  // services. Must run inside enter_nfs_namespaces (the tmpfs mount stays in
  // the test's namespace).
  [[nodiscard]] static std::expected<std::unique_ptr<NfsServer>, std::string> start(
      const std::filesystem::path& root, std::uint64_t small_bytes = kSmallExportBytes);
  ~NfsServer();
  NfsServer(const NfsServer&) = delete;
  NfsServer& operator=(const NfsServer&) = delete;

  [[nodiscard]] const std::filesystem::path& export_dir() const { return export_; }
  // The export as a client names it (127.0.0.1, the real path, no ports).
  [[nodiscard]] NfsOrigin origin() const;
  // The tmpfs export's folder and origin.
  [[nodiscard]] const std::filesystem::path& small_export_dir() const { return small_; }
  [[nodiscard]] NfsOrigin small_origin() const;

  void stop_rpcbind();
  void stop_ganesha();
  // SIGSTOP and SIGCONT: the server keeps its connections and answers nothing.
  void pause_ganesha();
  void resume_ganesha();
  // Starts whatever a test stopped (ganesha again after rpcbind, so that it
  // registers), and waits until both answer; the error says what did not come up.
  [[nodiscard]] std::expected<void, std::string> ensure_running();
  // Starts only rpcbind (ganesha stays down: a portmapper without NFSv3).
  [[nodiscard]] std::expected<void, std::string> start_rpcbind_only();
  [[nodiscard]] std::string log() const;

 private:
  explicit NfsServer(std::filesystem::path root);
  [[nodiscard]] std::expected<void, std::string> start_rpcbind();
  [[nodiscard]] std::expected<void, std::string> start_ganesha();

  std::filesystem::path root_;
  std::filesystem::path export_;
  std::filesystem::path small_;
  pid_t rpcbind_ = -1;
  pid_t ganesha_ = -1;
  bool paused_ = false;
};

}  // namespace tlvn::testing
