/*
 * Checks how facts about a machine are read from /proc, the cgroup files and the environment. The
 * parsing tests write fixture files into a HostTree and pass its root to the reader, so absolute
 * paths are looked up beneath a temporary folder; a file the test does not write is missing, which
 * is how several fallbacks are reached. Environment variables belong to the whole process and
 * cannot be redirected that way, so the host name test changes them through EnvGuard, which puts
 * them back. The last test reads the real machine and therefore checks mostly bounds instead of
 * exact values.
 */
#include "core/host_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tlvn::core;
using tlvn::testing::TempDir;

// A fixture tree standing in for "/".
class HostTree {
 public:
  // The leading slash is cut off because joining an absolute path with operator/ discards the left
  // side, and the write would then go to the real /proc or /sys. Some tests call this again for
  // the same path to replace the content between two reads.
  void file(const std::string& abs, const std::string& text) {
    const auto p = dir_.path() / abs.substr(1);
    fs::create_directories(p.parent_path());
    tlvn::testing::write_text(p, text);
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Sets (or, with no value, removes) environment variables for one test and restores them.
class EnvGuard {
 public:
  EnvGuard(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before the variable is changed, since setenv may invalidate the
      // pointer getenv returned. An unset variable is saved as nullopt, so the destructor removes
      // it again instead of leaving it empty.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Two threads on each of 8 cores in 2 sockets give 32 processors. Core ids 0 to 7 repeat in both
// sockets, so counting core ids alone would give 8, while distinct socket and core pairs give 16.
std::string two_socket_cpuinfo() {
  std::string text;
  int processor = 0;
  for (int thread = 0; thread < 2; ++thread) {
    for (int socket = 0; socket < 2; ++socket) {
      for (int core = 0; core < 8; ++core) {
        text += "processor\t: " + std::to_string(processor++) + "\n";
        // Only processor 0 carries the expected model, so the test fails if a later entry
        // overrides the first.
        text += socket == 0 && core == 0 && thread == 0 ? "model name\t: Intel(R) Xeon(R) Gold 6248R\n"
                                                        : "model name\t: Something Else\n";
        text += "physical id\t: " + std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
      }
    }
  }
  return text;
}

TEST(HostFacts, PhysicalCoresAreDistinctSocketAndCorePairs) {
  HostTree t;
  t.file("/proc/cpuinfo", two_socket_cpuinfo());
  const auto info = read_cpu_info(32, t.root());
  EXPECT_EQ(info.physical_cores, 16u);
  EXPECT_EQ(info.model, "Intel(R) Xeon(R) Gold 6248R");
}

TEST(HostFacts, CpuInfoWithoutSocketsOrFileFallsBackToTheLogicalCount) {
  HostTree t;
  // There is no physical id, so no socket and core pair can be formed. The answer must be the 6
  // passed in, not the 2 processors listed.
  t.file("/proc/cpuinfo",
         "processor\t: 0\nmodel name\t: QEMU Virtual CPU\ncore id\t: 0\n\nprocessor\t: 1\ncore id\t: 1\n");
  const auto info = read_cpu_info(6, t.root());
  EXPECT_EQ(info.physical_cores, 6u);
  EXPECT_EQ(info.model, "QEMU Virtual CPU");

  HostTree empty;
  const auto none = read_cpu_info(3, empty.root());
  EXPECT_EQ(none.physical_cores, 3u);
  EXPECT_EQ(none.model, "");
}

TEST(HostFacts, MemoryFiguresInGibWithOneDecimal) {
  struct Case {
    std::string meminfo;
    double total, used, free;
  };
  // The figures are kB divided by 1048576 and rounded to one decimal: 1000000 kB is 0.95, shown as
  // 1.0, and 400000 kB available is 0.38, shown as 0.4. A MemAvailable that is absent, zero or not
  // a number gives way to MemFree.
  const std::vector<Case> cases = {
      {"MemTotal:        1000000 kB\nMemFree:          100000 kB\nMemAvailable:     400000 kB\n", 1.0, 0.6, 0.4},
      {"MemTotal:        1000000 kB\nMemFree:          200000 kB\n", 1.0, 0.8, 0.2},  // no MemAvailable
      {"MemTotal: 1000000 kB\nMemAvailable: 0 kB\nMemFree: 200000 kB\n", 1.0, 0.8, 0.2},
      {"MemTotal: 8388608 kB\nMemAvailable: 8388608 kB\nMemTotal: 16777216 kB\n", 16.0, 8.0, 8.0},  // later wins
      {"MemTotal: 2097152 kB\nMemAvailable: bogus kB\nMemFree: 1048576 kB\n", 2.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    HostTree t;
    t.file("/proc/meminfo", c.meminfo);
    const auto m = read_meminfo(t.root());
    EXPECT_DOUBLE_EQ(m.total_gb, c.total) << c.meminfo;
    EXPECT_DOUBLE_EQ(m.used_gb, c.used) << c.meminfo;
    EXPECT_DOUBLE_EQ(m.free_gb, c.free) << c.meminfo;
  }
  HostTree empty;
  const auto m = read_meminfo(empty.root());
  EXPECT_EQ(m.total_gb, 0.0);
  EXPECT_EQ(m.free_gb, 0.0);
}

TEST(HostFacts, CgroupV2CpuMaxLimitsTheCpuCount) {
  struct Case {
    std::string parent, child;
    std::optional<std::uint32_t> limit;
  };
  // The limit is quota divided by period, rounded down: 150000 / 100000 is 1.5 and gives 1. A
  // quota of 50000 would round to 0 and is raised to 1. "max" sets no limit at its level, and
  // nullopt results when no level sets one.
  const std::vector<Case> cases = {
      {"max 100000\n", "150000 100000\n", 1u},        {"max 100000\n", "400000 100000\n", 4u},
      {"200000 100000\n", "400000 100000\n", 2u},  // the smallest along the path
      {"max 100000\n", "max 100000\n", std::nullopt}, {"max 100000\n", "50000 100000\n", 1u},  // at least one CPU
  };
  for (const auto& c : cases) {
    HostTree t;
    t.file("/proc/self/cgroup", "0::/work.slice/job-1\n");
    t.file("/proc/self/mountinfo",
           "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
           "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
    t.file("/sys/fs/cgroup/work.slice/cpu.max", c.parent);
    t.file("/sys/fs/cgroup/work.slice/job-1/cpu.max", c.child);
    EXPECT_EQ(cgroup_cpu_limit(t.root()), c.limit) << c.parent << c.child;
  }
}

TEST(HostFacts, CgroupV1QuotaOfTheCpuHierarchy) {
  HostTree t;
  // The cpu,cpuacct line gives the path /docker/abc, which is looked up beneath that hierarchy's
  // mount point: 300000 / 100000 is 3. The unified hierarchy would give 1, so a wrong choice of
  // hierarchy shows in the result.
  t.file("/proc/self/cgroup", "4:memory:/other\n3:cpu,cpuacct:/docker/abc\n0::/\n");
  t.file("/proc/self/mountinfo",
         "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
         "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
         "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  t.file("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  t.file("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  t.file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  t.file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  t.file("/sys/fs/cgroup/unified/cpu.max", "100000 100000\n");  // not the cpu hierarchy here
  EXPECT_EQ(cgroup_cpu_limit(t.root()), 3u);

  // With -1 at both levels there is no limit, and the unified cpu.max must not step in as a
  // fallback.
  t.file("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_limit(t.root()), std::nullopt);
}

TEST(HostFacts, HostNameIsTheFirstNonEmptyTrimmedSource) {
  HostTree with_file;
  with_file.file("/proc/sys/kernel/hostname", "rack4-node7\n");
  HostTree without_file;
  {
    // The four blocks walk down the order of sources: HOST_HOSTNAME, the kernel's file, HOSTNAME,
    // then "unknown". Each guard ends with its block, so the next one starts from the original
    // environment.
    EnvGuard env({{"HOST_HOSTNAME", "  gpu-host-1\n"}, {"HOSTNAME", "container"}});
    EXPECT_EQ(read_hostname(with_file.root()), "gpu-host-1");
  }
  {
    EnvGuard env({{"HOST_HOSTNAME", "   "}, {"HOSTNAME", "container"}});
    EXPECT_EQ(read_hostname(with_file.root()), "rack4-node7");
  }
  {
    EnvGuard env({{"HOST_HOSTNAME", std::nullopt}, {"HOSTNAME", " container "}});
    EXPECT_EQ(read_hostname(without_file.root()), "container");
  }
  {
    EnvGuard env({{"HOST_HOSTNAME", std::nullopt}, {"HOSTNAME", std::nullopt}});
    EXPECT_EQ(read_hostname(without_file.root()), "unknown");
  }
}

TEST(HostFacts, OsReleaseFallsBackToPlainLinux) {
  HostTree t;
  t.file("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(read_os_release(t.root()), "Linux 6.1.0-18-amd64");
  t.file("/proc/sys/kernel/osrelease", "");
  EXPECT_EQ(read_os_release(t.root()), "Linux");
  HostTree empty;
  EXPECT_EQ(read_os_release(empty.root()), "Linux");
}

TEST(HostFacts, GpuVendorOnlyTogetherWithTheDriver) {
  HostTree t;
  // A vendor without a driver is dropped, whereas a driver without a vendor is kept, as the last
  // case shows.
  EXPECT_EQ(host_facts("nvidia", std::nullopt, t.root()).gpu_vendor, std::nullopt);
  const auto both = host_facts("nvidia", "550.54.15", t.root());
  EXPECT_EQ(both.gpu_vendor, "nvidia");
  EXPECT_EQ(both.gpu_driver, "550.54.15");
  const auto driver_only = host_facts(std::nullopt, "550.54.15", t.root());
  EXPECT_EQ(driver_only.gpu_vendor, std::nullopt);
  EXPECT_EQ(driver_only.gpu_driver, "550.54.15");
}

TEST(HostFacts, SmokeOnThisMachine) {
  const auto f = host_facts(std::nullopt, std::nullopt);
  EXPECT_FALSE(f.hostname.empty());
  EXPECT_TRUE(f.os.starts_with("Linux ")) << f.os;
  EXPECT_EQ(f.arch, "x86_64");
  EXPECT_GE(f.cpu_cores_logical, 1u);
  // The count may be lower than the number of online processors, for example under a cgroup limit,
  // but not higher.
  EXPECT_LE(f.cpu_cores_logical, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(f.cpu_cores_physical, 1u);
  EXPECT_GT(f.ram_total_gb, 0.0);
  // The three figures are each rounded to one decimal and may each be off by 0.05, which adds up
  // to the 0.15 allowed.
  EXPECT_NEAR(f.ram_used_gb + f.ram_free_gb, f.ram_total_gb, 0.15);
}

}  // namespace
