#include "rgb/led_state.hpp"

namespace tlvn {

LedStateHandles led_state_handles() {
  static const LedStateHandles handles{
      std::make_shared<rgb::LedSessionState>(),   std::make_shared<rgb::LedOperationLock>(),
      std::make_shared<rgb::LedDiscoveryCache>(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<rgb::LedDiagnosisState>(),
  };
  return handles;
}

}  // namespace tlvn

namespace tlvn::rgb {

LedState LedState::process(RgbPlatform platform) {
  auto h = led_state_handles();
  return LedState{std::move(platform),    std::move(h.operation_lock),    std::move(h.session),
                  std::move(h.discovery), std::move(h.discovery_pending), std::move(h.diagnosis)};
}

}  // namespace tlvn::rgb
