// What a launch waits for while the start's first pass removes the engines
// an earlier worker left: only what they hold, and at most until the pass's
// deadline; on the pass's own clock.
#include "engine_launch/earlier_engines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>

#include "fake_clock/manual_clock.hpp"

namespace tlvn::engine {
namespace {

using namespace std::chrono_literals;
using Waited = std::expected<void, std::string>;

// Plays the start of a worker whose first pass removes the engines an earlier one left, and
// watches which launches may go on meanwhile. The pass reports its listing, its noted names and
// Docker's answer to each removal, while launches wait with a name and the GPUs they need. A
// launch goes on once nothing still standing conflicts with it or the pass ends with no refusal in
// its way; at the deadline it fails with a text naming what is left. Time is a manual clock and
// the I/O loop is turned by hand, so each step is exact. This helper builds a listed container,
// with the leading slash Docker puts before names.
docker::ContainerSummary listed_engine(std::string id, std::string name, std::string gpus) {
  docker::ContainerSummary c;
  c.id = std::move(id);
  c.names = {"/" + std::move(name)};
  c.labels = {{"com.tolvane.engine-metrics.gpu-ids", std::move(gpus)}};
  return c;
}

// Has no thread of its own: a spawned wait makes progress only inside settle, so the test decides
// when the launches see a change.
struct Loop {
  boost::asio::io_context io;
  std::future<Waited> wait(EarlierEngines& earlier, LaunchNeeds needs) {
    return boost::asio::co_spawn(io, earlier.wait_reclaimed(std::move(needs)), boost::asio::use_future);
  }
  void settle() {
    for (int i = 0; i < 100; ++i) {
      // A context that ran out of work is stopped, and poll would return at once without this
      // restart. Using poll and not run keeps a launch that still waits from blocking the test.
      io.restart();
      io.poll();
    }
  }
};

bool ready(const std::future<Waited>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(EarlierEngines, ALaunchWaitsOnlyForWhatTheLeftoversHoldAndAtMostUntilTheDeadline) {
  auto clock = std::make_shared<testing::ManualClock>();
  EarlierEngines earlier;
  earlier.begin_reclaim(clock, 30s);
  Loop loop;
  // The braces hold the launch's own container name and the GPUs it needs. The five launches
  // differ in what could hold them up: a free GPU, a held GPU, a noted name, another free GPU, and
  // nothing.
  auto free_gpu = loop.wait(earlier, {"recipe-new-1", {1}});
  auto held_gpu = loop.wait(earlier, {"recipe-new-0", {0}});
  auto noted_name = loop.wait(earlier, {"recipe-noted-1", {}});
  auto unlabelled_any_gpu = loop.wait(earlier, {"recipe-new-2", {2}});
  auto no_gpu = loop.wait(earlier, {"recipe-new-3", {}});
  loop.settle();
  EXPECT_FALSE(ready(free_gpu)) << "nothing is known before the listing";

  // The second list holds the ids the pass removes. The third container is not among them, so its
  // GPU 1 holds up no launch, and "not a list" makes the second one count as holding every GPU.
  earlier.listed({listed_engine("aaaaaaaaaaaa0001", "bench-infer-1", "0"),
                  listed_engine("aaaaaaaaaaaa0002", "bench-infer-2", "not a list"),
                  listed_engine("aaaaaaaaaaaa0003", "somebody-elses", "1")},
                 {"aaaaaaaaaaaa0001", "aaaaaaaaaaaa0002"});
  loop.settle();
  EXPECT_FALSE(ready(free_gpu)) << "nor before the notes";
  earlier.noted({"recipe-noted-1"});
  loop.settle();
  // Listing and notes are both known now, and this launch needs no GPU and shares no name with a
  // leftover.
  ASSERT_TRUE(ready(no_gpu));
  EXPECT_TRUE(no_gpu.get().has_value());
  EXPECT_FALSE(ready(free_gpu)) << "an engine whose GPUs cannot be read may hold any";
  EXPECT_FALSE(ready(held_gpu));
  EXPECT_FALSE(ready(noted_name));
  EXPECT_FALSE(ready(unlabelled_any_gpu));

  // With the unreadable engine gone, only GPU 0 and the noted name are still taken, which frees
  // the launches for GPUs 1 and 2.
  earlier.answered("aaaaaaaaaaaa0002");
  loop.settle();
  ASSERT_TRUE(ready(free_gpu));
  EXPECT_TRUE(free_gpu.get().has_value()) << "GPU 1 is held by no engine the pass removes";
  ASSERT_TRUE(ready(unlabelled_any_gpu));
  EXPECT_TRUE(unlabelled_any_gpu.get().has_value());
  EXPECT_FALSE(ready(held_gpu));

  clock->advance(29s);
  loop.settle();
  EXPECT_FALSE(ready(held_gpu));
  // 29s and 1s make exactly the 30s of the deadline, so the wait ends at the deadline itself and
  // not after it.
  clock->advance(1s);
  loop.settle();
  ASSERT_TRUE(ready(held_gpu));
  // The text tells the whole state of the pass, not just what this launch needed: the noted name
  // appears although the launch wanted GPU 0. Ids are cut to 12 characters, and the answered
  // bench-infer-2 is gone.
  EXPECT_EQ(held_gpu.get(), Waited(std::unexpect,
                                   "the engines an earlier worker left are not removed within 30s; still standing: "
                                   "bench-infer-1 (aaaaaaaaaaaa), recipe-noted-1; Docker has not answered: the "
                                   "removal of bench-infer-1 (aaaaaaaaaaaa), the removal of recipe-noted-1"));
  ASSERT_TRUE(ready(noted_name));
  EXPECT_FALSE(noted_name.get().has_value()) << "the pass may remove a container of that name";

  // The pass, cut at its deadline, ends: a later launch goes on at once.
  earlier.end_reclaim();
  auto later = loop.wait(earlier, {"recipe-new-0", {0}});
  loop.settle();
  ASSERT_TRUE(ready(later));
  EXPECT_TRUE(later.get().has_value());
}

TEST(EarlierEngines, APassEndedBeforeItsDeadlineLetsItsWaitersGoOn) {
  auto clock = std::make_shared<testing::ManualClock>();
  EarlierEngines earlier;
  earlier.begin_reclaim(clock, 30s);
  Loop loop;
  auto waiting = loop.wait(earlier, {"recipe-new-0", {0}});
  loop.settle();
  EXPECT_FALSE(ready(waiting));
  // Every removal answered (or none asked for): the launch goes on.
  earlier.end_reclaim();
  loop.settle();
  ASSERT_TRUE(ready(waiting));
  EXPECT_TRUE(waiting.get().has_value());
}

// Docker answers a removal with a refusal: the leftover still stands on its
// GPU. A launch that needs it waits as for an unanswered one, to the
// deadline, though the pass has ended; a retry that removes it meanwhile
// lets such a launch go on; after the deadline a launch goes on.
TEST(EarlierEngines, ARefusedRemovalHoldsTheLaunchesThatNeedItUntilTheDeadline) {
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "removed by a retry" : "still refused");
    auto clock = std::make_shared<testing::ManualClock>();
    EarlierEngines earlier;
    earlier.begin_reclaim(clock, 30s);
    Loop loop;
    earlier.listed({listed_engine("aaaaaaaaaaaa0001", "bench-infer-1", "0"),
                    listed_engine("aaaaaaaaaaaa0002", "bench-infer-2", "1")},
                   {"aaaaaaaaaaaa0001", "aaaaaaaaaaaa0002"});
    earlier.noted({});
    // A refusal is an answer, but unlike answered it leaves the engine standing. The pass can end
    // after it and GPU 0 stays held.
    earlier.refused("aaaaaaaaaaaa0001");
    earlier.answered("aaaaaaaaaaaa0002");
    earlier.end_reclaim();
    auto held_gpu = loop.wait(earlier, {"recipe-new-0", {0}});
    auto free_gpu = loop.wait(earlier, {"recipe-new-1", {1}});
    loop.settle();
    ASSERT_TRUE(ready(free_gpu));
    EXPECT_TRUE(free_gpu.get().has_value());
    EXPECT_FALSE(ready(held_gpu)) << "the refused leftover still holds GPU 0";
    // The retry comes at 10s and the clock then runs on to 30s, so the wait is over in both cases;
    // success or failure tells them apart.
    clock->advance(10s);
    if (retried) earlier.answered("aaaaaaaaaaaa0001");
    clock->advance(20s);
    loop.settle();
    ASSERT_TRUE(ready(held_gpu));
    if (retried) {
      EXPECT_TRUE(held_gpu.get().has_value());
    } else {
      // Docker did answer here, so the text has a refused part and no part for missing answers.
      EXPECT_EQ(held_gpu.get(),
                Waited(std::unexpect,
                       "the engines an earlier worker left are not removed within 30s; still standing: "
                       "bench-infer-1 (aaaaaaaaaaaa); Docker refused: the removal of bench-infer-1 (aaaaaaaaaaaa)"));
    }
    // The same needs as the launch that just failed, but asked for after the deadline: even a
    // leftover still refused does not hold it up.
    auto later = loop.wait(earlier, {"recipe-new-0", {0}});
    loop.settle();
    ASSERT_TRUE(ready(later));
    EXPECT_TRUE(later.get().has_value()) << "after the deadline the retries go on beside the launches";
  }
}

// However many leftovers stand, the failure names the first few of each
// list and counts the rest: it goes to the controller in one frame.
TEST(EarlierEngines, AFailureNamesTheFirstFewLeftoversAndCountsTheRest) {
  auto clock = std::make_shared<testing::ManualClock>();
  EarlierEngines earlier;
  earlier.begin_reclaim(clock, 30s);
  std::vector<docker::ContainerSummary> listed;
  std::vector<std::string> removing;
  for (int i = 0; i < 400; ++i) {
    // Twelve letters, four digits and the terminating null make 17 bytes.
    char id[17];
    std::snprintf(id, sizeof id, "bbbbbbbbbbbb%04d", i);
    // Numbering from 1000 gives the names equal length, so their order as text is also their order
    // as numbers.
    listed.push_back(listed_engine(id, "bench-infer-" + std::to_string(1000 + i), "0"));
    removing.emplace_back(id);
  }
  earlier.listed(listed, removing);
  earlier.noted({});
  // Refusing the first 100 splits the 400 into 100 refused and 300 unanswered, while all 400 still
  // stand. With five named in each list, the rest are 395, 295 and 95.
  for (int i = 0; i < 100; ++i) earlier.refused(removing[static_cast<std::size_t>(i)]);
  Loop loop;
  auto waiting = loop.wait(earlier, {"recipe-new-0", {0}});
  loop.settle();
  clock->advance(30s);
  loop.settle();
  ASSERT_TRUE(ready(waiting));
  const auto waited = waiting.get();
  ASSERT_FALSE(waited.has_value());
  const std::string& text = waited.error();
  EXPECT_LT(text.size(), 1024u) << text;
  // Builds the five names expected from a given index. The shortened ids are all alike, because
  // the digits that differ come after the twelfth character.
  const auto named = [](int from) {
    std::string out;
    for (int i = from; i < from + 5; ++i)
      out += (out.empty() ? "" : ", ") + std::string("bench-infer-") + std::to_string(1000 + i) + " (bbbbbbbbbbbb)";
    return out;
  };
  const auto removal_of = [](int from) {
    std::string out;
    for (int i = from; i < from + 5; ++i)
      out += (out.empty() ? "" : ", ") + std::string("the removal of bench-infer-") + std::to_string(1000 + i) +
             " (bbbbbbbbbbbb)";
    return out;
  };
  EXPECT_EQ(text, "the engines an earlier worker left are not removed within 30s; still standing: " + named(0) +
                      " and 395 more; Docker has not answered: " + removal_of(100) +
                      " and 295 more; Docker refused: " + removal_of(0) + " and 95 more");
}

TEST(EarlierEngines, ALaunchCutAtTheDeadlineWithNoListingSaysDockerOwesIt) {
  auto clock = std::make_shared<testing::ManualClock>();
  EarlierEngines earlier;
  earlier.begin_reclaim(clock, 30s);
  // The notes alone are reported. A noted entry is a name and is printed whole, without the short
  // id a listed engine gets.
  earlier.noted({std::string(64, 'e')});
  Loop loop;
  // This launch needs no GPU and its name is not noted, yet it must wait: an unlisted container
  // could still have that name.
  auto waiting = loop.wait(earlier, {"recipe-new-0", {}});
  loop.settle();
  clock->advance(30s);
  // The pass's own requests are cut at the same moment and it ends.
  earlier.end_reclaim();
  // The launch has not run since the clock moved, so it wakes to find both the deadline reached
  // and the pass ended. The deadline must win, or it would go on as if the leftovers were gone.
  loop.settle();
  ASSERT_TRUE(ready(waiting));
  // The missing listing shows up twice: as engines that may still stand, and as a request Docker
  // has not answered.
  EXPECT_EQ(waiting.get(),
            Waited(std::unexpect, "the engines an earlier worker left are not removed within 30s; still standing: " +
                                      std::string(64, 'e') +
                                      ", any the listing would show; Docker has not answered: the container "
                                      "listing, the removal of " +
                                      std::string(64, 'e')));
}

}  // namespace
}  // namespace tlvn::engine
