#pragma once
#include <sys/types.h>
// Small helpers for tests: temporary folders, running a child process with a
// given environment and capturing its output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tlvn::testing {

// Polls `condition` every millisecond until it holds (true) or `limit` passes (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh folder (0755) under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, removes) an environment variable for a scope and
// puts back what it was.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or timed out
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with a null value, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{60'000};
  bool clear_env = false;
};

// Runs argv[0] (looked up in PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// What `body` returns, run in a forked child. With `as_nobody` the child
// first gives up root for good (user and group 65534), for what a worker
// without root's privileges sees; "no privileges dropped" when it cannot.
std::string output_of_child(const std::function<std::string()>& body, bool as_nobody = true);

// The local user that the hostile-tree tests play: not the node, not nobody,
// able to write a shared hub where a test makes one so.
inline constexpr uid_t kHubWriterUid = 2000;
// What `body` returns, run in a forked child that first drops every group and
// becomes kHubWriterUid (user and group) for good; "no privileges dropped"
// when it cannot. An exception `body` throws gives its text.
std::string as_hub_writer(const std::function<std::string()>& body);
// The same as the local user `uid` (its group the same number).
std::string as_user(uid_t uid, const std::function<std::string()>& body);

// The built daemon binary.
std::filesystem::path worker_binary();
// A file of the source tree / build tree.
std::filesystem::path source_path(const std::string& rel);
std::filesystem::path build_path(const std::string& rel);

// Runs this test process again with LD_LIBRARY_PATH set to `lib` (the
// dynamic loader reads it once, at process start) unless it already is.
// Returns true when it already is; false when the new run could not start.
bool rerun_with_library_path(const std::filesystem::path& lib);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

// Sets or clears the immutable flag of a file (chattr +i), which keeps even
// root from removing it. False when the filesystem or the file refuses it.
bool set_immutable(const std::filesystem::path& file, bool on);

// Runs `rounds` rounds of `callers` calls of `call(i)` at once, each on a
// thread of its own, and counts the results equal to `expected`; each other
// result is printed with `what`.
int count_concurrent_results(int rounds, int callers, const std::function<std::string(int)>& call,
                             const std::string& expected, const std::string& what);

// Every entry below `root` (links not followed), sorted, one line each: its
// path, then " -> " and the target of a link, a space and the size (or the
// SHA-256 of the content, or the inode number and that digest) of a file, or
// "/" for a folder. Two trees compare as their listings do.
enum class TreeFileDetail { Size, Digest, InodeAndDigest };
std::string tree_listing(const std::filesystem::path& root, TreeFileDetail detail = TreeFileDetail::Size);
// The same entries by path, each with what its line says after the path.
std::map<std::string, std::string> tree_entries(const std::filesystem::path& root,
                                                TreeFileDetail detail = TreeFileDetail::Size);
// The same with each entry's owner and mode, and `root` itself as ".": a
// tree nobody changed compares equal, owners, modes and bytes alike.
std::map<std::string, std::string> owned_tree_entries(const std::filesystem::path& root);

// Whether process `pid` runs no more: gone, or a zombie nobody reaped yet.
bool process_ended(pid_t pid);

// The names in `dir`, sorted; none when it can't be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// The names in the folder `rel` below the open folder `dir_fd` ("" for that
// folder), sorted; opened with no link followed and O_NOATIME, so that the
// look moves no access time. None when it can't be opened.
std::vector<std::string> names_at(int dir_fd, const std::string& rel);

}  // namespace tlvn::testing

namespace tlvn {

// A loopback TCP port nobody listens on, never the same twice in one process
// (another process may still take it before use).
[[nodiscard]] std::uint16_t free_tcp_port();

}  // namespace tlvn
