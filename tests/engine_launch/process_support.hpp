#pragma once
// Helpers of the process-runtime tests: an event loop on a thread of its own
// (the engines' output pumps and supervisors outlive the calls that start
// them), a module context over it, the stand-in's dump, and the clean-up of
// every workload a test leaves in the process-wide table.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_launch/process_workloads.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

class ProcessLoop {
 public:
  ProcessLoop() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ProcessLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  ProcessLoop(const ProcessLoop&) = delete;
  ProcessLoop& operator=(const ProcessLoop&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
  }
  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The session the worker records for its engines: none where the session's
// leader lies outside this pid namespace (getsid then gives 0), as in a
// container whose init did not start a session of its own.
inline std::optional<std::int32_t> recorded_session() {
  const pid_t session = ::getsid(0);
  return session > 0 ? std::optional<std::int32_t>(session) : std::nullopt;
}

// The ids in the table now.
inline std::vector<std::string> process_workload_ids(engine::ProcessWorkloadTable& table) {
  const std::lock_guard lock(table.mutex);
  std::vector<std::string> ids;
  for (const auto& [id, w] : table.workloads) ids.push_back(id);
  return ids;
}

struct ProcessBench {
  TempDir dir;
  ProcessLoop loop;
  link::OutboundReceiver receiver;
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();

  explicit ProcessBench(ClockPtr clock = real_clock()) {
    auto [sender, rx] = link::make_outbound_channel(loop.executor());
    receiver = std::move(rx);
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = loop.executor();
    ctx->runtime_dir = dir / "run";
    ctx->clock = std::move(clock);
    // The connection now up, as a connection start makes it.
    engine::adopt_connection(*table(), ctx);
  }
  ~ProcessBench() {
    engine::adopt_connection(*table(), nullptr);
    // Every workload goes, with its group, before the loop stops.
    for (const auto& id : process_workload_ids(*table())) loop.run(engine::stop_process_workload(table(), id, false));
  }
  // The workloads of this bench's worker.
  [[nodiscard]] engine::ProcessWorkloadsPtr table() const { return engine::process_workloads(*ctx); }
  [[nodiscard]] std::filesystem::path state_file() const { return ctx->runtime_dir / "process-workloads.json"; }
  // Payloads of the events of `kind` taken from the channel so far (kept across calls).
  std::vector<link::Json> events(std::string_view kind) {
    while (auto m = receiver.try_receive()) taken.push_back(std::move(*m));
    std::vector<link::Json> out;
    for (const auto& m : taken)
      if (m.type == kind) out.push_back(m.payload);
    return out;
  }
  std::vector<link::WsMessage> taken;
};

// The lines of a stand-in dump that begin with `prefix`, without it.
inline std::vector<std::string> dump_lines(const std::filesystem::path& dump, const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// True once the process is gone or a zombie nobody reaped yet (it is no
// child of the test).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Read without a stream: a process reaped between the open and the read
  // fails the read (ESRCH), which a file stream would throw as an exception.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::array<char, 1024> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return true;
  const std::string text(buf.data(), static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace tlvn::testing
