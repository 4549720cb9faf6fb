#pragma once
// The answer to a command whose handler is not in this build yet: a plain
// error that names the kind, while the module still lists the command.
#include <string>
#include <string_view>

namespace tlvn::modules {

// "<kind> is not available in this build yet"
[[nodiscard]] std::string not_built_yet_text(std::string_view kind);

}  // namespace tlvn::modules
