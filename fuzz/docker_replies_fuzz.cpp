// The Docker daemon's JSON replies (version, info, container and image
// lists, inspections, a created container's id, a refusal's message) on
// arbitrary bytes: each reader must give a value or the client's error
// without a fault (nlohmann's exceptions stay inside the reader).
#include <cstddef>
#include <cstdint>
#include <string>

#include "docker/docker_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docker = tlvn::docker;
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)docker::read_version_reply(body);
  (void)docker::read_info_reply(body);
  (void)docker::read_container_list_reply(body);
  (void)docker::read_container_inspect_reply(body);
  (void)docker::read_image_list_reply(body);
  (void)docker::read_image_inspect_reply(body);
  (void)docker::read_created_id_reply(body);
  (void)docker::read_refusal_message(body);
  return 0;
}
