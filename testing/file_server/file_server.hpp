#pragma once
// A loopback HTTP/1.1 file server standing in for a peer's file route and for
// the upstream hub: serves files by path, honours "Range: bytes=N-" and
// "bytes=N-M", checks a bearer grant (401 when it is wrong or missing), and
// can be told per path to cut a body after some bytes, to ignore Range, to
// send one byte more than the file holds, or to state no whole length in its
// "Content-Range" (a 416 states it as "bytes */N", as servers do). Ranged requests can be shaped by
// where their range starts (status, Retry-After, closed before the head, cut,
// surplus bytes, held until released). One thread per connection;
// keep-alive is honoured.
//
//   FileServer server;
//   server.put("/org/m/w.bin", bytes);
//   server.require_bearer("grant-1");
//   server.script("/org/m/w.bin", {.cut_after = 1000});
//   ... url = server.base_url() + "/org/m/w.bin" ...
#include <cstdint>
#include <limits>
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
  bool no_content_range = false;         // 206 and 416 answers state no whole length ("/*")
};

// Shapes the answers to ranged requests whose first byte lies in [from, below).
struct RangeScript {
  bool unranged = false;  // shapes the requests without Range instead
  std::uint64_t from = 0;
  std::uint64_t below = std::numeric_limits<std::uint64_t>::max();
  int times = -1;                          // answers shaped; -1: all
  std::optional<int> status;               // this status with an empty body
  std::optional<std::string> retry_after;  // sent with `status`
  bool close_before_head = false;          // the connection closes unanswered
  std::optional<std::size_t> cut_after;    // body bytes sent before the connection closes
  std::size_t surplus = 0;                 // bytes sent (and announced) beyond the range
  std::optional<std::size_t> hold_after;   // body bytes sent before waiting for release()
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
  // Scripts are tried in the order given; the first that matches shapes the answer.
  void script_range(const std::string& target, RangeScript script);
  // Every held answer goes on.
  void release();
  // Answers being sent now (a held one counts until its client goes away).
  [[nodiscard]] std::size_t answers_in_progress() const;
  // Answers held now.
  [[nodiscard]] std::size_t held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
