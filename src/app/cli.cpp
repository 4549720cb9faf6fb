/*
 * Turns the argument list into one exit status. Requests that only print are answered first, then
 * refused flags are rejected, and what remains is dispatched on the first argument to one
 * subcommand coroutine. Each of these returns either an exit status or an error, and errors are
 * printed and mapped to a status at the end. The order of the checks matters, since the first
 * match ends the run.
 */
#include "app/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/subcommands.hpp"
#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/worker_error.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::app {
namespace {

// A failed write is deliberately dropped, so it never changes the exit status.
void write_out(int fd, std::string_view text) { (void)util::write_all(fd, text); }

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

constexpr std::string_view kUsage =
    "Usage: tolvane-worker [SUBCOMMAND] [OPTIONS]\n"
    "\n"
    "Subcommands:\n"
    "  run                 run the worker daemon (the default without a subcommand)\n"
    "  enroll              enroll this node with a controller's one-time token\n"
    "      --controller wss://HOST:PORT   the controller to enroll with (required)\n"
    "      --token-stdin                  read the token from standard input\n"
    "      --token TOKEN                  the token as an argument\n"
    "  apply               bring the node's application container in line with its manifest\n"
    "  install-manifest    install a rendered node manifest\n"
    "      --from FILE                    the rendered manifest (required)\n"
    "      --own-env K1,K2                environment keys the new manifest takes over\n"
    "      --reset                        replace the node's manifest whole, the old one archived\n"
    "\n"
    "Options:\n"
    "  -h, --help          print this usage and exit\n"
    "  -V, --version       print the build id and exit\n"
    "  --build-info        print the build information as JSON and exit\n"
    "\n"
    "See the README for the rest.\n";

}  // namespace

std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  // The "=" belongs to the prefix so that a longer flag cannot match: looking up "--token" skips
  // "--token-stdin", while "--token=abc" yields "abc" and "--token=" yields an empty string, not
  // nullopt.
  const std::string prefix = std::string(flag) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      // A flag in last place has no value, and the search ends here without looking further.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i].starts_with(prefix)) return args[i].substr(prefix.size());
  }
  return std::nullopt;
}

boost::asio::awaitable<int> cli_main(std::vector<std::string> args) {
  // Asked anywhere, help comes first: someone asking a root daemon how to
  // use it must not get it running, searching the network and enrolling.
  if (has_arg(args, "--help") || has_arg(args, "-h")) {
    write_out(STDOUT_FILENO, kUsage);
    co_return 0;
  }
  if (has_arg(args, "--build-info")) {
    auto info = build_info();
    if (!info) {
      // The general logging set-up below has not run yet on this path, so it is done here before
      // the error is logged.
      log::init_logging();
      log::error("cannot inspect the running executable", {{"error", info.error().display()}});
      co_return 1;
    }
    write_out(STDOUT_FILENO, write_build_info_json(*info) + "\n");
    co_return 0;
  }
  if (has_arg(args, "--version") || has_arg(args, "-V")) {
    write_out(STDOUT_FILENO, "tolvane-worker " + build_id() + "\n");
    co_return 0;
  }

  log::init_logging();

  for (const auto& a : args) {
    // Checked before dispatch, so the refusal holds for every subcommand and wherever the flag
    // stands.
    if (a == "--insecure" || a == "--no-verify" || a == "--allow-plaintext") {
      write_out(STDERR_FILENO, "[worker] refused: " + a +
                                   " does not exist. The worker\u2194controller channel is always wss+mTLS with an "
                                   "SPKI-pinned CA \u2014 there is no degraded mode (D11).\n");
      co_return 1;
    }
  }

  // Only an empty list defaults to "run"; a leading option is itself taken as the subcommand and
  // rejected as unknown.
  const std::string sub = args.empty() ? "run" : args.front();
  WorkerResult<int> result = 0;
  if (sub == "run") {
    result = co_await run_command(args);
  } else if (sub == "enroll") {
    result = co_await enroll_command(args);
  } else if (sub == "apply") {
    result = co_await apply_command(args);
  } else if (sub == "install-manifest") {
    result = co_await install_manifest_command(args);
  } else {
    write_out(STDERR_FILENO,
              "[worker] unknown subcommand '" + sub + "' (expected: enroll | apply | install-manifest | run)\n");
    co_return 1;
  }
  // Tests for the absence of an error, not for zero: a subcommand that yields 3 exits with 3 and
  // prints nothing here.
  if (result) co_return *result;
  write_out(STDERR_FILENO, "[worker] " + result.error().display() + "\n");
  // AlreadyRunning gets its own status, so a caller can tell it from other errors, which give 1.
  co_return result.error().kind() == WorkerError::Kind::AlreadyRunning ? 75 : 1;
}

}  // namespace tlvn::app
