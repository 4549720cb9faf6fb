#pragma once
// Runs a program the node was told to run, without a shell: a bare name is
// looked up on the search path, standard input is empty, both outputs are
// captured, and the child leads a process group of its own. Blocking: call it
// on the blocking pool.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn {

struct ChildRequest {
  std::string program;
  std::vector<std::string> args;
  // "NAME=value" entries, the child's whole environment.
  std::vector<std::string> env;
  // Of each output only its last bytes are kept, so a chatty program cannot
  // grow the node's memory.
  std::size_t keep_tail = std::numeric_limits<std::size_t>::max();
  // Asked about every 100 ms while the program runs (none: never); once it
  // answers true the program's whole process group is killed.
  std::function<bool()> expired;
};

struct ChildOutcome {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;               // raw bytes; the tail of the output when it was longer
  std::string err;
  bool expired = false;  // the group was killed because its time was up
};

// Fails only when the program cannot be started: the system's text and
// " (os error N)".
[[nodiscard]] std::expected<ChildOutcome, std::string> run_child_captured(const ChildRequest& request);

// This process's environment less the variables whose name starts with `prefix`.
[[nodiscard]] std::vector<std::string> environment_without_prefix(std::string_view prefix);

}  // namespace tlvn
