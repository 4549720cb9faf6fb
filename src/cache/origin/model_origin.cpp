/*
 * Turns the configured origin, a mounted path or an NFS export, into one `ModelOrigin` object,
 * with a null pointer standing for no origin. The overloads for optional input end in the one that
 * visits the variant, so the choice of implementation is made in one place.
 */
#include "cache/origin/model_origin.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "cache/origin/mounted_origin.hpp"
#include "cache/origin/nfs_origin.hpp"

namespace tlvn::cache {

namespace {

// Joins the lambdas into one callable; `std::visit` compiles only while each alternative of the
// variant has a match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ModelOriginPtr open_model_origin(const SharedOrigin& origin) {
  return std::visit(Overloaded{[](const PathOrigin& path) -> ModelOriginPtr {
                                 return std::make_shared<const MountedOrigin>(path);
                               },
                               [](const NfsOrigin& nfs) -> ModelOriginPtr {
                                 return std::make_shared<const NfsModelOrigin>(nfs);
                               }},
                    origin);
}

ModelOriginPtr open_model_origin(const std::optional<SharedOrigin>& origin) {
  if (!origin) return nullptr;
  return open_model_origin(*origin);
}

ModelOriginPtr open_model_origin(const std::optional<std::filesystem::path>& mounted,
                                 const std::optional<NfsOrigin>& nfs_export) {
  // The mount point wins when both are given.
  if (mounted) return open_model_origin(SharedOrigin{PathOrigin{mounted->string()}});
  if (nfs_export) return open_model_origin(SharedOrigin{*nfs_export});
  return nullptr;
}

std::optional<std::filesystem::path> shared_origin_mounted_path(const std::optional<SharedOrigin>& origin) {
  if (!origin) return std::nullopt;
  const auto* mounted = std::get_if<PathOrigin>(&*origin);
  if (mounted == nullptr) return std::nullopt;
  return std::filesystem::path(mounted->host_path);
}

// 8388608 bytes in 0.5 s give 16.777216, rounded to 16.78. The floor on `seconds` keeps a zero
// duration from dividing by zero.
double read_mbps(std::uint64_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / 1'000'000.0 / std::max(seconds, 0.000001);
  return std::round(rate * 100.0) / 100.0;
}

}  // namespace tlvn::cache
