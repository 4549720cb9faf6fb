#pragma once
// A local user who opened files for writing and keeps them open: a child
// process of `uid` (the test runs as root) opens each file as that user,
// then waits; write_now() has it write `text` at the start of each through
// the descriptors it kept, whatever has become of the files' names since.
//
//   testing::KeptOpenWriter writer(1001, {source / "w.bin"});
//   ASSERT_TRUE(writer.opened());
//   ... import ...
//   ASSERT_TRUE(writer.write_now("changed"));
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::testing {

class KeptOpenWriter {
 public:
  static constexpr std::size_t kMaxFiles = 8;

  KeptOpenWriter(uid_t uid, const std::vector<std::filesystem::path>& files) {
    // Everything the child needs is ready before the fork: it only calls
    // the system after it.
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    std::array<const char*, kMaxFiles> names{};
    const std::size_t count = std::min(paths.size(), kMaxFiles);
    for (std::size_t i = 0; i < count; ++i) names[i] = paths[i].c_str();
    int to_parent[2];
    int to_child[2];
    if (::pipe2(to_parent, O_CLOEXEC) != 0) return;
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
      ::close(to_parent[0]);
      ::close(to_parent[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      char ok = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
      std::array<int, kMaxFiles> fds{};
      for (std::size_t i = 0; i < count; ++i) {
        fds[i] = ok ? ::open(names[i], O_WRONLY | O_CLOEXEC) : -1;
        if (fds[i] < 0) ok = 0;
      }
      if (::write(to_parent[1], &ok, 1) != 1) ::_exit(2);
      char text[256];
      const ssize_t n = ::read(to_child[0], text, sizeof text);
      if (n <= 0) ::_exit(3);
      for (std::size_t i = 0; i < count; ++i) {
        if (::pwrite(fds[i], text, static_cast<std::size_t>(n), 0) != n) ok = 0;
      }
      if (::write(to_parent[1], &ok, 1) != 1) ::_exit(2);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
  }
  KeptOpenWriter(const KeptOpenWriter&) = delete;
  KeptOpenWriter& operator=(const KeptOpenWriter&) = delete;
  ~KeptOpenWriter() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
    }
  }

  // Whether the user could open every file for writing.
  [[nodiscard]] bool opened() { return answer(); }
  // Writes `text` (at most 256 bytes) through the kept descriptors; whether
  // every write went through.
  [[nodiscard]] bool write_now(std::string_view text) {
    if (to_child_ < 0 || ::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return false;
    return answer();
  }

 private:
  bool answer() {
    char ok = 0;
    return from_child_ >= 0 && ::read(from_child_, &ok, 1) == 1 && ok == 1;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

}  // namespace tlvn::testing
