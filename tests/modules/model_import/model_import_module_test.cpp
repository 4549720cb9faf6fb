// The model_import module through a real connection: the probe of a
// generated Hugging Face cache, a refused payload, and its dispatch.
#include "modules/model_import/model_import_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "connection_harness.hpp"
#include "core/build_info.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/commands/module_context.hpp"
#include "modules/module_table.hpp"

namespace tlvn::modules {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reply to one command sent through the controller.
link::Json reply_to(link::testkit::ConnectionHarness& h, const std::string& request_id, const link::Json& payload) {
  h.controller.send_json(
      {{"type", "cmd:probe_model_folder"}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 0}});
  link::Json reply;
  EXPECT_TRUE(h.controller.wait_until([&](const std::vector<testing::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
      const auto j = f.json();
      if (!j.is_object() || j.value("type", "") != "worker:command_response") continue;
      if (j["payload"].value("requestId", "") != request_id) continue;
      reply = j["payload"];
      return true;
    }
    return false;
  }));
  return reply;
}

TEST(ModelImportModule, ProbeOfAHubCacheThroughTheController) {
  link::testkit::ConnectionHarness h;
  const fs::path base = fs::canonical(h.dir.path());
  fs::create_directories(base / "primary");
  h.env.set("TLVN_CACHE_HOST_PATH", (base / "primary").string());
  testing::HubFixture hub(base / "source");
  hub.add_repo("b/x", testing::kRevisionA, {{"config.json", "{\"b\":1}"}, {"model.safetensors", "safetensors"}});
  hub.add_repo("a/y", testing::kRevisionB,
               {{"config.json", "{}"},
                {"mmproj-F16.gguf", "mmproj"},
                {"Q8/y-Q8_0-00001-of-00002.gguf", "q8-first-shard"},
                {"Q8/y-Q8_0-00002-of-00002.gguf", "q8-other-shard"},
                {"Q4/y-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                {"Q4/y-Q4_K_M-00002-of-00002.gguf", "q4-two"}});

  h.registry_factory = module_registry_factory();
  h.start({.connect_timeout = 5s, .keepalive = 10s});
  ASSERT_TRUE(h.controller.wait_for_texts(2));

  const auto probe = reply_to(h, "p1", {{"path", (base / "source").string()}});
  ASSERT_EQ(probe.value("success", false), true) << probe.dump();
  std::string expected = testing::read_text(testing::source_path("tests/modules/data/probe_hub_cache_reply.json"));
  const std::string placeholder = "{source}";
  ASSERT_NE(expected.find(placeholder), std::string::npos);
  expected.replace(expected.find(placeholder), placeholder.size(), (base / "source").string());
  EXPECT_EQ(probe["data"].dump(2) + "\n", expected);

  const auto again = reply_to(h, "p2", {{"path", (base / "source").string()}});
  EXPECT_EQ(again["data"], probe["data"]);

  const auto refused = reply_to(h, "p3", {{"path", (base / "source").string()}, {"recursive", true}});
  EXPECT_EQ(refused.value("error", ""), "bad payload: unknown field `recursive`, expected `path`");

  h.controller.send_close(1000);
  (void)h.wait();
}

// The manifest is read for every probe: a readable one takes part (a
// read-only cache disk makes the source referenced), an unreadable one counts
// as none. A refused payload reads nothing, not even the folder it names.
TEST(ModelImportModule, ManifestReadForEachProbeAndPayloadRefusedFirst) {
  // OpenSSL's first use (the unit ids) on a pool thread would leave per-thread
  // memory behind: the daemon uses it on the main thread first.
  ASSERT_TRUE(build_info().has_value());
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  link::testkit::EnvGuard env;
  env.set("TLVN_MANIFEST_PATH", (base / "manifest.json").string());
  env.set("TLVN_CACHE_HOST_PATH", (base / "primary").string());
  env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
  fs::create_directories(base / "primary");
  testing::write_file(base / "disk" / "raw" / "w.bin", "1234");
  auto ctx = std::make_shared<link::ModuleContext>();
  ctx->manifest_path = base / "manifest.json";

  boost::asio::io_context io;
  ModelImportModule module;
  auto probe = [&](const link::Json& payload) {
    auto result =
        boost::asio::co_spawn(io, module.handle("cmd:probe_model_folder", payload, ctx), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  };
  const link::Json payload = {{"path", (base / "disk" / "raw").string()}};
  testing::write_text(base / "manifest.json",
                      link::Json{{"image", ""},
                                 {"dataRoot", (base / "data").string()},
                                 {"cacheDisks",
                                  {{{"hostPath", (base / "primary").string()}},
                                   {{"hostPath", (base / "disk").string()}, {"readOnly", true}}}}}
                          .dump());
  const auto referenced = probe(payload);
  ASSERT_TRUE(referenced) << referenced.error().display();
  EXPECT_EQ((*referenced)["sourceOwnership"], "referenced");

  testing::write_text(base / "manifest.json", "{ not a manifest");
  const auto without = probe(payload);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ((*without)["sourceOwnership"], "external");
  EXPECT_EQ((*without)["totalBytes"], 4);

  const auto refused = probe({{"path", (base / "absent").string()}, {"recursive", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bad payload: unknown field `recursive`, expected `path`");
}

// A NUL ends a path for the system, so the node would act on another folder
// or repository than the text names: every path and unit field holding one
// is refused before anything is read, and nothing on disk changes.
TEST(ModelImportModule, NulInAPathOrAUnitFieldIsRefused) {
  ASSERT_TRUE(build_info().has_value());
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  link::testkit::EnvGuard env;
  env.set("TLVN_MANIFEST_PATH", (base / "etc" / "manifest.json").string());
  env.set("TLVN_CACHE_HOST_PATH", (base / "primary").string());
  env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
  fs::create_directories(base / "primary");
  testing::HubFixture hub(base / "source");
  hub.add_repo("org/m", testing::kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "weights"}});
  auto ctx = std::make_shared<link::ModuleContext>();
  ctx->manifest_path = base / "etc" / "manifest.json";

  boost::asio::io_context io;
  ModelImportModule module;
  auto run = [&](const std::string& kind, const link::Json& payload) {
    auto result = boost::asio::co_spawn(io, module.handle(kind, payload, ctx), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  };
  const std::string source = (base / "source").string();
  const auto probed = run("cmd:probe_model_folder", {{"path", source}});
  ASSERT_TRUE(probed) << probed.error().display();
  const link::Json expected = *probed;
  const std::string unit = expected["units"][0]["id"];
  const link::Json import = {{"operationId", "op-nul"},
                             {"path", source},
                             {"mode", "copy"},
                             {"expected", expected},
                             {"selectedUnitIds", {unit}}};
  const link::Json cleanup = {{"path", source}, {"expected", expected}, {"selectedUnitIds", {unit}}};
  const std::string nul(1, '\0');
  const std::string path_text = "bad payload: path must not contain a NUL byte";
  const std::string unit_text = "bad payload: import unit fields must not contain a NUL byte";

  struct Case {
    const char* name;
    std::string kind;
    link::Json payload;
    std::string error;
  };
  auto with = [](link::Json payload, const link::Json::json_pointer& at, const link::Json& value) {
    payload[at] = value;
    return payload;
  };
  using Ptr = link::Json::json_pointer;
  const std::vector<Case> cases = {
      {"probe path", "cmd:probe_model_folder", {{"path", source + nul + "/../etc"}}, path_text},
      {"import path", "cmd:import_model_folder", with(import, Ptr("/path"), source + nul), path_text},
      {"probed canonical path", "cmd:import_model_folder",
       with(import, Ptr("/expected/canonicalPath"), source + nul + "x"), path_text},
      {"repository source path", "cmd:import_model_folder",
       with(import, Ptr("/expected/repositories/0/sourceRelativePath"), "hub/models--org--m" + nul + "/x"), path_text},
      {"repository id", "cmd:import_model_folder",
       with(with(import, Ptr("/expected/repositories/0/hfRepo"), "org/m" + nul + "x"), Ptr("/expected/units/0/hf_repo"),
            "org/m" + nul + "x"),
       unit_text},
      {"unit label", "cmd:import_model_folder", with(import, Ptr("/expected/units/0/label"), "org/m" + nul), unit_text},
      {"clean-up path", "cmd:delete_model_folder_units", with(cleanup, Ptr("/path"), source + nul), path_text},
      {"selected unit id", "cmd:delete_model_folder_units",
       with(cleanup, Ptr("/selectedUnitIds/0"), unit.substr(0, 63) + nul), unit_text},
  };
  const std::string before = testing::tree_listing(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = run(c.kind, c.payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
    EXPECT_EQ(testing::tree_listing(base), before);
  }
}

TEST(ModelImportModule, DispatchesItsOwnKindsOnly) {
  boost::asio::io_context io;
  ModelImportModule module;
  auto run = [&](std::string kind) {
    auto result = boost::asio::co_spawn(io, module.handle(std::move(kind), link::Json::object(), nullptr),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  };
  EXPECT_EQ(run("cmd:list_models").error().display(),
            "capability unavailable: model_import owns no command cmd:list_models");
  EXPECT_EQ(run("cmd:cancel_model_import").error().display(), "bad payload: missing field `operationId`");
  EXPECT_EQ(run("cmd:import_model_folder").error().display(), "bad payload: missing field `operationId`");
}

}  // namespace
}  // namespace tlvn::modules
