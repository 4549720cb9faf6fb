// Usage: tlvn-cache-roots-probe
// Resolves the cache roots as every cache step does (the manifest at
// TLVN_MANIFEST_PATH or /etc/tolvane/manifest.json, the worker state beside
// it, the environment) and prints them as one JSON object.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/cache_roots.hpp"

namespace {
// Optional fields come out as null instead of being left out, so the object has the same six keys
// whatever is set, in the order assigned here.
nlohmann::ordered_json root_json(const tlvn::CacheRoot& r) {
  nlohmann::ordered_json j;
  j["host_path"] = r.host_path;
  j["container_path"] = r.container_path;
  j["label"] = r.label ? nlohmann::ordered_json(*r.label) : nlohmann::ordered_json(nullptr);
  j["budget_gb"] = r.budget_gb ? nlohmann::ordered_json(*r.budget_gb) : nlohmann::ordered_json(nullptr);
  j["is_default_download"] = r.is_default_download;
  j["read_only"] = r.read_only;
  return j;
}
}  // namespace

int main() {
  const auto roots = tlvn::load_cache_roots(tlvn::manifest_path());
  nlohmann::ordered_json out;
  out["primary"] = root_json(roots.primary);
  // A missing path or a plain file gives false. This is the overload without an error code, so a
  // path whose status cannot be read throws.
  out["primary_exists"] = std::filesystem::is_directory(roots.primary.host_path);
  // An explicit array, so that no roots prints as [] and not as null.
  out["roots"] = nlohmann::ordered_json::array();
  for (const auto& r : roots.roots) out["roots"].push_back(root_json(r));
  out["extra_roots"] = roots.extra_roots;
  // Set before the test, so the key is there, as null, when no origin is configured.
  out["shared_origin"] = nullptr;
  if (roots.shared_origin) {
    // get_if yields null when the variant holds the other kind, which the std::get in the else
    // branch then takes.
    if (const auto* p = std::get_if<tlvn::PathOrigin>(&*roots.shared_origin)) {
      out["shared_origin"] = {{"kind", "path"}, {"hostPath", p->host_path}};
    } else {
      const auto& n = std::get<tlvn::NfsOrigin>(*roots.shared_origin);
      out["shared_origin"] = {{"kind", "nfs"},
                              {"host", n.host},
                              {"export", n.export_path},
                              {"subpath", n.subpath ? nlohmann::ordered_json(*n.subpath) : nullptr}};
    }
  }
  out["shared_origin_inventory"] = roots.shared_origin_inventory;
  out["allow_unmanaged"] = roots.allow_unmanaged;
  out["free_space_floor_gb"] =
      roots.free_space_floor_gb ? nlohmann::ordered_json(*roots.free_space_floor_gb) : nlohmann::ordered_json(nullptr);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
