#pragma once
// The failure class a staging failure carries: a small number the controller
// reads beside the text; 255 stands for none.
#include <cstdint>

namespace tlvn::cache {

inline constexpr std::uint8_t kNoFailureClass = 255;

}  // namespace tlvn::cache
