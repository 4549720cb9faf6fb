#pragma once
// The whole command line of tolvane-worker. Every flag is looked up by exact
// text: there is no generic option parser; "-h" or "--help" anywhere prints a
// short usage and nothing else happens.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::app {

// The value of a flag: the argument after the first argument equal to the
// flag, or the rest of the first argument that begins with flag + "=".
[[nodiscard]] std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// Runs the command line on args (without the program name); yields the exit status.
boost::asio::awaitable<int> cli_main(std::vector<std::string> args);

}  // namespace tlvn::app
