/*
 * Supports the tests with scoped folders and environment variables, callbacks run in a forked
 * child, external programs run with captured output, snapshots of folder trees and free ports. The
 * forked callbacks share one routine that sends their text back through a pipe; they differ in the
 * change of identity they hand it. The tree functions rest on one walk that gives a map sorted by
 * path, which is either flattened to text or extended with owners and modes. Ports already handed
 * out are remembered for the life of the process, under a mutex.
 */
#include "test_support.hpp"

#include "child_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/digest.hpp"

extern char** environ;

namespace tlvn::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied at once, since the setenv or unsetenv below may invalidate the pointer. A variable set
  // to "" is kept as an empty string, which differs from one that wasn't set.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // No old value means the variable didn't exist before, so it is removed rather than set to "".
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition comes before the clock: it is tried at least once even with a zero limit, and
  // once more after the sleep that crosses the deadline.
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The string must be writable, as mkdtemp replaces the X's in
  // place with the name it chose.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tlvn-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Open to every user's passage as an ordinary folder is (mkdtemp makes it
  // 0700): what the node shares depends on the folders above a hub, and a
  // test that wants a private path above one makes it so itself.
  if (::chmod(tmpl.c_str(), 0755) != 0) throw std::runtime_error("chmod of the test folder failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a removal that fails is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  // For kill(), 0 and negative numbers address whole process groups, the test's own among them.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // waitpid gives 0 only while the child still runs. Its pid (now reaped) or -1 (no such child)
  // both end the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// What `body` returns in a forked child, run only once `drop` (the child's
// change of identity) succeeded.
std::string output_of_forked(const std::function<std::string()>& body, const std::function<bool()>& drop) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(fds[0]);
    // This text goes back when drop() fails, so `body` never runs with the identity it was meant
    // to lose.
    std::string out = "no privileges dropped";
    if (drop()) {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = e.what();
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Drained before the waitpid below: a child with more text than the pipe holds would otherwise
  // block in write while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

}  // namespace

std::string output_of_child(const std::function<std::string()>& body, bool as_nobody) {
  return output_of_forked(body, [as_nobody] {
    // Without `as_nobody` this succeeds at once and the child keeps its identity. The group goes
    // first, as a process that is no longer root may not change it; setting the real, effective
    // and saved ids together leaves no way back.
    return !as_nobody || (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
  });
}

std::string as_hub_writer(const std::function<std::string()>& body) { return as_user(kHubWriterUid, body); }

std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  return output_of_forked(body, [uid] {
    // Supplementary groups are cleared first, then the group, then the user: each step needs the
    // privilege that the last one gives up.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
  });
}

std::filesystem::path worker_binary() { return TLVN_WORKER_BIN; }
std::filesystem::path source_path(const std::string& rel) { return std::filesystem::path(TLVN_SOURCE_DIR) / rel; }
std::filesystem::path build_path(const std::string& rel) { return std::filesystem::path(TLVN_BUILD_DIR) / rel; }

// Straight into one string: tests read builds of hundreds of megabytes too,
// which a stream buffer would copy and regrow several times over.
std::string read_text(const std::filesystem::path& p) { return util::read_file(p).value_or(std::string()); }

int count_concurrent_results(int rounds, int callers, const std::function<std::string(int)>& call,
                             const std::string& expected, const std::string& what) {
  int matched = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<std::string>> running;
    // launch::async forces a thread per call; a deferred call would run only inside get(), one
    // after another. A round's results are all collected before the next round starts, so 3 rounds
    // of 4 callers give at most 12 matches.
    for (int i = 0; i < callers; ++i) running.push_back(std::async(std::launch::async, call, i));
    for (auto& r : running) {
      const auto result = r.get();
      if (result == expected) {
        ++matched;
      } else {
        std::cout << what << " " << result << "\n";
      }
    }
  }
  return matched;
}

bool set_immutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Starts from the flags just read, so the file's other attributes survive the change.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

std::map<std::string, std::string> owned_tree_entries(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  auto entries = tree_entries(root, TreeFileDetail::Digest);
  // The walk covers only what lies below `root`, so the folder itself is added by hand; lstat on
  // root / "." then reads it.
  entries.emplace(".", "/");
  for (const auto& [rel, what] : entries) {
    struct stat st {};
    ::lstat((root / rel).c_str(), &st);
    // The mode is printed in decimal: 0755 appears as 493, so a folder of root's reads "uid 0 mode
    // 493/". `what` brings its own separator.
    out.emplace(rel, "uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777) + what);
  }
  return out;
}

std::map<std::string, std::string> tree_entries(const std::filesystem::path& root, TreeFileDetail detail) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string what;
    // Links are tested first, because is_regular_file() follows them and would record a link to a
    // file as that file's content.
    if (e.is_symlink()) {
      what = " -> " + fs::read_symlink(e.path()).native();
    } else if (e.is_regular_file()) {
      if (detail == TreeFileDetail::InodeAndDigest) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        what = " " + std::to_string(st.st_ino);
      }
      what += " " + (detail == TreeFileDetail::Size ? std::to_string(e.file_size())
                                                    : util::sha256_hex(read_text(e.path())));
    } else {
      // Folders, and also whatever is neither a link nor a regular file, such as a socket.
      what = "/";
    }
    out.emplace(e.path().lexically_relative(root).native(), std::move(what));
  }
  return out;
}

std::string tree_listing(const std::filesystem::path& root, TreeFileDetail detail) {
  std::string out;
  // A 12-byte file "a/b" gives the line "a/b 12" and its folder "a/". The map's key order makes
  // the listing independent of the order in which the filesystem returns entries.
  for (const auto& [path, what] : tree_entries(root, detail)) out += path + what + "\n";
  return out;
}

bool process_ended(pid_t pid) {
  std::error_code ec;
  const auto stat_path = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat_path, ec)) return true;
  const auto text = read_text(stat_path);
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the state
  // letter.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Steps with increment(ec), as ++ would throw. An error ends the loop, and the names read so far
  // are returned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> names_at(int dir_fd, const std::string& rel) {
  std::vector<std::string> names;
  const int fd = ::openat(dir_fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME);
  if (fd < 0) return names;
  // On success the stream owns `fd` and closedir() closes it; only after a failure must it be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // The environment, the arguments and their pointer arrays are all built before the fork: another
  // thread may hold the allocator's lock at that moment, and the child would wait on it for ever.
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      // Splits at the first '=' only, as a value may contain more: "A=b=c" is the variable A with
      // the value "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into `env_strings`, which must not change or grow from here on.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Close-on-exec drops the original descriptors in the new program, while the copies dup2 makes
  // on 0, 1 and 2 don't inherit the flag and stay open.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A folder that can't be entered and a program that can't be started both show up as exit code
    // 127.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (args[0].find('/') == std::string::npos) {
      // execvpe looks PATH up in the child's environment.
      ::execvpe(argp[0], argp.data(), envp.data());
    } else {
      ::execve(argp[0], argp.data(), envp.data());
    }
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);

  ProcessResult result;
  std::string_view to_write = options.stdin_data;
  int in_fd = in_pipe[1];
  // With nothing to send, the pipe is closed right away, so a child that reads its input sees the
  // end instead of waiting.
  if (to_write.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true, timed_out = false;
  // Ends when both outputs reach end of file, not when the child exits: a process it started that
  // still holds them keeps this going until the timeout.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Waits at most a second at a time. A failed poll, such as one a signal interrupted, goes
    // round again with the time left worked out anew.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
    for (auto& p : fds) {
      // revents also reports a hang-up, so an output whose writers are gone gets to the read
      // below, which returns 0 and retires it.
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        // SIGPIPE is ignored in the test process by now, so a child that closed its input makes
        // this write fail, and the pipe is then closed, instead of ending the test. Ignored
        // signals stay ignored across exec, which is why the child restores the default.
        const ssize_t n = ::write(in_fd, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        if (n <= 0 || to_write.empty()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        if (p.fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A timed-out run keeps exit_code at -1 even if the child managed to exit just before the kill.
  if (!timed_out && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  return result;
}

bool rerun_with_library_path(const std::filesystem::path& lib) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  // This also ends the recursion: the new run finds the variable equal to `lib` and carries on
  // with its tests.
  if (current != nullptr && lib == current) return true;
  ::setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
  // GoogleTest's copy of the command line, so the new run gets the same flags, a test filter
  // included. It is filled by InitGoogleTest, which must have run before.
  static std::vector<std::string> args = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, as a successful one doesn't return.
  return false;
}

}  // namespace tlvn::testing

namespace tlvn {

namespace {

// The kernel's range of ephemeral ports, which connect() and bind(0) draw from.
std::pair<int, int> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  // Returns the literals rather than `low` and `high`, which a failed read may already have
  // overwritten.
  if (!(in >> low >> high) || low > high) return {32768, 60999};
  return {low, high};
}

// Whether nothing holds `port` on any address now (no SO_REUSEADDR, so a
// connected socket or one in TIME_WAIT counts as holding it).
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::uint16_t free_tcp_port() {
  // A port is handed out now and bound later, by the worker or a stand-in.
  // One from the ephemeral range could meanwhile become the local port of
  // any client connection on the machine (the suite makes thousands a
  // second), and the later bind then fails. So ports come from below that
  // range, at random, where only a test's own binds go.
  //
  // A test also takes several ports before the worker binds any of them:
  // no port is handed out twice in one test process.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  // Mixing in the pid helps test processes that run side by side to draw different ports.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::lock_guard hold(mutex);
  constexpr int kLowest = 10000;
  const int highest = ephemeral_port_range().first - 1;
  // With an ephemeral range from 32768, `highest` is 32767 and 22768 ports are open to choice. A
  // range that starts below 11001 leaves too few, and the kernel picks below instead.
  if (highest - kLowest >= 1000) {
    std::uniform_int_distribution<int> pick(kLowest, highest);
    // Bounded, so that a machine with hardly a free port here falls through to the kernel's choice
    // rather than looping for ever.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (!given.contains(port) && port_is_free(port)) {
        given.insert(port);
        return port;
      }
    }
  }
  boost::asio::io_context io;
  for (;;) {
    // Port 0 lets the kernel choose. The acceptor closes at the end of each pass, which frees the
    // port for its later user.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = a.local_endpoint().port();
    // insert() reports false for a port handed out before; the loop then asks for another.
    if (given.insert(port).second) return port;
  }
}

}  // namespace tlvn
