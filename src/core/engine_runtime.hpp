#pragma once
// Which runtime engines run in: "process" when TLVN_ENGINE_RUNTIME equals
// "process" in any letter case, else "docker". Read afresh on every call.
#include <string_view>

namespace tlvn {

[[nodiscard]] std::string_view selected_engine_runtime();
[[nodiscard]] bool is_process_runtime();

}  // namespace tlvn
