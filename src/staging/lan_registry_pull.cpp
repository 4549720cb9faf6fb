/*
 * Brings an image from a peer's registry into the local Docker daemon and leaves it there under
 * the name the caller asked for. pull_from_lan_registry drives the steps in order: check the host,
 * write the node's certificate files, encode the repository name, pull, then inspect, tag and drop
 * the LAN name. The certificate files have to be in place before the pull, because the daemon
 * reads them when it connects. The image id is read through the LAN name, so inspection and
 * tagging come before its removal. Errors travel as text from step to step, and a failing step
 * ends the pull, except for the one renewed attempt and the final removal.
 */
#include "staging/lan_registry_pull.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>

#include "core/identity_store.hpp"
#include "gateway/image_reference.hpp"
#include "staging/image_pull.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Gives each temporary name in this process its own number. Two pulls may write the same
// certificate file at once, and with equal names the second exclusive create would fail.
std::atomic<std::uint64_t> certs_temp_counter{0};

// Searches the message because pull_lan_reference has already turned the Docker error into text.
// The word is compared in lower case, so "Unauthorized" and "UNAUTHORIZED" both match.
bool mentions_refused_grant(std::string_view text) {
  return text.find("401") != std::string_view::npos ||
         util::to_lower_ascii(text).find("unauthorized") != std::string::npos;
}

// One pull of the LAN reference with the credentials, its progress read to
// the end; "pull {reference}: {error}" on failure.
asio::awaitable<std::expected<void, std::string>> pull_lan_reference(docker::DockerClient client,
                                                                     std::string lan_reference,
                                                                     docker::RegistryAuth auth,
                                                                     std::optional<ActivityProgressHandle> progress,
                                                                     ClockPtr clock) {
  const auto params = image_pull_parameters(lan_reference);
  auto open = client.pull_image(params.from_image, params.tag, std::move(auth));
  auto stream = co_await std::move(open);
  if (!stream) co_return std::unexpected(fmt::format("pull {}: {}", lan_reference, stream.error().display()));
  // The callback holds progress by reference. That is valid because progress lives in this
  // coroutine's frame, which stays until the read has finished.
  auto read = read_pull_to_end(*stream, lan_reference, std::move(clock), [&progress](const link::Json& item) {
    if (progress) emit_progress_throttled(*progress, pull_progress_text(item));
  });
  co_return co_await std::move(read);
}

}  // namespace

std::string registry_authority(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "a/b" becomes "tlvn/612f62": the slash turns into 2f, so the encoded part is one path component
// with no upper-case letters. An input of n bytes gives 5 + 2n characters.
std::string lan_repository_name(std::string_view repository) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "tlvn/";
  out.reserve(out.size() + repository.size() * 2);
  for (const char ch : repository) {
    // Without the unsigned cast, a byte above 0x7f could be negative where char is signed, and the
    // shift would then index before the digit table.
    const auto c = static_cast<unsigned char>(ch);
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::string canonical_tag(std::string_view reference) {
  // Only a reference with "@" is taken apart here; the others go through the gateway parser, with
  // "latest" for an empty tag.
  const auto at = reference.find('@');
  if (at == std::string_view::npos) {
    auto tag = gateway::parse_image_reference(reference).tag;
    return tag.empty() ? std::string("latest") : tag;
  }
  const std::string_view name = reference.substr(0, at);
  const auto colon = name.rfind(':');
  const auto slash = name.rfind('/');
  // A colon before the last slash belongs to a registry port, not a tag. In
  // "host:5000/app@sha256:..." the colon is at 4 and the slash at 9, so the fallback tag is used;
  // "app:1.2@sha256:..." gives "1.2". The size check turns away a colon with nothing after it.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash) && colon + 1 < name.size())
    return std::string(name.substr(colon + 1));
  return std::string(kDigestFallbackTag);
}

fs::path docker_certs_dir() {
  if (auto dir = util::env_var("TLVN_DOCKER_CERTS_DIR")) return fs::path(*dir);
  return fs::path(kDefaultDockerCertsDir);
}

// The content goes to a temporary file in the same folder and is then renamed over the target.
// Rename within one filesystem is atomic, so a reader such as the Docker daemon finds the old file
// or the whole new one, not a part.
std::expected<void, std::string> write_registry_cert_file(const fs::path& path, std::string_view content, bool is_key) {
  if (!path.has_parent_path() || path.parent_path().empty())
    return std::unexpected(std::string("certificate path has no parent"));
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create certs.d: " + util::IoError(ec).display());
  const fs::path temp = dir / fmt::format(".{}.{}.{}.tmp", util::lossy_utf8(path.filename().string()), ::getpid(),
                                          certs_temp_counter.fetch_add(1));
  // The private key is never readable by others, not even for a moment, and
  // a name planted in the folder is not written through.
  const mode_t mode = is_key ? 0600 : 0666;
  // The process umask narrows these modes, so certificates created with 0666 commonly end up as
  // 0644.
  util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected("write certs.d: " + util::IoError::last().display());
  // The removal has its own error code, so a failed clean-up cannot replace the error that led
  // here.
  const auto fail = [&temp](std::string text) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(text));
  };
  if (auto written = util::write_all(fd.get(), content); !written)
    return fail("write certs.d: " + written.error().display());
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("write certs.d: " + util::IoError::last().display());
  // The umask can take bits away from the mode given to open: with 0277 the key would come out as
  // 0400. This sets exactly 0600.
  if (is_key && ::fchmod(fd.get(), 0600) != 0) return fail("chmod client key: " + util::IoError::last().display());
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("publish certs.d: " + util::IoError::last().display());
  return {};
}

docker::RegistryAuth lan_registry_credentials(std::string grant) { return {"registry", std::move(grant)}; }

asio::awaitable<std::expected<std::string, std::string>> pull_from_lan_registry(
    std::shared_ptr<const link::ModuleContext> ctx, docker::DockerClient client, std::string reference,
    LanRegistrySource source, std::optional<ActivityProgressHandle> progress) {
  using Result = std::expected<std::string, std::string>;
  // The host becomes part of a folder name under certs.d, so a separator or NUL in it would change
  // which folder is written. The explicit length 3 is needed because the NUL would otherwise end
  // the literal.
  if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    co_return Result(std::unexpected(std::string("invalid registry host")));
  const auto identity = load_identity(identity_dir());
  if (!identity) co_return Result(std::unexpected("load worker identity: " + identity.error().display()));

  const std::string authority = registry_authority(source.host, source.port);
  const fs::path registry_dir = docker_certs_dir() / authority;
  // Docker looks for these file names in a registry's folder. They are rewritten on each call, so
  // a changed identity takes effect with the next pull. The pointers refer to identity, which
  // outlives the loop.
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.crt", &identity->ca_pem}, {"client.cert", &identity->cert_pem}, {"client.key", &identity->key_pem}};
  for (const auto& [name, content] : files) {
    const std::string_view file_name = name;
    if (auto written = write_registry_cert_file(registry_dir / name, *content, file_name == "client.key"); !written)
      co_return Result(std::unexpected(std::move(written).error()));
  }

  const auto parsed = gateway::parse_image_reference(reference);
  const std::string lan_name = lan_repository_name(parsed.repository);
  // With the five characters of "tlvn/", 125 repository bytes give exactly 255 and pass; 126 give
  // 257 and are refused.
  if (lan_name.size() > kMaxLanRepositoryName)
    co_return Result(std::unexpected(std::string("image repository is too long for the LAN registry encoding")));
  // A digest wins over a tag, so the pull is tied to the exact content the caller named.
  const std::string lan_reference = parsed.has_digest() ? fmt::format("{}/{}@{}", authority, lan_name, parsed.digest)
                                                        : fmt::format("{}/{}:{}", authority, lan_name, parsed.tag);

  auto first = pull_lan_reference(client, lan_reference, lan_registry_credentials(source.grant), progress, ctx->clock);
  auto pulled = co_await std::move(first);
  // Only a refused grant earns a second attempt; other errors fall through to the check below. The
  // store is made just for this renewal and starts with the grant that was refused.
  if (!pulled && mentions_refused_grant(pulled.error())) {
    auto store = std::make_shared<transfer::PeerGrantStore>(source.serving_node_id, "registry", std::nullopt,
                                                            std::nullopt, source.grant);
    auto refresh = transfer::refresh_peer_grant(
        transfer::GrantRefreshLink{ctx->node_id, ctx->outbound, ctx->clock, ctx->state}, store, source.grant);
    auto renewed = co_await std::move(refresh);
    if (!renewed) co_return Result(std::unexpected(std::move(renewed).error()));
    auto second = pull_lan_reference(client, lan_reference, lan_registry_credentials(*renewed), progress, ctx->clock);
    // Storing the second result in the same variable lets one check cover both attempts. A second
    // refusal is final.
    pulled = co_await std::move(second);
  }
  if (!pulled) co_return Result(std::unexpected(std::move(pulled).error()));

  auto inspect = client.inspect_image(lan_reference);
  auto inspected = co_await std::move(inspect);
  if (!inspected) co_return Result(std::unexpected("inspect pulled LAN image: " + inspected.error().display()));
  if (inspected->id.empty()) co_return Result(std::unexpected(std::string("pulled LAN image has no immutable id")));

  // Docker tags need a tag name even if the caller gave only a digest, which is why canonical_tag
  // supplies one.
  auto tag = client.tag_image(lan_reference, parsed.repository, canonical_tag(reference));
  auto tagged = co_await std::move(tag);
  if (!tagged) co_return Result(std::unexpected("tag canonical image: " + tagged.error().display()));

  // Only the LAN name goes; the image stays under its canonical name.
  auto remove = client.remove_image(lan_reference);
  (void)co_await std::move(remove);
  co_return Result(inspected->id);
}

}  // namespace tlvn::staging
