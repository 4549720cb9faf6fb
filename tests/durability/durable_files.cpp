/*
 * Builds a table of durable files, each with a writer, a reader and sometimes a setup step, all
 * working below a directory given by the caller. A writer stores version 0, the old content, or
 * another version, the new content, through the node's own functions. The reader loads the result
 * back and reduces it to a text that differs between the two versions, or to an error when the
 * stored state is not whole. Values that change on every write are left out of that text, since
 * they would make equal versions look different. Where an entry needs a setup, it must run before
 * the writer.
 */
#include "durable_files.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cache/cache_repositories.hpp"
#include "cache/weights_verification.hpp"
#include "cache/write_transaction.hpp"
#include "core/command_state.hpp"
#include "core/identity_store.hpp"
#include "core/manifest.hpp"
#include "core/node_lock.hpp"
#include "core/worker_state.hpp"
#include "engine_launch/process_state.hpp"
#include "gpu/xid_journal.hpp"
#include "handover/handover_prepare.hpp"
#include "handover/handover_store.hpp"
#include "rgb/durable_effect.hpp"
#include "transfer/fetch/chunked_download.hpp"
#include "transfer/fetch/http_download.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::testing {

namespace fs = std::filesystem;

namespace {

// Error types differ between the modules: one that converts to std::string is returned as it is,
// and any other must offer display(). The choice is made at compile time, so an error type with
// neither does not build.
template <class E>
std::string text_of(const E& error) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return error;
  } else {
    return error.display();
  }
}

// A writer's or reader's result as the table's types.
template <class T>
Written done(const T& result) {
  if (!result) return std::unexpected(text_of(result.error()));
  return {};
}

Written put(const fs::path& path, std::string_view text) {
  // The error code is not checked, because a missing directory makes the open below fail and is
  // reported there.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only at the flush is
  // reported too.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// The worker id, pin, key and both certificates all carry the version's tag, so a set mixed from
// two versions shows up in the reader's text. The remaining fields are the same in both.
EnrolledIdentity enrolled(int version) {
  const std::string tag = version == 0 ? "old" : "new";
  return {.controller_host = "ctl.example",
          .controller_port = 8443,
          .worker_id = "w-" + tag,
          .org_id = "org",
          .role = "worker",
          .cert_pem = "CERT " + tag,
          .ca_pem = "CA " + tag,
          .spki_pin = "pin-" + tag,
          .not_after = "2030-01-01T00:00:00Z",
          .key_pem = "KEY " + tag};
}

// Generation, token and state differ between the versions; the rest is fixed. The Aborted record
// of version 0 also serves as the starting point that the HandoverPreparation entry replaces.
handover::HandoverRecord handover_record(int version) {
  handover::HandoverRecord r;
  r.generation = version == 0 ? "0123456789abcdef" : "fedcba9876543210";
  r.token = std::string(64, version == 0 ? 'a' : 'b');
  r.expected_artifact_sha256 = std::string(64, 'c');
  r.old_pid = 1;
  r.old_start_ticks = 1;
  r.gateway_port = 9001;
  r.old_gateway_port = 9000;
  r.created_at_ms = 1;
  r.expires_at_ms = 2;
  r.state = version == 0 ? handover::HandoverState::Aborted : handover::HandoverState::Prepared;
  return r;
}

// The directory form of the repository id "org/name" used in mark_owned; the two must keep naming
// the same repository.
constexpr std::string_view kRepo = "models--org--name";

// The node writes its ownership marker only within a cache write; the test
// holds the repository's target itself, so no lock is waited for.
Written mark_owned(const fs::path& dir, int version) {
  boost::asio::io_context io;
  auto begun = boost::asio::co_spawn(
      io,
      cache::CacheWriteTransaction::begin(ModelTargetLockRegistry{},
                                          cache::WriteScope{.repo_id = "org/name",
                                                            .repo_dir = dir / "hub" / std::string(kRepo),
                                                            .target_held = true,
                                                            .node_id = version == 0 ? "node-old" : "node-new",
                                                            .state = std::make_shared<CommandState>()}),
      boost::asio::use_future);
  // The coroutine makes progress only inside run(), so this must come before get(). The other way
  // round, this single thread would wait for ever on a future that nobody completes.
  io.run();
  auto write = begun.get();
  if (!write) return std::unexpected("the cache write did not begin");
  return done(write->mark_owned(version == 0 ? "hub" : "peer", std::string(40, version == 0 ? 'a' : 'b')));
}

// Describes the one file config.json from what is on disk now, so writer and reader each work out
// the manifest afresh. The callback given to the hash always returns success and so never stops
// it. A file that cannot be hashed gives a manifest without files. The root digest is computed
// from the file list and so must follow the push_back.
cache::WeightsManifest weights_of(const fs::path& files) {
  cache::WeightsManifest m;
  const auto file = files / "config.json";
  auto digest = cache::hash_file_sha256(
      file, [](std::optional<std::uint64_t>) -> std::expected<void, cache::WeightsError> { return {}; });
  if (!digest) return m;
  m.files.push_back({"config.json", *digest, fs::file_size(file)});
  m.total_size = m.files[0].size;
  m.root_sha256 = cache::compute_weights_root_sha256(m.files);
  return m;
}


// Plays one short session: opened at 1000, one event at 2000, closed at 3000. Only the event's
// number, 48 or 79, tells the versions apart. The boot id must match the one that the XidJournal
// reader uses.
std::string xid_journal_text(int version) {
  gpu::XidJournalState state(std::string("boot-1"));
  const std::vector<std::string> keys{"GPU-aaaa"};
  state.open_live(keys, 1'000);
  state.record_xid("GPU-aaaa", version == 0 ? 48 : 79, 2'000);
  state.close_live(3'000);
  return *state.serialize();
}

// The versions differ in workload id and port, 8000 or 8001, and agree in the rest.
const std::vector<engine::PersistedProcess> workloads(int version) {
  return {{.workload_id = version == 0 ? "wl-old" : "wl-new",
           .pgid = 4242,
           .host = "127.0.0.1",
           .port = static_cast<std::uint16_t>(version == 0 ? 8000 : 8001),
           .engine = "vllm",
           .engine_image = "",
           .gpu_ids = {0, 1},
           .start_ticks = 77,
           .sid = 4242}};
}

}  // namespace

const std::vector<DurableFile>& durable_files() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<DurableFile> files{
      {.name = "IdentitySet",
       .write = [](const fs::path& dir, int v) { return done(persist_identity(dir / "identity", enrolled(v))); },
       .read = [](const fs::path& dir) -> Read {
         auto id = load_identity(dir / "identity");
         if (!id) return std::unexpected(id.error().display());
         // Joining the parts makes a mixed set visible: an old certificate beside a new key gives
         // a text that equals neither "w-old|pin-old|KEY old|CERT old|CA old" nor its new
         // counterpart.
         return fmt::format("{}|{}|{}|{}|{}", id->meta.worker_id, id->meta.spki_pin, id->key_pem, id->cert_pem,
                            id->ca_pem);
       }},
      {.name = "WorkerState",
       .write = [](const fs::path& dir, int v) -> Written {
         // Saving and loading both take the lock object as an argument, so it has to be acquired
         // first, and it stays held until the function returns.
         auto lock = lock_worker_state();
         if (!lock) return std::unexpected(lock.error().display());
         WorkerLocalState state;
         state.local_models_path = v == 0 ? "/models/old" : "/models/new";
         return done(save_worker_state(*lock, dir / "worker-state.json", state));
       },
       .read = [](const fs::path& dir) -> Read {
         auto lock = lock_worker_state();
         if (!lock) return std::unexpected(lock.error().display());
         auto state = load_worker_state(*lock, dir / "worker-state.json");
         if (!state) return std::unexpected(state.error().display());
         return worker_state_text(*state);
       }},
      {.name = "LedState",
       .write = [](const fs::path& dir, int v) -> Written {
         const rgb::LedGpuIdentity gpu{"0000:01:00.0", "nvidia geforce rtx 4090", "nvidia", "gpu-aaaa"};
         const rgb::LedEffectRequest effect{"static", {v == 0 ? rgb::Rgb{255, 0, 0} : rgb::Rgb{0, 0, 255}}, {}, {}, {}};
         return done(rgb::persist_led_effect(dir / "manifest.json", gpu, effect));
       },
       .read = [](const fs::path& dir) -> Read {
         auto lock = lock_worker_state();
         if (!lock) return std::unexpected(lock.error().display());
         // The writer was given the manifest's path, not that of the state file, so the reader
         // derives the state file's path from the same manifest path.
         auto state = load_worker_state(*lock, worker_state_path(dir / "manifest.json"));
         if (!state) return std::unexpected(state.error().display());
         // Only the LED effects are compared: red, 255,0,0, for version 0 and blue, 0,0,255, for
         // the new one.
         return nlohmann::ordered_json(state->led_effects).dump();
       }},
      {.name = "HandoverRecord",
       .write =
           [](const fs::path& dir, int v) {
             return done(handover::write_handover_record(dir / "worker-handover.json", handover_record(v)));
           },
       .read = [](const fs::path& dir) -> Read {
         auto record = handover::read_handover_record(dir / "worker-handover.json");
         if (!record) return std::unexpected(record.error().display());
         return handover::encode_handover_record(*record);
       }},
      // The preparation replaces a stale record with a fresh one; it must own
      // the node lock (the fixed path, on a tmpfs of this test's own).
      {.name = "HandoverPreparation",
       .write = [](const fs::path& dir, int v) -> Written {
         // Version 0 only lays down the aborted record and needs no node lock. The new version
         // runs the real preparation over it, with the lock held by the local variable until the
         // return.
         if (v == 0) return done(handover::write_handover_record(dir / handover::kRecordFileName, handover_record(0)));
         auto lock = acquire_node_lock(node_lock_path());
         if (!lock) return std::unexpected(lock.error().display());
         return done(handover::prepare_handover_record({.runtime_dir = dir,
                                                        .artifact_sha256 = std::string(64, 'd'),
                                                        .old_gateway_port = 9000,
                                                        .data_port = 9000,
                                                        .spare_port = 9001}));
       },
       .read = [](const fs::path& dir) -> Read {
         auto record = handover::read_handover_record(dir / handover::kRecordFileName);
         if (!record) return std::unexpected(record.error().display());
         // A fresh record's generation and token are random: its state tells the two apart.
         return std::string(handover::handover_state_name(record->state));
       }},
      {.name = "ProcessWorkloads",
       .write = [](const fs::path& dir, int v) -> Written {
         // The mutex is taken here by the caller and covers the whole write.
         const std::lock_guard lock(engine::process_state_write_mutex());
         return done(engine::write_process_state(engine::process_state_file_name(dir), workloads(v)));
       },
       .read = [](const fs::path& dir) -> Read {
         auto text = util::read_file(engine::process_state_file_name(dir));
         if (!text) return std::unexpected(text.error().display());
         auto state = engine::parse_process_state(*text);
         // The parser's error is already text, unlike that of read_file above, so it is passed on
         // without display().
         if (!state) return std::unexpected(state.error());
         // Each writer records its own pid: the workloads are what matters.
         state->supervisor_pid = 0;
         state->supervisor_instance_token.reset();
         return engine::encode_process_state(*state);
       }},
      // The ownership marker's content is the cache lock record.
      {.name = "CacheOwnershipMarker",
       .write = [](const fs::path& dir, int v) -> Written {
         return mark_owned(dir, v);
       },
       .read = [](const fs::path& dir) -> Read {
         if (!cache::repo_owned_by_node(dir / "hub" / std::string(kRepo))) return std::unexpected("no ownership marker");
         // The record lies beside the repository directory, not in it:
         // hub/models--org--name.tlvn.lock. The reader needs both this record and the ownership
         // check above to succeed.
         auto text = util::read_file(dir / "hub" / (std::string(kRepo) + ".tlvn.lock"));
         if (!text) return std::unexpected(text.error().display());
         // Each write stamps its own time; the rest of the record tells the
         // two versions apart, and a half-written record is no JSON object.
         auto record = nlohmann::json::parse(*text, nullptr, false);
         // With exceptions turned off, parse returns a discarded value for broken text, which is
         // why that is tested before the object is looked into.
         if (record.is_discarded() || !record.is_object() || !record.contains("staged_at"))
           return std::unexpected("ownership record is not whole: " + *text);
         record.erase("staged_at");
         // nlohmann::json keeps its keys sorted, so the text does not depend on the order in which
         // the record was written.
         return record.dump();
       },
       .setup = [](const fs::path& dir) -> Written {
         std::error_code ec;
         fs::create_directories(dir / "hub", ec);
         if (ec) return std::unexpected(ec.message());
         return {};
       }},
      {.name = "CacheManifestMarker",
       .write = [](const fs::path& dir, int v) -> Written {
         const auto repo = dir / "hub" / kRepo;
         const auto files = repo / "snapshots" / "rev";
         // Both versions vouch for the same files and differ only in the node id, which is the
         // text that the reader returns.
         return done(
             cache::write_verification_marker(repo, weights_of(files), files, v == 0 ? "node-old" : "node-new"));
       },
       .read = [](const fs::path& dir) -> Read {
         const auto repo = dir / "hub" / kRepo;
         auto marker = cache::read_verification_marker(repo);
         if (!marker) return std::unexpected("no readable verification marker");
         // A readable marker is not enough: it must also accept a manifest computed again from the
         // files. Otherwise a marker with a good node id but wrong digests would pass as a whole
         // version.
         if (!cache::marker_accepts_manifest(*marker, weights_of(repo / "snapshots" / "rev"),
                                             repo / "snapshots" / "rev")) {
           return std::unexpected("the marker no longer vouches for the files");
         }
         return marker->node_id;
       },
       .setup =
           [](const fs::path& dir) {
             // The weights file is written once, here; the writers touch only the marker, and they
             // need the file to be present for hashing.
             return put(dir / "hub" / kRepo / "snapshots" / "rev" / "config.json", R"({"model_type":"llama"})");
           }},
      {.name = "DownloadResumeSidecar",
       .write = [](const fs::path& dir, int v) -> Written {
         // Two half-open ranges cover the 8192 bytes. The progress is 100 and 200 for version 0,
         // and 4096 and 1000 for the new one, so the first part is then complete. The reader turns
         // version 0 into "[0,4096):100 [4096,8192):200 ".
         const std::vector<transfer::PartRange> ranges{{0, 4096}, {4096, 8192}};
         transfer::PartCounters counters(2);
         counters[0] = v == 0 ? 100 : 4096;
         counters[1] = v == 0 ? 200 : 1000;
         return done(transfer::save_chunk_sidecar(dir / "model.safetensors", 8192, ranges, counters));
       },
       .read = [](const fs::path& dir) -> Read {
         auto state = transfer::load_chunk_sidecar(dir / "model.safetensors", 8192);
         if (!state) return std::unexpected("no sidecar that counts");
         std::string text;
         for (const auto& p : state->parts) text += fmt::format("[{},{}):{} ", p.start, p.end, p.done);
         // The data file gets the full 8192 bytes, the same length that is passed when the sidecar
         // is saved and loaded.
         return text;
       },
       .setup = [](const fs::path& dir) { return put(dir / "model.safetensors", std::string(8192, 'x')); }},
      // Not a file of its own but the pair a ranged download starts from: a
      // file of the full length (with holes) must never stand without the
      // sidecar that says which bytes it lacks, or it reads as complete.
      {.name = "RangedDownloadStart",
       .write = [](const fs::path& dir, int v) -> Written {
         const fs::path file = dir / "model.safetensors";
         // Version 0 is the state after a reset, with no download to resume; the new version
         // prepares the file and its sidecar in one call.
         if (v == 0) return done(transfer::reset_partial_download(file));
         const std::vector<transfer::PartRange> ranges{{0, 4096}, {4096, 8192}};
         transfer::PartCounters counters(2);
         return done(transfer::prepare_ranged_destination(file, 8192, ranges, counters));
       },
       .read = [](const fs::path& dir) -> Read {
         // Any length other than 8192 counts as the old version, whatever sidecar may be there.
         // Only at full length is the sidecar required, so a preparation cut short passes as long
         // as the file has not yet reached its length.
         if (transfer::existing_file_length(dir / "model.safetensors") != 8192) return std::string("nothing to resume");
         auto state = transfer::load_chunk_sidecar(dir / "model.safetensors", 8192);
         if (!state) return std::unexpected("a full-length file without its resume state");
         return std::string("resumable");
       }},
      {.name = "XidJournal",
       .write = [](const fs::path& dir,
                   int v) { return done(gpu::write_xid_journal_file(dir / "xid-journal.json", xid_journal_text(v))); },
       .read = [](const fs::path& dir) -> Read {
         // A file that cannot be read gives an empty journal: that is neither version.
         gpu::XidJournal journal(std::string("boot-1"));
         // The load returns nothing that is checked here; its effect is seen only in the journal,
         // which starts empty under the same boot id as the written one.
         gpu::load_xid_journal(dir / "xid-journal.json", journal, std::string("boot-1"));
         auto text = journal.with_state([](gpu::XidJournalState& s) { return s.serialize(); });
         // The result is wrapped twice, once by with_state and once by serialize, and either may
         // be empty.
         if (!text || !*text) return std::unexpected("no journal");
         return **text;
       }},
      {.name = "InstallManifest",
       .write = [](const fs::path& dir, int v) -> Written {
         const auto path = dir / "manifest.json";
         // The lock belongs to this manifest path and is held until write_manifest is done.
         auto lock = lock_manifest_file(path);
         if (!lock) return std::unexpected(lock.error().display());
         Manifest m;
         // The image tag, 1 or 2, is the only difference between the versions, and the reader
         // shows it by turning the loaded manifest back into text.
         m.image = v == 0 ? "registry.example/tolvane:1" : "registry.example/tolvane:2";
         m.data_root = "/srv/tolvane";
         return done(write_manifest(m, path));
       },
       .read = [](const fs::path& dir) -> Read {
         auto m = load_manifest(dir / "manifest.json");
         if (!m) return std::unexpected(m.error().display());
         auto text = manifest_text(*m);
         if (!text) return std::unexpected(text.error());
         return *text;
       }},
  };
  return files;
}

}  // namespace tlvn::testing
