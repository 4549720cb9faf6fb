// The host module through the built worker and the fake controller: browse
// and mkdir on a real tree, and the module refused in the process runtime.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enrolled_worker/enrolled_worker.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using HostJson = nlohmann::ordered_json;

// Sends browse and mkdir commands to an enrolled worker and compares the replies with a small real
// tree, then repeats both commands in the process runtime, where they must be refused. The tree
// holds a link to /etc, which shows that paths are judged by where they lead and not by how they
// are spelled. A browse problem comes back inside a successful reply, while a mkdir problem fails
// the command.
TEST(HostModuleE2e, BrowseAndMkdirOnARealTree) {
  testing::EnrolledWorker node;
  ASSERT_TRUE(node.start()) << node.log();
  // Made canonical because replies are compared as exact strings and the node answers with
  // resolved paths.
  const fs::path tree = fs::canonical(node.dir().path()) / "tree";
  for (const char* d : {"b", "A", ".cache", ".hidden"}) fs::create_directories(tree / d);
  testing::write_text(tree / "file", "x");
  fs::create_directory_symlink("/etc", tree / "etc-link");

  const auto browsed = node.command("cmd:host_browse", {{"path", tree.string()}});
  ASSERT_EQ(browsed.value("success", false), true) << browsed.dump() << node.log();
  std::vector<std::string> names;
  for (const auto& d : browsed["data"]["dirs"]) names.push_back(d["name"]);
  // The plain file and .hidden are left out, while .cache and the link to a folder are listed.
  EXPECT_EQ(names, (std::vector<std::string>{".cache", "A", "b", "etc-link"}));
  EXPECT_EQ(browsed["data"]["verdict"], "selectable");

  // Browse problems are replies, not command errors.
  const auto denied = node.command("cmd:host_browse", {{"path", (tree / "etc-link").string()}});
  EXPECT_EQ(denied["success"], true);
  EXPECT_EQ(denied["data"]["error"], "\"/etc\" is at or under the system directory /etc");
  EXPECT_EQ(denied["data"]["scope"]["root"], "/");

  // Neither "new" nor "deeper" exists yet, so one command has to create both levels.
  const auto made = node.command("cmd:host_mkdir", {{"path", (tree / "new" / "deeper").string()}});
  ASSERT_EQ(made.value("success", false), true) << made.dump();
  EXPECT_EQ(made["data"], (HostJson{{"ok", true}, {"path", (tree / "new" / "deeper").string()}, {"exists", true}}));
  EXPECT_TRUE(fs::is_directory(tree / "new" / "deeper"));

  const auto blank = node.command("cmd:host_mkdir", {{"path", "   "}});
  EXPECT_EQ(blank["success"], false);
  EXPECT_EQ(blank["error"], "bad payload: path is required");
  // The last name does not exist, so the link above it is resolved and the name appended:
  // etc-link/tlvn-e2e-new is judged as /etc/tlvn-e2e-new.
  const auto below_link = node.command("cmd:host_mkdir", {{"path", (tree / "etc-link" / "tlvn-e2e-new").string()}});
  EXPECT_EQ(below_link["error"], "\"/etc/tlvn-e2e-new\" is at or under the system directory /etc");
  EXPECT_FALSE(fs::exists("/etc/tlvn-e2e-new"));
}

TEST(HostModuleE2e, RefusedInTheProcessRuntime) {
  testing::EnrolledWorker node;
  ASSERT_TRUE(node.start({"TLVN_ENGINE_RUNTIME=process"})) << node.log();
  for (const char* kind : {"cmd:host_browse", "cmd:host_mkdir"}) {
    // An ordinary absolute path, so the refusal comes from the runtime and not from the payload.
    const auto reply = node.command(kind, {{"path", "/srv"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"],
              "capability unavailable: host \u2014 host filesystem controls unavailable in process runtime");
  }
}

}  // namespace
}  // namespace tlvn
