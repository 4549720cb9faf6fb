// Browsing and creating host folders on the real file system: a tree of the
// test's own under /tmp beside the machine's real top-level folders.
#include "hostapp/host_browse.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hostapp/host_paths.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The refusal quotes the path as resolved, not as typed, so "/etc", "/etc/" and the tree's
// link_to_etc are all expected to give this same text.
constexpr std::string_view kEtcDenied = "\"/etc\" is at or under the system directory /etc";

// ordered_json keeps its keys in insertion order, so comparing this list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The result points into the reply and is good only while that reply lives unchanged; nullptr
// means no entry has the name. The reply must hold "dirs": a refusal has only "error" and "scope",
// and a const lookup of a missing key is undefined.
const Json* dir_named(const Json& reply, std::string_view name) {
  for (const auto& d : reply["dirs"])
    if (d["name"] == name) return &d;
  return nullptr;
}

// A tree nobody may look into apart from one locked folder.
class HostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replies carry resolved paths, so the root is resolved too; otherwise a link on the way to
    // the temporary folder would make every comparison of paths fail.
    root_ = fs::canonical(dir_.path());
    // The child in browse_as_nobody must be able to list the root, so the mode is set outright and
    // does not depend on how the folder was made.
    fs::permissions(root_, fs::perms(0755));
    // The mixed case tells byte order (A, B, a, b) from alphabetical order, and the two dot names
    // tell the one that is listed from one that is hidden.
    for (const char* d : {"b", "A", "a", "B", ".cache", ".hidden", "locked"}) fs::create_directory(root_ / d);
    // Owner only: the user running the tests can still list it, while user 65534 cannot.
    fs::permissions(root_ / "locked", fs::perms(0700));
    testing::write_text(root_ / "f", "a file");
    fs::create_directory_symlink(root_ / "b", root_ / "link_to_b");
    fs::create_directory_symlink("/etc", root_ / "link_to_etc");
  }
  testing::TempDir dir_;
  fs::path root_;
};

// The reply of a browse made by an unprivileged user, in a child that gives
// up root first (root may list any folder).
std::string browse_as_nobody(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Neither this text nor "pipe failed" is JSON, so a failed set-up reaches the caller as a
    // discarded parse and fails its ASSERT instead of passing for a reply.
    std::string out = "could not drop root";
    // The user is changed last: once root is given up, the process may no longer clear its
    // supplementary groups or change its group.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
      out = hostapp::browse_host_directory(path).dump();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The loop ends when the last write end closes, which is why the parent closed its own first.
  // Reading comes before waitpid because a reply larger than the pipe's buffer would block the
  // child in write while the parent waited for it to exit.
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(HostBrowse, BlankPathListsTheRootWithoutSystemTreesOrHiddenNames) {
  // Blank input means the root only when browsing; make_host_directory refuses a blank path as
  // missing.
  for (const char* requested : {"", "  \t", "/"}) {
    SCOPED_TRACE(requested);
    const auto reply = hostapp::browse_host_directory(requested);
    EXPECT_EQ(keys_of(reply),
              (std::vector<std::string>{"path", "exists", "parent", "dirs", "scope", "verdict", "reason"}));
    EXPECT_EQ(reply["path"], "/");
    EXPECT_EQ(reply["exists"], true);
    EXPECT_TRUE(reply["parent"].is_null());
    EXPECT_EQ(reply["scope"], hostapp::browse_scope());
    EXPECT_EQ(reply["verdict"], "traversable");
    EXPECT_EQ(reply["reason"], "Browse to a specific subdirectory before selecting a cache folder.");
    for (const char* system : {"etc", "usr", "proc", "sys", "dev", "run", "boot"})
      EXPECT_EQ(dir_named(reply, system), nullptr) << system;
    for (const auto& d : reply["dirs"]) EXPECT_FALSE(d["name"].get<std::string>().starts_with('.')) << d.dump();
    for (const char* bare : {"var", "home", "root"}) {
      const auto* d = dir_named(reply, bare);
      ASSERT_NE(d, nullptr) << bare;
      // Comparing the whole object also proves that the entry has no "error" key.
      EXPECT_EQ(*d, (Json{{"name", bare},
                          {"path", std::string("/") + bare},
                          {"verdict", "traversable"},
                          {"reason", "Browse to a specific subdirectory before selecting a cache folder."}}));
    }
    // The verdict differs between top-level folders: /tmp itself can be chosen, while /var, /home
    // and /root only lead further down.
    ASSERT_NE(dir_named(reply, "tmp"), nullptr);
    EXPECT_EQ((*dir_named(reply, "tmp"))["verdict"], "selectable");
  }
}

TEST(HostBrowse, RefusalsAreRepliesWithTheScope) {
  struct Case {
    std::string path;
    std::string error;
  };
  // " /srv" shows that a path is not trimmed: its leading space makes it relative, though a wholly
  // blank path lists the root. "/srv/../etc" gets the '..' message and not the one for /etc, so it
  // is refused for its form, not for where it would lead.
  for (const auto& c : std::vector<Case>{{"/etc", std::string(kEtcDenied)},
                                         {"/etc/", std::string(kEtcDenied)},
                                         {"/usr/share", "\"/usr/share\" is at or under the system directory /usr"},
                                         {"data", "bad payload: path must be absolute"},
                                         {" /srv", "bad payload: path must be absolute"},
                                         {"/srv/../etc", "path traversal ('..') is not allowed"}}) {
    EXPECT_EQ(hostapp::browse_host_directory(c.path), (Json{{"error", c.error}, {"scope", hostapp::browse_scope()}}))
        << c.path;
  }
}

TEST_F(HostTree, BrowseListsSubfoldersSortedByBytes) {
  const auto reply = hostapp::browse_host_directory(root_.string());
  EXPECT_EQ(reply["path"], root_.string());
  EXPECT_EQ(reply["parent"], root_.parent_path().string());
  EXPECT_EQ(reply["verdict"], "selectable");
  std::vector<std::string> names;
  for (const auto& d : reply["dirs"]) names.push_back(d["name"]);
  // Files are never listed, ".cache" is, other dot names are not; upper case first.
  EXPECT_EQ(names, (std::vector<std::string>{".cache", "A", "B", "a", "b", "link_to_b", "link_to_etc", "locked"}));
  const auto* link = dir_named(reply, "link_to_b");
  ASSERT_NE(link, nullptr);
  // A link keeps its own name and path in the listing; the target's path, root_/b, does not
  // appear.
  EXPECT_EQ(*link, (Json{{"name", "link_to_b"},
                         {"path", (root_ / "link_to_b").string()},
                         {"verdict", "selectable"},
                         {"reason", "Allowed by the fixed node policy."}}));
  for (const auto& d : reply["dirs"]) EXPECT_FALSE(d.contains("error")) << d.dump();

  // The checks above hold for any user; only the rest needs the switch to user 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "the unprivileged view needs root to switch users";
  const auto as_nobody = Json::parse(browse_as_nobody(root_.string()), nullptr, false);
  ASSERT_FALSE(as_nobody.is_discarded());
  const auto* locked = dir_named(as_nobody, "locked");
  ASSERT_NE(locked, nullptr) << as_nobody.dump();
  // A folder that cannot be listed keeps its verdict and gains "error" as the last key: policy and
  // access are reported separately.
  EXPECT_EQ(keys_of(*locked), (std::vector<std::string>{"name", "path", "verdict", "reason", "error"}));
  EXPECT_EQ((*locked)["error"], "permission denied");
  EXPECT_FALSE(dir_named(as_nobody, "b")->contains("error"));
}

TEST_F(HostTree, BrowseOfWhatIsNoListableFolder) {
  // A missing path: its nearest existing ancestor, resolved, and the rest.
  const auto missing = hostapp::browse_host_directory((root_ / "link_to_b" / "new" / "deeper").string());
  // link_to_b exists and resolves to root_/b, then "new/deeper" is appended as typed. The parent,
  // root_/b/new, is given although it does not exist either.
  EXPECT_EQ(missing, (Json{{"path", (root_ / "b" / "new" / "deeper").string()},
                           {"exists", false},
                           {"parent", (root_ / "b" / "new").string()},
                           {"dirs", Json::array()},
                           {"scope", hostapp::browse_scope()},
                           {"verdict", "selectable"},
                           {"reason", "Allowed by the fixed node policy."}}));
  // The component rule: /etcetera is no part of /etc.
  const auto etcetera = hostapp::browse_host_directory("/etcetera");
  EXPECT_EQ(etcetera["exists"], false);
  EXPECT_EQ(etcetera["verdict"], "selectable");
  EXPECT_EQ(etcetera["parent"], "/");
  // A link into a system tree is judged where it leads.
  EXPECT_EQ(hostapp::browse_host_directory((root_ / "link_to_etc").string())["error"], kEtcDenied);
  const auto file = hostapp::browse_host_directory((root_ / "f").string());
  ASSERT_TRUE(file.contains("error")) << file.dump();
  // Only the prefix is compared, which leaves the wording of the cause after it open.
  EXPECT_TRUE(file["error"].get<std::string>().starts_with("cannot read directory: ")) << file.dump();
}

// The folders that links among the listed entries lead to: the probe of
// each entry never opens one (an open is seen by a watch on the target),
// yet a link still shows as the folder it leads to, and as one that cannot
// be listed where its target refuses the user.
TEST_F(HostTree, BrowseNeverOpensWhatALinkAmongTheEntriesLeadsTo) {
  // The links sit in a folder of their own, so listing it gives no reason to open b or locked,
  // which lie outside it.
  const fs::path listed = root_ / "listed";
  fs::create_directory(listed);
  fs::create_directory(listed / "plain");
  fs::create_directory_symlink(root_ / "b", listed / "to_b");
  fs::create_directory_symlink(root_ / "locked", listed / "to_locked");
  // Non-blocking, because the expected result is no event at all: the read below then fails at
  // once instead of waiting forever.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* target : {"b", "locked"})
    ASSERT_GE(::inotify_add_watch(watch, (root_ / target).c_str(), IN_OPEN | IN_ACCESS), 0) << target;

  const auto reply = hostapp::browse_host_directory(listed.string());
  std::vector<std::string> opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    // One read may return several events of varying size, each a header followed by e->len bytes
    // of name, so the step is computed from each event.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      opened.push_back(std::to_string(e->wd) + ":" + std::to_string(e->mask));
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opened, std::vector<std::string>{}) << "a link's target was opened by the browse";

  const Json allowed = {{"verdict", "selectable"}, {"reason", "Allowed by the fixed node policy."}};
  Json expected = Json::array();
  for (const char* name : {"plain", "to_b", "to_locked"}) {
    Json entry = {{"name", name}, {"path", (listed / name).string()}};
    // update appends the two keys after "name" and "path". The order matters, since ordered_json
    // objects with the same keys in another order compare unequal.
    entry.update(allowed);
    expected.push_back(entry);
  }
  EXPECT_EQ(reply["dirs"], expected) << reply.dump();

  if (::geteuid() != 0) GTEST_SKIP() << "the unprivileged view needs root to switch users";
  const auto as_nobody = Json::parse(browse_as_nobody(listed.string()), nullptr, false);
  ASSERT_FALSE(as_nobody.is_discarded());
  // Index 2 is to_locked. The entry for to_b stays free of an error, so the access reported is
  // that of each link's target.
  expected[2]["error"] = "permission denied";
  EXPECT_EQ(as_nobody["dirs"], expected) << as_nobody.dump();
}

TEST_F(HostTree, MkdirCreatesOnlyWhatThePolicySelects) {
  struct Case {
    std::string path;
    std::string error;  // empty: created
    // The resolved path, which can differ from the one asked for: link_to_b/new3 is created and
    // reported as b/new3.
    std::string created;
  };
  // The cases cover refusal by verdict (/var is only traversable), by system tree, by form, and
  // through a link, where the message names the resolved /etc path. Of the successes, new1/new2
  // needs two levels made, and A already exists, which still counts as success.
  const std::vector<Case> cases = {
      {"/var", "Browse to a specific subdirectory before selecting a cache folder.", ""},
      {"/var/lib/docker/tlvn-test-new",
       "\"/var/lib/docker/tlvn-test-new\" is at or under the system directory /var/lib/docker", ""},
      {"   ", "bad payload: path is required", ""},
      {"relative/new", "bad payload: path must be absolute", ""},
      {(root_ / "b" / ".." / "x").string(), "path traversal ('..') is not allowed", ""},
      {(root_ / "link_to_etc" / "tlvn-test-new" / "deeper").string(),
       "\"/etc/tlvn-test-new/deeper\" is at or under the system directory /etc", ""},
      {(root_ / "new1" / "new2").string(), "", (root_ / "new1" / "new2").string()},
      {(root_ / "link_to_b" / "new3").string(), "", (root_ / "b" / "new3").string()},
      {(root_ / "A").string(), "", (root_ / "A").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto made = hostapp::make_host_directory(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(*made, (Json{{"ok", true}, {"path", c.created}, {"exists", true}}));
      EXPECT_TRUE(fs::is_directory(c.created));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().display(), c.error);
    }
  }
  // A matching message alone would not show that nothing was created before the refusal.
  EXPECT_FALSE(fs::exists("/etc/tlvn-test-new"));
  EXPECT_FALSE(fs::exists("/var/lib/docker/tlvn-test-new"));
}

TEST_F(HostTree, ALinkPutInTheWayAfterTheCheckCarriesNothingElsewhere) {
  // Resolving and creating are called separately here, so that the tree can be changed between the
  // two steps.
  auto at = hostapp::resolve_absolute_ancestor(root_ / "racy" / "inner");
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->ancestor, root_);
  EXPECT_EQ(at->missing, (std::vector<std::string>{"racy", "inner"}));
  // "racy" was recorded as missing and is now a link to b. Following it would create b/inner,
  // outside the path that was resolved, so creation has to fail and leave b without it.
  fs::create_directory_symlink(root_ / "b", root_ / "racy");
  auto made = hostapp::create_missing_directories(*at);
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(root_ / "b" / "inner"));
}

}  // namespace
}  // namespace tlvn
