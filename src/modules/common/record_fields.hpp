#pragma once
// Reading a payload record whose fields map one to one onto struct members.
#include "util/strict_json.hpp"

namespace tlvn::modules {

// Reads the fields of `rec` into the members given in the record's order.
template <class... Members>
util::JsonResult<void> read_record_fields(util::JsonReader& r, const util::JsonRecord& rec, Members&... members) {
  return r.record(rec, [&](std::size_t field, util::JsonReader& fr) -> util::JsonResult<void> {
    std::size_t i = 0;
    util::JsonResult<void> out;
    ((i++ == field ? (void)(out = fr.read(members)) : (void)0), ...);
    return out;
  });
}

}  // namespace tlvn::modules
