#pragma once
// The update public key fixed when the worker is built.
#include <optional>
#include <string>

namespace tlvn::release {

// The minisign public key (its base64 line) this build trusts, or nothing for
// a build made without one: such a build verifies nothing and so runs and
// installs nothing fetched from the controller.
[[nodiscard]] std::optional<std::string> parse_embedded_update_pubkey();

}  // namespace tlvn::release
