// Managed-container names, the snapshot and its digest.
#include "docker/running_containers.hpp"

#include <gtest/gtest.h>

namespace tlvn::docker {
namespace {

// Empty input goes through no multiplication, so its digest is just the starting value of the
// hash. The other two inputs pin the multiplier: standard 64-bit FNV-1a gives e71fa2190541574b for
// "abc", so a stock implementation would fail here.
TEST(Fnv1a64Hex, UsesTheNodesMultiplier) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("abc"), "1922bb190541574b");
  EXPECT_EQ(fnv1a64_hex("aa/infer-y\nbb/recipe-x"), "6d90685915ca3fc6");
}

TEST(ManagedContainerName, RecognisesTheWorkloadPrefixes) {
  struct Case {
    const char* name;
    // Accepts one leading slash before the prefix, but not two.
    bool managed;   // is_managed_container_name
    // Takes the bare name only: "/recipe-llama" is managed yet is no workload here.
    bool workload;  // is_managed_workload_container
  };
  const Case cases[] = {
      {"/recipe-llama", true, false},
      {"recipe-llama", true, true},
      {"infer-7", true, true},
      {"bench-infer-a", true, true},
      {"engine-test-1", true, true},
      {"Recipe-llama", false, false},
      {"//recipe-llama", false, false},
      {"tlvn-app-webui", false, false},
      {"/tlvn-app-webui", false, false},
      {"recipe", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_container_name(c.name), c.managed) << c.name;
    EXPECT_EQ(is_managed_workload_container(c.name), c.workload) << c.name;
  }
}

TEST(RunningContainersSnapshot, PublishesSortedListWithDigest) {
  RunningContainers running;
  auto before = running.snapshot();
  EXPECT_TRUE(before.containers.empty());
  // An empty digest means that nothing was published yet. Publishing an empty list gives the hash
  // of empty text instead, so the two states can be told apart.
  EXPECT_EQ(before.digest, "");

  running.publish({{"bb", "recipe-x"}, {"aa", "infer-y"}});
  auto after = running.snapshot();
  EXPECT_EQ(after.containers, (std::vector<ManagedContainer>{{"aa", "infer-y"}, {"bb", "recipe-x"}}));
  // The digest covers the sorted "id/name" lines joined by newlines with none at the end, the same
  // text hashed in the first test.
  EXPECT_EQ(after.digest, "6d90685915ca3fc6");

  running.publish({});
  auto empty = running.snapshot();
  EXPECT_TRUE(empty.containers.empty());
  EXPECT_EQ(empty.digest, "cbf29ce484222325");
}

// A container removed between two full listings leaves the list and its
// digest at once, and a listing taken before its removal does not bring it back.
TEST(RunningContainersSnapshot, AForgottenContainerLeavesAtOnceAndStaysOut) {
  RunningContainers running;
  running.forget("zz");  // before any publication: nothing published yet
  EXPECT_EQ(running.snapshot().digest, "");
  running.publish({{"b1", "bench-infer-1"}, {"a1", "recipe-x-1"}});
  running.forget("b1");
  RunningContainers expected;
  expected.publish({{"a1", "recipe-x-1"}});
  EXPECT_EQ(running.snapshot().containers, expected.snapshot().containers);
  EXPECT_EQ(running.snapshot().digest, expected.snapshot().digest);
  // This listing still carries b1, and also zz, which was forgotten before the first publication.
  // Both must be filtered out, leaving only a1.
  running.publish({{"b1", "bench-infer-1"}, {"a1", "recipe-x-1"}, {"zz", "infer-2"}});
  EXPECT_EQ(running.snapshot().containers, expected.snapshot().containers);
  EXPECT_EQ(running.snapshot().digest, expected.snapshot().digest);
}

TEST(RunningContainersSnapshot, SortIsByIdBytesAndStable) {
  RunningContainers running;
  // "B" is byte 0x42 and "b" is 0x62, while 0xc3 comes last only if bytes compare as unsigned. The
  // two "b" entries keep their input order, so the name is no tie-breaker.
  running.publish({{"b", "recipe-2"}, {"B", "recipe-1"}, {"b", "recipe-0"}, {"\xc3\xa9", "infer-z"}});
  auto s = running.snapshot();
  ASSERT_EQ(s.containers.size(), 4u);
  EXPECT_EQ(s.containers[0].id, "B");
  EXPECT_EQ(s.containers[1].name, "recipe-2");
  EXPECT_EQ(s.containers[2].name, "recipe-0");
  EXPECT_EQ(s.containers[3].id, "\xc3\xa9");
  EXPECT_EQ(s.digest, fnv1a64_hex("B/recipe-1\nb/recipe-2\nb/recipe-0\n\xc3\xa9/infer-z"));
}

}  // namespace
}  // namespace tlvn::docker
