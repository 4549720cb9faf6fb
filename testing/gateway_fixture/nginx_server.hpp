#pragma once
// nginx-light serving a folder over plain HTTP on 127.0.0.1 (a free port),
// with its own config, pid file and temp paths under a temp folder; stopped
// by pid when destroyed. A real HTTP server for the gateway's relay to talk to.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "support/test_support.hpp"

namespace tlvn::testing {

class NginxServer {
 public:
  // Serves `root`; running() is false when nginx did not come up. With
  // `access_log`, every request is logged as one line "STATUS RANGE BYTES"
  // (RANGE "-" when the request had none) to access_log_path().
  explicit NginxServer(const std::filesystem::path& root, bool access_log = false);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  void stop();
  [[nodiscard]] std::filesystem::path access_log_path() const { return dir_ / "access.log"; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tlvn::testing
