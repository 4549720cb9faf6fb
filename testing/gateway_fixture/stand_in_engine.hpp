#pragma once
// A stand-in inference engine on 127.0.0.1 (plain HTTP/1.1, port 0) for the
// data gateway's relay tests. Every request is recorded (method, target,
// headers in order, body). Answers by path:
//   /stream...  200, chunked, one chunk per release_chunk(), ended by end_stream()
//   /close...   the connection is closed without an answer
//   /hold...    the head is read and the body left unread until release_holds();
//               then the body is read and dropped piece by piece (its size is
//               recorded, not its bytes) and a JSON report answers
// Other bodies are read whole.
//   anything else: 200 with a JSON report of the request and a few headers a
//                  relay must not pass on ("connection: x-engine-private",
//                  "x-engine-private", "keep-alive"), plus "x-engine: stand-in"
// A faulty engine sends stray bytes between its answers: see stray_after.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tlvn::testing {

struct EngineRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::uint64_t body_size = 0;
  [[nodiscard]] bool has_header(const std::string& lower_name) const;
};

class StandInEngine {
 public:
  StandInEngine();
  ~StandInEngine();
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<EngineRequest> requests() const;
  // Streams waiting for their next chunk, summed over open /stream answers.
  void release_chunk(std::string text);
  void end_stream();
  // Requests held with their bodies unread, and their release.
  [[nodiscard]] std::size_t held() const;
  void release_holds();
  // Body bytes read so far by released holds, all together.
  [[nodiscard]] std::uint64_t held_bytes_read() const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t connections() const;
  // Sends `bytes` on the connection that carried the latest JSON report,
  // `delay` from now, outside any answer. An answer due on that connection
  // meanwhile waits for them and goes in the same send, just behind them:
  // they are read as the start of that answer if its request came first.
  void stray_after(std::string bytes, std::chrono::milliseconds delay);
  // Whether the JSON report to a request for `target` has gone (or met
  // the connection's end).
  [[nodiscard]] bool answered(std::string_view target) const;
  // Strays sent so far, on a connection the gateway still had open or not.
  [[nodiscard]] std::size_t strays_sent() const;
  // Stops listening and drops every connection; the port then refuses.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tlvn::testing
