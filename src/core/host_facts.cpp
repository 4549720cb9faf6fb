/*
 * Collects host name, kernel release, CPU and memory facts by parsing small text files below a
 * given root. host_facts is the entry point that calls the readers and fills one record; the
 * logical CPU count is taken first because the physical core count falls back to it. The CPU limit
 * comes from joining two files, one naming the process's control group and one saying where its
 * hierarchy is mounted, and then walking from the group's folder up to the mount point. Missing or
 * malformed input becomes an empty optional or a default, and no state is kept between calls.
 */
#include "core/host_facts.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::core {
namespace fs = std::filesystem;
namespace {

// The path of an absolute path under root ("/proc/x" under "/fixture" is "/fixture/proc/x").
fs::path under(const fs::path& root, std::string_view abs) {
  while (!abs.empty() && abs.front() == '/') abs.remove_prefix(1);
  // The leading slashes have to be gone by now: joining with an absolute right-hand path would
  // discard root.
  return root / fs::path(abs);
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Copies until end of file instead of asking for the size, since procfs files report a size of
  // 0. An empty file gives an empty string, not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives two entries, while a blank line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Keeps empty parts, unlike split_ws: "" gives one empty part and "cpu," gives two.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

// Runs of blanks and tabs count as one separator. A newline is not a separator, so callers pass a
// single line or trimmed text.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

double one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

// Accepts the text only if the whole of it is a number in range: "12x", "" and an overflowing
// value all give nullopt. Callers trim first, because a trailing newline would also fail.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For example \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal
        // digits after it is copied unchanged.
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;  // absolute, on the node
};

// The mount of the cgroup2 hierarchy, or of the v1 hierarchy carrying the cpu controller.
std::optional<CgroupMount> find_cgroup_mount(const fs::path& root, bool v2) {
  auto text = read_small_file(under(root, "/proc/self/mountinfo"));
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text)) {
    const auto fields = split_ws(line);
    // The number of optional fields varies from line to line, so what follows them is found from
    // the dash and not by a fixed index.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // id parent dev root mount-point options... - fstype source super-options
    if (dash == fields.end() || std::distance(fields.begin(), dash) < 5 || std::distance(dash, fields.end()) < 4) {
      // Skipping short lines is what makes fields[3], fields[4] and dash + 3 below valid accesses.
      continue;
    }
    const std::string_view fstype = *(dash + 1);
    const std::string_view super_options = *(dash + 3);
    bool match = false;
    if (v2) {
      match = fstype == "cgroup2";
    } else if (fstype == "cgroup") {
      // Compares whole list items, so "cpuset" or "cpuacct" alone does not pass for "cpu".
      const auto opts = split(super_options, ',');
      match = std::find(opts.begin(), opts.end(), std::string_view("cpu")) != opts.end();
    }
    if (match) return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// Whole CPUs of one quota, at least 1; none for an unlimited or unreadable one.
std::optional<std::uint32_t> quota_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds down but not below 1: with a period of 100000, a quota of 250000 gives 2, 150000 gives
  // 1, and 50000 gives 0, raised to 1.
  const std::int64_t cpus = std::max<std::int64_t>(1, quota / period);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(cpus, UINT32_MAX));
}

std::optional<std::uint32_t> read_cpu_max(const fs::path& dir) {
  auto text = read_small_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  const auto parts = split_ws(util::trim(*text));
  // The file holds quota and period: "200000 100000" gives 2 CPUs, while "max 100000" means no
  // limit.
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  auto quota = parse_int<std::int64_t>(parts[0]);
  auto period = parse_int<std::int64_t>(parts[1]);
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

// The v1 counterpart of read_cpu_max, with quota and period in separate files. An unlimited group
// has a quota of -1, which parses and is then turned into nullopt by quota_cpus.
std::optional<std::uint32_t> read_cfs_quota(const fs::path& dir) {
  auto q = read_small_file(dir / "cpu.cfs_quota_us");
  auto p = read_small_file(dir / "cpu.cfs_period_us");
  if (!q || !p) return std::nullopt;
  auto quota = parse_int<std::int64_t>(util::trim(*q));
  auto period = parse_int<std::int64_t>(util::trim(*p));
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

}  // namespace

std::string read_hostname(const fs::path& root) {
  // Turns a missing or blank value into nullopt, so that the next source is tried.
  auto pick = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    auto t = util::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto h = pick(util::env_var_raw("HOST_HOSTNAME"))) return *h;
  auto file = read_small_file(under(root, "/proc/sys/kernel/hostname"));
  if (file && !util::is_valid_utf8(*file)) file.reset();
  if (auto h = pick(std::move(file))) return *h;
  if (auto h = pick(util::env_var_raw("HOSTNAME"))) return *h;
  return "unknown";
}

std::string read_os_release(const fs::path& root) {
  auto release = read_small_file(under(root, "/proc/sys/kernel/osrelease")).value_or("");
  const std::string os = "Linux " + std::string(util::trim(release));
  return std::string(util::trim(os));
}

std::optional<std::uint32_t> cgroup_cpu_limit(const fs::path& root) {
  auto text = read_small_file(under(root, "/proc/self/cgroup"));
  if (!text) return std::nullopt;
  std::optional<std::string> v1_path;
  std::optional<std::string> v2_path;
  for (auto line : lines_of(*text)) {
    // hierarchy-id:controller-list:path
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = std::string(line.substr(second + 1));
    // The v2 entry looks like "0::/group", a v1 entry like "4:cpu,cpuacct:/group". The path is
    // everything after the second colon, so it may itself contain colons.
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else {
      const auto list = split(controllers, ',');
      if (std::find(list.begin(), list.end(), std::string_view("cpu")) != list.end()) v1_path = path;
    }
  }
  // In a hybrid layout the cpu controller lives in its v1 hierarchy.
  const bool v2 = !v1_path.has_value();
  const auto& group = v2 ? v2_path : v1_path;
  if (!group) return std::nullopt;
  auto mount = find_cgroup_mount(root, v2);
  if (!mount) return std::nullopt;

  // The group's folder: its path relative to what is mounted, below the mount point.
  std::string rel = *group;
  // With "/a" mounted, the group "/a/b" becomes "/b" below the mount point. Testing for "/a/" and
  // not just "/a" keeps a sibling such as "/ab" from matching.
  if (mount->root != "/") {
    if (rel == mount->root)
      rel = "/";
    else if (rel.starts_with(mount->root + "/"))
      rel = rel.substr(mount->root.size());
    else
      rel = "/";  // the group lies outside what this namespace sees: only the mount point counts
  }
  const fs::path top = under(root, mount->mount_point);
  fs::path dir = top;
  for (const auto& part : fs::path(rel).relative_path()) {
    // A ".." could lead out of the mount point, so no limit is reported instead of one from an
    // unrelated folder.
    if (part == "..") return std::nullopt;
    dir /= part;
  }

  std::optional<std::uint32_t> limit;
  while (true) {
    const auto here = v2 ? read_cpu_max(dir) : read_cfs_quota(dir);
    // A quota on a parent group binds its children too, so the smallest one counts: 4 CPUs on the
    // group and 2 on its parent give 2. Levels without a readable quota are passed over.
    if (here && (!limit || *here < *limit)) limit = here;
    // Tested after reading, so the mount point's own quota is included. The other two conditions
    // end the walk at a path that has no further parent.
    if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return limit;
}

std::uint32_t logical_cpu_count(const fs::path& root) {
  std::uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes from the running process and ignores root; with a fixture tree, just
  // the quota comes from the fixture. The call can fail where the kernel's mask is larger than
  // cpu_set_t, and then the number of online CPUs is used.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    count = static_cast<std::uint32_t>(CPU_COUNT(&set));
  } else {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::uint32_t>(online);
  }
  // The quota can lower the count but not raise it: 8 CPUs with a limit of 2 give 2, and 2 CPUs
  // with a limit of 4 stay 2.
  if (auto limit = cgroup_cpu_limit(root); limit && count > 0) count = std::min(count, *limit);
  return count == 0 ? 1 : count;
}

CpuInfo read_cpu_info(std::uint32_t logical, const fs::path& root) {
  auto text = read_small_file(under(root, "/proc/cpuinfo"));
  if (!text) return CpuInfo{"", logical};
  std::optional<std::string> model;
  std::optional<std::string> physical_id;
  // Holds "physical id-core id" pairs. Two hardware threads of one core both yield "0-0" and count
  // once, while core 0 of a second socket yields "1-0" and counts separately.
  std::set<std::string> cores;
  auto after_colon = [](std::string_view line) -> std::optional<std::string> {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(util::trim(line.substr(colon + 1)));
  };
  for (auto line : lines_of(*text)) {
    if (line.starts_with("model name")) {
      if (!model) model = after_colon(line);
    } else if (line.starts_with("physical id")) {
      physical_id = after_colon(line);
    } else if (line.starts_with("core id")) {
      // Relies on the "physical id" line coming before the "core id" line of the same processor; a
      // core without a known socket is left out.
      if (!physical_id) continue;
      if (auto core = after_colon(line)) cores.insert(*physical_id + "-" + *core);
    }
  }
  // Without any core lines the logical count stands in. A counted value is not lowered by affinity
  // or quota, so it can exceed the logical count.
  const auto physical = cores.empty() ? logical : static_cast<std::uint32_t>(cores.size());
  return CpuInfo{model.value_or(""), physical};
}

MemInfo read_meminfo(const fs::path& root) {
  auto text = read_small_file(under(root, "/proc/meminfo"));
  if (!text) return {};
  double total = 0;
  double available = 0;
  double free = 0;
  for (auto line : lines_of(*text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = util::trim(line.substr(0, colon));
    if (key != "MemTotal" && key != "MemAvailable" && key != "MemFree") continue;
    auto value = util::trim(line.substr(colon + 1));
    while (value.ends_with(" kB")) value.remove_suffix(3);
    const auto parsed = parse_double(util::trim(value));
    if (key == "MemTotal") {
      if (parsed) total = *parsed;
    } else if (key == "MemAvailable") {
      if (parsed) available = *parsed;
    } else {
      free = parsed.value_or(0);
    }
  }
  // MemFree steps in when MemAvailable is absent, unreadable or 0.
  const double avail = available > 0 ? available : free;
  constexpr double kKbPerGb = 1024.0 * 1024.0;
  // The file counts in kB: a total of 16384000 is 15.625 and shows as 15.6. Each figure is rounded
  // by itself, so used and free may not add up exactly to the total.
  return MemInfo{one_decimal(total / kKbPerGb), one_decimal((total - avail) / kKbPerGb), one_decimal(avail / kKbPerGb)};
}

HostFacts host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                     const fs::path& root) {
  HostFacts f;
  f.hostname = read_hostname(root);
  f.cpu_cores_logical = logical_cpu_count(root);
  auto cpu = read_cpu_info(f.cpu_cores_logical, root);
  f.cpu_model = std::move(cpu.model);
  f.cpu_cores_physical = cpu.physical_cores;
  const auto mem = read_meminfo(root);
  f.ram_total_gb = mem.total_gb;
  f.ram_used_gb = mem.used_gb;
  f.ram_free_gb = mem.free_gb;
  // Must run before the next line moves gpu_driver away. A vendor without a driver is dropped,
  // while a driver without a vendor is kept.
  if (gpu_driver && gpu_vendor) f.gpu_vendor = std::move(gpu_vendor);
  f.gpu_driver = std::move(gpu_driver);
  f.os = read_os_release(root);
  f.arch = "x86_64";
  return f;
}

}  // namespace tlvn::core
