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
// the runtime folder for as long as its fate is open, and the next worker
// removes the containers of the notes it finds before any connection of its
// own can launch or adopt engines.
//
// The custody object lives in the launch's frame; dropping it only sets a
// flag and rings a bell, so it is safe however the frame ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::engine {

// The folder of the notes, a part of the process's command state. Unset (a
// test's own state, say) nothing is noted. One empty file per container id.
class LaunchCustodyNotes {
 public:
  void set_folder(std::filesystem::path folder);
  // Notes the container as in custody; an id that is not a plain name of
  // letters and digits is not noted (it could name no file of ours).
  void note(const std::string& container_id);
  void clear(const std::string& container_id);
  [[nodiscard]] std::optional<std::filesystem::path> folder() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> folder_;  // under mu_
};

// The folder the daemon notes its launches in, below the runtime folder.
[[nodiscard]] std::filesystem::path launch_custody_folder(const std::filesystem::path& runtime_dir);

// The container ids noted in `folder`, in name order.
[[nodiscard]] std::vector<std::string> noted_launches(const std::filesystem::path& folder);

// At start-up: removes by force the container of every note an earlier
// worker left (a 404 counts as removed) and drops the note; a removal that
// fails keeps its note for the next start. A handover replacement takes the
// list now (every note then is the old process's) and removes those, if still
// noted, once the handover is complete: until then the old process may still
// settle them. Does nothing without Docker or under the process runtime.
[[nodiscard]] boost::asio::awaitable<void> reclaim_unreported_launches(std::filesystem::path folder,
                                                                       bool handover_replacement);

struct CustodyNote {
  std::shared_ptr<LaunchCustodyNotes> notes;
  std::string container_id;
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tlvn::engine
