/*
 * Helpers that prepare and measure HTTP benchmarks: they hand out ports, write input files, run
 * shell commands, read CPU time and keep an nginx child running. Nginx writes its config through
 * write_file before it forks, and its pid() can be given to process_cpu_seconds, which then counts
 * the master together with its workers. CPU readings are running totals, so the cost of one
 * transfer is the difference of two.
 */
#include "support/bench_support.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace tlvn::bench {

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

namespace fs = std::filesystem;

double process_cpu_seconds(pid_t pid) {
  const auto read_stat = [](const fs::path& p) -> std::optional<std::pair<pid_t, double>> {
    std::ifstream in(p);
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ") ": f[0] is the state, f[1] the parent pid, f[11] and f[12] the user
    // and system ticks.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return std::pair{static_cast<pid_t>(std::stol(f[1])), (std::stod(f[11]) + std::stod(f[12])) / ticks};
  };
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto s = read_stat(entry.path() / "stat");
    if (!s) continue;
    // Direct children only: a grandchild has another parent pid, so its time is left out.
    if (std::stol(name) == pid || s->first == pid) total += s->second;
  }
  return total;
}

void keep_faster(Transfer& best, const Transfer& one) {
  // On a tie the earlier one stays. The whole struct is copied, so speed and CPU cost come from
  // the same round.
  if (one.mib_per_s > best.mib_per_s) best = one;
}

std::uint16_t free_port() {
  // A benchmark takes all its ports before anything binds them, and the
  // kernel may give a port just closed to the next bind: nginx then served
  // its HTTPS and plain servers on one port and the relay row read a 400.
  static std::set<std::uint16_t> given;
  boost::asio::io_context io;
  for (;;) {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
    const std::uint16_t port = a.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void write_pattern_file(const fs::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t left = bytes; left > 0;) {
    // The last block is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB, and 0 bytes
    // leaves an empty file.
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // A pipe that cannot be opened gives the same empty string as a command that prints nothing.
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void write_bench_identity(const fs::path& identity) {
  write_file(
      identity / "identity.json",
      R"({"worker_id":"bench","org_id":"o","role":"worker","not_after":"2030-01-01T00:00:00Z","spki_pin":"p","controller_url":"wss://127.0.0.1:1/ws/worker"})");
}

Nginx::Nginx(const fs::path& work, const std::string& servers) {
  for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(work / t);
  write_file(work / "nginx.conf", fmt::format(R"(user root;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
{1}
}}
)",
                                              work.string(), servers));
  // With "daemon off" nginx stays in the forked process, so pid_ is its master, the one to signal
  // and wait for.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Nginx::~Nginx() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tlvn::bench
