#pragma once
// A LAN image registry for tests with the real Docker engine: Debian's
// docker-registry listening on [::1] (the engine counts 127.0.0.0/8 as an
// insecure registry and reads certs.d only for secure ones), serving TLS with
// a certificate the test CA signs for the name "lan-registry" and IP ::1,
// requiring a client certificate that CA signed, and basic auth for the user
// "registry" with one password. Stopped by pid when the object goes.
//
// The engine's reference grammar has no bracketed IPv6 host, so the engine
// reaches the registry by name: the test makes kHostName resolve to ::1 where
// the engine runs (a hosts file bound over /etc/hosts in the node).
//
//   auto registry = LanRegistry::start(dir.path(), pki.ca_pem(), pki.ca_key_pem(), "grant-2");
//   if (!registry) GTEST_SKIP() << registry.error();
//   ... (*registry)->authority() is "lan-registry:PORT" ...
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tlvn::testing {

class LanRegistry {
 public:
  static constexpr std::string_view kHostName = "lan-registry";

  // The error says why no registry can run here (not installed, openssl
  // failed, it did not come up): the caller skips or fails with it.
  [[nodiscard]] static std::expected<std::unique_ptr<LanRegistry>, std::string> start(const std::filesystem::path& dir,
                                                                                      const std::string& ca_pem,
                                                                                      const std::string& ca_key_pem,
                                                                                      const std::string& password);
  // The same registry serving plain HTTP without authentication on
  // 127.0.0.1, which the engine counts as an insecure registry: for pulls
  // that carry no credentials (a companion app's image). authority() is then
  // "127.0.0.1:PORT".
  [[nodiscard]] static std::expected<std::unique_ptr<LanRegistry>, std::string> start_plain(
      const std::filesystem::path& dir);
  ~LanRegistry();
  LanRegistry(const LanRegistry&) = delete;
  LanRegistry& operator=(const LanRegistry&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "lan-registry:PORT", the name Docker's certs.d folder of the registry carries.
  [[nodiscard]] std::string authority() const;
  [[nodiscard]] std::string log() const;

 private:
  explicit LanRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Runs docker-registry on dir_/config.yml and waits until it accepts.
  [[nodiscard]] std::expected<void, std::string> serve(bool ipv6);
  std::filesystem::path dir_;
  std::string host_ = std::string(kHostName);
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tlvn::testing
