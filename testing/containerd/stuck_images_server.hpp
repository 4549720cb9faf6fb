#pragma once
// A gRPC server on a Unix socket that speaks containerd's Images service and
// never answers List: what a containerd holding its metadata lock (garbage
// collection, a large import) looks like to a client that has connected.
// Every other call is UNIMPLEMENTED. A List in flight ends when its caller
// gives up or the server is destroyed.
#include <filesystem>
#include <memory>

namespace tlvn::testing {

class StuckImagesServer {
 public:
  // running() is false when the socket could not be served.
  explicit StuckImagesServer(std::filesystem::path socket);
  ~StuckImagesServer();
  StuckImagesServer(const StuckImagesServer&) = delete;
  StuckImagesServer& operator=(const StuckImagesServer&) = delete;

  [[nodiscard]] bool running() const;
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  // List calls received so far.
  [[nodiscard]] int lists() const;

  struct State;

 private:
  std::filesystem::path socket_;
  std::unique_ptr<State> state_;
};

}  // namespace tlvn::testing
