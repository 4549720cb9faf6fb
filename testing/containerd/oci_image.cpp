/*
 * Builds a one-layer OCI image layout on disk and packs it as a tarball. The parts are made from
 * the inside out, layer, config, manifest, index, because each names the one before it by digest
 * and size. Blobs are stored under blobs/sha256 by the hex of their digest, and a failed hash or
 * command throws.
 */
#include "containerd/oci_image.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_support.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The "sha256:" prefix is seven characters long, which is why blob file names are cut with
// substr(7).
std::string oci_file_digest(const fs::path& path) {
  const auto d = util::sha256_file(path);
  if (!d) throw std::runtime_error("hash " + path.string());
  return "sha256:" + util::to_hex(*d);
}

void oci_run(const std::vector<std::string>& argv) {
  const auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}

// Stores `path` (moved) as a blob of the layout; yields its digest.
std::string oci_store_blob(const fs::path& layout, const fs::path& path) {
  const auto digest = oci_file_digest(path);
  // A rename works only within one filesystem, so the file has to lie on the layout's own.
  fs::rename(path, layout / "blobs" / "sha256" / digest.substr(7));
  return digest;
}

std::string oci_store_text(const fs::path& layout, const std::string& text) {
  const auto digest = "sha256:" + util::sha256_hex(text);
  write_text(layout / "blobs" / "sha256" / digest.substr(7), text);
  return digest;
}

}  // namespace

OciImage build_oci_image(const fs::path& dir, const OciImageOptions& options) {
  OciImage out;
  const auto layout = dir / "layout";
  // Blobs left by an earlier build in the same folder would otherwise end up in the new tarball.
  fs::remove_all(layout);
  fs::create_directories(layout / "blobs" / "sha256");
  write_text(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");

  // The digest of the uncompressed layer, which the config lists; the manifest lists that of the
  // stored blob. They differ for the gzipped layer and are equal for a raw one.
  std::string diff_id;
  if (options.raw_layer) {
    out.layer_size = fs::file_size(*options.raw_layer);
    diff_id = oci_file_digest(*options.raw_layer);
    out.layer_digest = diff_id;
    out.layer_path = layout / "blobs" / "sha256" / diff_id.substr(7);
    // A link avoids copying a large blob, but needs the same filesystem and shares the bytes:
    // writing to either name changes both.
    fs::create_hard_link(*options.raw_layer, out.layer_path);
  } else {
    const auto src = dir / "layer-src";
    fs::create_directories(src);
    write_text(src / "hello.txt", options.file_content);
    // Fixed owner, group and time here, and gzip's -n below, keep the user and the clock out of
    // the digests.
    oci_run({"tar", "--numeric-owner", "--owner=0", "--group=0", "--mtime=@0", "-C", src.string(), "-cf",
             (dir / "layer.tar").string(), "hello.txt"});
    // Has to come before gzip, which replaces layer.tar with layer.tar.gz.
    diff_id = oci_file_digest(dir / "layer.tar");
    oci_run({"gzip", "-n", "-f", (dir / "layer.tar").string()});
    out.layer_size = fs::file_size(dir / "layer.tar.gz");
    out.layer_digest = oci_store_blob(layout, dir / "layer.tar.gz");
    out.layer_path = layout / "blobs" / "sha256" / out.layer_digest.substr(7);
  }

  const json config{{"architecture", "amd64"},
                    {"os", "linux"},
                    {"config", json::object()},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", json::array({diff_id})}}}};
  // Dumped once, so that the digest and the size in the manifest describe the very same bytes.
  const auto config_text = config.dump();
  out.config_digest = oci_store_text(layout, config_text);

  json manifest{{"schemaVersion", 2}};
  if (options.manifest_media_type) manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  manifest["config"] = {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                        {"digest", out.config_digest},
                        {"size", config_text.size()}};
  manifest["layers"] = json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                     {"digest", out.layer_digest},
                                     {"size", out.layer_size}}});
  out.manifest = manifest.dump();
  if (options.manifest_size) {
    manifest["annotations"] = {{"pad", ""}};
    // Measured with the empty pad in place, so each 'p' adds exactly one byte: with 400 bare bytes
    // and 1000 wanted, 596 would be short and 600 is right. A size equal to bare leaves the pad
    // empty.
    const auto bare = manifest.dump().size();
    if (*options.manifest_size < bare) throw std::runtime_error("manifest cannot be that small");
    manifest["annotations"]["pad"] = std::string(*options.manifest_size - bare, 'p');
    out.manifest = manifest.dump();
  }
  // Stored only after the padding, since the digest and the size in the index cover it.
  out.manifest_digest = oci_store_text(layout, out.manifest);

  const json index{{"schemaVersion", 2},
                   {"manifests",
                    json::array({{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                  {"digest", out.manifest_digest},
                                  {"size", out.manifest.size()},
                                  {"platform", {{"architecture", "amd64"}, {"os", "linux"}}},
                                  {"annotations", {{"io.containerd.image.name", options.name}}}}})}};
  write_text(layout / "index.json", index.dump());
  out.tarball = dir / "image.tar";
  oci_run({"tar", "-C", layout.string(), "-cf", out.tarball.string(), "."});
  return out;
}

}  // namespace tlvn::testing
