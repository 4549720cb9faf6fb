// The led module through the built worker: a private mount namespace with a
// fixture sysfs tree bound over /sys/bus, three GPUs from the fake NVML, a real
// LED program, the fake controller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "enrolled_worker/enrolled_worker.hpp"
#include "sysfs_fixture/sysfs_fixture.hpp"

namespace tlvn {
namespace {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A worker started on made-up hardware, with commands sent through the fake controller. The
// constructor does the whole setup, so a test only sends commands and reads replies.
class LedNode {
 public:
  // The sysfs tree, NVML script, bind mount, LED program and manifest are all in place before the
  // worker starts. Checks here are EXPECTs because a gtest ASSERT returns from its function, which
  // a constructor does not allow.
  LedNode() {
    // GPU 0's board has a catalogued ASUS id and an adapter whose /dev node
    // does not exist; GPU 1 has no PCI address; GPU 2 owns no adapter.
    fx_.add_pci_function("pci0000:00/0000:00:01.0/0000:01:00.0", {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
    fx_.add_adapter(249, "pci0000:00/0000:00:01.0/0000:01:00.0");
    // NVML gives the PCI domain eight digits and sysfs four: 00000000:01:00.0 here is the function
    // 0000:01:00.0 added above, and the replies use the short form.
    nlohmann::json script = {
        {"devices",
         {gpu("GPU-aaaa", "00000000:01:00.0"), gpu("GPU-bbbb", std::nullopt), gpu("GPU-cccc", "00000000:02:00.0")}}};
    const auto& dir = worker_.dir();
    testing::write_text(dir / "nvml.json", script.dump());
    const auto bound = worker_.node().run({"mount", "--bind", (dir / "sys" / "bus").string(), "/sys/bus"});
    EXPECT_EQ(bound.exit_code, 0) << bound.err;

    const auto program = dir / "led.sh";
    // Echoes its arguments and exits with 3, so that both the output and a nonzero code can be
    // recognised in the reply.
    testing::write_text(program, "#!/bin/sh\necho \"args:$*\"\nexit 3\n");
    ::chmod(program.c_str(), 0755);
    testing::write_text(worker_.node().host_path("/etc/tolvane/manifest.json"),
                        OJson{{"image", ""}, {"dataRoot", "/data"}, {"ledBinary", program.string()}}.dump());
    EXPECT_TRUE(worker_.start({std::string("LD_LIBRARY_PATH=") + TLVN_FAKE_NVML_DIR,
                               "TLVN_FAKE_NVML_SCRIPT=" + (dir / "nvml.json").string()}))
        << log();
  }

  std::string log() const { return worker_.log(); }
  OJson command(const std::string& kind, const OJson& payload) { return worker_.command(kind, payload); }
  // The led entry of a host_status reply, or null if there is none. contains() is false on null,
  // so polling loops can simply ask again.
  OJson led_status() {
    const OJson status = command("cmd:host_status", OJson::object());
    for (const auto& m : status["data"]["modules"]) {
      if (m["name"] == "led") return m;
    }
    return {};
  }

 private:
  static nlohmann::json gpu(const std::string& uuid, std::optional<std::string> bus_id) {
    nlohmann::json d = {{"name", "NVIDIA GeForce RTX 4090"},
                        {"uuid", uuid},
                        {"memory", {{"total", 25769803776}, {"used", 0}, {"free", 25769803776}}}};
    // Without an address the key is left out altogether, not set to null.
    if (bus_id) d["bus_id"] = *bus_id;
    return d;
  }

  // Must stay declared before fx_, whose initialiser uses the worker's folder.
  testing::EnrolledWorker worker_;
  testing::SysfsFixture fx_{worker_.dir() / "sys"};
};

TEST(LedE2e, StatusDiscoversInTheBackgroundAndCommandsReachTheModule) {
  LedNode node;
  const auto first = node.led_status();
  EXPECT_EQ(first["available"], true) << first.dump();
  EXPECT_EQ(first["activeLocateGpus"], OJson::array()) << first.dump();
  EXPECT_EQ(first["discoveryPending"], true) << first.dump();

  // The discovery started by the first status ends on its own; then the three lists.
  OJson ready;
  // At most 100 polls with 100 ms between them, so about ten seconds plus the time of the
  // commands.
  for (int i = 0; i < 100 && !ready.contains("gpuDiagnostics"); ++i) {
    std::this_thread::sleep_for(100ms);
    ready = node.led_status();
  }
  ASSERT_TRUE(ready.contains("gpuDiagnostics")) << ready.dump() << node.log();
  EXPECT_FALSE(ready.contains("discoveryPending"));
  EXPECT_EQ(ready["controllableGpus"], OJson::array());
  const auto& diag = ready["gpuDiagnostics"];
  ASSERT_EQ(diag.size(), 3u) << ready.dump();
  EXPECT_EQ(diag[0]["code"], "device_node_unavailable");
  EXPECT_EQ(diag[0]["debug"]["unopenableBuses"][0]["error"],
            "i2c error: open /dev/i2c-249: No such file or directory (os error 2)");
  EXPECT_EQ(diag[0]["gpuIndex"], 0);
  // Comparing the dumped text also fixes the key order, and shows that a GPU without an address
  // gets no pciBdf.
  EXPECT_EQ(diag[1].dump(),
            R"({"gpuIndex":1,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");
  EXPECT_EQ(diag[2].dump(), R"({"gpuIndex":2,"pciBdf":"0000:02:00.0","code":"no_i2c_adapter",)"
                            R"("detail":"no GPU-owned i2c adapter was found in sysfs"})");

  // The payload is an array on purpose to show that its shape does not matter to a refresh.
  const auto refreshed = node.command("cmd:host_led_refresh", OJson::array({1, 2}));
  EXPECT_EQ(refreshed["success"], true) << refreshed.dump();
  std::vector<std::string> keys;
  for (auto it = refreshed["data"].begin(); it != refreshed["data"].end(); ++it) keys.push_back(it.key());
  // The refresh reply already carries the finished lists: there is no discoveryPending among its
  // keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "controllableGpus", "activeLocateGpus", "gpuDiagnostics"}));

  // The intent is matched by case, so "Locate" is refused as a bad payload before any hardware is
  // considered.
  const auto refused = node.command("cmd:host_led", OJson{{"gpuIndex", 0}, {"intent", "Locate"}});
  EXPECT_EQ(refused["error"], "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got Some(\"Locate\")");
  const auto located = node.command("cmd:host_led", OJson{{"gpuIndex", 0}, {"intent", "locate"}});
  EXPECT_EQ(located["error"],
            "capability unavailable: 0000:01:00.0: i2c bus present but /dev/i2c-N is not openable (load the i2c-dev "
            "kernel module, run the worker as root)");

  // The number 7 is dropped and only "blink" reaches the program. Its exit code 3 comes back as
  // data, with ok false.
  const auto ran = node.command("cmd:host_led", OJson{{"args", OJson::array({"blink", 7})}});
  EXPECT_EQ(ran["data"].dump(), R"({"ok":false,"code":3,"stdout":"args:blink\n","stderr":""})") << ran.dump();
}

}  // namespace
}  // namespace tlvn
