#include "app/subcommands.hpp"

namespace tlvn::app {

boost::asio::awaitable<WorkerResult<int>> enroll_command(std::vector<std::string> /*args*/) {
  co_return std::unexpected(WorkerError::config("the enroll subcommand is not available in this build yet"));
}

}  // namespace tlvn::app
