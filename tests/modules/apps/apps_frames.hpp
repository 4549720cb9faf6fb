/*
 * Sends controller frames through the real message handler to an apps module and hands back its
 * replies. The constructor points the context at files in a temporary folder, swaps in the Docker
 * connection and the /proc root, and writes a manifest and memory and kernel files that tests may
 * overwrite between commands. A command goes in as a JSON frame, and its reply is found by request
 * id among the messages on the outbound channel. Nothing runs between sends, since the event loop
 * turns while a send waits.
 */
#pragma once
// One controller connection holding only the apps module, with a manifest,
// a runtime folder and a /proc fixture of its own in a temporary folder.
#include <filesystem>
#include <memory>
#include <string>

#include "docker_frames.hpp"
#include "modules/apps/apps_module.hpp"
#include "support/test_support.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::testing {

struct AppsFrames {
  TempDir dir;
  std::filesystem::path data_root = dir / "data";
  std::filesystem::path proc_root = dir / "proc-root";
  DockerFrames frames{link::DockerModuleState{}};

  // `docker_socket` empty: no socket on the node.
  explicit AppsFrames(const std::string& docker_socket = {}, modules::apps::AppsOptions options = {}) {
    // The socket path is captured by value because the module calls this after the constructor's
    // argument is gone. It replaces a connect set by the caller, as proc_root is replaced below.
    options.connect = [docker_socket]() -> std::expected<docker::DockerClient, std::string> {
      docker::DockerClientSettings settings;
      settings.socket_path = docker_socket.empty() ? "/nonexistent/docker.sock" : docker_socket;
      return docker::connect_docker(settings);
    };
    options.proc_root = proc_root;
    frames.ctx->manifest_path = dir / "manifest.json";
    frames.ctx->runtime_dir = dir / "run";
    frames.registry = std::make_shared<const link::ModuleRegistry>(
        std::vector<std::shared_ptr<link::Module>>{std::make_shared<modules::AppsModule>(std::move(options))});
    set_data_root(data_root.string());
    // 8388608 kB is exactly 8 GiB, so the preflight prints "8.0 GiB available".
    write_proc("proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:    8388608 kB\n");
    write_proc("proc/sys/kernel/osrelease", "6.8.0-45-generic\n");
  }

  void set_data_root(const std::string& root) const {
    const link::Json manifest{{"image", "tolvane:test"}, {"dataRoot", root}};
    EXPECT_TRUE(util::write_file_atomic(dir / "manifest.json", manifest.dump()).has_value());
  }
  void write_proc(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((proc_root / relative).parent_path());
    EXPECT_TRUE(util::write_file_atomic(proc_root / relative, text).has_value());
  }

  // Every message the connection sent up to and including the reply.
  std::vector<link::WsMessage> send_collect(const std::string& kind, const link::Json& payload) {
    const std::string id = "c-" + std::to_string(++frames.next_id);
    const link::Json frame{{"type", kind}, {"requestId", id}, {"payload", payload}, {"timestamp", 1}};
    EXPECT_FALSE(link::handle_controller_message(frame.dump(), frames.ctx, frames.registry, frames.tasks).has_value());
    std::vector<link::WsMessage> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the loop stopped when it runs out of work, and a stopped loop does nothing
      // until restart(). Short slices let the channel be read between them.
      frames.io.restart();
      frames.io.run_for(std::chrono::milliseconds(5));
      while (auto m = frames.receiver.try_receive()) {
        seen.push_back(*m);
        // Events and replies to other requests are collected too; the matching id alone ends the
        // wait.
        if (m->type == "worker:command_response" && m->payload.value("requestId", "") == id) return seen;
      }
    }
    ADD_FAILURE() << kind << " got no reply";
    return seen;
  }

  link::Json send(const std::string& kind, const link::Json& payload) { return frames.send(kind, payload); }
  std::string outcome(const std::string& kind, const link::Json& payload) {
    return DockerFrames::outcome(frames.send(kind, payload));
  }
};

}  // namespace tlvn::testing
