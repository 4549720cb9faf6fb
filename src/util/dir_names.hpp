#pragma once
// The names in a directory, read whole before anything is done with them, so
// no caller walks a listing that its own work changes.
#include <dirent.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tlvn::util {

// Every name of an open directory stream ("." and ".." left out), in the
// order read; the stream is closed either way. The errno of a failed read.
[[nodiscard]] std::expected<std::vector<std::string>, int> read_dir_names(DIR* dir);

// Of a directory by path: the errno of the open or of the read.
[[nodiscard]] std::expected<std::vector<std::string>, int> dir_names(const std::filesystem::path& dir);

// Of the directory open at `fd`, read through a descriptor of its own: the
// caller's descriptor and its position stay as they are.
[[nodiscard]] std::expected<std::vector<std::string>, int> dir_names_at(int fd);

}  // namespace tlvn::util
