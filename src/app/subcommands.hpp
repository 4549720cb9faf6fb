#pragma once
// The four subcommands. Each yields an exit status on success (0, or 70 after a
// crash-loop rollback) or the WorkerError that cli_main reports.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/worker_error.hpp"

namespace tlvn::app {

boost::asio::awaitable<WorkerResult<int>> run_command(std::vector<std::string> args);
boost::asio::awaitable<WorkerResult<int>> enroll_command(std::vector<std::string> args);
boost::asio::awaitable<WorkerResult<int>> apply_command(std::vector<std::string> args);
boost::asio::awaitable<WorkerResult<int>> install_manifest_command(std::vector<std::string> args);

}  // namespace tlvn::app
