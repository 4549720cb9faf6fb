/*
 * Puts LED effects on graphics boards, lights a board so it can be located, undoes that, and
 * replays saved effects at start-up. A single request, a batch and a replayed record share one
 * path: open the controller for a PCI address, check the request against its modes, write it, then
 * note it in the session's applied_effects. Locate parks the open controller and a snapshot in
 * active_locates, where clear finds them. Task functions take the operation lock first and the
 * session mutex inside it; clear_locate and apply_led_effect lock the session mutex themselves, so
 * a caller must not hold it.
 */
#include "rgb/led_jobs.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <functional>

#include "core/log.hpp"
#include "core/worker_state.hpp"
#include "gpu/pcie_aer.hpp"
#include "rgb/catalog.hpp"
#include "util/text.hpp"

namespace tlvn::rgb {

using link::ModuleError;

namespace {

// Each channel is 0xCC = 204, which is 80% of 255 and agrees with the fixed brightness of 80 that
// locate_result reports. Change the two together.
constexpr std::uint32_t kLocateColor = 0xCCCCCC;
constexpr std::size_t kLedThreadStack = 2 * 1024 * 1024;

// A plain OS thread with a 2 MiB stack. An exception leaving the body is the
// thread's panic: join reports it instead of letting it end the process.
class LedThread {
 public:
  // The thread receives a raw pointer to the heap-allocated State, so the LedThread object can be
  // moved while the body runs. When pthread_create fails no thread holds that pointer, and the
  // State is freed on return.
  static std::expected<LedThread, std::string> start(std::function<void()> body) {
    auto state = std::make_unique<State>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLedThreadStack);
    pthread_t tid{};
    const int rc = pthread_create(&tid, &attr, &LedThread::run, state.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    LedThread t;
    t.tid_ = tid;
    t.state_ = std::move(state);
    return t;
  }
  // A moved-from object has a null state_, so its destructor skips the join and the thread is
  // joined once, by its new owner.
  LedThread(LedThread&&) noexcept = default;
  LedThread& operator=(LedThread&&) noexcept = default;
  ~LedThread() {
    if (state_) (void)join();
  }
  // False when the body ended by an exception.
  bool join() {
    // An empty or already joined object also answers false, the same as a panic, so the result
    // means something on the first call alone.
    if (!state_) return false;
    pthread_join(tid_, nullptr);
    // panicked is a plain bool: the thread writes it before it ends and it is read here after
    // pthread_join, which orders the two.
    const bool ok = !state_->panicked;
    state_.reset();
    return ok;
  }

 private:
  struct State {
    explicit State(std::function<void()> b) : body(std::move(b)) {}
    std::function<void()> body;
    bool panicked = false;
  };
  LedThread() = default;
  static void* run(void* arg) {
    auto* s = static_cast<State*>(arg);
    try {
      s->body();
    } catch (...) {
      s->panicked = true;
    }
    return nullptr;
  }
  pthread_t tid_{};
  std::unique_ptr<State> state_;
};

// The index is a Json value rather than a number because entries for panicked effect threads carry
// null.
Json error_entry(const Json& gpu_index, const std::string& text) {
  Json e = Json::object();
  e["gpuIndex"] = gpu_index;
  e["ok"] = false;
  e["error"] = text;
  return e;
}

// Reads the controller for its names and zones, so it has to run before the controller is moved
// into the session. preset_known tells the client whether clear will write a preset or fall back
// on the snapshot.
Json locate_result(std::uint32_t gpu_index, const RgbController& c, bool preset_known) {
  Json j = Json::object();
  j["ok"] = true;
  j["gpuIndex"] = gpu_index;
  j["intent"] = "locate";
  j["vendor"] = c.driver_id();
  j["chip"] = c.chip_name();
  j["zones"] = c.zone_count();
  j["restoreCapability"] = c.restore_capability();
  j["restorePresetKnown"] = preset_known;
  j["color"] = format_hex_color(Rgb::unpack(kLocateColor));
  j["brightness"] = 80;
  j["animation"] = "static";
  return j;
}

// Works in two passes: the indexes are copied under the mutex, then cleared after it is released.
// clear_locate locks the same non-recursive mutex and erases from the map, so calling it inside
// the first loop would deadlock. The first failing clear stops the pass; boards already cleared
// stay cleared and the failing one keeps its entry.
std::expected<void, ModuleError> end_other_locates(LedSessionState& session, std::uint32_t gpu_index) {
  std::vector<std::uint32_t> others;
  {
    std::lock_guard lock(session.mutex);
    for (const auto& [index, entry] : session.active_locates) {
      if (index != gpu_index) others.push_back(index);
    }
  }
  for (const auto index : others) {
    if (auto r = clear_locate(session, index); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// A located board keeps its snapshot for the clear: an effect on it, also
// through another GPU of the same board, would be wiped by that clear.
std::optional<ModuleError> locate_refusal(LedSessionState& session, std::uint32_t gpu_index, std::string_view pci_bdf) {
  std::lock_guard lock(session.mutex);
  if (session.active_locates.contains(gpu_index)) {
    return ModuleError::other(
        fmt::format("GPU {} is being located; clear locate before applying an effect", gpu_index));
  }
  for (const auto& [located, entry] : session.active_locates) {
    if (entry.pci_bdf == pci_bdf) {
      return ModuleError::other(fmt::format(
          "GPU {} shares its board with GPU {}, which is being located; clear locate before applying an effect",
          gpu_index, located));
    }
  }
  return std::nullopt;
}

// None in the replay's error text tells the reader that the record had no uuid and was matched by
// address, name and vendor instead.
std::string uuid_debug(const std::optional<std::string>& uuid) {
  return uuid ? "Some(" + util::debug_quoted(*uuid) + ")" : "None";
}

}  // namespace

// A missing controller and a bad colour keep their own error class so the client can tell them
// apart; every other kind becomes a general error with its full text.
ModuleError to_module_error(const RgbError& e) {
  switch (e.kind) {
    case RgbError::Kind::NoController:
      return ModuleError::capability_unavailable(e.detail);
    case RgbError::Kind::InvalidColor:
      return ModuleError::bad_payload(e.detail);
    default:
      return ModuleError::other(rgb_error_to_string(e));
  }
}

// Checks the request before anything reaches the bus, so a refused effect leaves the board as it
// was. The session remembers the effect after the write succeeded; led_locate_task later reads it
// as the preset to return to.
std::expected<Json, ModuleError> apply_led_effect(LedSessionState& session, std::uint32_t gpu_index,
                                                  RgbController& controller, const LedEffectRequest& effect) {
  auto checked = check_effect_parameters(effect, controller.modes());
  if (!checked) return std::unexpected(to_module_error(checked.error()));
  if (auto r = controller.set_effect(*checked); !r) return std::unexpected(to_module_error(r.error()));
  {
    std::lock_guard lock(session.mutex);
    session.applied_effects.insert_or_assign(gpu_index, effect);
  }
  Json j = Json::object();
  j["ok"] = true;
  j["gpuIndex"] = gpu_index;
  j["intent"] = "effect";
  j["effect"] = effect.effect;
  j["vendor"] = controller.driver_id();
  j["chip"] = controller.chip_name();
  return j;
}

// The refusal comes before the bus is opened. locate_refusal lets go of the session mutex when it
// returns, so it is the caller's operation lock that keeps a locate from starting between the
// check and the effect.
std::expected<std::unique_ptr<RgbController>, ModuleError> prepare_led_controller(const RgbPlatform& platform,
                                                                                  LedSessionState& session,
                                                                                  std::uint32_t gpu_index,
                                                                                  std::string_view pci_bdf) {
  if (auto refused = locate_refusal(session, gpu_index, pci_bdf)) return std::unexpected(std::move(*refused));
  auto ctl = open_rgb_controller(platform, pci_bdf);
  if (!ctl) return std::unexpected(to_module_error(ctl.error()));
  return std::move(*ctl);
}

// Once the board took the effect the reply is a success, even if saving fails: durable then turns
// false and persistenceError says why. Errors are returned for the steps before that, when nothing
// is saved.
std::expected<Json, ModuleError> led_apply_task(const LedState& state, const LedTarget& target,
                                                const LedEffectRequest& effect,
                                                const std::filesystem::path& manifest_path) {
  std::lock_guard op(state.operation_lock->mutex);
  auto ctl = prepare_led_controller(state.platform, *state.session, target.gpu_index, target.identity.pci_bdf);
  if (!ctl) return std::unexpected(std::move(ctl.error()));
  auto reply = apply_led_effect(*state.session, target.gpu_index, **ctl, effect);
  if (!reply) return reply;
  reply->emplace("applied", true);
  if (auto saved = persist_led_effect(manifest_path, target.identity, effect); saved) {
    reply->emplace("durable", true);
  } else {
    log::warn("LED effect applied but local state could not be saved", {{"error", saved.error()}});
    reply->emplace("durable", false);
    reply->emplace("persistenceError", saved.error());
  }
  return reply;
}

namespace {

// One controller and one thread per board: MIG instances share their
// board's PCI address, and two threads on one bus would interleave their
// register selections. The GPUs of a board share its outcome.
struct LedBoard {
  // A view into the target's own string: the targets must outlive the board list.
  std::string_view pci_bdf;
  std::vector<std::size_t> members;  // positions in request order
};

// Groups positions by exact address text, in order of first appearance. Targets at addresses A, B,
// A give two boards: A with members 0 and 2, B with member 1.
std::vector<LedBoard> boards_of(std::span<const LedTarget> targets) {
  std::vector<LedBoard> boards;
  for (std::size_t p = 0; p < targets.size(); ++p) {
    const auto it = std::ranges::find(boards, std::string_view(targets[p].identity.pci_bdf), &LedBoard::pci_bdf);
    if (it != boards.end()) {
      it->members.push_back(p);
    } else {
      boards.push_back({targets[p].identity.pci_bdf, {p}});
    }
  }
  return boards;
}

// A batch's boards and what its steps learn of them.
class LedBatch {
 public:
  // State, targets and effect are held by reference or view, so the caller keeps them alive for
  // the batch's lifetime. boards_ must stay declared before controllers_, whose size is taken from
  // it. Call open_controllers first, then apply_effects.
  LedBatch(const LedState& state, std::span<const LedTarget> targets, const LedEffectRequest& effect)
      : state_(state),
        targets_(targets),
        effect_(effect),
        boards_(boards_of(targets)),
        failed_(targets.size()),
        controllers_(boards_.size()) {}

  // Preparation: every board's controller is looked up at the same time.
  void open_controllers() {
    // The vectors get their full size before any thread starts and are not resized after. Each
    // thread writes its own board's elements and its own members' positions, which no other board
    // shares, so these writes need no lock.
    std::vector<std::optional<LedThread>> threads(boards_.size());
    std::vector<std::optional<std::string>> board_error(boards_.size());
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      auto t = LedThread::start([this, &board_error, b] {
        const LedBoard& board = boards_[b];
        for (const auto p : board.members) {
          if (auto refused = locate_refusal(*state_.session, targets_[p].gpu_index, board.pci_bdf)) {
            failed_[p] = refused->display();
          }
        }
        // With every member refused there is nothing to drive, and the bus stays unopened. If one
        // member is still free the board is opened for it.
        if (std::ranges::all_of(board.members, [&](std::size_t p) { return failed_[p].has_value(); })) return;
        auto ctl = open_rgb_controller(state_.platform, board.pci_bdf);
        if (ctl) {
          controllers_[b] = std::move(*ctl);
        } else {
          board_error[b] = to_module_error(ctl.error()).display();
        }
      });
      if (t) {
        threads[b] = std::move(*t);
      } else {
        board_error[b] = "LED preparation thread could not start: " + t.error();
      }
    }
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      // A panicked thread may have stored a controller already; it is dropped so that
      // apply_effects does not start this board, and all its members get the panic text, even
      // those with a refusal.
      if (threads[b] && !threads[b]->join()) {
        controllers_[b].reset();
        for (const auto p : boards_[b].members) failed_[p] = "LED preparation task panicked";
      }
      if (board_error[b]) fail_board(boards_[b], *board_error[b]);
    }
  }

  // Effects: all boards change together once every effect thread is ready.
  // The results in request order, then one entry per GPU whose thread
  // panicked.
  Json apply_effects() {
    std::size_t opened = 0;
    for (const auto& c : controllers_) opened += c ? 1 : 0;
    // The count must equal the number of threads that will arrive, or the others wait forever.
    // With three boards opened and one thread failing to start, two arrive, one is dropped below,
    // and the two go on. The minimum of 1 covers a batch with no opened board, where nobody waits.
    std::barrier start(static_cast<std::ptrdiff_t>(std::max<std::size_t>(opened, 1)));
    std::vector<std::optional<Json>> slots(targets_.size());
    for (std::size_t p = 0; p < targets_.size(); ++p) {
      if (failed_[p]) slots[p] = error_entry(targets_[p].gpu_index, *failed_[p]);
    }
    // Declared after the barrier and the slots, so it is destroyed first: on any early exit the
    // threads are joined while the objects they refer to still exist.
    std::vector<std::pair<std::size_t, LedThread>> effect_threads;
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      if (!controllers_[b]) continue;
      const std::size_t driver = driver_of(boards_[b]);
      // std::function needs a copyable callable, hence the shared_ptr around a controller that has
      // one user. The move empties controllers_[b], and the controller closes with the thread's
      // body.
      auto t = LedThread::start(
          [this, &start, &slots, b, driver, ctl = std::shared_ptr<RgbController>(std::move(controllers_[b]))] {
            start.arrive_and_wait();
            auto r = apply_led_effect(*state_.session, targets_[driver].gpu_index, *ctl, effect_);
            record_board_outcome(boards_[b], r, slots);
          });
      if (t) {
        effect_threads.emplace_back(b, std::move(*t));
      } else {
        // Nobody may wait for a thread that never came.
        start.arrive_and_drop();
        // Members refused during preparation keep their earlier text; the start failure is
        // reported for the rest.
        for (const auto p : boards_[b].members) {
          if (!failed_[p])
            slots[p] = error_entry(targets_[p].gpu_index, "LED effect thread could not start: " + t.error());
        }
      }
    }
    std::vector<Json> appended;
    // Any slot the thread filled before it panicked is discarded, since the outcome is unknown. A
    // board with two free GPUs then adds two entries with a null gpuIndex at the end of the
    // results.
    for (auto& [b, t] : effect_threads) {
      if (t.join()) continue;
      for (const auto p : boards_[b].members) {
        if (failed_[p]) continue;
        slots[p].reset();
        appended.push_back(error_entry(nullptr, "LED effect task panicked"));
      }
    }
    Json results = Json::array();
    for (auto& s : slots) {
      if (s) results.push_back(std::move(*s));
    }
    for (auto& e : appended) results.push_back(std::move(e));
    return results;
  }

 private:
  // Leaves an existing text alone, so a GPU refused because of a locate still says so when its
  // board also fails to open.
  void fail_board(const LedBoard& board, const std::string& text) {
    for (const auto p : board.members) {
      if (!failed_[p]) failed_[p] = text;
    }
  }
  // The member that drives the board: the first one no locate refuses.
  std::size_t driver_of(const LedBoard& board) const {
    // Dereferences without an end check. That holds because a controller exists just for boards
    // where at least one member passed the refusal check, and apply_effects skips boards without
    // one.
    return *std::ranges::find_if(board.members, [&](std::size_t p) { return !failed_[p]; });
  }
  // The board's effect, as each of its GPUs took it.
  void record_board_outcome(const LedBoard& board, const std::expected<Json, ModuleError>& r,
                            std::vector<std::optional<Json>>& slots) {
    // One write to the board stands for all its GPUs: each member not refused gets its own entry,
    // and on success its own applied_effects record, so a later locate through any of them finds
    // the preset.
    for (const auto p : board.members) {
      if (failed_[p]) continue;
      const std::uint32_t gpu = targets_[p].gpu_index;
      if (r) {
        Json e = Json::object();
        e["gpuIndex"] = gpu;
        e["ok"] = true;
        slots[p] = std::move(e);
        std::lock_guard lock(state_.session->mutex);
        state_.session->applied_effects.insert_or_assign(gpu, effect_);
      } else {
        slots[p] = error_entry(gpu, r.error().display());
      }
    }
  }

  const LedState& state_;
  std::span<const LedTarget> targets_;
  const LedEffectRequest& effect_;
  std::vector<LedBoard> boards_;
  // Per position: the text of a refusal or failure before any effect.
  std::vector<std::optional<std::string>> failed_;
  // Null until preparation succeeds, and null again once apply_effects has handed the controller
  // to its thread.
  std::vector<std::unique_ptr<RgbController>> controllers_;  // per board
};

// The batch's reply: every result, marked applied and durable once the
// effects that took are saved for the boards' next start.
Json led_batch_reply(Json results, const std::map<std::uint32_t, LedGpuIdentity>& identities,
                     const LedEffectRequest& effect, const std::filesystem::path& manifest_path) {
  // Collects one record per GPU that reports ok, so they are saved in a single call. Failed
  // entries, among them the panicked ones with a null gpuIndex, save nothing.
  std::vector<LedEffectRecord> records;
  for (const auto& r : results) {
    if (r["ok"] != true || !r["gpuIndex"].is_number_unsigned()) continue;
    if (const auto id = identities.find(r["gpuIndex"].get<std::uint32_t>()); id != identities.end()) {
      records.push_back({id->second, effect});
    }
  }
  std::optional<std::string> persistence_error;
  // A batch with no success leaves the stored state untouched.
  if (!records.empty()) {
    if (auto saved = persist_led_effects(manifest_path, records); !saved) {
      log::warn("LED effects applied but local state could not be saved", {{"error", saved.error()}});
      persistence_error = saved.error();
    }
  }
  bool any_applied = false;
  for (auto& r : results) {
    // An entry is durable when its GPU took the effect and the common save worked: one save error
    // makes every entry of the batch not durable.
    const bool ok = r["ok"] == true;
    any_applied = any_applied || ok;
    r["applied"] = ok;
    r["durable"] = ok && !persistence_error;
  }
  Json reply = Json::object();
  // A batch in which no board took the effect is no success.
  reply["ok"] = any_applied;
  reply["intent"] = "effect_batch";
  reply["effect"] = effect.effect;
  reply["results"] = std::move(results);
  reply["durable"] = !persistence_error;
  if (persistence_error) reply["persistenceError"] = *persistence_error;
  return reply;
}

}  // namespace

// Holds the operation lock from preparation to saving, so no locate can begin after the refusal
// checks. A GPU index listed twice keeps its first identity.
Json run_led_effect_batch(const LedState& state, std::span<const LedTarget> targets, const LedEffectRequest& effect,
                          const std::filesystem::path& manifest_path) {
  std::lock_guard op(state.operation_lock->mutex);
  std::map<std::uint32_t, LedGpuIdentity> identities;
  for (const auto& t : targets) identities.try_emplace(t.gpu_index, t.identity);
  LedBatch batch(state, targets, effect);
  batch.open_controllers();
  Json results = batch.apply_effects();
  return led_batch_reply(std::move(results), identities, effect, manifest_path);
}

// Keeps the session mutex through the bus writes, because the controller in use is owned by the
// map entry. Clearing a GPU that is not located succeeds with a note, so a repeated clear does no
// harm.
std::expected<Json, ModuleError> clear_locate(LedSessionState& session, std::uint32_t gpu_index) {
  std::lock_guard lock(session.mutex);
  const auto it = session.active_locates.find(gpu_index);
  if (it == session.active_locates.end()) {
    Json j = Json::object();
    j["ok"] = true;
    j["gpuIndex"] = gpu_index;
    j["intent"] = "clear";
    j["note"] = "no active locate";
    return j;
  }
  auto& entry = it->second;
  // A preset takes precedence and the snapshot is then not used. A failure in either branch
  // returns with the entry still in the map, so the clear can be tried again.
  if (entry.restore_preset) {
    auto checked = check_effect_parameters(*entry.restore_preset, entry.controller->modes());
    if (!checked) return std::unexpected(to_module_error(checked.error()));
    if (auto r = entry.controller->set_effect(*checked); !r) return std::unexpected(to_module_error(r.error()));
  } else if (auto r = entry.controller->restore(entry.snapshot); !r) {
    return std::unexpected(to_module_error(r.error()));
  }
  // Destroys the entry with its controller, and from here on effects on this board are accepted
  // again.
  session.active_locates.erase(it);
  Json j = Json::object();
  j["ok"] = true;
  j["gpuIndex"] = gpu_index;
  j["intent"] = "clear";
  return j;
}

std::expected<Json, ModuleError> led_clear_task(const LedState& state, std::uint32_t gpu_index) {
  std::lock_guard op(state.operation_lock->mutex);
  return clear_locate(*state.session, gpu_index);
}

// The order matters: save the effect to return to, end other locates, then light the board. On a
// board not yet located the snapshot is taken before the light, since afterwards it would record
// the locate colour.
std::expected<Json, ModuleError> led_locate_task(const LedState& state, std::uint32_t gpu_index,
                                                 const LedGpuIdentity& identity,
                                                 const std::optional<LedEffectRequest>& restore,
                                                 const std::filesystem::path& manifest_path) {
  std::lock_guard op(state.operation_lock->mutex);
  auto& session = *state.session;
  if (restore) {
    // Unlike led_apply_task, a failed save ends the job here, while the board is still unchanged.
    if (auto saved = persist_led_effect(manifest_path, identity, *restore); !saved) {
      return std::unexpected(
          ModuleError::other("cannot save the pre-Locate LED effect before changing the card: " + saved.error()));
    }
  }
  if (auto r = end_other_locates(session, gpu_index); !r) return std::unexpected(std::move(r.error()));
  {
    std::lock_guard lock(session.mutex);
    // Locating the same GPU again reuses the open controller and keeps the first snapshot; a new
    // one would capture the locate colour. If the light fails now, the entry remains and clear
    // still works.
    if (const auto it = session.active_locates.find(gpu_index); it != session.active_locates.end()) {
      auto& entry = it->second;
      if (restore) {
        // A preset the board refuses would make every later clear fail and
        // leave the card lit white: it is dropped as at the first locate,
        // and clear puts the first snapshot back.
        entry.restore_preset = check_effect_parameters(*restore, entry.controller->modes()) ? restore : std::nullopt;
      }
      if (auto r = entry.controller->set_static_color(kLocateColor); !r) {
        return std::unexpected(to_module_error(r.error()));
      }
      return locate_result(gpu_index, *entry.controller, entry.restore_preset.has_value());
    }
  }
  auto ctl = open_rgb_controller(state.platform, identity.pci_bdf);
  if (!ctl) return std::unexpected(to_module_error(ctl.error()));
  // The request's own preset comes first, then the effect this process last put on the GPU. With
  // neither, clear relies on the snapshot.
  std::optional<LedEffectRequest> preset = restore;
  if (!preset) {
    std::lock_guard lock(session.mutex);
    if (const auto it = session.applied_effects.find(gpu_index); it != session.applied_effects.end()) {
      preset = it->second;
    }
  }
  // An effect the board's modes refuse is dropped, so that clear goes to the snapshot instead of
  // failing on the preset.
  if (preset && !check_effect_parameters(*preset, (*ctl)->modes())) preset.reset();
  auto snapshot = (*ctl)->snapshot();
  // No snapshot means no way back that is sure to exist, so the job stops before the board is
  // changed.
  if (!snapshot) return std::unexpected(to_module_error(snapshot.error()));
  std::expected<Json, ModuleError> reply;
  if (auto lit = (*ctl)->set_static_color(kLocateColor); lit) {
    reply = locate_result(gpu_index, **ctl, preset.has_value());
  } else {
    reply = std::unexpected(to_module_error(lit.error()));
  }
  // Stored even when the light failed: a later clear puts the snapshot back.
  std::lock_guard lock(session.mutex);
  // Moves the controller away, which is why the reply was built from it beforehand. The operation
  // lock has kept other locates out since the lookup above found no entry.
  session.active_locates.insert_or_assign(
      gpu_index, LocateEntry{std::move(*snapshot), std::move(preset), std::move(*ctl), identity.pci_bdf});
  return reply;
}

// Reads and checks all records first, then replays them one by one. An unreadable state ends the
// call with an error, while a bad entry or a failing board is skipped and the rest go on. The
// count covers boards that took their effect.
std::expected<std::size_t, std::string> replay_durable_led_state(const LedState& state,
                                                                 std::span<const gpu::GpuInventoryEntry> inventory,
                                                                 const std::filesystem::path& manifest_path) {
  std::vector<LedEffectRecord> records;
  std::vector<std::string> warnings;
  {
    // The worker state lock lives in this block alone, so it is released before any bus work and
    // before the session mutex is taken.
    auto lock = lock_worker_state();
    if (!lock) return std::unexpected(lock.error().display());
    auto loaded = load_worker_state(*lock, worker_state_path(manifest_path));
    if (!loaded) return std::unexpected(loaded.error().display());
    for (std::size_t i = 0; i < loaded->led_effects.size(); ++i) {
      auto read = read_persisted_led_effect(loaded->led_effects[i]);
      if (!read) {
        warnings.push_back(fmt::format("LED state entry {}: {}", i, read.error()));
        continue;
      }
      auto valid = validate_led_effect(*read);
      if (!valid) {
        warnings.push_back(fmt::format("LED state entry {}: {}", i, valid.error()));
        continue;
      }
      records.push_back(std::move(*valid));
    }
  }
  for (const auto& w : warnings) log::warn("ignoring invalid durable LED state entry", {{"error", w}});

  std::size_t count = 0;
  for (const auto& record : records) {
    const auto& id = record.identity;
    const auto replay = [&]() -> std::expected<std::uint32_t, std::string> {
      // The first matching inventory entry wins. MIG instances compare by their parent's uuid, so
      // of several on one board the first listed takes the record.
      const gpu::GpuInventoryEntry* match = nullptr;
      for (const auto& entry : inventory) {
        const auto today = identity_of(entry);
        if (id.gpu_uuid) {
          // The uuid alone decides: a GPU now at the same address is another board.
          const auto& uuid = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
          // The inventory's uuid is trimmed and lowercased and the saved one is compared as it
          // stands, so a saved uuid has to be in that form already.
          if (uuid && util::to_lower_ascii(util::trim(*uuid)) == *id.gpu_uuid) match = &entry;
        } else if (today && today->pci_bdf == id.pci_bdf && today->gpu_name == id.gpu_name &&
                   today->vendor == id.vendor) {
          match = &entry;
        }
        if (match) break;
      }
      if (!match) {
        return std::unexpected(
            fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})", uuid_debug(id.gpu_uuid), id.pci_bdf));
      }
      // Uses the address from today's inventory, not the saved one: a card found by its uuid may
      // sit in another slot now.
      const auto bdf = gpu::normalize_pci_address(
          match->pci_bus_id ? std::optional<std::string_view>(*match->pci_bus_id) : std::nullopt);
      if (!bdf) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", match->index));
      auto ctl = open_rgb_controller(state.platform, *bdf);
      if (!ctl) return std::unexpected(rgb_error_to_string(ctl.error()));
      auto checked = check_effect_parameters(record.effect, (*ctl)->modes());
      if (!checked) return std::unexpected(rgb_error_to_string(checked.error()));
      if (auto r = (*ctl)->set_effect(*checked); !r) return std::unexpected(rgb_error_to_string(r.error()));
      return match->index;
    };
    auto done = replay();
    if (!done) {
      log::warn("could not replay durable LED effect",
                {{"gpu_uuid", id.gpu_uuid}, {"pci_bdf", id.pci_bdf}, {"error", done.error()}});
      continue;
    }
    std::lock_guard lock(state.session->mutex);
    // Noted under today's index, so a locate after a restart can return to the replayed effect.
    state.session->applied_effects.insert_or_assign(*done, record.effect);
    ++count;
  }
  return count;
}

}  // namespace tlvn::rgb
