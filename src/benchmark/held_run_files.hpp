#pragma once
// Files a benchmark run leaves beside the node's other files until it ends
// (the private copy of the bench program, the job file): a run cut by
// SIGTERM or SIGKILL never reaches their removal. Each is held (flock,
// exclusive, on a read-only descriptor of it) from its creation until its
// run has removed it, and a starting worker removes every such file that
// nobody holds: one that another worker still holds (the other process of a
// handover, whose benchmark runs on) stays.
#include <expected>
#include <optional>
#include <string>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

// A read-only descriptor of the file just created at `name` of the folder
// open at `dir_fd` (open for writing at `written_fd`), locked, while the name
// still holds it; none when a starting worker's sweep got to it first (it
// removes what it locks, so the name is given up).
[[nodiscard]] std::expected<std::optional<util::UniqueFd>, util::IoError> hold_new_run_file(int dir_fd,
                                                                                            const std::string& name,
                                                                                            int written_fd);

// Removes `name` of the folder when it is the node's own regular file and
// nobody holds it, locked and checked to be the file at its name before the
// unlink; whether it went.
[[nodiscard]] bool remove_run_file_when_unheld(int dir_fd, const std::string& name);

}  // namespace tlvn::benchmark
