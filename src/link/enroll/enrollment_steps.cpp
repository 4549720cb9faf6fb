/*
 * Runs the slow local work before and after the enrollment request, as coroutines that wait on
 * spawn_blocking. The key made in prepare_enrollment_request leaves in the returned material and
 * must come back as key_pem to persist_issued_identity, because the issued certificate belongs to
 * that key.
 */
#include "link/enroll/enrollment_steps.hpp"

#include "core/identity_store.hpp"
#include "core/runtime.hpp"

namespace tlvn::link {

boost::asio::awaitable<WorkerResult<EnrollmentRequestBasis>> prepare_enrollment_request() {
  auto machine_id_job = [] { return load_or_create_machine_id(); };
  auto installation_id = co_await spawn_blocking(std::move(machine_id_job));
  // Stops before the costly key generation when there is no machine id.
  if (!installation_id) co_return std::unexpected(installation_id.error());

  // RSA key generation takes a while: keep it off the I/O threads.
  auto keygen_job = [] { return enroll_key_and_csr(); };
  auto material = co_await spawn_blocking(std::move(keygen_job));
  if (!material) co_return std::unexpected(material.error());
  co_return EnrollmentRequestBasis{std::move(*installation_id), std::move(*material)};
}

boost::asio::awaitable<WorkerResult<void>> persist_issued_identity(std::filesystem::path identity_dir,
                                                                   std::string controller_host,
                                                                   std::uint16_t controller_port, EnrollResponse issued,
                                                                   std::string key_pem) {
  EnrolledIdentity enrolled{
      .controller_host = std::move(controller_host),
      .controller_port = controller_port,
      .worker_id = std::move(issued.worker_id),
      .org_id = std::move(issued.org_id),
      .role = std::move(issued.role),
      .cert_pem = std::move(issued.certificate),
      .ca_pem = std::move(issued.ca),
      .spki_pin = std::move(issued.spki_pin),
      .not_after = std::move(issued.not_after),
      .key_pem = std::move(key_pem),
  };
  // The job owns the directory and the identity by move, so it holds no reference into this
  // coroutine while it runs elsewhere.
  auto persist_job = [dir = std::move(identity_dir), enrolled = std::move(enrolled)] {
    return persist_identity(dir, enrolled);
  };
  co_return co_await spawn_blocking(std::move(persist_job));
}

}  // namespace tlvn::link
