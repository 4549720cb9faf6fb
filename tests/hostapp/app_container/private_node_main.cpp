// The test program's entry: before GoogleTest or any thread starts (a process
// with threads cannot change its mount namespace), it moves into mount and
// network namespaces of its own with a fresh tmpfs on /run, so the engine it
// starts owns /var/run/docker.sock (the path every docker client and the
// application container's own mount use) and host-network containers use
// ports no other test sees. Without root the tests skip.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool bring_loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

bool enter_private_node() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tlvn-test", "/run", "tmpfs", 0, "mode=0755,size=64m") != 0) return false;
  return bring_loopback_up();
}

}  // namespace

int main(int argc, char** argv) {
  if (enter_private_node()) ::setenv("TLVN_TEST_PRIVATE_NODE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
