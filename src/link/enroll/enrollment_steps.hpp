#pragma once
// The steps token and LAN enrollment share: gathering what goes into the
// request (the machine id, a fresh key and its certificate request) and
// writing the identity the controller issued. Blocking work runs through
// spawn_blocking, off the I/O threads.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/worker_error.hpp"
#include "link/trust/client_key.hpp"
#include "link/enroll/enrollment_replies.hpp"

namespace tlvn::link {

struct EnrollmentRequestBasis {
  std::string installation_id;
  EnrollmentKeyMaterial material;
};

// The machine id (created on first use), then a fresh key with its request.
[[nodiscard]] boost::asio::awaitable<WorkerResult<EnrollmentRequestBasis>> prepare_enrollment_request();

// Stores `issued` with the node's key as the identity for the controller at
// host:port (persist_identity into `identity_dir`).
[[nodiscard]] boost::asio::awaitable<WorkerResult<void>> persist_issued_identity(std::filesystem::path identity_dir,
                                                                                 std::string controller_host,
                                                                                 std::uint16_t controller_port,
                                                                                 EnrollResponse issued,
                                                                                 std::string key_pem);

}  // namespace tlvn::link
