#pragma once
// OCI image-layout tarballs for `ctr images import`: one layer, a config, a
// manifest (optionally padded to an exact size, optionally without its own
// "mediaType"), and index.json naming the image through the
// "io.containerd.image.name" annotation.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tlvn::testing {

struct OciImage {
  std::filesystem::path tarball;
  std::string manifest;  // its exact bytes
  std::string manifest_digest;
  std::string config_digest;
  std::string layer_digest;
  std::uint64_t layer_size = 0;
  std::filesystem::path layer_path;  // the layer's bytes as stored
};

struct OciImageOptions {
  std::string name = "docker.io/local/tiny:1";
  // The one file of the layer; the layer is its tar, gzipped.
  std::string file_content = "hello from a tiny image\n";
  // A layer file used as it is instead (no tar, no gzip): for large blobs.
  std::optional<std::filesystem::path> raw_layer;
  // Pads the manifest with an annotation to exactly this many bytes.
  std::optional<std::size_t> manifest_size;
  bool manifest_media_type = true;
};

// Builds the layout under `dir` and tars it; throws when a step fails.
OciImage build_oci_image(const std::filesystem::path& dir, const OciImageOptions& options = {});

}  // namespace tlvn::testing
