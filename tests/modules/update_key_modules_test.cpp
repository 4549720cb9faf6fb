// The modules that need the embedded update key, built with and without one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "handover/update_marker.hpp"
#include "link/commands/module_context.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

// Any 56-character key text: the modules only keep it.
constexpr const char* kKey = "RWRYJ6fGCui2zo44GcyjC8vf3+Hu2hEASiUEEBWYjQAvxO8s1bR+y5qr";

// A context without a connection, and a marker path in a folder of its own. Members are built in
// the order they are declared, so tmp has to stay above marker, whose value is made from it. The
// marker file itself does not exist yet.
struct KeyModulesBed {
  boost::asio::io_context io;
  std::shared_ptr<const link::ModuleContext> ctx;
  testing::TempDir tmp;
  std::filesystem::path marker = tmp / "workerd-update.json";
  KeyModulesBed() {
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  }
};

// The key decides availability here, and the module is built twice to show both sides. The app
// container module, built without a key, stays available.
TEST(UpdateKeyModules, BenchIsAvailableExactlyWithAKey) {
  KeyModulesBed bed;
  const auto without = BenchModule(std::nullopt).status(*bed.ctx);
  EXPECT_FALSE(without.available);
  EXPECT_EQ(without.detail, "unavailable: no TLVN_UPDATE_PUBKEY embedded \u2014 cannot verify the bench binary");
  const auto with = BenchModule(kKey).status(*bed.ctx);
  EXPECT_TRUE(with.available);
  EXPECT_EQ(with.detail, "signing key present; bench binary verified before every exec");
  EXPECT_TRUE(AppContainerModule(std::nullopt).status(*bed.ctx).available);
}

// Without a key the marker does not matter. With one the module stays available even after a
// rollback, and the marker changes the detail text alone.
TEST(UpdateKeyModules, SelfUpdateReportsTheKeyAndTheMarkersState) {
  KeyModulesBed bed;
  const auto without = SelfUpdateModule(std::nullopt, bed.marker).status(*bed.ctx);
  EXPECT_FALSE(without.available);
  EXPECT_EQ(without.detail, "not configured (no TLVN_UPDATE_PUBKEY embedded)");

  struct Case {
    std::optional<handover::UpdateMarker> marker;
    std::string detail;
  };
  // Only fresh and rolled_back alter the text; stable reads the same as no marker. A rollback
  // without a reason leaves the text ending after the colon and space.
  const Case cases[] = {
      {std::nullopt, "signing key present"},
      {handover::UpdateMarker{"fresh", "v", 1}, "signing key present; update pending confirmation"},
      {handover::UpdateMarker{"stable", "v", 1}, "signing key present"},
      {handover::UpdateMarker{"rolled_back", "v", 1, {}, true, "3 restarts"},
       "rolled back after crash loop: 3 restarts"},
      {handover::UpdateMarker{"rolled_back", "v", 1, {}, true}, "rolled back after crash loop: "},
  };
  for (const auto& c : cases) {
    // Clears what the previous row wrote, so a row without a marker really starts with none.
    handover::remove_update_marker(bed.marker);
    if (c.marker) {
      ASSERT_TRUE(handover::write_update_marker(bed.marker, *c.marker));
    }
    const auto status = SelfUpdateModule(kKey, bed.marker).status(*bed.ctx);
    EXPECT_TRUE(status.available) << c.detail;
    EXPECT_EQ(status.detail, c.detail);
  }
}

}  // namespace
}  // namespace tlvn::modules
