/*
 * Takes a worker process through an update to its next build and records what can be seen from
 * outside. UpdatingNode runs a copy of the worker binary, BuildServer offers the signed next
 * build, and HandoverRig surrounds the worker with a controller script, an inference front, a
 * Docker socket and a notify socket. start_worker(), start_handover() and authorise_drain() build
 * on one another in that order, while background threads note sessions, lock changes,
 * notifications and health answers under one mutex. WrkRun puts HTTP load on a URL and reads the
 * figures from wrk's output.
 */
#include "handover_harness/handover_rig.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "enrolled_worker/background_worker.hpp"
#include "fake_controller/gateway_registration.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

// POSIX leaves this declaration to the program; it hands the test's environment on to wrk.
extern char** environ;

namespace tlvn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes what follows the first space: "worker abc" gives "abc". Without a space, npos + 1 wraps to
// 0 and the whole text is returned.
std::string own_build_id(const fs::path& exe) {
  const auto r = run_process({exe.string(), "--version"});
  const std::string text(util::trim(r.out));
  return text.substr(text.find(' ') + 1);
}

// The build name goes into minisign's trusted comment, which the signature covers, so it cannot be
// changed without signing again. The signature is written to a temp folder and must be read before
// that folder goes.
std::string sign_worker_file(const fs::path& path, const std::string& build) {
  TempDir tmp;
  const auto r = run_process({"minisign", "-S", "-s", std::string(TLVN_KEYED_WORKER_KEY_DIR) + "/update.key", "-m",
                              path.string(), "-x", (tmp / "artifact.minisig").string(), "-t",
                              "tolvane-worker@" + build});
  if (r.exit_code != 0) throw std::runtime_error("minisign failed: " + r.err);
  return read_text(tmp / "artifact.minisig");
}

std::string sign_worker_build(const std::string& bytes, const std::string& build) {
  TempDir tmp;
  write_text(tmp / "artifact", bytes);
  return sign_worker_file(tmp / "artifact", build);
}

// A failure gives a text that can never equal a hex digest, so a comparison fails and shows the
// path.
std::string file_sha256(const fs::path& path) {
  auto digest = util::sha256_file(path);
  return digest ? util::to_hex(*digest) : "unreadable: " + path.string();
}

// Reads the file afresh on each call, which lets callers poll the record for a change.
HandoverJson record_at(const fs::path& runtime) { return HandoverJson::parse(read_text(runtime / "worker-handover.json")); }

BuildServer::BuildServer() { EXPECT_TRUE(nginx_.running()) << "nginx did not start"; }

void BuildServer::put(const std::string& name, const std::string& bytes) const {
  fs::create_directories((root_ / name).parent_path());
  write_text(root_ / name, bytes);
}

// A hard link spares a copy of a very large binary; where linking fails, as across filesystems,
// the file is copied. The old entry is removed first, because a link cannot replace an existing
// name. A linked entry shares its content with `file`, so writing to that file in place changes
// what is served.
void BuildServer::put_file(const std::string& name, const fs::path& file) const {
  const fs::path at = root_ / name;
  fs::create_directories(at.parent_path());
  fs::remove(at);
  std::error_code linked;
  fs::create_hard_link(file, at, linked);
  if (linked) fs::copy_file(file, at);
}

std::string BuildServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/" + name;
}

// Finds the lock by device and inode in the kernel's table, so it sees other processes' locks
// without trying to take one. A missing file gives no holders, the same as an unlocked one.
std::vector<pid_t> flock_holders(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // Built in the table's own form, with the device in hex and the inode in decimal: device 8:1 and
  // inode 1234 give "08:01:1234".
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::vector<pid_t> holders;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, dev;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, no holder
    fields >> advisory >> mode >> pid >> dev;
    if (kind == "FLOCK" && dev == id) holders.push_back(std::stoi(pid));
  }
  return holders;
}

// Signal 0 only asks whether the pid exists, and a zombie still does. The state in the stat file
// tells them apart, so a process that has ended but was not reaped counts as gone.
bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // The process may end between the check and the read, and a read of its
  // gone stat file fails (ESRCH): that is an ended process, never an error.
  const auto text = util::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  // The command name stands in parentheses and may itself contain ") ", so the last one is
  // searched: in "812 (a) b) Z 1" the state is the Z.
  const auto close = text.rfind(") ");
  return close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
}

bool AdoptedProcess::alive() const { return process_alive(pid_); }

// Polls alive() instead of waiting on the pid, so the process need not be a child of the test. It
// gets 20 seconds to end on SIGTERM before SIGKILL. Clearing the pid makes a second call do
// nothing.
void AdoptedProcess::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!eventually([&] { return !alive(); }, 20s)) ::kill(pid_, SIGKILL);
  (void)eventually([&] { return !alive(); }, 10s);
  pid_ = -1;
}

UpdatingNode::UpdatingNode() {
  fs::create_directories(exe.parent_path());
  fs::copy_file(TLVN_KEYED_WORKER_BIN, exe);
  fs::permissions(exe, fs::perms(0755));
  // Taken before any update, as the digest to compare the installed file with later.
  old_digest = file_sha256(exe);
  own_build = own_build_id(exe);
}

// Text after the end of an executable is ignored when it is loaded, so the result runs just like
// `exe` but has another digest. It starts from what `exe` holds at the time of the call.
void UpdatingNode::write_next_build(const fs::path& path) const {
  fs::copy_file(exe, path, fs::copy_options::overwrite_existing);
  std::ofstream(path, std::ios::app) << "\n# the next build\n";
}

// Keeps the first 14 characters of the worker's own build and puts a made-up commit behind them:
// 'b' gives that prefix, a dash and forty times "b".
std::string UpdatingNode::build(char commit) const { return own_build.substr(0, 14) + "-" + std::string(40, commit); }

bool UpdatingNode::start(std::vector<std::string> env) {
  env.push_back("TLVN_RUNTIME_DIR=" + runtime.string());
  return node.start(env, exe, 120s);
}

HandoverJson UpdatingNode::update(const HandoverJson& payload) { return node.command("cmd:host_update", payload, 60s); }

// The script keeps a reference to the node's pki, so the node must outlive it. Frames that call
// for no credentials are passed over. The new session gets its acknowledgement before older ones,
// those with lower numbers, are closed.
void script_handover_controller(EnrolledWorker& node, bool close_older) {
  node.controller().on_session_text([&pki = node.pki(), close_older](FakeController& self, int session,
                                                                     const std::string& text) {
    auto ack = gateway_credentials_ack(pki, {kHandoverDataToken}, text);
    if (!ack) return;
    self.send_json_to(session, *ack);
    if (!close_older) return;
    for (int older : self.open_sessions())
      if (older < session) self.send_close_to(older, 1000, "replaced by a newer worker process");
  });
}

HandoverJson update_to_next_build(UpdatingNode& n, const BuildServer& files, char commit) {
  const fs::path next = n.node.dir() / "next";
  n.write_next_build(next);
  files.put_file("next", next);
  // Published beside the build as next.minisig. Both files must be in place before the command
  // goes out, as the worker may fetch them at once; the command itself names only the build.
  files.put("next.minisig", sign_worker_file(next, n.build(commit)));
  // Downloading, verifying and installing a sanitized build of hundreds of
  // megabytes takes its time on a loaded machine.
  return n.node.command("cmd:host_update", {{"url", files.url("next")}}, 240s);
}

// ---------------------------------------------------------------------------

namespace {

// Whether something answers HTTP on the loopback port within a second.
bool http_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set for both directions; on Linux the send timeout also bounds connect().
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    static constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
    // One less than the array's size, which leaves out the closing NUL.
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
      char head[16] = {};
      // MSG_WAITALL gathers the five bytes even if they come apart. Any status counts as an
      // answer, an error page included.
      answered = ::recv(fd, head, 5, MSG_WAITALL) == 5 && std::string_view(head, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return answered;
}

constexpr const char* kEngineContainerId = "5e1f0c0ffee0000000000000000000000000000000000000000000000000e1e1";

}  // namespace

// Sets up what the worker will connect to, but does not start the worker. The threads come last,
// because they use the notify socket and the controller from their first round.
HandoverRig::HandoverRig() {
  notify_path_ = (n_.node.dir() / "notify.sock").string();
  notify_ = std::make_unique<NotifyListener>(notify_path_);
  front_ = std::make_unique<InferenceFront>(n_.node.pki().ca_pem(), kHandoverDataToken);

  // The engine: a managed workload container of the node's Docker, published
  // on loopback, run here by the stand-in engine itself.
  engine_port_ = free_tcp_port();
  engine_pid_ = n_.node.node().start({TLVN_ENGINE_STAND_IN, "--port", std::to_string(engine_port_), "--models",
                                      "handover-model"});
  docker_ = std::make_unique<FakeDockerServer>(n_.node.dir() / "docker.sock");
  FakeContainer engine;
  engine.id = kEngineContainerId;
  engine.name = "recipe-handover-engine";
  engine.ports = {{.ip = "127.0.0.1", .private_port = engine_port_, .public_port = engine_port_}};
  engine.networks = {{"host", ""}};
  docker_->set_containers({engine});
  // The events stream stays open and quiet, as a real engine's does while
  // nothing changes.
  events_ = std::make_shared<FakeStreamFeed>();
  FakeReply events;
  events.feed = events_;
  docker_->on("GET", "/events", events);

  n_.node.controller().on_session_text([this](FakeController& self, int session, const std::string& text) {
    // Parsed without exceptions: text that is not JSON gives a value that is no object and is
    // dropped.
    const auto frame = HandoverJson::parse(text, nullptr, false);
    if (!frame.is_object()) return;
    const std::string type = frame.value("type", "");
    if (type == "worker:command_response") {
      log(session, "reply", frame["payload"].value("requestId", ""));
      return;
    }
    auto ack = gateway_credentials_ack(n_.node.pki(), {kHandoverDataToken}, text);
    if (!ack) return;
    self.send_json_to(session, *ack);
    // A registration that reports no gateway port routes to 0, which start_worker() takes as no
    // route yet.
    const auto port = frame["payload"]["capabilities"].value("dataGatewayPort", 0);
    log(session, "register", std::to_string(port));
    // The front moves to the new gateway before older sessions are closed. The registration is
    // also logged before those closings, which unregistered_moment() relies on to see the overlap.
    front_->route_to(static_cast<std::uint16_t>(port));
    for (int older : self.open_sessions()) {
      if (older >= session) continue;
      self.send_close_to(older, 1000, "replaced by a newer worker process");
      log(older, "closed");
    }
  });

  sampler_ = std::thread([this] { sample(); });
  notifier_ = std::thread([this] { answer_notifications(); });
  health_watch_ = std::thread([this] { watch_health(); });
}

HandoverRig::~HandoverRig() {
  // The threads are joined before anything they use is taken down: sample() reads the
  // replacement's pid, which end() clears.
  stopping_ = true;
  sampler_.join();
  notifier_.join();
  health_watch_.join();
  replacement_.end();
  (void)n_.node.stop();
  events_->close();
  // The controller outlives the front its script routes.
  n_.node.controller().on_session_text([](FakeController&, int, const std::string&) {});
}

std::string HandoverRig::engine_path() const {
  return "/engine/" + std::to_string(engine_port_) + "/v1/models";
}

std::string HandoverRig::worker_log() const { return n_.node.log(); }

void HandoverRig::log(int session, std::string what, std::string detail) {
  std::lock_guard lock(mu_);
  // The time is taken under the lock, so the entries stand in time order and the first is the
  // earliest.
  log_.push_back({Clock::now(), session, std::move(what), std::move(detail)});
}

// Apart from sample(): a probe that hangs for its second must not blur the
// marks taken there.
void HandoverRig::watch_health() {
  while (!stopping_) {
    bool watching = false;
    {
      std::lock_guard lock(mu_);
      watching = health_sampling_;
    }
    if (watching) {
      // Probed without the lock, so that a slow answer does not hold up the log or the samples.
      const bool answered = http_answers(health_port_);
      const auto after = Clock::now();
      std::lock_guard lock(mu_);
      if (answered) {
        // A failed probe leaves the last answer's time as it is, so the next success measures the
        // whole outage: answers at 1000 and 1020 ms, then none until 1500, give a gap of 480 ms.
        // Before the first answer the count runs from health_since_.
        const auto since = health_last_.value_or(health_since_);
        health_gap_ = std::max(health_gap_, std::chrono::duration_cast<std::chrono::milliseconds>(after - since));
        health_last_ = after;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

void HandoverRig::answer_notifications() {
  while (!stopping_) {
    // The short timeout lets the thread notice `stopping_` when nothing arrives.
    auto d = notify_->receive(200ms);
    if (!d) continue;
    {
      std::lock_guard lock(mu_);
      // Stored before the barrier is answered: a sender that waits for the barrier goes on only
      // once its earlier messages are in the list.
      notified_.push_back(d->text);
    }
    if (d->text.find("BARRIER=1") != std::string::npos) notify_->answer(*d, BarrierAnswer::Close);
  }
}

// Polls every 5 ms, and each mark keeps the first time its condition was seen. All marks of one
// round share the time taken at its start.
void HandoverRig::sample() {
  std::set<int> open;
  const auto lock_file = n_.node.node().host_path("/run/lock/tolvane-worker.lock");
  bool old_held = false;
  while (!stopping_) {
    const auto now = Clock::now();
    const auto sessions = n_.node.controller().open_sessions();
    const std::set<int> now_open(sessions.begin(), sessions.end());
    // Ends are found by comparing two rounds, so a session the controller script closed is logged
    // as "closed" and later as "ended" too.
    for (int s : open)
      if (!now_open.contains(s)) log(s, "ended");
    open = now_open;

    pid_t old_pid = -1;
    {
      std::lock_guard lock(mu_);
      old_pid = old_pid_;
    }
    // The replacement's pid in the lock file is read before the lock table:
    // read the other way round, the old process could let go and the
    // replacement take the lock between the two reads, and the replacement
    // would be marked a sample before the release it followed.
    if (replacement_.pid() > 0) {
      std::error_code ec;
      if (fs::exists(lock_file, ec) &&
          util::trim(read_text(lock_file)) == std::to_string(replacement_.pid())) {
        std::lock_guard lock(mu_);
        if (!marks_.replacement_locked) marks_.replacement_locked = now;
      }
    }
    if (std::error_code ec; old_pid > 0 && fs::exists(lock_file, ec)) {
      const auto holders = flock_holders(lock_file);
      if (std::ranges::find(holders, old_pid) != holders.end()) {
        // A release counts only once the old process was seen with the lock; otherwise a round
        // before it had been seen there would mark one.
        old_held = true;
      } else if (old_held) {
        std::lock_guard lock(mu_);
        if (!marks_.old_released) marks_.old_released = now;
      }
    }
    if (old_pid > 0 && !process_alive(old_pid)) {
      std::lock_guard lock(mu_);
      if (!marks_.old_exited) marks_.old_exited = now;
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool HandoverRig::start_worker() {
  // Ports are picked once and kept, so a restarted worker comes back on the same ones and the
  // health watch goes on with the same port.
  const bool first = data_port_ == 0;
  if (first) {
    data_port_ = free_tcp_port();
    spare_port_ = free_tcp_port();
    health_port_ = free_tcp_port();
  }
  const bool registered = n_.start({"TLVN_DATA_PORT=" + std::to_string(data_port_),
                                    "TLVN_HANDOVER_DATA_PORT=" + std::to_string(spare_port_),
                                    "TLVN_WORKER_HEALTH_PORT=" + std::to_string(health_port_),
                                    "NOTIFY_SOCKET=" + notify_path_,
                                    "DOCKER_HOST=unix://" + docker_->socket_path().string()});
  if (!registered) return false;
  // Registration alone is not enough: the engine must answer 200 through the routed gateway before
  // the worker counts as started.
  if (!eventually([&] { return front_->route() != 0 && front_->probe(front_->route(), engine_path()) == 200; }, 90s))
    return false;
  if (!eventually([&] { return http_answers(health_port_); }, 60s)) return false;
  // The health port is watched from the first start on, across restarts.
  if (first) {
    // Starts only after the first health answer, so the worker's start-up time is not counted as a
    // gap.
    std::lock_guard lock(mu_);
    health_since_ = Clock::now();
    health_last_.reset();
    health_gap_ = 0ms;
    health_sampling_ = true;
  }
  return true;
}

// Returns the generation that authorise_drain() needs, or an empty string after recording a test
// failure. When it succeeds, a replacement process exists but no drain has been asked for.
std::string HandoverRig::start_handover() {
  const auto reply = update_to_next_build(n_, files_);
  if (!reply.is_object() || reply.value("success", false) != true) {
    ADD_FAILURE() << "cmd:host_update failed: " << reply.dump() << "\n" << worker_log();
    return {};
  }
  const std::string generation = reply["data"].value("generation", "");
  // The update's reply can come before the replacement has written its pid into the record, so the
  // record is polled until one is there.
  if (!eventually([&] { return record_at(n_.runtime)["replacementPid"].is_number(); }, 60s)) {
    ADD_FAILURE() << "no replacement claimed the handover\n" << worker_log();
    return {};
  }
  const auto record = record_at(n_.runtime);
  replacement_.adopt(record["replacementPid"].get<pid_t>());
  std::lock_guard lock(mu_);
  // From here on sample() watches this process for letting go of the lock and for its exit.
  old_pid_ = record["oldPid"].get<pid_t>();
  return generation;
}

// Sends the drain only when the replacement has registered, the record says replacement_ready and
// both gateways reach the engine. Returns the drain's reply, or null after recording a test
// failure.
HandoverJson HandoverRig::authorise_drain(const std::string& generation) {
  // The replacement's registration: the newest one logged.
  const auto newest = [&] {
    // Taken for each look, since the controller's script adds to the log while this polls.
    std::lock_guard lock(mu_);
    int session = 0;
    for (const auto& e : log_)
      if (e.what == "register") session = std::max(session, e.session);
    return session;
  };
  const int first = newest();
  if (!eventually([&] { return newest() > first; }, 120s)) {
    ADD_FAILURE() << "the replacement never registered\n" << worker_log();
    return nullptr;
  }
  const int session = newest();
  const auto ready = [&] {
    const auto status = n_.node.command_to(session, "cmd:handover_status", HandoverJson::object());
    return status.is_object() && status.value("success", false) && status["data"]["handover"].is_object() &&
           status["data"]["handover"].value("state", "") == "replacement_ready";
  };
  // The comma expression sleeps 100 ms after a failed check and then yields false, which spaces
  // out the status commands sent to the worker.
  if (!eventually([&] { return ready() || (std::this_thread::sleep_for(100ms), false); }, 60s)) {
    ADD_FAILURE() << "the record never became replacement_ready\n" << worker_log();
    return nullptr;
  }
  const auto record = record_at(n_.runtime);
  const auto old_port = record["oldGatewayPort"].get<std::uint16_t>();
  const auto new_port = record["gatewayPort"].get<std::uint16_t>();
  // Either gateway can serve requests at this point, so a request that fails later did so after
  // the drain began.
  if (!eventually([&] { return front_->probe(old_port, engine_path()) == 200 && front_->probe(new_port, engine_path()) == 200; },
                  60s)) {
    ADD_FAILURE() << "both gateways never answered\n" << worker_log();
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // Stamped just before the command is sent, so the time the worker takes to reply falls after
    // the mark.
    marks_.drain_sent = Clock::now();
  }
  return n_.node.command_to(session, "cmd:handover_drain", {{"generation", generation}});
}

std::vector<ControllerLogEntry> HandoverRig::controller_log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string HandoverRig::controller_log_text() const {
  const auto entries = controller_log();
  std::string text;
  for (const auto& e : entries) {
    // Times count from the first entry: one logged 1.5 seconds later begins with "+1500". An empty
    // log never reaches front().
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - entries.front().at).count();
    text += "+" + std::to_string(ms) + " session " + std::to_string(e.session) + " " + e.what + " " + e.detail + "\n";
  }
  return text;
}

// Replays the log and returns the first moment at which the last registered session went away.
// Register 1, register 2, closed 1 leaves session 2 and is fine; register 1, ended 1, register 2
// returns "session 1 ended". Nothing is returned if there was no such moment, while a log without
// registrations is reported as well. A deliberate stop of the worker counts like any other end.
std::optional<std::string> HandoverRig::unregistered_moment() const {
  const auto entries = controller_log();
  std::set<int> registered;
  bool seen = false;
  for (const auto& e : entries) {
    if (e.what == "register") {
      registered.insert(e.session);
      seen = true;
    } else if (e.what == "closed" || e.what == "ended") {
      registered.erase(e.session);
      if (seen && registered.empty()) return "session " + std::to_string(e.session) + " " + e.what;
    }
  }
  if (!seen) return "nothing registered";
  return std::nullopt;
}

// Counts the replies for each id of the form "r-N" from 1 up to the highest one answered. With
// replies to r-1, r-3 and r-3 it reports r-2 with 0 and r-3 with 2.
std::vector<std::string> HandoverRig::commands_not_answered_once() {
  std::map<int, int> replies;
  int highest = 0;
  for (const auto& f : n_.node.controller().texts()) {
    const auto j = f.json();
    if (!j.is_object() || j.value("type", "") != "worker:command_response") continue;
    const std::string id = j["payload"].value("requestId", "");
    if (!id.starts_with("r-")) continue;
    const int n = std::stoi(id.substr(2));
    ++replies[n];
    highest = std::max(highest, n);
  }
  std::vector<std::string> wrong;
  for (int i = 1; i <= highest; ++i)
    if (replies[i] != 1) wrong.push_back("r-" + std::to_string(i) + ": " + std::to_string(replies[i]) + " replies");
  return wrong;
}

bool HandoverRig::health_answers() const { return http_answers(health_port_); }

// Includes the time since the last answer, so an outage that is still going on counts: with a
// longest gap of 480 ms and the last answer 3 seconds ago, it returns about 3000 ms.
std::chrono::milliseconds HandoverRig::health_longest_gap() const {
  std::lock_guard lock(mu_);
  const auto open = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - health_last_.value_or(health_since_));
  return std::max(health_gap_, open);
}

HandoverRig::Marks HandoverRig::marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

std::vector<std::string> HandoverRig::notifications() const {
  std::lock_guard lock(mu_);
  return notified_;
}

// ---------------------------------------------------------------------------

WrkRun::WrkRun(const std::string& url, int connections, int delay_ms, std::chrono::seconds duration) {
  std::vector<std::string> args = {"wrk", "-t1", "-c" + std::to_string(connections),
                                   "-d" + std::to_string(duration.count()) + "s", "--timeout", "20s"};
  // wrk calls the script's delay() before its requests and waits the milliseconds it returns;
  // without the script it sends as fast as answers come.
  if (delay_ms > 0) {
    write_text(dir_ / "pace.lua", "function delay()\n  return " + std::to_string(delay_ms) + "\nend\n");
    args.push_back("-s");
    args.push_back((dir_ / "pace.lua").string());
  }
  args.push_back(url);
  const std::string out = (dir_ / "wrk.out").string();
  // exec replaces the shell with wrk, so `pid_` is wrk's own and SIGINT reaches it. "wrk-run"
  // fills $0, which leaves "$@" to start at the command.
  std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" > " + out + " 2>&1", "wrk-run"};
  sh.insert(sh.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `sh`, which must stay unchanged until the spawn.
  for (auto& a : sh) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed spawn leaves -1, and stop() then returns figures without any output.
  if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

WrkRun::~WrkRun() {
  if (pid_ > 0) (void)stop();
}

// SIGINT makes wrk end early and still print its summary. The wait that follows reaps it and
// ensures that the output is complete before it is read. A second call returns empty figures.
WrkRun::Figures WrkRun::stop() {
  Figures f;
  if (pid_ <= 0) return f;
  ::kill(pid_, SIGINT);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  f.output = read_text(dir_ / "wrk.out");
  std::smatch m;
  // wrk prints the error lines only when there is something to report, so a line that is not found
  // leaves its figure untouched.
  if (std::regex_search(f.output, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stoull(m[1]);
  if (std::regex_search(f.output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.non_2xx = std::stoull(m[1]);
  if (std::regex_search(f.output, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    // Adds up the four kinds: "connect 0, read 3, write 0, timeout 2" gives 5.
    for (int i = 1; i <= 4; ++i) f.socket_errors += std::stoull(m[i]);
  }
  return f;
}

}  // namespace tlvn::testing
