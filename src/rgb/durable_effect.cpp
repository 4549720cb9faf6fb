/*
 * Converts LED effects between in-memory records and JSON entries of the worker state file, and
 * merges new ones into that file. Reading takes two steps: read_persisted_led_effect settles the
 * shape of an entry, then validate_led_effect checks its values and builds the record.
 * serialize_persisted_led_effect goes the other way, and persist_led_effects uses all three while
 * it holds the worker state lock. Identities are trimmed and lower-cased on both paths, which is
 * what lets same_gpu compare them with plain equality.
 */
#include "rgb/durable_effect.hpp"

#include <fmt/format.h>

#include "core/worker_state.hpp"
#include "gpu/pcie_aer.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace tlvn::rgb {

namespace {

// The position of a field here is the number that read_json for PersistedLedEffect switches on,
// and also its place in the array form. Moving a row means renumbering the cases there.
constexpr util::JsonField kEntryFields[] = {
    {"gpuUuid"}, {"pciBdf", true}, {"gpuName", true}, {"vendor", true}, {"effect", true},
    {"colors"},  {"speed"},        {"brightness"},    {"direction"},
};
constexpr util::JsonRecord kEntryRecord{"struct PersistedLedEffect", kEntryFields, util::UnknownKeys::Deny};
// "left" has to stay at index 0, because read_json maps index 0 to Left and the other index to
// Right.
constexpr std::string_view kDirections[] = {"left", "right"};

std::string normalized(std::string_view s) { return util::to_lower_ascii(util::trim(s)); }

// A uuid that is blank after trimming counts as absent. Kept as an empty string, two such uuids
// would compare equal in same_gpu and make unrelated boards look like one.
std::optional<std::string> normalized_uuid(const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  auto s = normalized(*uuid);
  if (s.empty()) return std::nullopt;
  return s;
}

// The uuid may be missing, but the other three may not: they are what same_gpu falls back on when
// either side lacks a uuid.
std::expected<LedGpuIdentity, std::string> normalized_identity(const LedGpuIdentity& id) {
  LedGpuIdentity out{normalized(id.pci_bdf), normalized(id.gpu_name), normalized(id.vendor),
                     normalized_uuid(id.gpu_uuid)};
  if (out.pci_bdf.empty() || out.gpu_name.empty() || out.vendor.empty()) {
    return std::unexpected(std::string("LED identity requires a PCI address, GPU name and vendor"));
  }
  return out;
}

bool is_locate(std::string_view name) { return util::iequals_ascii(name, "locate"); }

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, Direction& d) {
  auto v = r.unit_variant(kDirections, "enum LedDirection");
  if (!v) return std::unexpected(std::move(v.error()));
  d = *v == 0 ? Direction::Left : Direction::Right;
  return {};
}

// The case numbers follow kEntryFields, with default standing for index 8, the direction. The
// limit of 100 on speed and brightness is not applied here but in validate_led_effect.
util::JsonResult<void> read_json(util::JsonReader& r, PersistedLedEffect& e) {
  return r.record(kEntryRecord, [&](std::size_t f, util::JsonReader& r) -> util::JsonResult<void> {
    switch (f) {
      case 0:
        return r.read(e.gpu_uuid);
      case 1:
        return r.read(e.pci_bdf);
      case 2:
        return r.read(e.gpu_name);
      case 3:
        return r.read(e.vendor);
      case 4:
        return r.read(e.effect);
      case 5:
        return r.read(e.colors);
      case 6:
        return r.read(e.speed);
      case 7:
        return r.read(e.brightness);
      default:
        return r.read(e.direction);
    }
  });
}

// Compares exactly, so both sides must already be normalized. With two uuids the address is
// ignored, so a card moved to another slot still matches. If one uuid is missing, all three other
// fields must agree.
bool same_gpu(const LedGpuIdentity& a, const LedGpuIdentity& b) {
  if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
  return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

// Gives nothing only when the PCI address cannot be normalized. An empty name or vendor passes
// here and is refused later, when normalized_identity runs during serialization.
std::optional<LedGpuIdentity> identity_of(const gpu::GpuInventoryEntry& entry) {
  auto bdf =
      gpu::normalize_pci_address(entry.pci_bus_id ? std::optional<std::string_view>(*entry.pci_bus_id) : std::nullopt);
  if (!bdf) return std::nullopt;
  // A MIG entry without a parent uuid ends up with no uuid, not with that of the instance, and is
  // then matched by address, name and vendor.
  const auto& uuid = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
  return LedGpuIdentity{std::move(*bdf), normalized(entry.name), normalized(entry.vendor), normalized_uuid(uuid)};
}

std::expected<LedGpuIdentity, std::string> resolve_led_gpu_identity(std::uint32_t index,
                                                                    const gpu::GpuBackend& backend) {
  auto inventory = backend.inventory();
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  return resolve_led_gpu_identity(index, *inventory);
}

std::expected<LedGpuIdentity, std::string> resolve_led_gpu_identity(std::uint32_t index,
                                                                    std::span<const gpu::GpuInventoryEntry> inventory) {
  // The first entry with this index decides. If its address is unusable the search ends with an
  // error and does not go on to later entries.
  for (const auto& entry : inventory) {
    if (entry.index != index) continue;
    if (auto id = identity_of(entry)) return *id;
    return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", index));
  }
  return std::unexpected(fmt::format("unknown GPU index {}", index));
}

std::expected<PersistedLedEffect, std::string> read_persisted_led_effect(const nlohmann::ordered_json& entry) {
  auto read = util::read_json_value<PersistedLedEffect>(entry);
  if (!read) return std::unexpected(read.error().display());
  return std::move(*read);
}

// Checks identity, effect name, colors and then ranges, and reports the first fault. The effect
// name is not compared with any list of known effects, apart from the ban on "locate" in any
// letter case.
std::expected<LedEffectRecord, std::string> validate_led_effect(const PersistedLedEffect& entry) {
  auto identity = normalized_identity({entry.pci_bdf, entry.gpu_name, entry.vendor, entry.gpu_uuid});
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (is_locate(entry.effect)) return std::unexpected(std::string("Locate is transient and cannot be restored"));
  LedEffectRequest effect{entry.effect, {}, entry.speed, entry.brightness, entry.direction};
  effect.colors.reserve(entry.colors.size());
  for (const auto& text : entry.colors) {
    auto c = parse_hex_color(text);
    if (!c) return std::unexpected(rgb_error_to_string(c.error()));
    effect.colors.push_back(*c);
  }
  // The fields are bytes and could hold up to 255, so 101 to 255 must be refused here. An absent
  // value counts as 0 and passes.
  if (entry.speed.value_or(0) > 100 || entry.brightness.value_or(0) > 100) {
    return std::unexpected(std::string("LED speed and brightness must be between 0 and 100"));
  }
  return LedEffectRecord{std::move(*identity), std::move(effect)};
}

std::expected<nlohmann::ordered_json, std::string> serialize_persisted_led_effect(const LedEffectRecord& record) {
  auto id = normalized_identity(record.identity);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto& e = record.effect;
  if (is_locate(e.effect)) return std::unexpected(std::string("Locate is transient and cannot be persisted"));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (id->gpu_uuid) out["gpuUuid"] = *id->gpu_uuid;
  out["pciBdf"] = id->pci_bdf;
  out["gpuName"] = id->gpu_name;
  out["vendor"] = id->vendor;
  out["effect"] = e.effect;
  if (!e.colors.empty()) {
    // ordered_json keeps its members in a vector, so adding another key may invalidate this
    // reference. The array is therefore filled completely before "speed" is inserted.
    auto& colors = out["colors"] = nlohmann::ordered_json::array();
    for (const auto& c : e.colors) colors.push_back(format_hex_color(c));
  }
  if (e.speed) out["speed"] = *e.speed;
  if (e.brightness) out["brightness"] = *e.brightness;
  if (e.direction) out["direction"] = direction_text(*e.direction);
  return out;
}

std::expected<void, std::string> persist_led_effects(const std::filesystem::path& manifest_path,
                                                     std::span<const LedEffectRecord> records) {
  // Every record is serialized before the lock is taken, so one bad record fails the whole batch
  // while the file is still untouched.
  std::vector<std::pair<LedGpuIdentity, nlohmann::ordered_json>> stored;
  stored.reserve(records.size());
  for (const auto& r : records) {
    auto json = serialize_persisted_led_effect(r);
    if (!json) return std::unexpected(std::move(json.error()));
    // The dereference cannot fail: serialization has just succeeded, and it runs the same
    // normalization on the same identity first.
    stored.emplace_back(*normalized_identity(r.identity), std::move(*json));
  }
  const auto path = worker_state_path(manifest_path);
  // Held until the function returns, so that load, merge and save form one step. Giving it up in
  // between could lose an update made by another holder.
  auto lock = lock_worker_state();
  if (!lock) return std::unexpected(lock.error().display());
  auto loaded = load_worker_state(*lock, path);
  if (!loaded) return std::unexpected(loaded.error().display());
  WorkerLocalState next = *loaded;
  for (auto& [identity, json] : stored) {
    bool replaced = false;
    for (auto& entry : next.led_effects) {
      // Entries that cannot be read or validated are passed over, not removed, so they are saved
      // back as they were.
      auto read = read_persisted_led_effect(entry);
      if (!read) continue;
      auto valid = validate_led_effect(*read);
      if (!valid || !same_gpu(valid->identity, identity)) continue;
      // The search covers entries added earlier in this batch, so if two records name the same
      // GPU, the later one replaces the earlier.
      entry = json;
      replaced = true;
      break;
    }
    if (!replaced) next.led_effects.push_back(json);
  }
  if (next == *loaded && file_mode_is_0600(path)) return {};
  auto saved = save_worker_state(*lock, path, next);
  if (!saved) return std::unexpected(saved.error().display());
  return {};
}

std::expected<void, std::string> persist_led_effect(const std::filesystem::path& manifest_path,
                                                    const LedGpuIdentity& identity, const LedEffectRequest& effect) {
  const LedEffectRecord record{identity, effect};
  return persist_led_effects(manifest_path, std::span(&record, 1));
}

}  // namespace tlvn::rgb
