#pragma once
// A loopback HTTP/1.1 file server standing in for a peer's file route and for
// the upstream hub: serves files by path, honours "Range: bytes=N-" and
// "bytes=N-M", checks a bearer grant (401 when it is wrong or missing), and
// can be told per path to cut a body after some bytes, to ignore Range, or to
// send one byte more than the file holds. One thread per connection;
// keep-alive is honoured.
//
//   FileServer server;
//   server.put("/org/m/w.bin", bytes);
//   server.require_bearer("grant-1");
//   server.script("/org/m/w.bin", {.cut_after = 1000});
//   ... url = server.base_url() + "/org/m/w.bin" ...
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::testing {

struct FileScript {
  std::optional<std::size_t> cut_after;  // close the connection after this many body bytes
  int cut_times = 1;                     // how many answers are cut
  bool ignore_range = false;             // always 200 with the whole file
  bool extra_byte = false;               // one byte more than the file, announced
  std::optional<int> status;             // answer this status with an empty body
};

struct SeenRequest {
  std::string target;
  std::optional<std::string> range;
  std::optional<std::string> authorization;
};

class FileServer {
 public:
  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;

  // `target` as it appears in the request line (percent-encoded as sent).
  void put(const std::string& target, std::string content);
  void require_bearer(std::optional<std::string> grant);
  void script(const std::string& target, FileScript script);
  [[nodiscard]] std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
