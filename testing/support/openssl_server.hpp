#pragma once
// `openssl s_server` in the background on a free loopback port, for tests of
// TLS clients against a real server that is not ours. It serves one client
// (-naccept 1); `reply` is written to its input, so the first client gets it
// once connected. Everything it prints is kept in a file in `dir`.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::testing {

class OpensslServer {
 public:
  // Up to five tries on fresh ports; running() tells whether one came up.
  OpensslServer(const TempDir& dir, const std::vector<std::string>& args, const std::string& reply = {});
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string output() const;
  // Waits for the server to end by itself once its one client has gone:
  // only then has it printed all it read. False after `limit`.
  [[nodiscard]] bool wait_until_done(std::chrono::milliseconds limit);
  void stop();

 private:
  bool launch(const std::vector<std::string>& args, const std::string& reply);

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tlvn::testing
