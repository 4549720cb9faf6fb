/*
 * Checks the exact user-visible text of WorkerError: a table pairs errors built by the factory
 * functions with the string that display() must give, and one loop compares them.
 */
#include "core/worker_error.hpp"

#include <gtest/gtest.h>

namespace tlvn {
namespace {

TEST(WorkerError, DisplayTexts) {
  struct Case {
    WorkerError error;
    std::string text;
  };
  // Errors that wrap an errno show both the system's message and the number, so ENOENT ends in "No
  // such file or directory (os error 2)" and EACCES in "(os error 13)". An empty detail keeps its
  // prefix with the trailing space, as "config: " shows.
  const std::vector<Case> cases = {
      {WorkerError::io(util::IoError::from_errno(ENOENT)), "io: No such file or directory (os error 2)"},
      {WorkerError::json("bad"), "json: bad"},
      {WorkerError::tls("x"), "tls: x"},
      {WorkerError::pin_verification("x"), "pin verification failed: x"},
      {WorkerError::enrollment_token("x"), "enrollment token malformed: x"},
      {WorkerError::enroll_http(403, "denied"), "enroll HTTP 403: denied"},
      {WorkerError::tokenless_refused("x"),
       "tokenless enrollment refused; an explicit enrollment token is required: x"},
      {WorkerError::cert_generation("x"), "certificate/key generation: x"},
      {WorkerError::identity_store("x"), "identity store: x"},
      {WorkerError::not_enrolled(),
       "not enrolled: run `tolvane-worker enroll --controller <wss-url> --token <tv_enroll_...>` first"},
      {WorkerError::websocket("x"), "websocket: x"},
      {WorkerError::config(""), "config: "},
      {WorkerError::already_running("/run/lock/tolvane-worker.lock"),
       "another tolvane-worker process is already running (node lock: /run/lock/tolvane-worker.lock)"},
      {WorkerError::node_lock("/run/lock/tolvane-worker.lock", util::IoError::from_errno(EACCES)),
       "cannot acquire the tolvane-worker node lock at /run/lock/tolvane-worker.lock: Permission denied (os error "
       "13)"},
  };
  // EXPECT and not ASSERT, so one wrong text does not hide mismatches in the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace tlvn
