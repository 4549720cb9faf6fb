/*
 * Turns a process-level error into one line of text: the kind picks a fixed prefix, and the fields
 * which that kind's factory filled supply the rest.
 */
#include "core/worker_error.hpp"

#include "util/text.hpp"

namespace tlvn {

std::string WorkerError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + io_.display();
    case Kind::Json:
      return "json: " + text_;
    case Kind::Tls:
      return "tls: " + text_;
    case Kind::PinVerification:
      return "pin verification failed: " + text_;
    case Kind::EnrollmentToken:
      return "enrollment token malformed: " + text_;
    case Kind::EnrollHttp:
      // Status 403 with the body "denied" reads "enroll HTTP 403: denied".
      return "enroll HTTP " + std::to_string(status_) + ": " + text_;
    case Kind::TokenlessRefused:
      return "tokenless enrollment refused; an explicit enrollment token is required: " + text_;
    case Kind::CertGeneration:
      return "certificate/key generation: " + text_;
    case Kind::IdentityStore:
      return "identity store: " + text_;
    case Kind::NotEnrolled:
      return "not enrolled: run `tolvane-worker enroll --controller <wss-url> --token <tv_enroll_...>` first";
    case Kind::WebSocket:
      return "websocket: " + text_;
    case Kind::Config:
      return "config: " + text_;
    case Kind::AlreadyRunning:
      return "another tolvane-worker process is already running (node lock: " + util::lossy_utf8(path_) + ")";
    case Kind::NodeLock:
      return "cannot acquire the tolvane-worker node lock at " + util::lossy_utf8(path_) + ": " + io_.display();
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points to a
  // kind added without a text. This return serves a value outside the enumerators and gives an
  // empty string.
  return {};
}

}  // namespace tlvn
