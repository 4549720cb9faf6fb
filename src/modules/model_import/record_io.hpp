#pragma once
// Reading and writing the import's JSON records field by field, in the order
// of a record's field table, so that the reader, the writer and the array
// form share one list of keys per record.
#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "link/json_dom.hpp"
#include "util/strict_json.hpp"

namespace tlvn::modules::model_import::record_io {

// A count: the same number as a u64, named "usize" in the reader's messages.
struct Usize {
  std::uint64_t& value;
};

inline util::JsonResult<void> read_member(util::JsonReader& r, Usize& count) {
  auto v = r.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!v) return std::unexpected(std::move(v).error());
  count.value = *v;
  return {};
}

template <class T>
util::JsonResult<void> read_member(util::JsonReader& r, T& member) {
  return r.read(member);
}

// Reads `rec` into `members`, one per field of the record, in its order.
// A member may be an adaptor (Usize, or one of the caller's) read by its
// own read_member.
template <class... M>
[[nodiscard]] util::JsonResult<void> read_fields(util::JsonReader& r, const util::JsonRecord& rec, M&&... members) {
  assert(rec.fields.size() == sizeof...(M));
  return r.record(rec, [&](std::size_t field, util::JsonReader& fr) -> util::JsonResult<void> {
    std::size_t i = 0;
    util::JsonResult<void> out;
    ((i++ == field ? (void)(out = read_member(fr, members)) : (void)0), ...);
    return out;
  });
}

template <class T>
link::Json to_value(const T& v) {
  if constexpr (std::is_same_v<T, Usize>) {
    return link::Json(v.value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? link::Json(*v) : link::Json(nullptr);
  } else if constexpr (std::is_enum_v<T>) {
    return link::Json(std::string(name_of(v)));
  } else {
    return link::Json(v);
  }
}

// Writes every field of a record, keys from its table, in its order.
template <class... M>
[[nodiscard]] link::Json write_fields(std::span<const util::JsonField> fields, const M&... members) {
  assert(fields.size() == sizeof...(M));
  link::Json out = link::Json::object();
  std::size_t i = 0;
  (out.emplace(std::string(fields[i++].name), to_value(members)), ...);
  return out;
}

}  // namespace tlvn::modules::model_import::record_io
