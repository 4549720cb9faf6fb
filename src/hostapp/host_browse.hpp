#pragma once
// The controller's view of the host's directory tree: list the immediate
// subdirectories of one directory, or create one, always within the fixed
// folder policy. Blocking file-system work: run on the blocking pool.
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "hostapp/host_paths.hpp"

namespace tlvn::hostapp {

// {root "/", reason}: sent with every browse reply.
[[nodiscard]] nlohmann::ordered_json browse_scope();
// {error, scope}
[[nodiscard]] nlohmann::ordered_json browse_error_reply(std::string_view text);

// A blank path lists "/". Never fails: problems become a reply with `error`
// and `scope`.
[[nodiscard]] nlohmann::ordered_json browse_host_directory(std::string_view path);

// {ok, path (canonical), exists}; nothing is created unless the nearest
// existing ancestor with the rest of the path is selectable.
[[nodiscard]] std::expected<nlohmann::ordered_json, HostPathError> make_host_directory(std::string_view path);

}  // namespace tlvn::hostapp
