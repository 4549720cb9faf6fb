/*
 * Builds an LED state that owns its platform and shares the caller's five handles.
 */
#include "rgb/led_state.hpp"

namespace tlvn::rgb {

LedState LedState::sharing(RgbPlatform platform, const LedHandles& handles) {
  return LedState{std::move(platform), handles.operation_lock,    handles.session,
                  handles.discovery,   handles.discovery_pending, handles.diagnosis};
}

}  // namespace tlvn::rgb
