#include "import/import_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/weights_verification.hpp"
#include "core/cache_roots.hpp"
#include "core/log.hpp"
#include "core/manifest_reading.hpp"
#include "import/engine/copy_import.hpp"
#include "import/engine/hugging_face_import.hpp"
#include "import/engine/import_publication.hpp"
#include "import/engine/private_hash.hpp"
#include "import/engine/private_import.hpp"
#include "import/import_engine_routines.hpp"
#include "import/import_source.hpp"
#include "import/move_reconciliation.hpp"
#include "import/source_access.hpp"
#include "stage_operation/activity.hpp"
#include "util/confined_dir.hpp"
#include "util/safe_root.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

ModelImportError fatal(std::string text) { return ModelImportError::message(std::move(text)); }

constexpr std::string_view kSourceGoneText = "model import source no longer exists";
constexpr std::string_view kAbsentAfterSourceText = "destination is absent after the source was consumed";
constexpr std::string_view kAbsentAfterRepositoryText = "destination is absent after the repository was consumed";
constexpr std::string_view kNoProofText =
    "source was consumed but the expected rootSha256 proof was not persisted; verify the destination manually before "
    "retrying";

// What one run shares between the ways an import can go.
struct Run {
  ImportEnvironmentPtr env;
  ModelImportOperationPtr operation;
  ImportRequest request;
  std::optional<Manifest> manifest;
  fs::path primary;  // canonical
  std::set<std::string> selected;
  std::vector<ImportedRepository> imported;
  std::vector<FailedRepository> failed;

  [[nodiscard]] fs::path target_of(const std::string& repo_id) const {
    return cache::join_hub_dir(primary) / cache::hf_repo_dir_name(repo_id);
  }
  [[nodiscard]] staging::ActivityProgressHandle activity(std::string name) const {
    return new_import_activity(*env, request.operation_id, std::move(name));
  }
};

// The cache change an import made, told through the caller's event sink.
asio::awaitable<void> announce_imported(ImportEnvironmentPtr env) {
  if (!env->announce_imported) co_return;
  auto announcing = env->announce_imported();
  co_await std::move(announcing);
}

ProbeRepository private_pseudo_repository(const Run& run, std::string repo_id, std::string content_root) {
  return ProbeRepository{.hf_repo = std::move(repo_id),
                         .revision = std::move(content_root),
                         .size_bytes = run.request.expected.total_bytes,
                         .source_relative_path = ".",
                         .unit_ids = run.request.selected_unit_ids,
                         .root_fully_listed = true,
                         .modes = run.request.expected.modes};
}

// A move interrupted between its two renames leaves the repository whole in
// its marked staging directory and nothing at the source or the target. That
// directory is then the only copy: when it is complete it is published, so a
// retry finishes the move instead of reporting the repository lost. Runs on
// the blocking pool under the repository's cache write. None: nothing to recover (the
// staging directory is left as it is).
struct RecoverMovedStaging {
  const cache::CacheWriteTransaction* write = nullptr;  // the caller's, held while the job runs
  ProbeRepository repository;
  bool private_target = false;
  std::string node_id;
  ModelImportOperationPtr operation;

  [[nodiscard]] bool complete_hub(const fs::path& staging) const {
    if (cache::read_repo_revision(staging) != repository.revision) return false;
    // The staging folder sits in the shared hub: its snapshot is looked at
    // without following a link.
    const auto snapshot = status_without_links(staging / "snapshots" / repository.revision);
    if (!snapshot || !S_ISDIR(snapshot->st_mode)) return false;
    const auto size = verify_destination_tree(staging);
    return size && *size == repository.size_bytes;
  }

  // The record valid for the handle and content root, and every file hashing
  // to the manifest; the verification writes the marker the published
  // repository needs, as a private publication does.
  [[nodiscard]] std::optional<std::uint64_t> complete_private(const fs::path& staging) const {
    auto metadata = cache::load_private_model_metadata(staging, repository.hf_repo, repository.revision);
    if (!metadata || !cache::weights_manifest_is_consistent(metadata->manifest) ||
        metadata->manifest.root_sha256 != repository.revision) {
      return std::nullopt;
    }
    const auto op = operation;
    const cache::HashCheck check = [op](std::optional<std::uint64_t>) -> std::expected<void, cache::WeightsError> {
      if (import_cancelled(*op)) return std::unexpected(cache::WeightsError::cancelled());
      return {};
    };
    auto verified = cache::run_weights_verification(
        {write->repo_dir(), private_snapshot_dir(staging, repository.revision), metadata->manifest, node_id, true},
        check);
    if (!verified) {
      write->drop_verification_record();
      return std::nullopt;
    }
    return metadata->manifest.total_size;
  }

  ImportResult<std::optional<std::uint64_t>> operator()() const {
    if (auto ok = check_operation_cancelled(*operation); !ok) return std::unexpected(ok.error());
    auto staging = import_staging_path(write->repo_dir(), repository.revision);
    if (!staging) return std::optional<std::uint64_t>{};
    if (read_staging_identity(*staging) != kMovedRepositoryTag) return std::optional<std::uint64_t>{};
    std::optional<std::uint64_t> size;
    if (private_target) {
      size = complete_private(*staging);
      if (import_cancelled(*operation)) return std::unexpected(ModelImportError::cancelled());
    } else if (complete_hub(*staging)) {
      size = repository.size_bytes;
    }
    if (!size) return std::optional<std::uint64_t>{};
    // A private staging folder is the node's private one until it becomes
    // the repository: the publication opens it to readers through the
    // descriptor it proved and holds, never by its name.
    if (auto published = publish_import(*write, *staging, repository.revision, *operation, false); !published) {
      if (private_target) write->drop_verification_record();
      return std::unexpected(published.error());
    }
    (void)util::unlink_entry_confined(staging_identity_path(*staging));
    return size;
  }
};

// The verification loop's step for one repository whose source is consumed.
asio::awaitable<ImportResult<void>> verify_consumed(Run& run, ProbeRepository repository, std::string_view absent_text,
                                                    bool private_target) {
  if (auto ok = check_operation_cancelled(*run.operation); !ok) co_return ok;
  const fs::path target = run.target_of(repository.hf_repo);
  // Quiet only once something may be written: a repository found in place
  // or in conflict is not the node's change.
  auto beginning = begin_import_write(run.env->target_locks,
                                      cache::WriteScope{.repo_id = repository.hf_repo,
                                                        .repo_dir = target,
                                                        .node_id = run.env->node_id,
                                                        .quiet_later = true,
                                                        .state = run.env->state},
                                      run.operation);
  auto write = co_await std::move(beginning);
  if (!write) co_return std::unexpected(write.error());
  auto state = check_import_destination(target, repository, private_target);
  if (!state) co_return std::unexpected(state.error());
  if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
    run.imported.push_back({repository.hf_repo, repository.revision, present->size, true});
  } else if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    run.failed.push_back({repository.hf_repo, conflict->message});
  } else {
    write->quiet();
    auto recovering = poll_engine_task(
        RecoverMovedStaging{&*write, repository, private_target, run.env->node_id, run.operation},
        std::string("model import recovery task failed"));
    auto recovered = co_await std::move(recovering);
    if (!recovered) {
      if (recovered.error().is_cancelled()) co_return std::unexpected(recovered.error());
      run.failed.push_back({repository.hf_repo, recovered.error().display()});
    } else if (*recovered) {
      log::info("published a moved repository left in its import staging directory",
                {{"hfRepo", repository.hf_repo}, {"revision", repository.revision}});
      run.imported.push_back({repository.hf_repo, repository.revision, **recovered, false});
    } else {
      run.failed.push_back({repository.hf_repo, std::string(absent_text)});
    }
  }
  co_return ImportResult<void>{};
}

void emit_phase(const Run& run, std::string name, std::string_view detail) {
  const auto handle = run.activity(std::move(name));
  staging::import_engine_progress_update(handle, detail);
}

// One repository through the Hugging Face engine; a cancellation ends the run.
asio::awaitable<ImportResult<void>> import_hub_repository(Run& run, RepositoryPlan plan) {
  const std::string hf_repo = plan.repository.hf_repo;
  HuggingFaceImport request{run.primary, std::move(plan), run.selected, run.request.mode, run.operation, run.env};
  auto importing = import_hugging_face_cache(std::move(request));
  auto done = co_await std::move(importing);
  if (done) {
    run.imported.push_back(std::move(*done));
  } else if (done.error().is_cancelled()) {
    co_return std::unexpected(done.error());
  } else {
    run.failed.push_back({hf_repo, done.error().display()});
  }
  co_return ImportResult<void>{};
}

struct PreflightProbe {
  std::optional<Manifest> manifest;
  std::string path;
  ModelImportOperationPtr operation;
  ImportResult<ImportPlan> operator()() const {
    const auto op = operation;
    auto plan = inspect_import_source(manifest, path, [op] { return check_import_cancelled(*op); });
    if (!plan) return std::unexpected(ModelImportError::check_failed(plan.error()));
    return std::move(*plan);
  }
};

struct Reconciliation {
  std::optional<Manifest> manifest;
  std::string path;
  ProbeModelFolderResponse plan;
  std::vector<std::string> selected;
  ModelImportOperationPtr operation;
  ImportResult<std::vector<ResidualRepository>> operator()() const {
    return reconcile_move_source(manifest, path, plan, selected, *operation);
  }
};

struct PrivateImportJob {
  PrivateImportTask task;
  ImportResult<PrivatePlacement> operator()() { return run_private_import(std::move(task)); }
};

// The folder probed again and compared with what the controller saw, before
// anything of a source still in place is imported; a selected unit whose mode
// has closed since ends the run.
asio::awaitable<ImportResult<ImportPlan>> reprobe(Run& run) {
  emit_phase(run, run.request.path, kAnalysingSourceDetail);
  auto probing = poll_engine_task(PreflightProbe{run.manifest, run.request.path, run.operation},
                                  std::string("model import preflight task failed"));
  auto fresh = co_await std::move(probing);
  if (!fresh) co_return std::unexpected(fresh.error());
  if (!import_plan_eq(fresh->response(), run.request.expected)) {
    co_return std::unexpected(fatal("model import source changed since the preflight; probe the folder again"));
  }
  for (const auto& unit : fresh->units) {
    if (!run.selected.contains(unit.id())) continue;
    const ModeAvailability& open = unit.modes().of(run.request.mode);
    if (open.available) continue;
    co_return std::unexpected(fatal(open.reason.value_or("selected import mode " +
                                                         std::string(title_of(run.request.mode)) +
                                                         " is unavailable")));
  }
  co_return std::move(*fresh);
}

// The selected repositories of a Hugging Face source (a cache or one
// repository folder), in the probe's order, each through the Hugging Face
// engine.
asio::awaitable<ImportResult<void>> import_hub_source(Run& run, ImportPlan fresh) {
  for (auto& plan : fresh.repository_plans) {
    if (auto ok = check_operation_cancelled(*run.operation); !ok) co_return ok;
    const bool selected = std::ranges::any_of(
        plan.planned_units, [&](const PlannedUnit& unit) { return run.selected.contains(unit.unit_id); });
    if (!selected) continue;
    auto step = import_hub_repository(run, std::move(plan));
    if (auto ok = co_await std::move(step); !ok) co_return ok;
  }
  co_return ImportResult<void>{};
}

// A folder of raw weights imported as a private model, from the target lock
// to the private engine's end: its content root is proven first, and the
// proof the controller persisted must match it.
asio::awaitable<ImportResult<void>> import_private_source(Run& run, ImportPlan fresh) {
  if (!run.request.slug) co_return std::unexpected(fatal("raw model import has no slug"));
  const std::string repo_id = "tlvn/" + *run.request.slug;
  const fs::path target = run.target_of(repo_id);
  auto beginning = begin_import_write(
      run.env->target_locks,
      cache::WriteScope{
          .repo_id = repo_id, .repo_dir = target, .node_id = run.env->node_id, .state = run.env->state},
      run.operation);
  auto write = co_await std::move(beginning);
  if (!write) co_return std::unexpected(write.error());
  const auto activity = run.activity(repo_id);

  auto hashing = run_private_hash_job(fresh.canonical_path, run.operation, activity);
  auto proof = co_await std::move(hashing);
  if (!proof) co_return std::unexpected(proof.error());
  const std::string root = proof->metadata.manifest.root_sha256;
  {
    const std::lock_guard hold(*activity.mutex);
    activity.state->last_emit = activity.clock->steady_now();
  }
  staging::Activity ready;
  ready.kind = activity.kind;
  ready.name = activity.name;
  ready.detail = std::string(kProofReadyDetail);
  ready.root_sha256 = root;
  ready.updated_at = activity.clock->unix_millis();
  staging::emit_activity_event(activity.sender, *activity.clock, activity.node_id, activity.operation_id,
                               std::move(ready));

  if (run.request.expected_root_sha256 && *run.request.expected_root_sha256 != root) {
    co_return std::unexpected(fatal("private model content root is " + root + ", expected persisted proof " +
                                    *run.request.expected_root_sha256));
  }
  const ProbeRepository pseudo = private_pseudo_repository(run, repo_id, root);
  auto state = check_import_destination(target, pseudo, true);
  if (!state) co_return std::unexpected(state.error());
  if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    run.failed.push_back({repo_id, conflict->message});
    co_return ImportResult<void>{};
  }
  if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
    if (run.request.mode == ImportMode::Move) {
      if (auto ok = remove_source_after_idempotent_move(proof->source_root, proof->source_identity, *run.operation);
          !ok)
        co_return ok;
    }
    run.imported.push_back({repo_id, root, present->size, true});
    co_return ImportResult<void>{};
  }
  auto staging = import_staging_path(target, root);
  if (!staging) co_return std::unexpected(staging.error());
  const std::uint64_t total = proof->metadata.manifest.total_size;
  PrivateImportJob job{PrivateImportTask{std::move(*proof), *staging, activity, &*write, root, run.operation,
                                         run.request.mode, run.env->reservations}};
  auto importing = poll_engine_task(std::move(job), std::string("private model import task failed"));
  auto imported = co_await std::move(importing);
  if (imported) {
    run.imported.push_back(
        {repo_id, root, total, false, imported->placement == Placement::Copied, std::move(imported->source_left)});
  } else if (imported.error().is_cancelled() || imported.error().kind() == ModelImportError::Kind::TaskFailed) {
    co_return std::unexpected(imported.error());
  } else {
    run.failed.push_back({repo_id, imported.error().display()});
  }
  co_return ImportResult<void>{};
}

// A retried move of a Hugging Face source that is gone: every repository of
// the probe must have been selected, and each must now stand in the cache (or
// be recovered from its import staging directory).
asio::awaitable<ImportResult<void>> verify_consumed_hub(Run& run) {
  const auto& plan = run.request.expected;
  const auto has_selected = [&](const ProbeRepository& r) {
    return std::ranges::any_of(r.unit_ids, [&](const std::string& id) { return run.selected.contains(id); });
  };
  if (!std::ranges::all_of(plan.repositories, has_selected)) {
    co_return std::unexpected(fatal("move source is absent while an unselected repository must remain present"));
  }
  for (const auto& repository : plan.repositories) {
    auto step = verify_consumed(run, repository, kAbsentAfterSourceText, false);
    if (auto ok = co_await std::move(step); !ok) co_return ok;
  }
  emit_phase(run, run.request.path, kVerifiedMovedDetail);
  co_return ImportResult<void>{};
}

// A retried move of a raw weights folder that is gone: the private model of
// the persisted content root must now stand in the cache (or be recovered from
// its import staging directory); with no persisted proof it fails.
asio::awaitable<ImportResult<void>> verify_consumed_private(Run& run) {
  if (!run.request.slug) co_return std::unexpected(fatal("raw move retry has no slug"));
  const std::string repo_id = "tlvn/" + *run.request.slug;
  if (!run.request.expected_root_sha256) {
    run.failed.push_back({repo_id, std::string(kNoProofText)});
    co_return ImportResult<void>{};
  }
  auto step = verify_consumed(run, private_pseudo_repository(run, repo_id, *run.request.expected_root_sha256),
                              kAbsentAfterSourceText, true);
  if (auto ok = co_await std::move(step); !ok) co_return ok;
  emit_phase(run, run.request.path, kVerifiedMovedDetail);
  co_return ImportResult<void>{};
}

// A move of a Hugging Face source that is still there: the reconciliation
// sorts its repositories into those still in the source, imported as usual,
// and those moved already, which must stand in the cache.
asio::awaitable<ImportResult<void>> reconciled_move(Run& run) {
  emit_phase(run, run.request.path, kReconcilingDetail);
  auto reconciling =
      poll_engine_task(Reconciliation{run.manifest, run.request.path, run.request.expected,
                                      run.request.selected_unit_ids, run.operation},
                       std::string("model move reconciliation task failed"));
  auto residual = co_await std::move(reconciling);
  if (!residual) co_return std::unexpected(residual.error());
  for (auto& entry : *residual) {
    if (auto ok = check_operation_cancelled(*run.operation); !ok) co_return ok;
    if (auto* in_source = std::get_if<ResidualInSource>(&entry)) {
      auto step = import_hub_repository(run, std::move(in_source->plan));
      if (auto ok = co_await std::move(step); !ok) co_return ok;
    } else {
      auto step = verify_consumed(run, std::get<MovedRepository>(entry).repository, kAbsentAfterRepositoryText, false);
      if (auto ok = co_await std::move(step); !ok) co_return ok;
    }
  }
  co_return ImportResult<void>{};
}

// Which of the above a run takes follows from whether the source folder is
// still there, whether it is raw weights, and whether the mode is move.
asio::awaitable<ImportResult<void>> import_by_source_state(Run& run) {
  // The folder as the operator named it, its links resolved as the probe
  // resolved them, one component at a time.
  const bool source_exists = resolve_all_links(fs::path(run.request.path)).has_value();
  const bool raw = run.request.expected.kind == ProbeSourceKind::RawWeights;
  const bool move = run.request.mode == ImportMode::Move;
  if (!source_exists) {
    if (!move) co_return std::unexpected(fatal(std::string(kSourceGoneText)));
    if (raw) {
      auto way = verify_consumed_private(run);
      co_return co_await std::move(way);
    }
    auto way = verify_consumed_hub(run);
    co_return co_await std::move(way);
  }
  if (move && !raw) {
    auto way = reconciled_move(run);
    co_return co_await std::move(way);
  }
  auto probing = reprobe(run);
  auto fresh = co_await std::move(probing);
  if (!fresh) co_return std::unexpected(fresh.error());
  if (fresh->kind == ProbeSourceKind::RawWeights) {
    auto way = import_private_source(run, std::move(*fresh));
    co_return co_await std::move(way);
  }
  auto way = import_hub_source(run, std::move(*fresh));
  co_return co_await std::move(way);
}

}  // namespace

asio::awaitable<ImportResult<ImportOutcome>> run_import_engine(ImportEnvironmentPtr env,
                                                               ModelImportOperationPtr operation) {
  if (auto ok = check_operation_cancelled(*operation); !ok) co_return std::unexpected(ok.error());
  Run run;
  run.env = env;
  run.operation = operation;
  run.request = operation->request;
  run.manifest = manifest_result_discard_error(read_manifest_or_message(env->manifest_path));
  const CacheRoots roots = resolve_cache_roots_from_worker_state(run.manifest);
  const fs::path primary = roots.primary.host_path;
  // The hub made by the node's own gate; nothing is written, the hub not
  // even made, where others may move entries.
  if (auto safe = util::ensure_safe_root(primary / cache::kHubDir); !safe) {
    const std::string text = safe.error().display();
    co_return std::unexpected(fatal(util::is_safe_root_refusal(safe.error()) ? text
                                                                            : "cannot create primary model hub: " + text));
  }
  auto canonical = resolve_all_links(primary);
  if (!canonical) {
    co_return std::unexpected(fatal("cannot resolve primary cache folder: " + os_error_text(canonical.error())));
  }
  run.primary = std::move(*canonical);
  run.selected = {run.request.selected_unit_ids.begin(), run.request.selected_unit_ids.end()};

  auto way = import_by_source_state(run);
  if (auto ok = co_await std::move(way); !ok) {
    // What the run published before the fatal ending is in the cache, and
    // the watcher was kept off those repositories while they were written:
    // without this event the controller's inventory would miss them.
    if (std::ranges::any_of(run.imported, [](const ImportedRepository& r) { return !r.already_present; })) {
      auto announcing = announce_imported(env);
      co_await std::move(announcing);
    }
    co_return std::unexpected(ok.error());
  }

  ImportOutcome outcome = import_outcome(run.request.operation_id, std::move(run.imported), std::move(run.failed));
  auto announcing = announce_imported(env);
  co_await std::move(announcing);
  co_return outcome;
}

asio::awaitable<void> run_model_import_operation(ImportEnvironmentPtr env, ModelImportOperationPtr operation,
                                                 ModelImportOperationRegistryPtr registry) {
  const std::string operation_id = operation->request.operation_id;
  ImportOperationResult result = std::unexpected(std::make_shared<const ModelImportError>(
      ModelImportError::task_failed("model import task failed", "the task ended without a result")));
  try {
    auto engine = run_import_engine(env, operation);
    auto ran = co_await std::move(engine);
    if (ran) {
      result = std::move(*ran);
    } else {
      result = std::unexpected(std::make_shared<const ModelImportError>(std::move(ran).error()));
    }
  } catch (const std::exception& e) {
    // Waiters must never be left without a result.
    log::error("model import task failed", {{"operationId", operation_id}, {"error", e.what()}});
    result = std::unexpected(
        std::make_shared<const ModelImportError>(ModelImportError::task_failed("model import task failed", e.what())));
  }
  staging::emit_activity_event(env->activity, *env->clock, env->node_id, operation_id, std::nullopt);
  store_import_result(*operation, std::move(result));
  registry->remove_if_same(operation_id, operation.get());
}

}  // namespace tlvn::import
