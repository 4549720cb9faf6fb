#pragma once
// What the HTTP benchmarks share: ports, files, shell commands and an
// nginx-light of their own to run side by side with ours.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tlvn::bench {

// A loopback TCP port nobody listens on now, never the same twice in one
// process (called from one thread).
[[nodiscard]] std::uint16_t free_port();
void write_file(const std::filesystem::path& p, const std::string& text);
// CPU seconds (user and system) this process has used so far.
[[nodiscard]] double self_cpu_seconds();
// User plus system CPU seconds of a process and of its children that are alive.
[[nodiscard]] double process_cpu_seconds(pid_t pid);
// One whole transfer: its MiB/s and the server's CPU seconds per GiB.
struct Transfer {
  double mib_per_s = 0;
  double cpu_s_per_gib = 0;
};
// Keeps in `best` the faster of the two (a row is the best of its rounds).
void keep_faster(Transfer& best, const Transfer& one);
// `bytes` of a fixed pattern, written a MiB at a time.
void write_pattern_file(const std::filesystem::path& p, std::uint64_t bytes);
// The standard output of a shell command.
[[nodiscard]] std::string run(const std::string& cmd);
// The identity folder's JSON file of a worker called "bench".
void write_bench_identity(const std::filesystem::path& identity);

// nginx-light in the foreground with its own config, pid and temp paths under
// `work`, serving the given server blocks with sendfile and long keep-alive;
// stopped when this goes.
class Nginx {
 public:
  Nginx(const std::filesystem::path& work, const std::string& servers);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tlvn::bench
