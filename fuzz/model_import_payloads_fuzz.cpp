// The model-import command payloads on arbitrary bytes: each reader must
// refuse or accept without a fault; an accepted payload must pass through the
// request rules without a fault; and an accepted probe reply must write back
// to an object and to its array form that both read back as the same reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/request_validation.hpp"
#include "import/source_rules.hpp"
#include "import/import_payloads.hpp"

namespace mi = tlvn::import;
using tlvn::link::Json;

namespace {

template <class T>
std::optional<T> read(const tlvn::util::JsonDocument& doc) {
  tlvn::util::JsonReader r = doc.reader();
  T out{};
  if (!r.read(out)) return std::nullopt;
  return out;
}

Json values_only(const Json& j) {
  if (!j.is_object() && !j.is_array()) return j;
  Json out = Json::array();
  for (const auto& item : j.items()) out.push_back(values_only(item.value()));
  return out;
}

void check_round_trip(const mi::ProbeModelFolderResponse& reply) {
  const Json written = reply;
  auto again = tlvn::util::read_json_value<mi::ProbeModelFolderResponse>(written);
  if (!again || !(*again == reply)) __builtin_trap();
  auto from_array = tlvn::util::read_json_value<mi::ProbeModelFolderResponse>(values_only(written));
  if (!from_array || !(*from_array == reply)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tlvn::util::JsonDocument::parse(text);
  if (!doc) return 0;
  if (auto p = read<mi::ImportRequest>(*doc)) {
    (void)mi::validate_import_payload(*p);
    check_round_trip(p->expected);
  }
  if (auto p = read<mi::CleanupRequest>(*doc)) {
    (void)mi::validate_cleanup_payload(*p);
    check_round_trip(p->expected);
  }
  if (auto p = read<mi::CancelImportRequest>(*doc)) (void)mi::validate_cancel_payload(*p);
  if (auto p = read<mi::ProbeRequest>(*doc)) (void)mi::validate_user_path(p->path);
  if (auto reply = read<mi::ProbeModelFolderResponse>(*doc)) {
    check_round_trip(*reply);
    (void)mi::validate_plan_shape(*reply);
    (void)mi::normalize_model_slug(reply->canonical_path);
  }
  return 0;
}
