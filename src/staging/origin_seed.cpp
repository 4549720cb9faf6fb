#include "staging/origin_seed.hpp"

#include <fmt/format.h>

#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/failure_class.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/origin_listing.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/storage_status.hpp"
#include "cache/write_transaction.hpp"
#include "core/cache_roots.hpp"
#include "core/identity_store.hpp"
#include "core/manifest.hpp"
#include "core/runtime.hpp"
#include "stage_operation/model_ref.hpp"
#include "staging/model_staging.hpp"
#include "staging/stage_activity.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using link::ModuleError;
using nfs::OriginTransferError;
using Published = std::expected<void, OriginTransferError>;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

ModuleError plain(std::string text) { return ModuleError::other(std::move(text)); }

// Ends the seed's activity on every way out once one was opened (the
// manifest check opens one of its own).
class SeedActivity {
 public:
  explicit SeedActivity(const link::ModuleContext& ctx) : ctx_(ctx) {}
  SeedActivity(const SeedActivity&) = delete;
  SeedActivity& operator=(const SeedActivity&) = delete;
  ~SeedActivity() { end(); }
  void opened() { open_ = true; }
  void end() {
    if (open_) end_stage_activity(ctx_);
    open_ = false;
  }

 private:
  const link::ModuleContext& ctx_;
  bool open_ = false;
};

}  // namespace

std::uint64_t seed_rate_bytes_per_second(const fs::path& manifest_path) {
  const auto manifest = load_manifest(manifest_path);
  if (!manifest) return kMiB;
  return static_cast<std::uint64_t>(manifest->peer_serve.aggregate_mibps) * kMiB;
}

std::optional<std::string> origin_free_space_refusal(std::string_view label, std::string_view repo_id,
                                                     std::uint64_t available, std::uint64_t needed) {
  if (available >= needed) return std::nullopt;
  return fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", label, available, repo_id,
                     needed);
}

namespace {

// The configured origin, once this node can write into it.
asio::awaitable<std::expected<cache::ModelOriginPtr, ModuleError>> writable_origin(
    std::shared_ptr<const link::ModuleContext> ctx, std::optional<SharedOrigin> shared, std::string repo_id) {
  if (!shared) {
    co_return std::unexpected(plain(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere to be published. "
        "Configure a shared model cache (Settings \u2192 Cache folders) first.",
        repo_id)));
  }
  cache::ModelOriginPtr origin = cache::open_model_origin(*shared);
  auto probing = origin->writable(ctx->clock);
  const bool writable = co_await std::move(probing);
  if (!writable)
    co_return std::unexpected(
        plain(fmt::format("The shared cache origin \"{}\" is not writable by this node.", origin->label())));
  co_return origin;
}

// Whether the origin already holds the repository. Nothing is published
// then, but a writer of the repository that died left its staging folder
// for whoever comes next: it is swept.
asio::awaitable<std::expected<bool, ModuleError>> origin_holds(cache::ModelOriginPtr origin, std::string repo_id,
                                                               std::string dir_name, ClockPtr clock) {
  auto listing = origin->read_repo(std::move(repo_id), clock);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(plain(std::move(listed).error()));
  if (!*listed) co_return false;
  auto sweeping = origin->sweep_stale(std::move(dir_name), std::move(clock));
  co_await std::move(sweeping);
  co_return true;
}

// The revision refs/main names in the node's complete copy of the repository.
asio::awaitable<std::expected<std::optional<std::string>, ModuleError>> local_copy_revision(fs::path local,
                                                                                            std::string repo_id) {
  auto reading = spawn_blocking([local]() -> std::optional<std::optional<std::string>> {
    if (!cache::repo_snapshot_complete(local)) return std::nullopt;
    return cache::read_repo_revision(local);
  });
  const auto held = co_await std::move(reading);
  if (!held)
    co_return std::unexpected(plain(fmt::format("This node does not hold a complete copy of \"{}\".", repo_id)));
  co_return *held;
}

// The local copy against what the payload asks for: its manifest (verified,
// under an activity of its own) or, without one, its revision.
asio::awaitable<std::optional<ModuleError>> refuse_local_copy(std::shared_ptr<const link::ModuleContext> ctx,
                                                              SeedModelPayload payload, fs::path local,
                                                              std::optional<std::string> local_revision,
                                                              std::string repo_id, SeedActivity& activity) {
  if (!payload.manifest) {
    if (payload.revision && local_revision != payload.revision) {
      co_return plain(fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.",
                                  repo_id, local_revision.value_or("none"), *payload.revision));
    }
    co_return std::nullopt;
  }
  activity.opened();
  ModelRef model{.hf_repo = repo_id, .source = "local", .manifest = std::move(payload.manifest)};
  auto verifying = verify_staged_snapshot(std::nullopt, local, nullptr, ctx, std::move(model), false, payload.revision);
  auto verified = co_await std::move(verifying);
  if (verified) co_return std::nullopt;
  const std::string text = fmt::format("Refusing to publish \"{}\": the local copy failed manifest verification ({}).",
                                       repo_id, verified.error().display());
  const std::uint8_t failure_class = cache::weights_error_stage_code(verified.error());
  co_return failure_class == cache::kNoFailureClass ? plain(text) : ModuleError::other_with_class(text, failure_class);
}

// The node's own id (NODE_ID, else its node id file) and its machine id
// name its staging directories on the origin: both stay this machine's
// across restarts and enrollments, where the controller's worker id need
// not be unique among the nodes that share an origin, and the machine id
// tells apart two machines whose node ids meet (one NODE_ID cloned with
// an image, ids equal once made safe for a name). Without a machine id the
// name gets a random one: nothing of an earlier seed is resumed then, and
// nothing of another machine's taken for this one's.
asio::awaitable<cache::StagingOwner> seed_staging_owner(std::shared_ptr<const link::ModuleContext> ctx) {
  auto identifying = spawn_blocking([] { return load_or_create_machine_id(); });
  auto machine_id = co_await std::move(identifying);
  co_return cache::StagingOwner{.node_id = ctx->settings.node_id.empty() ? ctx->node_id : ctx->settings.node_id,
                                .machine_id = machine_id ? std::move(*machine_id) : util::random_hex(16)};
}

// What a seed publishes and where from.
struct SeedSource {
  std::string repo_id;
  std::string dir_name;
  fs::path local;
  std::optional<std::string> revision;
};

// The local copy published into the origin at the seed's pace, once the
// origin has room for it, and found complete there afterwards.
asio::awaitable<std::expected<void, ModuleError>> publish_seed(std::shared_ptr<const link::ModuleContext> ctx,
                                                               cache::ModelOriginPtr origin,
                                                               cache::CacheWriteTransaction& write, SeedSource seed) {
  auto rating = spawn_blocking([manifest = ctx->manifest_path] { return seed_rate_bytes_per_second(manifest); });
  const auto rate = co_await std::move(rating);
  const auto limiter = transfer::new_gated_bandwidth_limiter(
      rate, ctx->state->shared_part<engine::InferenceTrafficGate>(), ctx->clock);
  auto sizing = spawn_blocking([local = seed.local] { return cache::repo_directory_size_bytes(local); });
  const std::uint64_t needed = co_await std::move(sizing);
  {
    auto asking = origin->available_bytes(ctx->clock);
    if (const auto available = co_await std::move(asking)) {
      if (auto refusal = origin_free_space_refusal(origin->label(), seed.repo_id, *available, needed))
        co_return std::unexpected(plain(std::move(*refusal)));
    }
  }

  std::string record = write.ownership_record(kSeedMarkerSource, seed.revision);
  auto pace = [limiter](std::uint64_t bytes) { return transfer::bandwidth_limiter_acquire(limiter, bytes); };
  auto owning = seed_staging_owner(ctx);
  cache::StagingOwner staging_owner = co_await std::move(owning);
  cache::OriginPublishRequest job{.repo_dir_name = seed.dir_name,
                                  .local_repo = seed.local,
                                  .ownership_record = std::move(record),
                                  .needed = needed,
                                  .pacer = pace,
                                  .staging_owner = std::move(staging_owner),
                                  .reservations = ctx->state->part<DiskReservationRegistry>()};
  auto publishing = origin->publish(std::move(job), ctx->clock);
  const Published published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(published.error().into_failure());

  auto listing = origin->read_repo(seed.repo_id, ctx->clock);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(plain(std::move(listed).error()));
  if (!*listed)
    co_return std::unexpected(
        plain(fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", seed.repo_id)));
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

asio::awaitable<std::expected<SeedOutcome, ModuleError>> seed_model_to_origin(
    std::shared_ptr<const link::ModuleContext> ctx, SeedModelPayload payload) {
  const std::string repo_id(util::trim(payload.hf_repo));
  if (repo_id.empty()) co_return std::unexpected(ModuleError::bad_payload("hfRepo is required"));
  // The id becomes a directory name in the cache and on the origin: one that
  // would stand for another repository's marker or staging directory is
  // refused before either is touched.
  if (auto checked = cache::check_repo_id(repo_id, "hfRepo"); !checked)
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
  // Local stagings and deletions of the repository, and other seeds and
  // removals of its origin copy, wait until this seed is done.
  auto beginning = cache::CacheWriteTransaction::begin(
      ctx->state->part<ModelTargetLockRegistry>(),
      cache::WriteScope{
          .repo_id = repo_id, .targets = cache::WriteTargets::Both, .node_id = ctx->node_id, .state = ctx->state});
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(plain("model seeding was cancelled"));
  cache::CacheWriteTransaction& write = *begun;

  auto loading = spawn_blocking([manifest = ctx->manifest_path] { return load_cache_roots(manifest); });
  CacheRoots roots = co_await std::move(loading);
  const std::string dir_name = cache::hf_repo_dir_name(repo_id);
  auto opening = writable_origin(ctx, roots.shared_origin, repo_id);
  auto origin = co_await std::move(opening);
  if (!origin) co_return std::unexpected(std::move(origin).error());
  const std::string label = (*origin)->label();
  auto looking = origin_holds(*origin, repo_id, dir_name, ctx->clock);
  const auto holds = co_await std::move(looking);
  if (!holds) co_return std::unexpected(holds.error());
  if (*holds) co_return SeedOutcome{.seeded = false, .hf_repo = repo_id};

  const fs::path local = cache::join_hub_dir(roots.primary.host_path) / dir_name;
  auto reading = local_copy_revision(local, repo_id);
  const auto local_revision = co_await std::move(reading);
  if (!local_revision) co_return std::unexpected(local_revision.error());

  SeedActivity activity(*ctx);
  auto checking = refuse_local_copy(ctx, std::move(payload), local, *local_revision, repo_id, activity);
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));

  begin_stage_activity(*ctx, "staging_model", std::string(kSeedActivityDetail), repo_id, "");
  activity.opened();
  auto publishing = publish_seed(ctx, *origin, write, SeedSource{repo_id, dir_name, local, *local_revision});
  if (auto published = co_await std::move(publishing); !published)
    co_return std::unexpected(std::move(published).error());

  activity.end();
  write.commit();
  cache::invalidate_status_caches(*ctx->state);
  auto polling = cache::CacheWriteTransaction::refresh_inventory(std::move(roots), ctx);
  co_await std::move(polling);
  co_return SeedOutcome{.seeded = true, .hf_repo = repo_id, .revision = *local_revision, .origin_path = label};
}

}  // namespace tlvn::staging
