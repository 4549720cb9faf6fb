#pragma once
// How the node reads an image reference written by an operator or by the
// controller: Docker's own convention, so a name means the same image here as
// it does to `docker pull`.
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::gateway {

// The registry of references that name none.
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";

struct ImageReference {
  std::string repository;  // normalised: always with a registry part
  std::string tag;         // "latest" when the reference names neither tag nor digest; empty with a digest
  std::string digest;      // "sha256:..." when the reference pins one
  [[nodiscard]] bool has_digest() const { return !digest.empty(); }
  bool operator==(const ImageReference&) const = default;
};

// A repository whose first "/"-separated piece holds "." or ":" or is
// "localhost" names its registry and stays as written; any other gets
// "docker.io/" in front, and "docker.io/library/" when it has no "/".
[[nodiscard]] std::string normalize_image_reference(std::string_view repository);

// Splits "repo[:tag][@digest]" (a digest wins over a tag written beside it).
// Never fails: what it cannot read stays in the repository.
[[nodiscard]] ImageReference parse_image_reference(std::string_view reference);

// The repository that a LAN registry name stands for: "tlvn/" and the
// repository's UTF-8 bytes in hexadecimal (either letter case), 1 to 255
// bytes. Nothing for any other name.
[[nodiscard]] std::optional<std::string> decode_lan_repository(std::string_view name);

}  // namespace tlvn::gateway
