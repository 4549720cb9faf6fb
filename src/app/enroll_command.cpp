/*
 * Enrolls this worker with a controller by token and leaves the resulting identity in the identity
 * directory. The controller address is checked first, an identity that already loads then ends the
 * command with success, and only after that is a token taken from standard input or the arguments
 * and passed to the link layer. Loading the identity and waiting on standard input go through
 * spawn_blocking, so the coroutine does not block on them itself.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/cli.hpp"
#include "app/subcommands.hpp"
#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "link/enroll/token_enrollment.hpp"
#include "link/session/controller_url.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::app {
namespace {

void write_stdout(std::string_view text) { (void)util::write_all(STDOUT_FILENO, text); }

// Reads until end of input, so a terminal or pipe has to be closed before enrollment goes on.
WorkerResult<std::string> read_stdin_text() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WorkerError::io(util::IoError::last()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a multi-byte character may straddle two reads.
  if (!util::is_valid_utf8(out))
    return std::unexpected(WorkerError::io(util::IoError(std::string("stream did not contain valid UTF-8"))));
  return out;
}

}  // namespace

boost::asio::awaitable<WorkerResult<int>> enroll_command(std::vector<std::string> args) {
  const auto controller = flag_value(args, "--controller");
  if (!controller) co_return std::unexpected(WorkerError::config("enroll needs --controller wss://host:port"));

  // Before anything is read or written.
  if (auto checked = link::validate_controller_authority(*controller); !checked)
    co_return std::unexpected(checked.error());

  const auto dir = identity_dir();
  auto load = [dir] { return load_identity(dir); };
  // Running the command again on an enrolled node succeeds without asking for a token.
  if (auto existing = co_await spawn_blocking(std::move(load)); existing) {
    log::info("already enrolled; keeping the persisted identity");
    co_return 0;
  }

  std::optional<std::string> token;
  if (std::find(args.begin(), args.end(), "--token-stdin") != args.end()) {
    auto text = co_await spawn_blocking(read_stdin_text);
    if (!text) co_return std::unexpected(text.error());
    // Drops the newline that a shell pipe usually leaves after the token.
    token = std::string(util::trim(*text));
  } else {
    token = flag_value(args, "--token");
  }
  if (!token || token->empty())
    co_return std::unexpected(
        WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)"));

  write_stdout("[worker] enrolling against " + *controller + " ...\n");

  if (auto enrolled = co_await link::enroll_with_token(*controller, *token, dir); !enrolled)
    co_return std::unexpected(enrolled.error());
  write_stdout("[worker] enrolled. Identity persisted under " + util::lossy_utf8(dir.string()) +
               ". Start the daemon with `tolvane-worker`.\n");
  co_return 0;
}

}  // namespace tlvn::app
