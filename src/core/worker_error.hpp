/*
 * Carries one failure as a kind plus a few fields shared by all kinds. A fresh error comes from a
 * named factory, since the constructor is private, and that factory decides which fields are
 * filled; the rest stay empty or zero. Functions hand the error back through WorkerResult,
 * TLVN_TRY passes it up early, and display() turns it into text at the end.
 */
#pragma once
// The process-level error family: one case per area, each with its own
// display text. Command modules use ModuleError instead.
#include <cstdint>
#include <expected>
#include <string>

#include "util/io_error.hpp"

namespace tlvn {

class WorkerError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Json,
    Tls,
    PinVerification,
    EnrollmentToken,
    EnrollHttp,
    TokenlessRefused,
    CertGeneration,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    AlreadyRunning,
    NodeLock,
  };

  // The message stays inside the IoError, so text() is empty for this kind and a caller reads
  // io_error() or display().
  static WorkerError io(util::IoError e) { return WorkerError(Kind::Io, {}, {}, 0, std::move(e)); }
  static WorkerError json(std::string msg) { return WorkerError(Kind::Json, std::move(msg)); }
  static WorkerError tls(std::string msg) { return WorkerError(Kind::Tls, std::move(msg)); }
  static WorkerError pin_verification(std::string msg) { return WorkerError(Kind::PinVerification, std::move(msg)); }
  static WorkerError enrollment_token(std::string msg) { return WorkerError(Kind::EnrollmentToken, std::move(msg)); }
  // The status is kept apart from the body, so a caller can branch on http_status() without
  // parsing the text.
  static WorkerError enroll_http(std::uint16_t status, std::string body) {
    return WorkerError(Kind::EnrollHttp, std::move(body), {}, status);
  }
  static WorkerError tokenless_refused(std::string msg) { return WorkerError(Kind::TokenlessRefused, std::move(msg)); }
  static WorkerError cert_generation(std::string msg) { return WorkerError(Kind::CertGeneration, std::move(msg)); }
  static WorkerError identity_store(std::string msg) { return WorkerError(Kind::IdentityStore, std::move(msg)); }
  static WorkerError not_enrolled() { return WorkerError(Kind::NotEnrolled); }
  static WorkerError websocket(std::string msg) { return WorkerError(Kind::WebSocket, std::move(msg)); }
  static WorkerError config(std::string msg) { return WorkerError(Kind::Config, std::move(msg)); }
  static WorkerError already_running(std::string path) { return WorkerError(Kind::AlreadyRunning, {}, std::move(path)); }
  // Fills both the path and the I/O error, as display() prints the two together; already_running()
  // has a path only.
  static WorkerError node_lock(std::string path, util::IoError e) {
    return WorkerError(Kind::NodeLock, {}, std::move(path), 0, std::move(e));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text (message, or the body of EnrollHttp).
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Zero for every kind but EnrollHttp.
  [[nodiscard]] std::uint16_t http_status() const { return status_; }
  [[nodiscard]] const util::IoError& io_error() const { return io_; }
  [[nodiscard]] std::string display() const;

 private:
  // The order of the defaulted parameters matters: text and path are both strings, so swapping
  // them compiles and moves a path into the message.
  explicit WorkerError(Kind k, std::string text = {}, std::string path = {}, std::uint16_t status = 0,
                       util::IoError io = {})
      : kind_(k), text_(std::move(text)), path_(std::move(path)), status_(status), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  std::string path_;
  std::uint16_t status_ = 0;
  util::IoError io_;
};

// A function with nothing to yield returns WorkerResult<void>. TLVN_TRY does not fit that form,
// because it moves a value out of the result; test such a result by hand.
template <class T>
using WorkerResult = std::expected<T, WorkerError>;

}  // namespace tlvn

// Propagates the error of an expected-returning expression; g++ 12 has no
// and_then, so this is the one shorthand for an early return.
#define TLVN_TRY(var, expr)                                   \
  auto var##_result_ = (expr);                                \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)
