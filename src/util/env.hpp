#pragma once
// Environment reads. A variable "counts as unset" when it is missing, not
// valid UTF-8 or empty.
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::util {

// Missing, not valid UTF-8 or empty gives nothing; the value is returned as stored.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);
// Like env_var, but a value that is only white space also gives nothing.
// The value is returned untrimmed.
[[nodiscard]] std::optional<std::string> env_var_nonempty(std::string_view name);
// The raw value when present and valid UTF-8 (empty allowed).
[[nodiscard]] std::optional<std::string> env_var_raw(std::string_view name);

}  // namespace tlvn::util
