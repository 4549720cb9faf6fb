#pragma once
// The LAN step of engine image staging: the local Docker daemon pulls the
// image from a peer worker's LAN registry, which serves it from the peer's
// own image store under "tlvn/" + the hexadecimal bytes of the repository.
// The daemon authenticates with this node's client certificate (written to
// its certs.d folder for that registry) and with the transfer grant as the
// password of the user "registry"; a refused grant is renewed once through
// the controller. The image is then tagged with the name the controller
// asked for and the LAN name removed.
//
// certs.d layout ($TLVN_DOCKER_CERTS_DIR, else /etc/docker/certs.d):
//   <authority>/ca.crt       the controller CA (identity ca.pem)
//   <authority>/client.cert  the node's certificate (cert.pem)
//   <authority>/client.key   its private key (key.pem), mode 0600, never readable by others
// authority: "[host]:port" for a bare IPv6 address, else "host:port".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_client.hpp"
#include "link/commands/module_context.hpp"
#include "stage_operation/activity.hpp"
#include "stage_operation/model_ref.hpp"
#include "transfer/fetch/grant_store.hpp"

namespace tlvn::staging {

inline constexpr std::size_t kMaxLanRepositoryName = 255;
inline constexpr std::string_view kDefaultDockerCertsDir = "/etc/docker/certs.d";
inline constexpr std::string_view kDigestFallbackTag = "tlvn-digest";

[[nodiscard]] std::string registry_authority(std::string_view host, std::uint16_t port);
// "tlvn/" + each byte of the repository as two lower-case hexadecimal digits.
[[nodiscard]] std::string lan_repository_name(std::string_view repository);
// The tag a pulled image is given: the reference's tag, for a digest
// reference the tag written before "@", else "tlvn-digest".
[[nodiscard]] std::string canonical_tag(std::string_view reference);
[[nodiscard]] std::filesystem::path docker_certs_dir();

// Replaces one certs.d file through a sibling temporary file
// (".<name>.<pid>.<counter>.tmp", created exclusively without following a
// link; 0600 from the start for the key). A failure removes the temporary file.
[[nodiscard]] std::expected<void, std::string> write_registry_cert_file(const std::filesystem::path& path,
                                                                        std::string_view content, bool is_key);

[[nodiscard]] docker::RegistryAuth lan_registry_credentials(std::string grant);

// The pulled image's id, or the step's error text (image staging prefixes
// it with "LAN registry: " and falls back to the upstream pull).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> pull_from_lan_registry(
    std::shared_ptr<const link::ModuleContext> ctx, docker::DockerClient client, std::string reference,
    LanRegistrySource source, std::optional<ActivityProgressHandle> progress);

}  // namespace tlvn::staging
