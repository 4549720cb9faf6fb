#pragma once
// Which repositories of a hub the node shares: lists in the models inventory,
// serves on the peer route, describes to the controller, seeds into the
// shared origin, lists and reads from a mounted origin.
//
// The node runs as root and so can read what a local user keeps to itself in
// a hub they share with it. It passes on only what every local user may
// already read, or what is its own: a repository is shared when it is the
// node's (its ownership marker proven and bound to the folder, the folder of
// the node's uid), or when every folder from / down to the repository and
// below it lets others through (o+x) and every file in it lets others read
// (o+r), with the owning group and every entry of an access ACL granting as
// much: a user or group an ACL keeps out is a local user who may not read.
// Anything else is private to a user: left out of every listing and refused
// to peers.
//
// Judged from descriptors: each folder is opened without following a link
// and judged by its own fstat, each entry by an fstatat that follows no link;
// the folders above the hub are climbed by ".." from the hub's descriptor.
// A link carries no permission of its own and is not followed: what a
// snapshot link names is a file of the repository, judged where it stands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/confined_dir.hpp"

namespace tlvn::cache {

// The repository folder open at `repo` and everything below it may be read by
// every local user. False too when any of it cannot be read here.
[[nodiscard]] bool readable_by_every_user(const util::DirFd& repo);

// Whether the node shares the repository folder `name` of `hub`, open at
// `repo` (the caller's descriptor of that very folder).
[[nodiscard]] bool repo_shared(const util::DirFd& hub, std::string_view name, const util::DirFd& repo);

// What a reader of a repository the node does not share is told.
inline constexpr std::string_view kPrivateRepositoryText = "the repository is private to a user";

// The repository folder `name` of the hub open at `hub`, opened without
// following a link, when the node shares it. A caller that passes the
// repository on reads it through this descriptor only: a folder swapped in
// at the name after the judgement is never what is read. The error is none
// for a repository the node does not share, else why it could not be opened.
[[nodiscard]] std::expected<util::DirFd, std::optional<util::IoError>> open_shared_repo(const util::DirFd& hub,
                                                                                      std::string_view name);

// The repositories of the hub reached as open_hub_dir reaches it that stand
// as folders and that the node does not share: private to a user.
[[nodiscard]] std::size_t count_private_repositories(const std::filesystem::path& hub);

}  // namespace tlvn::cache
