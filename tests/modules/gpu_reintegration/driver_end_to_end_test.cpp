// The gpu_reintegration module with its real host: test sessions through the
// CUDA driver layer on the fake libcuda.so.1, reservations in the process's
// registry, GPUs resolved through a scripted backend's inventory. The
// controller writes the GPU's UUID in upper case, the driver in lower case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "recording_gpu_backend.hpp"
#include "support/test_support.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tlvn::link::Json;
using tlvn::link::ModuleResult;
using tlvn::link::WsMessage;

constexpr const char* kDriverUuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kControllerUuid = "GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

using tlvn::testing::eventually;

class DriverEndToEnd : public ::testing::Test {
 protected:
  // The loader reads LD_LIBRARY_PATH once, at process start: run this test
  // process again with the fake driver's folder on it.
  static void SetUpTestSuite() {
    if (!tlvn::testing::rerun_with_library_path(tlvn::testing::build_path("testing/fake_cuda/lib")))
      FAIL() << "could not run the test again with the fake CUDA driver";
  }

  void SetUp() override {
    tlvn::testing::write_text(dir_ / "script.json", R"({"devices": [{"uuid": "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
        "attributes": {"16": 2}, "memory": {"free": 2147483648, "total": 4294967296}}]})");
    setenv("TLVN_FAKE_CUDA_SCRIPT", (dir_ / "script.json").c_str(), 1);
    tlvn::gpu::GpuInventoryEntry entry;
    entry.index = 0;
    entry.gpu_uuid = kDriverUuid;
    entry.gpu_uuid_kind = "physical";
    backend_->set_inventory(std::vector{entry});
    ctx_->gpu = backend_;
    ctx_->outbound = channel_.first;
  }

  ModuleResult call(const std::string& kind, Json payload) {
    auto fut = asio::co_spawn(io_, module_.handle(kind, std::move(payload), ctx_), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  // The reservations of the module's command state.
  tlvn::telemetry::GpuReservationRegistry& reservations() const {
    return ctx_->state->part<tlvn::telemetry::GpuReservationRegistry>();
  }
  // Whether the registry holds the label as active (true), released (false) or not at all.
  std::optional<bool> reservation(const std::string& label) const {
    const auto entries = reservations().entries_for_tests();
    const auto it = entries.find(label);
    if (it == entries.end()) return std::nullopt;
    return !it->second.released_at.has_value();
  }

  std::optional<WsMessage> next_event(std::string_view kind) {
    std::optional<WsMessage> found;
    eventually([&] {
      while (auto m = channel_.second.try_receive()) {
        if (m->type == kind) {
          found = std::move(*m);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  tlvn::testing::TempDir dir_;
  std::shared_ptr<tlvn::testing::RecordingGpuBackend> backend_ = std::make_shared<tlvn::testing::RecordingGpuBackend>();
  asio::io_context io_;
  std::pair<tlvn::link::OutboundSender, tlvn::link::OutboundReceiver> channel_ =
      tlvn::link::make_outbound_channel(io_.get_executor());
  std::shared_ptr<tlvn::link::ModuleContext> ctx_ = std::make_shared<tlvn::link::ModuleContext>();
  tlvn::modules::GpuReintegrationModule module_;
};

TEST_F(DriverEndToEnd, BurnInGivesTheGpuToATortureAndTakesItBack) {
  const std::string burn_label = std::string("tlvn-reintegration-burn-in-") + kControllerUuid + "-0";
  const std::string torture_label = std::string("tlvn-reintegration-torture-") + kDriverUuid + "-1";

  ASSERT_TRUE(call("cmd:gpu_burn_in", {{"gpuUuids", {kControllerUuid}}}));
  ASSERT_TRUE(eventually([&] { return reservation(burn_label) == true; }));
  EXPECT_EQ(reservations().entries_for_tests().at(burn_label).gpu_indices,
            (std::vector<std::uint32_t>{0}));

  // The driver's spelling of the same GPU: the burn-in lets go before the torture opens its session.
  const auto started = call("cmd:gpu_torture_start", {{"gpuUuid", kDriverUuid}, {"durationSec", 60}});
  ASSERT_TRUE(started) << started.error().display();
  // The burn-in thread marks its hold released as it lets go, which a loaded
  // machine may schedule just after the torture's reply.
  EXPECT_TRUE(eventually([&] { return reservation(burn_label) == false; }));
  const auto progress = next_event("worker:gpu_torture_progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->payload["phase"], "memory");
  EXPECT_EQ(progress->payload["gpuUuid"], kDriverUuid);
  ASSERT_TRUE(eventually([&] { return reservation(torture_label) == true; }));

  EXPECT_EQ(*call("cmd:gpu_torture_cancel", {{"gpuUuid", kControllerUuid}}), (Json{{"cancelled", true}}));
  const auto result = next_event("worker:gpu_torture_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload["failure"], "cancelled");
  EXPECT_EQ(result->payload["detail"], "cancelled");
  EXPECT_EQ(reservation(torture_label), false);

  // The burn-in takes the GPU back under its own label.
  ASSERT_TRUE(eventually([&] { return reservation(burn_label) == true; }));

  auto fut = asio::co_spawn(io_, module_.on_disconnect(), asio::use_future);
  io_.restart();
  io_.run_for(60s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(reservation(burn_label), false);
}

}  // namespace
