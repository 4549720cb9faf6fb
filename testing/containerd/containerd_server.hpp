#pragma once
// A real containerd for one test: its config, root, state and the gRPC,
// ttrpc and debug sockets under a temp folder (the gRPC socket may be put
// elsewhere, e.g. at a fixed path inside a private mount namespace); stopped
// by pid when destroyed. `ctr` drives it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::testing {

class ContainerdServer {
 public:
  // running() is false when containerd did not come up (see log()).
  explicit ContainerdServer(std::filesystem::path grpc_socket = {});
  ~ContainerdServer();
  ContainerdServer(const ContainerdServer&) = delete;
  ContainerdServer& operator=(const ContainerdServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string log() const;
  void stop();

  // `ctr -a SOCKET -n NAMESPACE ARGS...`.
  ProcessResult ctr(const std::vector<std::string>& args, const std::string& ns = "moby") const;
  // Imports an image-layout tarball without unpacking it; true on success.
  bool import_image(const std::filesystem::path& tarball, const std::string& ns = "moby") const;

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace tlvn::testing
