// Checking a signed worker executable as the node does before it installs it:
// verify_release_signature plus the SHA-256 the install records, over the
// artifact held in memory, against `minisign -Vm FILE -p KEY` plus
// `sha256sum FILE` under hyperfine in the same run. Artifacts of 64 MiB and
// 512 MiB, each signed by the real minisign prehashed (its default) and
// legacy (-l). The install (stage, back up, swap, marker) is timed apart.
//
// Each size runs in a child process of its own so that its peak resident
// memory (getrusage) can be set against the artifact size.
//
// Prints MB/s for each side, the node's peak memory, and as its last line the
// ratio node / (minisign + sha256sum) of verification time over all cases
// (below 1: the node is faster).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "handover/self_update_install.hpp"
#include "release/release_signature.hpp"
#include "util/digest.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

// The run's folder (artifacts of up to 512 MiB and their installs) goes
// whatever way the run ends, a failed one included: the disk is shared.
fs::path g_bench_root;
void remove_bench_root() {
  std::error_code ignored;
  if (!g_bench_root.empty()) fs::remove_all(g_bench_root, ignored);
}
constexpr const char* kBuild = "20260102030405-0123456789abcdef0123456789abcdef01234567";

int sh(const std::string& command) { return std::system(command.c_str()); }

// Sized once, as a download with an announced length is: the peak memory
// then shows what verification adds to the artifact itself.
std::string slurp(const fs::path& p) {
  std::string out(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_random(const fs::path& p, std::size_t size) {
  std::mt19937_64 rng(size);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, size - done)));
  }
}

struct Measured {
  double verify_s[2] = {0, 0};  // prehashed, legacy: best of kRuns
  double install_s = 0;
  long peak_rss_kib = 0;
};

double best_of(const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs in a child: the node's side for one artifact.
Measured measure_node(const fs::path& dir, const std::string& key, std::size_t size) {
  Measured m;
  const std::string artifact = slurp(dir / "artifact");
  const char* forms[2] = {"prehashed.minisig", "legacy.minisig"};
  for (int f = 0; f < 2; ++f) {
    const std::string sig = slurp(dir / forms[f]);
    m.verify_s[f] = best_of([&] {
      auto ok = tlvn::release::verify_release_signature(key, artifact, sig, "tolvane-worker", kBuild);
      if (!ok) {
        std::fprintf(stderr, "verification failed: %s\n", ok.error().c_str());
        std::exit(1);
      }
      volatile auto digest = tlvn::util::sha256_hex(artifact);
      (void)digest;
    });
  }
  // The install over a running executable of the same size.
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto site_dir = dir / fmt::format("install-{}", i);
    fs::create_directories(site_dir / "state");
    write_random(site_dir / "tolvane-worker", size);
    fs::create_symlink(site_dir / "tolvane-worker", site_dir / "exe-link");
    const tlvn::handover::SelfUpdateSite site(site_dir / "exe-link", site_dir / "state");
    const auto t0 = Clock::now();
    auto installed = site.install_signed_executable(artifact, kBuild);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
      std::exit(1);
    }
    fs::remove_all(site_dir);
  }
  m.install_s = best;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  m.peak_rss_kib = ru.ru_maxrss;
  return m;
}

Measured measure_node_in_child(const fs::path& dir, const std::string& key, std::size_t size) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    const Measured m = measure_node(dir, key, size);
    if (write(pipefd[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  Measured m;
  const bool got = read(pipefd[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "node measurement failed\n");
    std::exit(1);
  }
  return m;
}

// Best seconds per command, from hyperfine's JSON export (as the node's side).
std::vector<double> hyperfine(const fs::path& dir, const std::vector<std::string>& commands) {
  std::string cmd = fmt::format("hyperfine --style none --warmup 1 --runs {} -N --export-json {}", kRuns,
                                (dir / "hyperfine.json").string());
  for (const auto& c : commands) cmd += " '" + c + "'";
  cmd += " > /dev/null 2>&1";
  if (sh(cmd) != 0) {
    std::fprintf(stderr, "hyperfine failed (scripts/install-deps installs it)\n");
    std::exit(1);
  }
  const auto report = nlohmann::json::parse(slurp(dir / "hyperfine.json"));
  std::vector<double> means;
  for (const auto& r : report["results"]) means.push_back(r["min"].get<double>());
  return means;
}

}  // namespace

int main() {
  char templ[] = "/tmp/tlvn-selfupdate-bench.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path root = templ;
  g_bench_root = root;
  std::atexit(remove_bench_root);
  if (sh(fmt::format("minisign -G -W -f -p {0}/k.pub -s {0}/k.key > /dev/null", root.string())) != 0) {
    std::fprintf(stderr, "minisign is needed (scripts/install-deps)\n");
    return 1;
  }
  const std::string pub = slurp(root / "k.pub");
  const std::string key = pub.substr(pub.find('\n') + 1, 56);

  double node_total = 0;
  double peer_total = 0;
  for (const std::size_t mib : {64, 512}) {
    const std::size_t size = mib << 20;
    const auto dir = root / fmt::format("{}m", mib);
    fs::create_directories(dir);
    write_random(dir / "artifact", size);
    const auto art = (dir / "artifact").string();
    for (const auto& [file, flag] : {std::pair{"prehashed.minisig", ""}, std::pair{"legacy.minisig", " -l"}}) {
      if (sh(fmt::format("minisign -S{} -s {}/k.key -m {} -x {}/{} -t 'tolvane-worker@{}' > /dev/null", flag,
                         root.string(), art, dir.string(), file, kBuild)) != 0) {
        return 1;
      }
    }
    const Measured node = measure_node_in_child(dir, key, size);
    const double mb = static_cast<double>(size) / 1e6;
    const char* names[2] = {"prehashed", "legacy"};
    const char* sigs[2] = {"prehashed.minisig", "legacy.minisig"};
    for (int f = 0; f < 2; ++f) {
      // minisign reads the signature beside the file under the name FILE.minisig.
      fs::copy_file(dir / sigs[f], dir / "artifact.minisig", fs::copy_options::overwrite_existing);
      const auto peer = hyperfine(
          dir, {fmt::format("minisign -Vqm {} -p {}/k.pub", art, root.string()), fmt::format("sha256sum {}", art)});
      const double peer_s = peer[0] + peer[1];
      fmt::print("{:>4} MiB {:<9}  node verify+sha256 {:8.0f} MB/s   minisign+sha256sum {:8.0f} MB/s   ratio {:.3f}\n",
                 mib, names[f], mb / node.verify_s[f], mb / peer_s, node.verify_s[f] / peer_s);
      node_total += node.verify_s[f];
      peer_total += peer_s;
    }
    fmt::print("{:>4} MiB install (stage, back up, swap, marker) {:8.0f} MB/s\n", mib, mb / node.install_s);
    fmt::print("{:>4} MiB node peak resident memory {:.0f} MiB ({:.2f} x the artifact)\n", mib,
               static_cast<double>(node.peak_rss_kib) / 1024, static_cast<double>(node.peak_rss_kib) / 1024 / mib);
  }
  fmt::print("node / (minisign + sha256sum) verification time: {:.3f}\n", node_total / peer_total);
  return 0;
}
