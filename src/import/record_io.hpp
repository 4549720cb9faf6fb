#pragma once
// Writing the import's JSON records field by field, in the order of a
// record's field table (the reader, util::read_record, takes the same table),
// so that the reader, the writer and the array form share one list of keys.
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

namespace tlvn::import::record_io {

// A count: the same number as a u64, named "usize" in the reader's messages.
struct Usize {
  std::uint64_t& value;
};

inline util::JsonResult<void> read_json(util::JsonReader& r, Usize& count) {
  auto v = r.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!v) return std::unexpected(std::move(v).error());
  count.value = *v;
  return {};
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

}  // namespace tlvn::import::record_io
