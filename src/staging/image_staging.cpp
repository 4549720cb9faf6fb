/*
 * Makes an engine image present in the local Docker store and returns the name or id to run it by.
 * stage_engine_image tries the requested name, then the id remembered in an alias file, then the
 * LAN registry if a source was given, then the upstream registry, and stops at the first success.
 * A LAN pull writes the alias file that lets a later staging of the same reference find the image
 * by id. Alias reads and writes run on the blocking pool, and their failures never fail the
 * staging.
 */
#include "staging/image_staging.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "docker/docker_client.hpp"
#include "gateway/images_event.hpp"
#include "stage_operation/activity.hpp"
#include "staging/image_pull.hpp"
#include "staging/lan_registry_pull.hpp"
#include "staging/stage_activity.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/io_error.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kImageStagingLog{"tolvane_worker::staging::image"};
constexpr std::string_view kLanPhase = "pulling from LAN image registry";
constexpr std::string_view kUpstreamPhase = "pulling from registry";

// The position in this table is the index read_json receives: 0 is canonical and the other is
// image_id. Reordering or adding a field means changing both.
constexpr util::JsonField kImageAliasFields[] = {{"canonical", true}, {"image_id", true}};
constexpr util::JsonRecord kImageAliasRecord{"struct ImageAlias", kImageAliasFields, util::UnknownKeys::Skip};

// A phase text at once: through the handle, else as a one-off report.
void announce_phase(const link::ModuleContext& ctx, const std::optional<ActivityProgressHandle>& handle,
                    std::string_view phase, const std::string& reference) {
  if (handle) {
    import_engine_progress_update(*handle, phase);
  } else {
    begin_stage_activity(ctx, "pulling_image", std::string(phase), "", reference);
  }
}

// A missing file, an unreadable one and one that does not parse all give none, so the staging
// simply goes on to the next source.
struct AliasRead {
  fs::path path;
  std::optional<ImageAlias> operator()() const {
    auto text = util::read_file(path);
    if (!text) return std::nullopt;
    return parse_image_alias(*text);
  }
};

// Holds its own path and text because it runs on the blocking pool. Failures come back as text,
// prefixed with the step that failed, for the caller to log.
struct AliasWrite {
  fs::path path;
  std::string text;
  // The failure's text, none on success.
  std::optional<std::string> operator()() const {
    if (!path.has_parent_path() || path.parent_path().empty()) return "alias path has no parent";
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "create image alias dir: " + util::IoError(ec).display();
    util::AtomicWriteOptions options;
    // The stem drops only the extension, so ab12.json is written through ab12.tmp.
    options.temp_name = path.stem().string() + ".tmp";
    if (auto written = util::write_file_atomic(path, text, options); !written)
      return "write image alias: " + written.error().display();
    return std::nullopt;
  }
};

// A failure to persist the alias only costs the next staging a pull.
asio::awaitable<void> persist_image_alias(fs::path runtime_dir, std::string reference, std::string image_id) {
  // The reference is copied and not moved, since the warning below still names it.
  AliasWrite job{image_alias_path(runtime_dir, reference), image_alias_text({reference, std::move(image_id)})};
  std::optional<std::string> failure;
  try {
    auto write = spawn_blocking(std::move(job));
    failure = co_await std::move(write);
  } catch (const std::exception& e) {
    // A throw from the pool job ends up in the same variable as a reported failure, so both lead
    // to one warning and the caller still returns its image.
    failure = std::string(e.what());
  }
  if (failure) kImageStagingLog.warn("could not persist LAN image alias", {{"image", reference}, {"error", *failure}});
}

// The upstream pull with its progress; "pull {reference}: {error}" on failure.
asio::awaitable<std::expected<void, std::string>> pull_upstream(docker::DockerClient client, std::string reference,
                                                                std::optional<ActivityProgressHandle> handle,
                                                                ClockPtr clock) {
  const auto params = image_pull_parameters(reference);
  auto open = client.pull_image(params.from_image, params.tag, std::nullopt);
  auto stream = co_await std::move(open);
  // Uses the same "pull {reference}:" prefix as read_pull_to_end, so a pull that fails to open and
  // one that breaks midway read alike.
  if (!stream) co_return std::unexpected(fmt::format("pull {}: {}", reference, stream.error().display()));
  // Capturing handle by reference is sound because it is a parameter kept in this coroutine's
  // frame, which stays suspended until the read ends. The stream relies on the same lifetime.
  auto read = read_pull_to_end(*stream, reference, std::move(clock), [&handle](const link::Json& item) {
    if (handle) emit_progress_throttled(*handle, pull_progress_text(item));
  });
  co_return co_await std::move(read);
}

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, ImageAlias& a) {
  return r.record(kImageAliasRecord, [&](std::size_t field, util::JsonReader& fr) {
    return field == 0 ? fr.read(a.canonical) : fr.read(a.image_id);
  });
}

fs::path image_alias_path(const fs::path& runtime_dir, std::string_view reference) {
  // The hash keeps the slashes and colons of a reference out of the file name.
  return runtime_dir / "image-aliases" / (util::sha256_hex(reference) + ".json");
}

std::optional<ImageAlias> parse_image_alias(std::string_view text) {
  auto alias = util::read_json_text<ImageAlias>(text);
  if (!alias) return std::nullopt;
  return std::move(*alias);
}

std::string image_alias_text(const ImageAlias& alias) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["canonical"] = alias.canonical;
  j["image_id"] = alias.image_id;
  // The replace handler substitutes invalid UTF-8 where the default would throw. A reference
  // altered that way no longer equals the requested one when read back, so its alias is ignored.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<std::expected<std::string, link::ModuleError>> stage_engine_image(
    std::shared_ptr<const link::ModuleContext> ctx, std::string image, std::optional<LanRegistrySource> source,
    std::optional<std::string> operation_id) {
  using Result = std::expected<std::string, link::ModuleError>;
  auto client = docker::connect_docker();
  if (!client) co_return Result(std::unexpected(link::ModuleError::capability_unavailable(std::move(client).error())));
  // Recorded before any lookup, so an image that is already present also has its last use renewed.
  record_image_use(ctx->runtime_dir, image);

  // Present under the requested name: one inspect and nothing else.
  {
    auto inspect = client->inspect_image(image);
    auto present = co_await std::move(inspect);
    // Any failed inspect, not just a missing image, moves on to the next source.
    if (present) co_return Result(image);
  }
  // Pulled from a peer before: present under its id.
  {
    std::optional<ImageAlias> alias;
    try {
      auto read = spawn_blocking(AliasRead{image_alias_path(ctx->runtime_dir, image)});
      alias = co_await std::move(read);
    } catch (const std::exception&) {
      alias.reset();
    }
    // The file must name exactly this reference. The id is then inspected too, because the alias
    // file can outlast the image it points to; in that case the pulls below take over.
    if (alias && alias->canonical == image) {
      auto inspect = client->inspect_image(alias->image_id);
      auto present = co_await std::move(inspect);
      if (present) co_return Result(alias->image_id);
    }
  }

  std::optional<ActivityProgressHandle> handle;
  // Created only after both local lookups have missed, so an image already in the store shows no
  // pull activity.
  if (operation_id) handle = new_activity_progress_handle(*ctx, *operation_id, "image", image);
  std::vector<std::string> failures;
  if (source) {
    announce_phase(*ctx, handle, kLanPhase, image);
    auto lan = pull_from_lan_registry(ctx, *client, image, *source, handle);
    auto pulled = co_await std::move(lan);
    if (pulled) {
      // The id is copied here because it is also the reply. The alias is written before the event
      // and the return, so the next staging can find it.
      auto persist = persist_image_alias(ctx->runtime_dir, image, *pulled);
      co_await std::move(persist);
      auto event = gateway::publish_images_event(ctx, *client);
      co_await std::move(event);
      co_return Result(std::move(*pulled));
    }
    // A LAN failure is not final: it is kept for the combined error and the upstream pull still
    // runs.
    failures.push_back("LAN registry: " + pulled.error());
    kImageStagingLog.warn("LAN image pull failed; falling back upstream",
                          {{"image", image}, {"error", pulled.error()}});
  }

  announce_phase(*ctx, handle, kUpstreamPhase, image);
  auto upstream = pull_upstream(*client, image, handle, ctx->clock);
  auto pulled = co_await std::move(upstream);
  if (pulled) {
    // No alias is needed on this path, since the image is returned under its requested name, which
    // the first inspect looks up.
    auto event = gateway::publish_images_event(ctx, *client);
    co_await std::move(event);
    co_return Result(image);
  }
  failures.push_back("upstream registry: " + pulled.error());
  std::string joined;
  // Failures are joined in the order tried, such as "LAN registry: timed out; upstream registry:
  // pull a:1: denied". Without a LAN source only the upstream part appears.
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  co_return Result(std::unexpected(
      link::ModuleError::other(fmt::format("All engine image sources failed for {}: {}", image, joined))));
}

}  // namespace tlvn::staging
