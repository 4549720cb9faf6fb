#pragma once
// A stand-in for the controller: one TLS listener on 127.0.0.1 (port 0) that
// asks for the node's client certificate, with a small HTTP router in front.
// GET /ws/worker with an upgrade becomes a WebSocket session; every other
// request goes to the handlers registered with on_http (the enrollment and
// renewal endpoints can be added that way, in their own files).
//
// It runs on its own thread, so tests drive it from plain code while the node
// runs anywhere. Everything the node sends is recorded: the opening request
// (header order kept), every frame with its arrival time, and every HTTP
// request. Frames are scripted with send_text / send_close.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_controller/test_pki.hpp"

namespace tlvn::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  HeaderList headers;  // in the order sent
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
};

struct ReceivedFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string text;  // Text and Binary payloads, the reason of a Close
  std::optional<std::uint16_t> close_code;
  int session = 0;  // 1 for the first WebSocket session
  std::chrono::steady_clock::time_point at;

  // The text parsed as JSON (null when it is not JSON).
  [[nodiscard]] nlohmann::ordered_json json() const;
};

struct FakeControllerOptions {
  bool require_client_cert = true;
  // With require_client_cert off: still ask for a certificate and check it
  // when given, so one controller serves enrollment (no certificate yet) and
  // the worker socket (which then needs one).
  bool accept_client_cert = false;
  // Serve the CA after the leaf, so a node pinned to the CA finds its pin.
  bool send_ca_in_chain = true;
  // Off: every scripted text goes as one frame, however large (on, the
  // WebSocket layer cuts messages into frames of a few KiB).
  bool fragment_messages = true;
  // Off: data frames go to the text hook only and are not kept, so a load
  // generator's stream of replies costs no memory (frames() then lists
  // Close frames alone).
  bool record_data_frames = true;
};

class FakeController {
 public:
  using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;
  // Called on the controller's thread for every Text frame, after it is
  // recorded; it may script answers with send_text.
  using TextHook = std::function<void(FakeController&, const std::string& text)>;
  // The same with the number of the session that sent the frame (1 for the
  // first). Setting either hook removes the other.
  using SessionTextHook = std::function<void(FakeController&, int session, const std::string& text)>;

  explicit FakeController(const TestPki& pki, FakeControllerOptions options = {});
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "wss://127.0.0.1:<port>/ws/worker"
  [[nodiscard]] std::string url() const;

  // An HTTP route; GET /ws/worker registered here answers instead of upgrading.
  void on_http(std::string method, std::string path, HttpHandler handler);
  void on_text(TextHook hook);
  void on_session_text(SessionTextHook hook);

  // Scripted frames to the current session, written in order.
  void send_text(std::string text);
  void send_json(const nlohmann::ordered_json& value) { send_text(value.dump()); }
  void send_close(std::uint16_t code, std::string reason = {});
  void send_close_without_code();
  // Closes the TCP connection without a Close frame.
  void drop_connection();
  // Scripted frames to one session of several (numbered from 1, in the order
  // they opened); dropped when that session is not open.
  void send_text_to(int session, std::string text);
  void send_json_to(int session, const nlohmann::ordered_json& value) { send_text_to(session, value.dump()); }
  void send_close_to(int session, std::uint16_t code, std::string reason = {});
  // Closes that session's TCP connection without a Close frame.
  void drop_connection_to(int session);
  // The numbers of the sessions open now, in order.
  [[nodiscard]] std::vector<int> open_sessions() const;
  // Stop reading after this many data frames (Text/Binary) of a session: the
  // node's pings then go unanswered and nothing more is recorded.
  void set_read_limit(std::size_t frames);

  [[nodiscard]] std::vector<ReceivedFrame> frames() const;
  [[nodiscard]] std::vector<ReceivedFrame> texts() const;
  // Method, target and the header fields of the last opening request.
  [[nodiscard]] std::optional<HttpRequestRecord> upgrade_request() const;
  [[nodiscard]] std::vector<HttpRequestRecord> http_requests() const;
  // CN of the client certificate of the last TLS session (empty when none).
  [[nodiscard]] std::string client_subject() const;
  [[nodiscard]] int sessions() const;
  [[nodiscard]] std::chrono::steady_clock::time_point session_started() const;
  // Whether the newest session is open.
  [[nodiscard]] bool session_open() const;

  // Waits until the predicate over the recorded frames holds.
  bool wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_texts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_session_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and never says a word: a peer that
// will not speak TLS. Connections stay open until it is destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] int accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlvn::testing
