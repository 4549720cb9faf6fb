/*
 * Reads and changes NVIDIA GPUs through NVML entry points, behind the GpuBackend interface.
 * create() keeps either a loaded instance or the load failure, and the driver operations start
 * from nvml_or_error(), so without NVML they answer with the recorded text or with no value.
 * Helpers turn NVML calls into typed results; read_each_gpu serves the listings, device_at and
 * device_with_uuid the work on a single GPU. Whether a failed reading ends the operation or leaves
 * a gap is decided field by field. Accepted clock locks are remembered under a mutex because
 * bench_telemetry falls back on them.
 */
#include "gpu/nvidia_backend.hpp"
#include "gpu/throttle_reasons.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "util/text.hpp"

namespace tlvn::gpu {
namespace {

using namespace nvml;
using CallResult = std::expected<void, NvmlCallError>;
// Keeps the failure as a structured NvmlCallError; it becomes text only where an operation returns
// it through the interface, and many callers drop it instead.
template <class T>
using Reading = std::expected<T, NvmlCallError>;

// Calls an entry point whose last parameter is the output and returns that output.
template <class T, class F, class... Args>
Reading<T> read_value(const NvmlEntry<F>& entry, Args... args) {
  // T cannot be deduced from the entry, so the caller names it; it has to match what the entry
  // point's last parameter points to.
  T out{};
  if (auto r = nvml_call(entry, args..., &out); !r) return std::unexpected(r.error());
  return out;
}

// Drops the reason of a failure, for fields where a card's refusal is an ordinary answer and must
// not fail the whole record.
template <class T>
std::optional<T> ok(Reading<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// After this a failed reading and a real zero look the same; ok() is used where the two must stay
// apart.
template <class T>
T value_or_zero(Reading<T> r) {
  return r ? *r : T{};
}

// The text of a NUL-terminated NVML buffer; a buffer without NUL is taken whole.
std::optional<std::string> buffer_text(const char* buf, std::size_t size) {
  const auto len = ::strnlen(buf, size);
  std::string s(buf, len);
  // These texts can end up in JSON, and nlohmann::json by default throws when it dumps invalid
  // UTF-8.
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Fits entry points whose last two parameters are a buffer and its length. With no further
// arguments it reads system-wide texts such as the driver version.
template <class F, class... Args>
Reading<std::string> read_string(const NvmlEntry<F>& entry, unsigned size, Args... args) {
  std::vector<char> buf(size, '\0');
  if (auto r = nvml_call(entry, args..., buf.data(), size); !r) return std::unexpected(r.error());
  auto text = buffer_text(buf.data(), buf.size());
  if (!text) return std::unexpected(NvmlCallError{NvmlCallError::NotUtf8{}});
  return std::move(*text);
}

Reading<unsigned> device_count_raw(const NvmlEntryPoints& api) {
  return read_value<unsigned>(api.nvmlDeviceGetCount_v2);
}

Reading<nvmlDevice_t> handle_by_index(const NvmlEntryPoints& api, std::uint32_t index) {
  return read_value<nvmlDevice_t>(api.nvmlDeviceGetHandleByIndex_v2, index);
}

// The UUID must become a C string: an embedded NUL would silently cut it.
Reading<nvmlDevice_t> handle_by_uuid(const NvmlEntryPoints& api, const std::string& uuid) {
  if (uuid.find('\0') != std::string::npos) return std::unexpected(NvmlCallError{NvmlCallError::NulByte{}});
  return read_value<nvmlDevice_t>(api.nvmlDeviceGetHandleByUUID, uuid.c_str());
}

// Returns the bus id exactly as NVML spells it. bus_id_index_map uses that spelling as its key and
// nvlink_peers_of searches with the remote id unprocessed, so reformatting it here alone would
// make the peer lookup find nothing.
Reading<std::string> bus_id(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  auto pci = read_value<nvmlPciInfo_t>(api.nvmlDeviceGetPciInfo_v3, dev);
  if (!pci) return std::unexpected(pci.error());
  auto text = buffer_text(pci->busId, sizeof(pci->busId));
  if (!text) return std::unexpected(NvmlCallError{NvmlCallError::NotUtf8{}});
  return std::move(*text);
}

// A card that will not tell its name must not end a listing, so a failure gives a generic label
// instead of an error.
std::string device_name(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  auto name = read_string(api.nvmlDeviceGetName, NVML_DEVICE_NAME_V2_BUFFER_SIZE, dev);
  return name ? std::move(*name) : std::string("NVIDIA GPU");
}

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
};

Reading<MemoryInfo> query_memory(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  nvmlMemory_v2_t m{};
  // NVML checks the version field of its versioned structs and refuses the call when it is not
  // filled in.
  m.version = nvmlMemory_v2;
  if (auto r = nvml_call(api.nvmlDeviceGetMemoryInfo_v2, dev, &m); !r) return std::unexpected(r.error());
  return MemoryInfo{m.total, m.used, m.free};
}

// Asks the handle from memory_info_library() first when there is one. If it is absent or its query
// fails, the main table is asked, and only that second failure can reach the caller.
Reading<MemoryInfo> read_memory_info(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  if (const NvmlHandle* lib = memory_info_library()) {
    if (auto m = query_memory(lib->api(), dev)) return *m;
  }
  return query_memory(api, dev);
}

// Enforced limit first; the management limit when the card cannot report the
// enforced one. Both failing gives the second failure.
Reading<unsigned> power_limit_mw(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  if (auto e = read_value<unsigned>(api.nvmlDeviceGetEnforcedPowerLimit, dev)) return *e;
  return read_value<unsigned>(api.nvmlDeviceGetPowerManagementLimit, dev);
}

// The minimum comes first and the maximum second; callers pick them by position.
Reading<std::pair<unsigned, unsigned>> power_constraints_mw(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  unsigned min = 0;
  unsigned max = 0;
  if (auto r = nvml_call(api.nvmlDeviceGetPowerManagementLimitConstraints, dev, &min, &max); !r) {
    return std::unexpected(r.error());
  }
  return std::pair{min, max};
}

// Two outputs, so read_value does not fit. A major of 8 and a minor of 6 give "8.6".
Reading<std::string> compute_capability(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  int major = 0;
  int minor = 0;
  if (auto r = nvml_call(api.nvmlDeviceGetCudaComputeCapability, dev, &major, &minor); !r) {
    return std::unexpected(r.error());
  }
  return std::to_string(major) + "." + std::to_string(minor);
}

// Power conversions from NVML's milliwatts.
double watts_exact(unsigned mw) { return static_cast<double>(mw) / 1000.0; }
// Rounds at tenths of a watt: 253470 mW is 2534.7 tenths, which rounds to 2535 and gives 253.5 W.
double watts_tenths(unsigned mw) { return std::round(static_cast<double>(mw) / 100.0) / 10.0; }
// Gives whole watts so that set_power_limit can compare the enforced limit with its request:
// 299600 mW becomes 300.
std::uint32_t watts_whole(unsigned mw) {
  const double w = std::round(static_cast<double>(mw) / 1000.0);
  return static_cast<std::uint32_t>(std::clamp(w, 0.0, 4294967295.0));
}

// Each figure is cut down on its own, so converted parts may not add up: 1.5 MiB and 1.5 MiB
// become 1 and 1, while their sum becomes 3.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

// 24564 MiB is 23.988 GiB and gives 24.0; 81559 MiB is 79.647 GiB and gives 79.6, where
// nearest_vram_class would say 80.
double vram_gib_tenths(std::uint64_t total_bytes) {
  return std::round(static_cast<double>(total_bytes) / 1073741824.0 * 10.0) / 10.0;
}

// Kept in ascending order: nearest_vram_class settles ties in favour of the entry it meets first.
constexpr std::array<double, 20> kVramClassesGb = {2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                                   24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

// The marketed VRAM size nearest to what the card reports (the driver keeps
// some memory back, so totals fall a little short of the class).
double nearest_vram_class(std::uint64_t total_bytes) {
  const double g = static_cast<double>(total_bytes >> 20) / 1024.0;
  double best = 2;
  double distance = std::abs(g - 2);
  for (double v : kVramClassesGb) {
    // The strict comparison keeps the smaller class on a tie: 9 GiB is 1 away from both 8 and 10
    // and yields 8. A total of 0 yields 2, and anything above 256 yields 256.
    if (std::abs(g - v) < distance) {
      best = v;
      distance = std::abs(g - v);
    }
  }
  return best;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

using BusMap = std::unordered_map<std::string, std::uint32_t>;

// Maps each readable bus id to its GPU index. A GPU that cannot be reached or whose bus id is
// unreadable is left out, so it just never shows up as a peer, and the listing goes on.
BusMap bus_id_index_map(const NvmlEntryPoints& api, unsigned count) {
  BusMap map;
  for (unsigned i = 0; i < count; ++i) {
    auto dev = handle_by_index(api, i);
    if (!dev) continue;
    if (auto id = bus_id(api, *dev)) map.insert_or_assign(std::move(*id), i);
  }
  return map;
}

// GPUs of this node reached over an active NVLink, ascending, without the GPU
// itself. Links to NVSwitches or other hosts find no bus id here and drop out.
std::vector<std::uint32_t> nvlink_peers_of(const NvmlEntryPoints& api, nvmlDevice_t dev, std::uint32_t own_index,
                                           const BusMap& bus_map) {
  std::vector<std::uint32_t> peers;
  for (unsigned link = 0; link < NVML_NVLINK_MAX_LINKS; ++link) {
    auto state = read_value<unsigned>(api.nvmlDeviceGetNvLinkState, dev, link);
    // A refused state query is taken as the end of this GPU's links, so a card without NVLink
    // stops at link 0 with no peers. A disabled link is only skipped, because later ones may be
    // active.
    if (!state) break;
    if (*state == NVML_FEATURE_DISABLED) continue;
    if (*state != NVML_FEATURE_ENABLED) break;
    auto remote = read_value<nvmlPciInfo_t>(api.nvmlDeviceGetNvLinkRemotePciInfo_v2, dev, link);
    if (!remote) continue;
    auto text = buffer_text(remote->busId, sizeof(remote->busId));
    if (!text) continue;
    auto it = bus_map.find(*text);
    if (it == bus_map.end()) continue;
    // Several links can join the same two GPUs, and link order says nothing about GPU order. Links
    // leading to GPUs 3, 1 and 3 collect {3, 1}, which the sort below turns into {1, 3}.
    if (it->second != own_index && std::find(peers.begin(), peers.end(), it->second) == peers.end()) {
      peers.push_back(it->second);
    }
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// Number of pages retired for one cause: asking with an empty buffer yields the count.
std::optional<std::uint64_t> retired_pages(const NvmlEntryPoints& api, nvmlDevice_t dev, unsigned cause) {
  const auto& entry = api.nvmlDeviceGetRetiredPages_v2;
  // The entry is called directly further down, so a missing symbol has to be caught here before fn
  // is used.
  if (!entry) return std::nullopt;
  unsigned count = 0;
  const int rc = entry.fn(dev, cause, &count, nullptr, nullptr);
  // With no room offered, insufficient size is how NVML reports a count above zero, so it is as
  // good an answer as success.
  if (rc != NVML_SUCCESS && rc != NVML_ERROR_INSUFFICIENT_SIZE) return std::nullopt;
  return count;
}

std::optional<double> field_value_as_double(const nvmlFieldValue_t& fv) {
  // valueType says which member of the union was written; reading another would give a meaningless
  // number. A type not listed here counts as unreadable.
  switch (fv.valueType) {
    case NVML_VALUE_TYPE_DOUBLE:
      return fv.value.dVal;
    case NVML_VALUE_TYPE_UNSIGNED_INT:
      return static_cast<double>(fv.value.uiVal);
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
      return static_cast<double>(fv.value.ulVal);
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
      return static_cast<double>(fv.value.ullVal);
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
      return static_cast<double>(fv.value.sllVal);
    default:
      return std::nullopt;
  }
}

std::optional<double> memory_temperature(const NvmlEntryPoints& api, nvmlDevice_t dev) {
  nvmlFieldValue_t fv{};
  fv.fieldId = NVML_FI_DEV_MEMORY_TEMP;
  if (!nvml_call(api.nvmlDeviceGetFieldValues, dev, 1, &fv)) return std::nullopt;
  // The call as a whole can succeed while the single field fails, so the field's own return code
  // needs a check too.
  if (fv.nvmlReturn != NVML_SUCCESS) return std::nullopt;
  auto v = field_value_as_double(fv);
  // Zero, negative and NaN readings are treated as no sensor, so the caller never sees a 0 degree
  // memory temperature.
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

std::string decimal_or_empty(Reading<unsigned> r) { return r ? std::to_string(*r) : std::string(); }

// The entry points with how many GPUs they see, for the operations that walk
// every GPU. Errors: the load failure as recorded, or NVML's text.
struct GpuList {
  // Borrowed from what nvml_or_error() hands out, so a GpuList must not outlive the backend that
  // made it.
  const NvmlEntryPoints& api;
  unsigned count;
};

// Takes the result of nvml_or_error() as it is, which folds the load failure and the count failure
// into one check for the caller.
GpuResult<GpuList> gpu_list(GpuResult<const NvmlEntryPoints*> api) {
  if (!api) return std::unexpected(std::move(api).error());
  auto count = device_count_raw(**api);
  if (!count) return std::unexpected(count.error().text());
  return GpuList{**api, *count};
}

// The entry points with the handle of one GPU, for the operations on a single
// GPU. Errors: the load failure as recorded, or NVML's text.
struct Device {
  // Borrowed like the table in GpuList. The handle beside it is looked up anew for each operation
  // and not kept between calls.
  const NvmlEntryPoints& api;
  nvmlDevice_t handle;
};

GpuResult<Device> device_at(GpuResult<const NvmlEntryPoints*> api, std::uint32_t index) {
  if (!api) return std::unexpected(std::move(api).error());
  auto dev = handle_by_index(**api, index);
  if (!dev) return std::unexpected(dev.error().text());
  return Device{**api, *dev};
}

// Serves callers that name a GPU by UUID, which keeps pointing to the same card when the
// enumeration order changes.
GpuResult<Device> device_with_uuid(GpuResult<const NvmlEntryPoints*> api, const std::string& uuid) {
  if (!api) return std::unexpected(std::move(api).error());
  auto dev = handle_by_uuid(**api, uuid);
  if (!dev) return std::unexpected(dev.error().text());
  return Device{**api, *dev};
}

// One entry per GPU in index order, each made by `read` from the GPU's index,
// handle and memory reading. The first failure (reaching a GPU, reading its
// memory, or one `read` returns) ends the listing.
template <class T, class Read>
GpuResult<std::vector<T>> read_each_gpu(const GpuList& gpus, Read read) {
  // With a count of 0 the result is an empty list and not an error.
  std::vector<T> out;
  for (std::uint32_t i = 0; i < gpus.count; ++i) {
    auto dev = handle_by_index(gpus.api, i);
    if (!dev) return std::unexpected(dev.error().text());
    auto mem = read_memory_info(gpus.api, *dev);
    if (!mem) return std::unexpected(mem.error().text());
    // Naming the type lets `read` return either a plain T or a GpuResult<T>: the readers of
    // inventory() and details() return the bare record, while the one in stats() can fail.
    GpuResult<T> entry = read(i, *dev, *mem);
    if (!entry) return std::unexpected(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GpuInventoryEntry& e) {
  // JSON has no NaN or infinity, so such a number is written as null.
  auto number = [](double d) -> nlohmann::ordered_json {
    return std::isfinite(d) ? nlohmann::ordered_json(d) : nullptr;
  };
  // ordered_json keeps insertion order, so the order of the statements below is the order of the
  // keys in the output.
  j = nlohmann::ordered_json::object();
  j["index"] = e.index;
  j["name"] = e.name;
  // Absent values take two forms: the bus id, UUID, maximum clock and power limit lose their key,
  // while parent_gpu_uuid and compute_capability stay as null. A reader can tell these apart, so
  // keep each field in its form.
  if (e.pci_bus_id) j["pci_bus_id"] = *e.pci_bus_id;
  if (e.gpu_uuid) j["gpu_uuid"] = *e.gpu_uuid;
  j["gpu_uuid_kind"] = e.gpu_uuid_kind;
  j["parent_gpu_uuid"] = e.parent_gpu_uuid ? nlohmann::ordered_json(*e.parent_gpu_uuid) : nullptr;
  j["vram_gb"] = number(e.vram_gb);
  j["nvlink_peers"] = e.nvlink_peers;
  j["vendor"] = e.vendor;
  j["compute_capability"] = e.compute_capability ? nlohmann::ordered_json(*e.compute_capability) : nullptr;
  if (e.clock_max_mhz) j["clock_max_mhz"] = *e.clock_max_mhz;
  if (e.power_max_limit_w) j["power_max_limit_w"] = number(*e.power_max_limit_w);
}

// Returns an object even when NVML does not load. The failure is stored in init_error_, and later
// operations report it through nvml_or_error().
std::shared_ptr<NvidiaBackend> NvidiaBackend::create() {
  std::shared_ptr<NvidiaBackend> backend(new NvidiaBackend());
  if (auto instance = NvmlInstance::load()) {
    backend->nvml_ = std::move(*instance);
  } else {
    backend->init_error_ = std::move(instance.error());
  }
  return backend;
}

NvidiaBackend::~NvidiaBackend() = default;

// This check is what keeps the operations from using nvml_ after a failed load. The pointer stays
// owned by the backend, and the fallback text covers the case where no error was recorded.
GpuResult<const NvmlEntryPoints*> NvidiaBackend::nvml_or_error() const {
  if (nvml_) return &nvml_->api();
  return std::unexpected(init_error_.value_or("NVML unavailable"));
}

std::string NvidiaBackend::name() const { return "nvidia"; }

GpuResult<std::uint32_t> NvidiaBackend::device_count() const {
  auto api = nvml_or_error();
  if (!api) return std::unexpected(api.error());
  auto n = device_count_raw(**api);
  // Only a failed count gets this prefix; a load failure above is passed on as recorded.
  if (!n) return std::unexpected("NVML device_count failed: " + n.error().text());
  return *n;
}

std::optional<std::string> NvidiaBackend::driver_version() const {
  auto api = nvml_or_error();
  if (!api) return std::nullopt;
  // A missing library, a refused call and undecodable text all come out as no value.
  return ok(read_string((*api)->nvmlSystemGetDriverVersion, NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE));
}

GpuResult<std::vector<GpuStats>> NvidiaBackend::stats() const {
  auto gpus = gpu_list(nvml_or_error());
  if (!gpus) return std::unexpected(gpus.error());
  const NvmlEntryPoints& api = gpus->api;
  return read_each_gpu<GpuStats>(
      *gpus, [&](std::uint32_t i, nvmlDevice_t dev, const MemoryInfo& mem) -> GpuResult<GpuStats> {
        // Utilization, temperature, power draw and power limit are required: GpuStats cannot mark
        // them as unreadable, so one failure ends the listing for all GPUs.
        auto util = read_value<nvmlUtilization_t>(api.nvmlDeviceGetUtilizationRates, dev);
        if (!util) return std::unexpected(util.error().text());
        auto temp = read_value<unsigned>(api.nvmlDeviceGetTemperature, dev, NVML_TEMPERATURE_GPU);
        if (!temp) return std::unexpected(temp.error().text());
        auto power = read_value<unsigned>(api.nvmlDeviceGetPowerUsage, dev);
        if (!power) return std::unexpected(power.error().text());
        auto limit = power_limit_mw(api, dev);
        if (!limit) return std::unexpected(limit.error().text());

        GpuStats s;
        s.index = i;
        s.vram_total = mib(mem.total);
        s.vram_used = mib(mem.used);
        s.vram_free = mib(mem.free);
        s.utilization = util->gpu;
        s.utilization_memory = util->memory;
        s.temperature = *temp;
        s.power_draw = watts_exact(*power);
        s.power_limit = watts_exact(*limit);
        // The clock is optional in GpuStats, so a refusal leaves it empty and the listing goes on.
        s.clock_sm_mhz = ok(read_value<unsigned>(api.nvmlDeviceGetClockInfo, dev, NVML_CLOCK_SM));
        s.name = device_name(api, dev);
        return s;
      });
}

GpuResult<std::vector<GpuInventoryEntry>> NvidiaBackend::inventory() const {
  auto gpus = gpu_list(nvml_or_error());
  if (!gpus) return std::unexpected(gpus.error());
  const NvmlEntryPoints& api = gpus->api;
  // Built once before the walk, because a GPU's peers may have a higher index than the GPU being
  // read.
  const BusMap bus_map = bus_id_index_map(api, gpus->count);
  return read_each_gpu<GpuInventoryEntry>(*gpus, [&](std::uint32_t i, nvmlDevice_t dev, const MemoryInfo& mem) {
    GpuInventoryEntry e;
    // From here on no failure ends the listing: an unreadable field stays empty or, for the name,
    // gets the generic label.
    e.index = i;
    e.vram_gb = vram_gib_tenths(mem.total);
    e.pci_bus_id = ok(bus_id(api, dev));
    e.clock_max_mhz = ok(read_value<unsigned>(api.nvmlDeviceGetMaxClockInfo, dev, NVML_CLOCK_SM));
    e.compute_capability = ok(compute_capability(api, dev));
    if (auto c = power_constraints_mw(api, dev)) e.power_max_limit_w = watts_tenths(c->second);
    e.gpu_uuid = ok(read_string(api.nvmlDeviceGetUUID, NVML_DEVICE_UUID_V2_BUFFER_SIZE, dev));
    auto is_mig = read_value<unsigned>(api.nvmlDeviceIsMigDeviceHandle, dev);
    // A failed query, as with a driver that lacks the call, also counts as "physical".
    if (is_mig && *is_mig != 0) {
      e.gpu_uuid_kind = "mig";
      // The kind stays "mig" even when the parent's handle or UUID cannot be read; only
      // parent_gpu_uuid is then empty.
      if (auto parent = read_value<nvmlDevice_t>(api.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, dev)) {
        e.parent_gpu_uuid = ok(read_string(api.nvmlDeviceGetUUID, NVML_DEVICE_UUID_V2_BUFFER_SIZE, *parent));
      }
    } else {
      e.gpu_uuid_kind = "physical";
    }
    e.name = device_name(api, dev);
    e.nvlink_peers = nvlink_peers_of(api, dev, i, bus_map);
    e.vendor = "nvidia";
    return e;
  });
}

GpuResult<std::vector<ThrottleSample>> NvidiaBackend::throttle_samples(
    const std::vector<std::uint32_t>& indices) const {
  auto guard = nvml_or_error();
  if (!guard) return std::unexpected(guard.error());
  // Taken once before the first reading, so that all samples of one call carry the same time.
  const std::uint64_t sampled_at = now_ms();
  std::vector<ThrottleSample> out;
  for (std::uint32_t index : indices) {
    auto gpu = device_at(guard, index);
    // One unreachable index fails the whole call and discards the samples already collected.
    if (!gpu) return std::unexpected(gpu.error());
    const auto& [api, dev] = *gpu;
    ThrottleSample s;
    s.index = index;
    // An unreadable mask is read as 0 and so looks like a GPU that reports no throttling.
    s.reasons = throttle_reason_names(
        value_or_zero(read_value<unsigned long long>(api.nvmlDeviceGetCurrentClocksThrottleReasons, dev)));
    s.clock_sm_mhz = ok(read_value<unsigned>(api.nvmlDeviceGetClockInfo, dev, NVML_CLOCK_SM));
    s.sampled_at_ms = sampled_at;
    out.push_back(std::move(s));
  }
  return out;
}

GpuResult<std::vector<GpuHealthSample>> NvidiaBackend::health_samples(const std::vector<std::uint32_t>& indices) const {
  auto guard = nvml_or_error();
  if (!guard) return std::unexpected(guard.error());
  const std::uint64_t sampled_at = now_ms();
  std::vector<GpuHealthSample> out;
  for (std::uint32_t index : indices) {
    auto gpu = device_at(guard, index);
    if (!gpu) return std::unexpected(gpu.error());
    const auto& [api, dev] = *gpu;
    GpuHealthSample s;
    s.gpu_index = index;
    s.sampled_at = sampled_at;
    // Cards without ECC refuse these counters; the empty value keeps that apart from a true count
    // of zero.
    s.ecc_corrected_aggregate = ok(read_value<unsigned long long>(
        api.nvmlDeviceGetTotalEccErrors, dev, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_AGGREGATE_ECC));
    s.ecc_uncorrected_aggregate = ok(read_value<unsigned long long>(
        api.nvmlDeviceGetTotalEccErrors, dev, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC));
    s.retired_pages_single_bit = retired_pages(api, dev, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS);
    s.retired_pages_double_bit = retired_pages(api, dev, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR);
    // Three outcomes: false, true, or empty when the query fails or returns some other state.
    if (auto pending = read_value<unsigned>(api.nvmlDeviceGetRetiredPagesPendingStatus, dev)) {
      if (*pending == NVML_FEATURE_DISABLED)
        s.retired_pages_pending = false;
      else if (*pending == NVML_FEATURE_ENABLED)
        s.retired_pages_pending = true;
    }
    s.pcie_replay_counter = ok(read_value<unsigned>(api.nvmlDeviceGetPcieReplayCounter, dev));
    out.push_back(std::move(s));
  }
  return out;
}

GpuResult<std::vector<std::uint32_t>> NvidiaBackend::compute_pids(const std::string& gpu_uuid) const {
  auto gpu = device_with_uuid(nvml_or_error(), gpu_uuid);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;

  const auto& entry = api.nvmlDeviceGetComputeRunningProcesses_v3;
  // The entry is called directly here because insufficient size is an expected answer, so the
  // missing-symbol error has to be built by hand.
  if (!entry) return std::unexpected(NvmlCallError{NvmlCallError::MissingSymbol{entry.error}}.text());
  unsigned count = 0;
  // The first call offers no buffer: success means nothing is running, and insufficient size comes
  // with the number of processes.
  int rc = entry.fn(dev, &count, nullptr);
  if (rc == NVML_SUCCESS) return std::vector<std::uint32_t>{};
  if (rc != NVML_ERROR_INSUFFICIENT_SIZE) return std::unexpected(nvml_error_text(rc));
  if (count == 0) return std::vector<std::uint32_t>{};

  // Processes may start between the two calls: leave room for a few more,
  // and give up rather than loop when even that is not enough.
  const unsigned capacity = count + 5;
  std::vector<nvmlProcessInfo_t> infos(capacity);
  unsigned returned = capacity;
  rc = entry.fn(dev, &returned, infos.data());
  if (rc != NVML_SUCCESS) return std::unexpected(nvml_error_text(rc));
  std::vector<std::uint32_t> pids;
  // With 3 processes counted there is room for 8. `returned` now holds how many were written, and
  // the minimum keeps the loop inside infos whatever the driver reports.
  const unsigned taken = std::min(returned, capacity);
  pids.reserve(taken);
  for (unsigned i = 0; i < taken; ++i) pids.push_back(infos[i].pid);
  return pids;
}

GpuResult<ThermalSample> NvidiaBackend::thermal_sample(const std::string& gpu_uuid) const {
  auto gpu = device_with_uuid(nvml_or_error(), gpu_uuid);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;
  // GPU temperature and power draw are required and fail the sample; memory temperature and
  // throttle bits are not.
  auto temp = read_value<unsigned>(api.nvmlDeviceGetTemperature, dev, NVML_TEMPERATURE_GPU);
  if (!temp) return std::unexpected(temp.error().text());
  ThermalSample s;
  s.temperature = *temp;
  s.memory_temperature = memory_temperature(api, dev);
  auto power = read_value<unsigned>(api.nvmlDeviceGetPowerUsage, dev);
  if (!power) return std::unexpected(power.error().text());
  s.power_draw = watts_exact(*power);
  // The raw bits are kept here, unlike the names in throttle_samples(). Bits outside the mask are
  // dropped, and an unreadable value becomes 0.
  s.throttle_bits =
      value_or_zero(read_value<unsigned long long>(api.nvmlDeviceGetCurrentClocksThrottleReasons, dev)) & kThrottleReasonMask;
  return s;
}

GpuResult<std::vector<GpuDetails>> NvidiaBackend::details() const {
  auto gpus = gpu_list(nvml_or_error());
  if (!gpus) return std::unexpected(gpus.error());
  const NvmlEntryPoints& api = gpus->api;
  const BusMap bus_map = bus_id_index_map(api, gpus->count);
  return read_each_gpu<GpuDetails>(*gpus, [&](std::uint32_t i, nvmlDevice_t dev, const MemoryInfo& mem) {
    // Unlike stats(), no reading in here fails the listing: once the handle and memory are read, a
    // card that refuses most queries still gets its record.
    GpuDetails d;
    d.index = i;
    d.vram_total = mib(mem.total);
    d.vram_used = mib(mem.used);
    d.vram_free = mib(mem.free);
    d.vram_physical_gb = nearest_vram_class(mem.total);
    if (auto c = power_constraints_mw(api, dev)) {
      d.power_min_limit = watts_tenths(c->first);
      d.power_max_limit = watts_tenths(c->second);
    }
    d.compute_capability = compute_capability(api, dev).value_or("");
    d.name = device_name(api, dev);
    d.pci_bus_id = bus_id(api, dev).value_or("");
    d.serial = read_string(api.nvmlDeviceGetSerial, NVML_DEVICE_SERIAL_BUFFER_SIZE, dev).value_or("");
    if (auto util = read_value<nvmlUtilization_t>(api.nvmlDeviceGetUtilizationRates, dev)) d.utilization = util->gpu;
    d.temperature = value_or_zero(read_value<unsigned>(api.nvmlDeviceGetTemperature, dev, NVML_TEMPERATURE_GPU));
    // Power is rounded to tenths in this record, whereas stats() gives the same reading unrounded.
    d.power_draw = watts_tenths(value_or_zero(read_value<unsigned>(api.nvmlDeviceGetPowerUsage, dev)));
    d.power_limit = watts_tenths(value_or_zero(power_limit_mw(api, dev)));
    d.clock_graphics_mhz = value_or_zero(read_value<unsigned>(api.nvmlDeviceGetClockInfo, dev, NVML_CLOCK_GRAPHICS));
    d.clock_graphics_max_mhz =
        value_or_zero(read_value<unsigned>(api.nvmlDeviceGetMaxClockInfo, dev, NVML_CLOCK_GRAPHICS));
    d.clock_memory_mhz = value_or_zero(read_value<unsigned>(api.nvmlDeviceGetClockInfo, dev, NVML_CLOCK_MEM));
    d.clock_memory_max_mhz = value_or_zero(read_value<unsigned>(api.nvmlDeviceGetMaxClockInfo, dev, NVML_CLOCK_MEM));
    d.pcie_gen = decimal_or_empty(read_value<unsigned>(api.nvmlDeviceGetCurrPcieLinkGeneration, dev));
    d.pcie_gen_max = decimal_or_empty(read_value<unsigned>(api.nvmlDeviceGetMaxPcieLinkGeneration, dev));
    d.pcie_width = decimal_or_empty(read_value<unsigned>(api.nvmlDeviceGetCurrPcieLinkWidth, dev));
    d.pcie_width_max = decimal_or_empty(read_value<unsigned>(api.nvmlDeviceGetMaxPcieLinkWidth, dev));
    // Asks for the first fan only. A passively cooled card has none and leaves the field empty.
    d.fan_speed = ok(read_value<unsigned>(api.nvmlDeviceGetFanSpeed_v2, dev, 0u));
    d.interconnect_peers = nvlink_peers_of(api, dev, i, bus_map);
    return d;
  });
}

std::optional<BenchGpuTelemetry> NvidiaBackend::bench_telemetry(std::uint32_t index) const {
  // An unreachable GPU is the only case without a record; later failures leave zeros, empty text
  // or empty optionals.
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::nullopt;
  const auto& [api, dev] = *gpu;

  BenchGpuTelemetry t;
  t.power_limit_w = watts_tenths(value_or_zero(power_limit_mw(api, dev)));
  if (auto c = power_constraints_mw(api, dev)) t.power_max_limit_w = watts_tenths(c->second);
  t.driver_version = read_string(api.nvmlSystemGetDriverVersion, NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE).value_or("");
  t.sm_clock_locked_mhz = ok(read_value<unsigned>(api.nvmlDeviceGetApplicationsClock, dev, NVML_CLOCK_GRAPHICS));
  if (!t.sm_clock_locked_mhz) {
    // Cards that refuse to report application clocks still run at the lock
    // this process applied, when it pinned one exact clock.
    std::lock_guard lock(locked_clocks_mutex_);
    // The guard ends with this block, so the mutex is not held during the driver calls that
    // follow.
    if (auto it = locked_clocks_.find(index); it != locked_clocks_.end()) {
      const auto [min, max] = it->second;
      // A range such as 1200 to 1500 does not tell the actual clock, so only equal bounds count:
      // 1200 to 1200 yields 1200.
      if (min != 0 && min == max) t.sm_clock_locked_mhz = min;
    }
  }
  t.sm_clock_max_mhz = value_or_zero(read_value<unsigned>(api.nvmlDeviceGetMaxClockInfo, dev, NVML_CLOCK_GRAPHICS));
  t.mem_clock_locked_mhz = ok(read_value<unsigned>(api.nvmlDeviceGetApplicationsClock, dev, NVML_CLOCK_MEM));
  // A failed count becomes 0, which leaves the bus map empty and nvlink_present false.
  const unsigned count = value_or_zero(device_count_raw(api));
  t.nvlink_present = !nvlink_peers_of(api, dev, index, bus_id_index_map(api, count)).empty();
  return t;
}

std::optional<PcieLink> NvidiaBackend::pcie_link(std::uint32_t index) const {
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::nullopt;
  const auto& [api, dev] = *gpu;
  // An idle card may lower its link generation, so this is a reading of the moment and not of what
  // the slot can do. Both figures must be readable, or neither is returned.
  auto gen = read_value<unsigned>(api.nvmlDeviceGetCurrPcieLinkGeneration, dev);
  if (!gen) return std::nullopt;
  auto width = read_value<unsigned>(api.nvmlDeviceGetCurrPcieLinkWidth, dev);
  if (!width) return std::nullopt;
  return PcieLink{*gen, *width};
}

GpuResult<void> NvidiaBackend::set_persistence_mode(std::uint32_t index, bool enabled) {
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;
  if (auto r = nvml_call(api.nvmlDeviceSetPersistenceMode, dev, enabled ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED);
      !r) {
    return std::unexpected(r.error().text());
  }
  return {};
}

GpuResult<void> NvidiaBackend::lock_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) {
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;
  if (auto r = nvml_call(api.nvmlDeviceSetGpuLockedClocks, dev, min_mhz, max_mhz); !r) {
    return std::unexpected(r.error().text());
  }
  // Recorded only after the driver accepted the range, so a refused lock never shows up in
  // bench_telemetry(). Taking the mutex this late also keeps a slow driver call from blocking its
  // readers.
  std::lock_guard lock(locked_clocks_mutex_);
  locked_clocks_.insert_or_assign(index, std::pair{min_mhz, max_mhz});
  return {};
}

GpuResult<void> NvidiaBackend::reset_clocks(std::uint32_t index) {
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;
  if (auto r = nvml_call(api.nvmlDeviceResetGpuLockedClocks, dev); !r) return std::unexpected(r.error().text());
  // The entry is removed only after the driver dropped the lock: when the reset fails, the
  // recorded range stays. Erasing an index that was never locked does nothing.
  std::lock_guard lock(locked_clocks_mutex_);
  locked_clocks_.erase(index);
  return {};
}

GpuResult<void> NvidiaBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) {
  auto gpu = device_at(nvml_or_error(), index);
  if (!gpu) return std::unexpected(gpu.error());
  const auto& [api, dev] = *gpu;

  // Widened before multiplying: 5000000 W is 5000000000 mW, which would wrap to 705032704 in 32
  // bits. The next line cuts it to 4294967295 instead.
  const std::uint64_t mw = static_cast<std::uint64_t>(watts) * 1000;
  const auto requested = static_cast<unsigned>(std::min<std::uint64_t>(mw, std::numeric_limits<std::uint32_t>::max()));
  if (auto r = nvml_call(api.nvmlDeviceSetPowerManagementLimit, dev, requested); !r) {
    return std::unexpected(r.error().text());
  }

  // The driver may accept a limit and then clamp it: only the read-back tells.
  auto enforced_mw = power_limit_mw(api, dev);
  // This error does not undo the write, so the new limit may already be in force when the caller
  // sees it.
  if (!enforced_mw) {
    return std::unexpected("write accepted but the limit could not be read back: " + enforced_mw.error().text());
  }
  const std::uint32_t enforced = watts_whole(*enforced_mw);
  // Signed 64-bit operands, since 298 minus 300 would wrap to a huge value in unsigned arithmetic.
  const auto diff = static_cast<std::int64_t>(enforced) - static_cast<std::int64_t>(watts);
  // The slack absorbs rounding and small adjustments: for a request of 300 W, 298 to 302 passes
  // and 297 is reported.
  if (diff >= -2 && diff <= 2) return {};
  return std::unexpected("write accepted but the card enforces " + std::to_string(enforced) + " W, not " +
                         std::to_string(watts) + " W");
}

}  // namespace tlvn::gpu
