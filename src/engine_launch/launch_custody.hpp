#pragma once
// The custody of an engine between its start and its hand-over. A launch
// waits for its engine inside the command task, which the connection may
// abort at any wait (its end aborts every command task). An aborted
// coroutine cannot clean up after itself: its waits fail at once. So the
// engine is given, the moment it exists, to a custodian task that outlives
// the command: when the launch ends without settling the engine's fate (the
// custody object is dropped unsettled), the custodian runs the clean-up.
//
// A custodian runs only while the process's event loop does: a worker told
// to end (SIGTERM) stops its loop with custodians pending, and a killed one
// runs nothing at all. So an engine container in custody is also noted in
// the runtime folder for as long as its fate is open: by the name the launch
// chose before it asks Docker to create it (a worker killed while Docker
// answers never learns the id), then by the id the answer brings. One task
// in every worker re-reads the notes for as long as the worker runs and
// removes the container of every note whose writer is gone (or whose
// handover to this worker is complete), trying again, 5 s doubling to 300 s,
// until Docker has removed it or finds it gone.
//
// A note is the file "<runtime folder>/engine-launches/<container>", where
// <container> is a container id, or a container name while the create is
// unanswered (either is what Docker's remove takes). Its content is one
// compact JSON line naming the worker process that wrote it:
//
//   {"writer_instance_token":"4242:123456"}
//
// (the process id and its start time in clock ticks after boot, as the
// process runtime's state file spells a worker's token). A note by name also
// gives the labels the create puts on the container, and, once its writer
// gave up waiting for the create's answer, that it did so:
//
//   {"writer_instance_token":"4242:123456","container_labels":{...},"create_given_up":true}
//
// A name may be any container's: one noted so is removed only when Docker's
// container of that name carries every label of the note (and then by the id
// Docker gives it), and only once its writer has ended or given the create
// up, never while the writer may still be asking Docker for it. An
// unanswered create may still be carried out after its writer stopped
// waiting, so a name Docker does not know yet keeps its note until Docker
// has not known it for kUnansweredCreateWait. Notes of older
// workers are empty files: their writer is unknown, so they are acted on at
// once by a worker that is no handover replacement, and by a replacement
// once its handover is complete (until then the old process may still
// settle them). So is a note whose content cannot be read as above.
//
// The custody object lives in the launch's frame; dropping it only sets a
// flag and rings a bell, so it is safe however the frame ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "docker/docker_types.hpp"
#include "engine_launch/earlier_engines.hpp"

namespace tlvn::engine {

// The folder of the notes, a part of the process's command state. Unset (a
// test's own state, say) nothing is noted.
class LaunchCustodyNotes {
 public:
  void set_folder(std::filesystem::path folder);
  // Notes the container (its id, or its name before the create answered) as
  // in this worker's custody; a text that is no plain container id or name is
  // not noted (it could name no file of ours). False when the note cannot be
  // written (the runtime folder full, say): a kill of this worker would then
  // leave the engine unnoted, so the launch must not go on as if it were.
  // `create_labels` is given for a note by name, while the create is
  // unanswered: the labels the create puts on the container.
  [[nodiscard]] bool note(const std::string& container, const std::optional<docker::DockerLabels>& create_labels = std::nullopt);
  void clear(const std::string& container);
  // The create of the container noted by this name went unanswered (the
  // request timed out, its connection broke, the launch was cut short): the
  // container may appear yet. The note stays, marked so that the task that
  // removes the containers of unreported launches takes it on.
  void give_up_create(const std::string& name, const docker::DockerLabels& create_labels);
  [[nodiscard]] std::optional<std::filesystem::path> folder() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> folder_;  // under mu_
};

// The folder the daemon notes its launches in, below the runtime folder.
[[nodiscard]] std::filesystem::path launch_custody_folder(const std::filesystem::path& runtime_dir);

// The containers noted in `folder`, in name order.
[[nodiscard]] std::vector<std::string> noted_launches(const std::filesystem::path& folder);

// What a note says.
struct LaunchNote {
  // The instance token of the worker that wrote it; none for a note of an
  // older worker (or one that cannot be read so).
  std::optional<std::string> writer;
  // A note by container name: the labels its create puts on the container.
  std::optional<docker::DockerLabels> create_labels;
  bool create_given_up = false;
};
[[nodiscard]] LaunchNote read_launch_note(const std::filesystem::path& folder, const std::string& container);

// The writer of the note of `container` (read_launch_note's).
[[nodiscard]] std::optional<std::string> note_writer(const std::filesystem::path& folder, const std::string& container);

// Between two attempts at the removal of a noted container; and how often
// the notes are read again for those whose writer has ended since.
inline constexpr std::chrono::seconds kNotedRemovalRetryFirst{5};
inline constexpr std::chrono::seconds kNotedRemovalRetryMost{300};
inline constexpr std::chrono::seconds kNoteRescan{30};
// How long a name noted for an unanswered create must stay unknown to Docker
// before its note is dropped: Docker may still carry out a create whose
// client stopped waiting.
inline constexpr std::chrono::seconds kUnansweredCreateWait{300};

// What the removals of noted containers keep between their passes (the
// Docker client, the pauses of the removals that failed).
struct UnreportedLaunches;

// At start-up: removes by force the container of every note whose writer is
// gone (a 404 counts as removed) and drops the note, beside the controller
// link; this worker's launches wait for it (earlier_engines.hpp), and its
// own notes are never acted on. A handover replacement acts on
// the notes of a writer still running (the old process) only once its
// handover is complete. A note by name is acted on as told above (the
// labels, the writer's end, the wait for an unanswered create) and its
// container removed by its id. Gives what keep_reclaiming_unreported_launches goes
// on with; none (nothing to do) under the process runtime. Docker out of
// reach (its socket not there yet, say) removes nothing now: the passes that
// follow connect again, paused as a refused removal is.
// Each container removed (or found gone), at this pass or a later one, is
// told to `removed`: the pass runs beside the controller link, whose
// connection may have taken it for one of its engines meanwhile. The
// removals of a pass are asked for all at once. With the start's first pass
// (`first_pass`), this pass's requests end by its deadline (one Docker has
// not answered by then is tried again, as a refused one is), and it is told
// what is removed now and each answer.
using RemovedContainer = std::function<void(const std::string& container_id)>;
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<UnreportedLaunches>> reclaim_unreported_launches(
    std::filesystem::path folder, bool handover_replacement, ClockPtr clock = real_clock(),
    RemovedContainer removed = {}, std::shared_ptr<EarlierEngines> first_pass = nullptr);

// For the life of the process, after the start's pass: re-reads the notes
// and does the same for the notes whose writer has gone since (a handover's
// old process, say) and again, 5 s doubling to 300 s on the clock, for every
// removal that failed, until Docker has removed the container or finds it
// gone. Wakes at once when the handover completes. No pause is shorter
// than the back-off's first.
[[nodiscard]] boost::asio::awaitable<void> keep_reclaiming_unreported_launches(
    std::shared_ptr<UnreportedLaunches> launches);

struct CustodyNote {
  std::shared_ptr<LaunchCustodyNotes> notes;
  std::string container_id;
  // Set for a note by name while the create is unanswered. Such a custody
  // ended unsettled gives the create up (give_up_create) rather than drop
  // its note: the removal is left to the task that checks the labels.
  std::optional<docker::DockerLabels> create_labels;
};

class LaunchCustody {
 public:
  using Abandon = std::function<boost::asio::awaitable<void>()>;
  // Starts the custodian on `executor`; `abandon` runs there, in a task of
  // its own, when the custody ends unsettled. `what` names the task in logs.
  // With a note, the container is noted until the custody is settled or
  // `abandon` has run to its end.
  LaunchCustody(const boost::asio::any_io_executor& executor, Abandon abandon, std::string what,
                std::optional<CustodyNote> note = std::nullopt);
  LaunchCustody(const LaunchCustody&) = delete;
  LaunchCustody& operator=(const LaunchCustody&) = delete;
  ~LaunchCustody();

  // The launch has decided the engine's fate itself (handed to its
  // supervisor, or cleaned up): the custodian ends without acting. Call it
  // with no wait between the decision and the call.
  void settle();
  // For a note by name: the create went unanswered. The custodian ends
  // without acting and the note stays, given up (give_up_create), for the
  // task that removes the containers of unreported launches.
  void give_up_create();
  // False when the custody's note could not be written (true without one,
  // or with no folder to note in).
  [[nodiscard]] bool noted() const { return noted_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool noted_ = true;
};

}  // namespace tlvn::engine
