#pragma once
// The small routines every image pull of the node shares: the pull's
// parameters for a reference, the reading of the daemon's progress stream,
// and the image-use record.
//
// Image-use record: <runtime dir>/image-use/<FNV-1a 64 of the reference>,
// whose whole content is the reference as pulled (no line end). The age sweep
// of engine images reads the file's modification time as the last use.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_client.hpp"
#include "link/json_dom.hpp"
#include "core/clock.hpp"
#include "stage_operation/activity.hpp"

namespace tlvn::staging {

struct ImagePullParameters {
  std::string from_image;
  std::string tag;  // empty for a reference pinned by digest
  bool operator==(const ImagePullParameters&) const = default;
};

// A digest reference is pulled as "<repository>@<digest>" with an empty tag;
// any other as its normalised repository and its tag ("latest" when none).
[[nodiscard]] ImagePullParameters image_pull_parameters(std::string_view reference);

// The next record of a pull's progress stream; nothing at its end. A record
// whose `error` member is set becomes an error that carries that message (its
// other members are dropped); a broken stream, or a line that is no JSON,
// passes through as the stream's error.
boost::asio::awaitable<docker::DockerResult<std::optional<link::Json>>> next_pull_progress_item(
    docker::DockerStream& stream);

// A pull whose daemon sends no progress line for this long is stopped: the
// daemon reports every layer's download and extraction as it goes, so
// silence this long means a registry that stalled, which would otherwise
// hold the staging for ever and keep the next source from being tried.
inline constexpr std::chrono::seconds kImagePullIdleLimit{300};

// Reads a pull's progress stream to its end, each item handed to `on_item`.
// Errors: "pull {reference}: {the stream's error}", or, when no item comes
// within the idle limit, "pull {reference}: no progress for 300 seconds; the
// registry stalled". The stream must outlive the wait.
boost::asio::awaitable<std::expected<void, std::string>> read_pull_to_end(
    docker::DockerStream& stream, std::string reference, ClockPtr clock,
    std::function<void(const link::Json&)> on_item);

// RUNTIME/image-use/ and the 64-bit FNV-1a (offset 0xcbf29ce484222325, prime
// 0x100000001b3) of the reference as 16 lower-case hex digits.
[[nodiscard]] std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir,
                                                          std::string_view reference);
// False only for the placeholder tag "<none>:<none>".
[[nodiscard]] bool is_tagged_image(std::string_view repo_tag);

// Writes the image-use record; every failure is ignored.
void record_image_use(const std::filesystem::path& runtime_dir, std::string_view reference);

// The item's "status", "id" and "progress", those present and not empty,
// joined by " · "; "pulling image layers" when there are none.
[[nodiscard]] std::string pull_progress_text(const link::Json& item);

// One snapshot with the text as its detail when a whole second has passed
// since the handle's last one (or its creation); otherwise nothing: progress
// lines are dropped, not delayed.
void emit_progress_throttled(const ActivityProgressHandle& handle, std::string_view text);

}  // namespace tlvn::staging
