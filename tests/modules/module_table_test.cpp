// The module table as the controller sees it: sixteen modules in a fixed
// order with disjoint command lists, and commands routed by frames through the
// real table.
#include "modules/module_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>

#include "core/build_info.hpp"
#include "link/commands/command_router.hpp"
#include "link/session/inbound_handler.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/apps/apps_module.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/led/led_module.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "modules/staging/staging_module.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;

// Checks the module registry directly, then pushes whole controller messages through it and counts
// what comes back. The registry is built from a docker state that carries only an error text, so
// the docker module reports itself unavailable in a known way. Both routing tests build a channel,
// a context, a registry and a task list on one io_context, hand the frames over, run the context
// until no work is left and only then drain the receiver. The engine runtime variable belongs to
// the whole process, so each routing test sets or clears it before it builds its context.
link::DockerModuleState docker_state() {
  link::DockerModuleState state;
  state.detail = "docker socket unavailable: Socket not found: /nonexistent";
  return state;
}

TEST(ModuleTable, SixteenModulesInFixedOrderWithDisjointCommandLists) {
  auto registry = build_module_registry(docker_state());
  const auto& modules = registry->modules();
  // Must stop the test on a mismatch, because the loop below uses the module index to read the
  // sizes list and kModuleOrder as well.
  ASSERT_EQ(modules.size(), 16u);
  // Each module lists exactly the kinds of its command table.
  const std::vector<std::size_t> sizes = {DiscoveryRelayModule::kCommandTable.size(),
                                          MonitorModule::kCommandTable.size(),
                                          GpuReintegrationModule::kCommandTable.size(),
                                          ModelTransferModule::kCommandTable.size(),
                                          DockerModule::kCommandTable.size(),
                                          HwctlModule::kCommandTable.size(),
                                          PcieModule::kCommandTable.size(),
                                          LedModule::kCommandTable.size(),
                                          HostModule::kCommandTable.size(),
                                          ModelImportModule::kCommandTable.size(),
                                          RegistryModule::kCommandTable.size(),
                                          AppContainerModule::kCommandTable.size(),
                                          AppsModule::kCommandTable.size(),
                                          SelfUpdateModule::kCommandTable.size(),
                                          StagingModule::kCommandTable.size(),
                                          BenchModule::kCommandTable.size()};
  // Holds views rather than copies, so the command names must stay alive until the last lookup
  // below.
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // Position matters here: a module added in the middle of the table has to be added at the same
    // place in kModuleOrder and in the sizes list, or each later entry is compared with its
    // neighbour.
    EXPECT_EQ(modules[i]->name(), kModuleOrder[i]);
    EXPECT_EQ(modules[i]->commands().size(), sizes[i]) << modules[i]->name();
    for (auto kind : modules[i]->commands()) {
      // A kind without this exact prefix could not be reached: the last test shows that frames of
      // type "Cmd:pcie_aer" and "controller:hello" get no reply.
      EXPECT_TRUE(kind.starts_with("cmd:")) << kind;
      // The set lives outside the loop, so a failed insert reveals a kind claimed by two modules
      // as well as one listed twice by the same module.
      EXPECT_TRUE(seen.insert(kind).second) << kind << " listed twice";
      ++total;
    }
  }
  // The typed zero makes accumulate add in size_t; a plain 0 would make it add in int.
  EXPECT_EQ(total, std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
  // Host status belongs to no module's list, yet the host_status case below gets a successful
  // reply, so it is answered outside the module lookup.
  EXPECT_FALSE(seen.contains(link::kHostStatusKind));
  // The owner cannot be read off the command's name: stage_engine_image belongs to registry and
  // not to staging, and host_update belongs to appcontainer and not to host.
  EXPECT_EQ(registry->find("cmd:stage_engine_image")->name(), "registry");
  EXPECT_EQ(registry->find("cmd:host_update")->name(), "appcontainer");
  // A fresh registry is made of fresh module objects.
  EXPECT_NE(build_module_registry(docker_state())->modules()[0], modules[0]);
}

// The name also becomes the test's name suffix and part of the request ID, so it must be unique in
// the list and made of letters, digits and underscores.
struct RouterCase {
  std::string name;
  std::string frame_type;
  bool process_runtime = false;
  std::optional<std::string> expected_error;  // nothing: success expected
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const RouterCase& c, std::ostream* os) { *os << c.name; }

class RouterTable : public ::testing::TestWithParam<RouterCase> {};

TEST_P(RouterTable, EveryCommandGetsExactlyOneReply) {
  const auto& c = GetParam();
  // The daemon hashes its executable once at start-up, before any command.
  ASSERT_TRUE(build_info().has_value());
  // The directory is new, so the manifest path set below names a file that does not exist; the
  // null manifest in the host status relies on that.
  tlvn::testing::TempDir dir;
  ::setenv("TLVN_MANIFEST_PATH", (dir.path() / "manifest.json").c_str(), 1);
  ::setenv("TLVN_CACHE_HOST_PATH", dir.path().c_str(), 1);
  if (c.process_runtime)
    ::setenv("TLVN_ENGINE_RUNTIME", "Process", 1);
  else
    ::unsetenv("TLVN_ENGINE_RUNTIME");

  // Declared before the objects that use its executor, so it is destroyed after them.
  asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  auto registry = build_module_registry(docker_state());
  link::CommandTaskList tasks(io.get_executor());

  // The payload is an empty object in each case, which is why commands with required fields end in
  // a "bad payload" error.
  const std::string text =
      link::ws_message_text(link::WsMessage{c.frame_type, "req-" + c.name, link::Json::object(), 1});
  // False is expected for failing commands too, and in the next test even for text that is not
  // JSON, so it says nothing about a command's success.
  EXPECT_FALSE(link::handle_controller_message(text, ctx, registry, tasks));
  // Returns once no work is left, so the reply is already queued when the receiver is drained.
  io.run();

  std::vector<link::WsMessage> replies;
  while (auto m = receiver.try_receive()) replies.push_back(std::move(*m));
  ASSERT_EQ(replies.size(), 1u);
  const auto& reply = replies[0];
  EXPECT_EQ(reply.type, "worker:command_response");
  // The reply carries the ID inside its payload, as requestId, and leaves the message's own field
  // empty.
  EXPECT_FALSE(reply.request_id);
  // Read as the controller reads it: a host status's data is written apart.
  const auto wire = link::Json::parse(link::ws_message_text(reply));
  const auto& payload = wire["payload"];
  EXPECT_EQ(payload["requestId"], "req-" + c.name);
  if (c.expected_error) {
    EXPECT_EQ(payload["success"], false);
    EXPECT_EQ(payload["error"], *c.expected_error);
    EXPECT_FALSE(payload.contains("data"));
  } else {
    EXPECT_EQ(payload["success"], true);
    EXPECT_FALSE(payload.contains("error"));
  }
  if (c.frame_type == link::kHostStatusKind) {
    const auto& data = payload["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    // Compares order as well as names. The expected order is not alphabetical, so it also needs
    // Json to keep keys as they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                              "nvmlWriteBlocker", "manifest", "modules"}));
    ASSERT_EQ(data["modules"].size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(data["modules"][i]["name"], kModuleOrder[i]);
      // The led entry adds its capability fields: before the first discovery, the locates and the pending flag.
      EXPECT_EQ(data["modules"][i].size(), kModuleOrder[i] == "led" ? 5u : 3u);
    }
    EXPECT_TRUE(data["manifest"].is_null());  // no manifest file
    // Docker is fifth in the fixed order, hence index 4.
    EXPECT_EQ(data["modules"][4]["available"], false);
    EXPECT_EQ(data["modules"][4]["detail"], docker_state().detail);
  }
  ::unsetenv("TLVN_ENGINE_RUNTIME");
  ::unsetenv("TLVN_MANIFEST_PATH");
  ::unsetenv("TLVN_CACHE_HOST_PATH");
}

// Kinds are matched exactly: a changed letter case or a trailing space gives "not implemented",
// with the kind repeated unchanged. The module_unavailable text ends with the detail from
// docker_state(), so the two must be changed together.
INSTANTIATE_TEST_SUITE_P(
    Frames, RouterTable,
    ::testing::Values(
        RouterCase{"host_status", "cmd:host_status"}, RouterCase{"host_status_process", "cmd:host_status", true},
        RouterCase{"unknown", "cmd:no_such_thing", false, "not implemented: cmd:no_such_thing"},
        RouterCase{"bare_prefix", "cmd:", false, "not implemented: cmd:"},
        RouterCase{"letter_case", "cmd:Host_status", false, "not implemented: cmd:Host_status"},
        RouterCase{"trailing_space", "cmd:pcie_aer ", false, "not implemented: cmd:pcie_aer "},
        RouterCase{"staging_payload_refused", "cmd:seed_model_to_origin", false,
                   "bad payload: missing field `hfRepo`"},
        RouterCase{"refused_in_process_runtime", "cmd:host_update", true,
                   "capability unavailable: appcontainer \u2014 host application controls unavailable in process "
                   "runtime"},
        RouterCase{"module_unavailable", "cmd:docker_inspect", false,
                   "capability unavailable: docker \u2014 docker socket unavailable: Socket not found: /nonexistent"},
        RouterCase{"registry_payload_refused", "cmd:registry_config", false, "bad payload: enabled is required"}),
    [](const auto& info) { return info.param.name; });

TEST(RouterFrames, OnlyCommandsAreAnsweredOnePerCommand) {
  ::unsetenv("TLVN_ENGINE_RUNTIME");
  asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  auto registry = build_module_registry(docker_state());
  link::CommandTaskList tasks(io.get_executor());

  // Seven frames give four replies: one for "a", two for the repeated "b", and one for the command
  // without an ID. The wrongly cased prefix, the controller message and the text that is not JSON
  // give none.
  const std::vector<std::string> frames = {
      R"({"type":"cmd:app_pull","requestId":"a","payload":{},"timestamp":1})",
      R"({"type":"cmd:no_such","requestId":"b","payload":null,"timestamp":1})",
      R"({"type":"cmd:app_pull","payload":{},"timestamp":1})",
      R"({"type":"Cmd:pcie_aer","requestId":"x","payload":{},"timestamp":1})",
      R"({"type":"controller:hello","requestId":"y","payload":{},"timestamp":1})",
      "not json",
      R"({"type":"cmd:no_such","requestId":"b","payload":null,"timestamp":1})",
  };
  for (const auto& f : frames) EXPECT_FALSE(link::handle_controller_message(f, ctx, registry, tasks));
  io.run();
  std::map<std::string, int> per_request;
  while (auto m = receiver.try_receive()) ++per_request[m->payload["requestId"].get<std::string>()];
  // A missing request ID comes back as an empty string, and a repeated ID is answered again rather
  // than dropped.
  EXPECT_EQ(per_request, (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"", 1}}));
}

}  // namespace
}  // namespace tlvn::modules
