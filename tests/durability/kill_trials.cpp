// Runs the kill trials of one durable file and prints one report line: a
// fault begins with "FAULT". In each trial a forked child writes the file
// with the node's own writer, alternating its two versions and announcing
// each write on a pipe before it begins; this process kills it with SIGKILL
// at a random point (after a random number of announced writes and a random
// delay within a write's length, both drawn from the seeded generator), then
// reads the file with the node's own reader: it must read as the old or the
// new version. Each trial starts from what the previous kill left.
//
// A process of its own, started afresh: a fork of the sanitized test process
// copies so much memory that 200 trials took most of a minute.
//
//   tlvn_kill_trials FILE DIR SEED TRIALS
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "durable_files.hpp"

namespace tlvn::testing {
namespace {

namespace fs = std::filesystem;

// Runs the trials of one file. Returns a report line; a fault begins with "FAULT".
std::string kill_trials(const DurableFile& file, const fs::path& dir, std::uint64_t seed, int trials) {
  auto fault = [&](const std::string& what) { return fmt::format("FAULT {} (seed {}): {}", file.name, seed, what); };
  if (auto ok = file.setup(dir); !ok) return fault("setup: " + ok.error());
  if (auto ok = file.write(dir, 0); !ok) return fault("writing the old version: " + ok.error());
  const Read old_read = file.read(dir);
  if (!old_read) return fault("reading the old version: " + old_read.error());
  // How long a write takes here: the kill delays spread over it.
  const auto started = std::chrono::steady_clock::now();
  constexpr int kTimedWrites = 4;
  for (int i = 0; i < kTimedWrites; ++i) {
    if (auto ok = file.write(dir, 1 - i % 2); !ok) return fault("writing: " + ok.error());
  }
  const auto per_write =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started) / kTimedWrites;
  if (auto ok = file.write(dir, 1); !ok) return fault("writing the new version: " + ok.error());
  const Read new_read = file.read(dir);
  if (!new_read) return fault("reading the new version: " + new_read.error());
  if (*new_read == *old_read) return fault("the two versions read the same: " + *old_read);
  if (auto ok = file.write(dir, 0); !ok) return fault("writing the old version: " + ok.error());

  std::mt19937_64 random(seed);
  int olds = 0;
  int news = 0;
  for (int trial = 0; trial < trials; ++trial) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return fault("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return fault("fork failed");
    if (pid == 0) {
      ::close(pipe[0]);
      // Announces each write before it starts, alternating the versions, until killed.
      for (int k = 0; k < 1'000'000; ++k) {
        const char started_write = 'w';
        if (::write(pipe[1], &started_write, 1) != 1) ::_exit(2);
        if (auto ok = file.write(dir, (trial + k) % 2); !ok) {
          std::cerr << file.name << ": " << ok.error() << "\n";
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    ::close(pipe[1]);
    // The kill lands at a random point after the writer announced its Nth
    // write: inside that write, or in one of those it went on to.
    const int writes = std::uniform_int_distribution<int>(1, 3)(random);
    const auto delay =
        std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, per_write.count() * 3 / 2)(random));
    int announced = 0;
    char c = 0;
    while (announced < writes && ::read(pipe[0], &c, 1) == 1) ++announced;
    if (announced == writes) {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipe[0]);
    if (!WIFSIGNALED(status)) {
      return fault(fmt::format("trial {}: the writer failed before the kill (exit {})", trial, WEXITSTATUS(status)));
    }
    const Read got = file.read(dir);
    if (!got) return fault(fmt::format("trial {}: killed after write {}: {}", trial, writes, got.error()));
    if (*got == *old_read) {
      ++olds;
    } else if (*got == *new_read) {
      ++news;
    } else {
      return fault(fmt::format("trial {}: killed after write {}: read neither version: {}", trial, writes, *got));
    }
  }
  // Whatever the kills left, the writer carries on.
  if (auto ok = file.write(dir, 0); !ok) return fault("writing after the trials: " + ok.error());
  const Read last = file.read(dir);
  if (!last || *last != *old_read) return fault("the write after the trials does not read back");
  return fmt::format("{} trials: {} read the old version, {} the new", trials, olds, news);
}

}  // namespace
}  // namespace tlvn::testing

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tlvn_kill_trials FILE DIR SEED TRIALS\n";
    return 2;
  }
  for (const auto& file : tlvn::testing::durable_files()) {
    if (file.name != std::string_view(argv[1])) continue;
    std::cout << tlvn::testing::kill_trials(file, argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]))
              << std::endl;
    return 0;
  }
  std::cerr << "no durable file named " << argv[1] << "\n";
  return 2;
}
