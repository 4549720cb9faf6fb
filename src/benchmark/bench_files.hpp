#pragma once
// Folders the node writes a file into that another program then trusts (the
// verified bench program, the prompt corpus): they must belong to root or to
// this process's user and be writable by nobody else, or another user could
// swap the file between our check and its use.
#include <expected>
#include <filesystem>
#include <string>

#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

// Opens `dir` as a folder (its own last component not followed) and checks
// its owner and mode; the text says what is wrong.
[[nodiscard]] std::expected<util::UniqueFd, std::string> open_private_dir(const std::filesystem::path& dir);
// The same check of an open folder.
[[nodiscard]] std::expected<void, std::string> check_private_dir(int dir_fd);

}  // namespace tlvn::benchmark
