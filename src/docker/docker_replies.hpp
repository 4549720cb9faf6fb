#pragma once
// The readers of the Docker daemon's JSON replies, each on a reply's body as
// it arrived. The client reads every reply through them; they stand apart so
// that they can be given any bytes at all (the daemon's socket may be
// answered by anything that can listen on it).
#include <string>
#include <vector>

#include "docker/docker_types.hpp"

namespace tlvn::docker {

[[nodiscard]] DockerResult<DockerVersion> read_version_reply(const std::string& body);
[[nodiscard]] DockerResult<DockerInfo> read_info_reply(const std::string& body);
[[nodiscard]] DockerResult<std::vector<ContainerSummary>> read_container_list_reply(const std::string& body);
[[nodiscard]] DockerResult<ContainerInspect> read_container_inspect_reply(const std::string& body);
[[nodiscard]] DockerResult<std::vector<ImageSummary>> read_image_list_reply(const std::string& body);
[[nodiscard]] DockerResult<ImageInspect> read_image_inspect_reply(const std::string& body);
// The id of a created container.
[[nodiscard]] DockerResult<std::string> read_created_id_reply(const std::string& body);
// The text of a refusal: its "message", else the body as sent (cut, trimmed).
[[nodiscard]] std::string read_refusal_message(const std::string& body);

}  // namespace tlvn::docker
