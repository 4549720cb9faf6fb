// Import operations: the registry's join and refusals, the result every
// waiter receives, and the module's disconnect hook with its bound, driven
// through the module's own import and cancel commands.
#include "import/import_operation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <list>
#include <thread>

#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import_engine_fixtures.hpp"
#include "link/commands/module_context.hpp"
#include "import/import_source.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "probe_fixtures.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using modules::ModelImportModule;

ImportRequest hub_request(std::string id) {
  ImportRequest r;
  r.operation_id = std::move(id);
  r.path = "/srv/hf";
  r.mode = ImportMode::Copy;
  r.expected = fixtures::hub_reply();
  r.selected_unit_ids = {fixtures::kQuantId, fixtures::kTinyId};
  return r;
}

TEST(ImportOperations, RegistrationJoinsOrRefuses) {
  struct Case {
    const char* name;
    std::function<void(ImportRequest&)> change;
    std::string refusal;  // empty: joins
  };
  const std::string different = "model import operation op-1 is already running with a different plan";
  const std::vector<Case> cases = {
      {"identical", [](auto&) {}, ""},
      {"selection reordered", [](auto& r) { std::swap(r.selected_unit_ids[0], r.selected_unit_ids[1]); }, different},
      {"another mode", [](auto& r) { r.mode = ImportMode::Link; }, different},
      {"a slug", [](auto& r) { r.slug = "s"; }, different},
      {"another proof", [](auto& r) { r.expected_root_sha256 = std::string(64, 'a'); }, different},
      {"another plan", [](auto& r) { r.expected.total_bytes += 1; }, different},
      {"another id", [](auto& r) { r.operation_id = "op-2"; },
       "model import operation op-1 is already active on this node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelImportOperationRegistry registry;
    auto first = registry.register_request(hub_request("op-1"));
    ASSERT_TRUE(first && first->started_here);
    auto repeat = hub_request("op-1");
    c.change(repeat);
    auto second = registry.register_request(repeat);
    if (c.refusal.empty()) {
      ASSERT_TRUE(second);
      EXPECT_FALSE(second->started_here);
      EXPECT_EQ(second->operation, first->operation);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), c.refusal);
    }
    EXPECT_EQ(registry.size(), 1u);
    // Only this very operation's entry is removed; then a new id may start.
    auto stranger = new_import_operation(hub_request("op-1"));
    registry.remove_if_same("op-1", stranger.get());
    EXPECT_EQ(registry.size(), 1u);
    registry.remove_if_same("op-1", first->operation.get());
    EXPECT_TRUE(registry.register_request(hub_request("op-2")));
  }
}

// Waiters that came before and after the result receive the same one: equal
// objects, or the one shared error.
TEST(ImportOperations, EveryWaiterReceivesTheStoredResult) {
  for (const bool fails : {false, true}) {
    auto operation = new_import_operation(hub_request("op-1"));
    asio::io_context io;
    std::vector<ImportOperationResult> seen;
    auto wait = [&]() -> asio::awaitable<void> { seen.push_back(co_await wait_import_result(operation)); };
    asio::co_spawn(io, wait(), asio::detached);
    asio::co_spawn(io, wait(), asio::detached);
    io.poll();
    EXPECT_TRUE(seen.empty());
    if (fails) {
      store_import_result(*operation, std::unexpected(std::make_shared<const ModelImportError>(
                                          ModelImportError::cancelled())));
    } else {
      store_import_result(*operation, ImportOutcome{.operation_id = "op-1", .status = ImportStatus::Completed});
    }
    asio::co_spawn(io, wait(), asio::detached);
    io.run();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
      EXPECT_EQ(r.has_value(), !fails);
      if (fails) {
        EXPECT_EQ(r.error(), seen[0].error()) << "one shared error";
        EXPECT_EQ(r.error()->display(), "Model folder import cancelled by the operator");
      } else {
        EXPECT_EQ(*r, seen[0].value());
      }
    }
  }
}

// A clock whose sleeps either end at once (the bound has passed) or never
// (the bound is never reached); it records them. Reading it off the I/O
// thread can be made to block: a blocking job then hangs as in a read on a
// hung mount.
class BoundClock final : public Clock {
 public:
  bool sleeps_end_at_once = false;
  std::thread::id io_thread;
  std::shared_future<void> gate;  // valid: off-thread readings wait for it
  std::vector<std::chrono::milliseconds> sleeps;
  mutable std::atomic<int> held_back{0};  // readings waiting at the gate

  [[nodiscard]] std::int64_t unix_millis() const override { return 1'800'000'000'000; }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    if (sleeps_end_at_once) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    if (gate.valid() && std::this_thread::get_id() != io_thread) {
      ++held_back;
      gate.wait();
    }
    return std::chrono::steady_clock::now();
  }
};

struct ModuleFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path source = base / "sources" / "c";
  std::shared_ptr<BoundClock> clock = std::make_shared<BoundClock>();
  asio::io_context channel_io;  // outlives the channel the context holds
  asio::io_context io;
  std::shared_ptr<link::ModuleContext> context = std::make_shared<link::ModuleContext>();
  link::OutboundReceiver receiver;

  ModuleFixture() {
    auto [sender, rx] = link::make_outbound_channel(channel_io.get_executor(), 4096);
    receiver = rx;
    context->outbound = sender;
    fs::create_directories(primary);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (base / "absent-manifest.json").c_str(), 1);
    ::unsetenv("HF_HOME");
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
    testing::HubFixture hub(source);
    hub.add_repo("a/x", testing::kRevisionA, {{"config.json", "{}"}, {"model.safetensors", "weights"}});
    context->node_id = "node-1";
    context->clock = clock;
    context->executor = io.get_executor();
    context->manifest_path = base / "absent-manifest.json";
    clock->io_thread = std::this_thread::get_id();
  }

  // Messages of `type` sent so far.
  std::size_t count_sent(std::string_view type) {
    std::size_t n = 0;
    while (auto message = receiver.try_receive()) n += message->type == type ? 1 : 0;
    return n;
  }

  std::optional<link::ModuleResult>& command(link::Module& module, const std::string& kind, link::Json payload) {
    auto& slot = results.emplace_back();
    asio::co_spawn(io, module.handle(kind, std::move(payload), context),
                   [&slot](std::exception_ptr, link::ModuleResult r) { slot = std::move(r); });
    return slot;
  }
  std::list<std::optional<link::ModuleResult>> results;

  [[nodiscard]] link::Json import_payload(const std::string& id) const {
    auto probed = inspect_import_source(std::nullopt, source.native(), [] { return WalkResult{}; });
    EXPECT_TRUE(probed);
    link::Json ids = link::Json::array();
    for (const auto& unit : probed->units) ids.push_back(unit.id());
    return {{"operationId", id}, {"path", source.native()}, {"mode", "copy"}, {"slug", nullptr},
            {"expectedRootSha256", nullptr}, {"expected", link::Json(probed->response())}, {"selectedUnitIds", ids}};
  }
};

std::string result_text(const std::optional<link::ModuleResult>& r) {
  if (!r) return "(none)";
  return *r ? (*r)->dump() : "error: " + r->error().display();
}

// The hook cancels a running import (here queued behind a target lock) and
// returns once it has ended; the import's command fails with the
// operator's text and the registry is empty again.
TEST(ImportOperations, DisconnectStopsTheRunningImportAndWaitsForIt) {
  ModuleFixture f;
  ModelImportModule module;
  (void)module.start(f.context);
  const auto& locks = f.context->state->part<ModelTargetLockRegistry>();
  auto held = try_acquire_model_target_lock(locks.lock({"a/x", ModelTargetKind::Primary}));
  ASSERT_TRUE(held);
  std::optional<link::ModuleResult> imported;
  asio::co_spawn(f.io, module.handle("cmd:import_model_folder", f.import_payload("op-1"), f.context),
                 [&](std::exception_ptr, link::ModuleResult r) { imported = std::move(r); });
  // Until the run waits for the lock (the probe runs on the blocking pool).
  while (!imported && locks.lock({"a/x", ModelTargetKind::Primary}).use_count() < 3) {
    f.io.run_for(std::chrono::milliseconds(5));
  }
  bool hook_done = false;
  asio::co_spawn(f.io, module.on_disconnect(), [&](std::exception_ptr) { hook_done = true; });
  // The bound's sleep never ends here: only the import's end lets it return.
  while (!hook_done) f.io.run_one();
  while (!imported) f.io.run_one();
  EXPECT_EQ(result_text(imported), "error: Model folder import cancelled by the operator");
  ASSERT_EQ(f.clock->sleeps.size(), 1u);
  EXPECT_LE(f.clock->sleeps[0], std::chrono::seconds(10));
  std::optional<link::ModuleResult> cancel;
  asio::co_spawn(f.io, module.handle("cmd:cancel_model_import", {{"operationId", "op-1"}}, f.context),
                 [&](std::exception_ptr, link::ModuleResult r) { cancel = std::move(r); });
  f.io.restart();
  f.io.run();
  EXPECT_EQ(result_text(cancel), R"({"operationId":"op-1","stopped":false})");
}

// An import stuck in a blocking job never reaches a cancellation point: the
// hook gives up after its bound and returns, and a new connection's module
// takes commands at once. The stuck import ends as cancelled once its job
// moves again.
TEST(ImportOperations, DisconnectReturnsAfterItsBoundWhenAnImportIsStuck) {
  ModuleFixture f;
  f.clock->sleeps_end_at_once = true;
  std::promise<void> release;
  f.clock->gate = release.get_future().share();
  ModelImportModule module;
  (void)module.start(f.context);
  std::optional<link::ModuleResult> imported;
  asio::co_spawn(f.io, module.handle("cmd:import_model_folder", f.import_payload("op-1"), f.context),
                 [&](std::exception_ptr, link::ModuleResult r) { imported = std::move(r); });
  // Until the copy job hangs on its first progress reading.
  while (!imported && f.clock->held_back == 0) f.io.run_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(imported) << result_text(imported);
  bool hook_done = false;
  asio::co_spawn(f.io, module.on_disconnect(), [&](std::exception_ptr) { hook_done = true; });
  while (!hook_done) f.io.run_one();
  EXPECT_FALSE(imported) << "the hook returned while the import still ran";
  EXPECT_EQ(f.clock->sleeps.size(), 1u);

  ModelImportModule next;
  (void)next.start(f.context);
  std::optional<link::ModuleResult> cancel;
  asio::co_spawn(f.io, next.handle("cmd:cancel_model_import", {{"operationId", "op-1"}}, f.context),
                 [&](std::exception_ptr, link::ModuleResult r) { cancel = std::move(r); });
  while (!cancel) f.io.run_one();
  EXPECT_EQ(result_text(cancel), R"({"operationId":"op-1","stopped":false})");

  release.set_value();
  f.io.restart();
  f.io.run();
  EXPECT_EQ(result_text(imported), "error: Model folder import cancelled by the operator");
}

// While an import runs (its copy job held at its first progress reading): an
// identical command joins it, the same id with the selection reordered and
// another id are refused, and a cancel answers only once the import has
// ended, which then fails with the operator's text. The joined commands
// receive the one result; a finished import sends one models event.
TEST(ImportOperations, CommandsAgainstARunningImport) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    ModuleFixture f;
    testing::HubFixture(f.source).add_repo("b/y", testing::kRevisionA, {{"config.json", "{\"b\":2}"}});
    std::promise<void> release;
    f.clock->gate = release.get_future().share();
    ModelImportModule module;
    (void)module.start(f.context);
    const link::Json request = f.import_payload("op-1");
    auto& first = f.command(module, "cmd:import_model_folder", request);
    while (!first && f.clock->held_back == 0) f.io.run_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(first) << result_text(first);

    auto& joined = f.command(module, "cmd:import_model_folder", request);
    link::Json reordered = request;
    std::swap(reordered["selectedUnitIds"][0], reordered["selectedUnitIds"][1]);
    auto& different = f.command(module, "cmd:import_model_folder", reordered);
    link::Json other = request;
    other["operationId"] = "op-2";
    auto& active = f.command(module, "cmd:import_model_folder", other);
    std::optional<link::ModuleResult>* stop = nullptr;
    if (cancel) stop = &f.command(module, "cmd:cancel_model_import", {{"operationId", "op-1"}});
    while (!different || !active) f.io.run_one();
    EXPECT_EQ(result_text(different), "error: model import operation op-1 is already running with a different plan");
    EXPECT_EQ(result_text(active), "error: model import operation op-1 is already active on this node");
    f.io.poll();
    EXPECT_FALSE(first);
    EXPECT_FALSE(joined);
    if (stop != nullptr) {
      EXPECT_FALSE(*stop) << "a cancel answers only once the import has ended";
    }

    release.set_value();
    while (!first || !joined || (stop != nullptr && !*stop)) f.io.run_one();
    EXPECT_EQ(result_text(joined), result_text(first));
    if (cancel) {
      EXPECT_EQ(result_text(first), "error: Model folder import cancelled by the operator");
      EXPECT_EQ(result_text(*stop), R"({"operationId":"op-1","stopped":true})");
      EXPECT_EQ(f.count_sent("worker:models_event"), 0u);
    } else {
      ASSERT_TRUE(*first) << result_text(first);
      EXPECT_EQ((**first)["status"], "completed");
      EXPECT_EQ((**first)["published"].size(), 2u);
      EXPECT_EQ(f.count_sent("worker:models_event"), 1u);
    }
  }
}

}  // namespace
}  // namespace tlvn::import
