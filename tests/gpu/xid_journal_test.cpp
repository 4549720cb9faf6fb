// The Xid journal's bounds, queries, file form, strict reader and restore.
#include "gpu/xid_journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tlvn::gpu;
using tlvn::testing::TempDir;

// Pins down how the Xid journal behaves in memory and on disk. The first tests drive
// XidJournalState directly, recording events, losses and live periods, and then compare the lists
// kept for each GPU against their size limits and merging rules. The later ones follow the same
// state through its JSON text: serializing, writing through a temporary file, strict parsing, and
// restoring for the current boot. Times are small made-up integers, so the expected bounds can be
// worked out by hand.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kA = "GPU-aaaa";

// Flattens each record to an array in field order, so expectations can be written as short JSON
// literals. The inner braces become arrays because their first element is a number; the pairs in
// the return statement start with a string and so form an object.
json to_json(const GpuJournal& g) {
  json events = json::array(), coverage = json::array(), losses = json::array();
  for (const auto& e : g.events) events.push_back({e.code, e.at});
  for (const auto& s : g.coverage) coverage.push_back({s.from, s.to});
  for (const auto& l : g.losses) losses.push_back({l.from, l.to, l.count, xid_loss_reason_text(l.reason)});
  return {{"events", events}, {"coverage", coverage}, {"losses", losses}};
}

// Records n events one millisecond apart, so an event's time also tells its position: the i-th,
// counted from 0, is at first_at + i.
void xids(XidJournalState& s, const std::string& key, int n, std::int64_t first_at = 0) {
  for (int i = 0; i < n; ++i) s.record_xid(key, 79, first_at + i);
}

// Each case starts from a fresh state, and its ops must leave an entry for kA, since check
// receives that GPU's journal.
struct JournalCase {
  const char* name;
  std::function<void(XidJournalState&)> ops;
  std::function<void(const GpuJournal&)> check;
};

TEST(XidJournal, BoundsKeepTheRulesOfEvictionMergingAndCompaction) {
  const std::vector<JournalCase> cases = {
      {"the 257th event evicts the oldest as one loss", [](auto& s) { xids(s, kA, 257); },
       [](const GpuJournal& g) {
         EXPECT_EQ(g.events.size(), 256u);
         EXPECT_EQ(g.events.front().at, 1);
         // The events run from 0 to 256. The one at 0 is dropped to keep 256, and the loss record
         // takes its time as both bounds with a count of 1.
         EXPECT_EQ(to_json(g)["losses"], json::parse(R"([[0,0,1,"evicted"]])"));
       }},
      {"the 258th event widens that loss", [](auto& s) { xids(s, kA, 258); },
       [](const GpuJournal& g) { EXPECT_EQ(to_json(g)["losses"], json::parse(R"([[0,1,2,"evicted"]])")); }},
      {"an unattributed loss between evictions ends the merging",
       [](auto& s) {
         s.open_live(std::vector{kA}, 0);
         xids(s, kA, 257, 1);
         s.record_unattributed(300);
         // The list is full with events from 1 to 257 less the evicted one, so this event pushes
         // out the one at 2. The newest loss is now the unattributed one, so a separate record is
         // appended instead of widening [1,1] to [1,2].
         s.record_xid(kA, 79, 301);
       },
       [](const GpuJournal& g) {
         EXPECT_EQ(to_json(g)["losses"],
                   json::parse(R"([[1,1,1,"evicted"],[300,300,1,"unattributed"],[2,2,1,"evicted"]])"));
         EXPECT_EQ(to_json(g)["coverage"], json::parse("[[0,301]]"));
       }},
      {"a 33rd loss folds the two oldest into one compacted record",
       [](auto& s) {
         s.open_live(std::vector{kA}, 0);
         // The times fall from 100 to 68, so the order of recording is the reverse of the order in
         // time. "Oldest" therefore means first in the list: 100 and 99 are folded, and the bounds
         // must be taken as minimum and maximum to give [99,100].
         for (int i = 0; i < 33; ++i) s.record_unattributed(100 - i);
       },
       [](const GpuJournal& g) {
         ASSERT_EQ(g.losses.size(), 32u);
         EXPECT_EQ(to_json(g)["losses"][0], json::parse(R"([99,100,2,"compacted"])"));
         EXPECT_EQ(to_json(g)["losses"][1], json::parse(R"([98,98,1,"unattributed"])"));
       }},
      {"a 33rd coverage segment removes the oldest",
       [](auto& s) {
         // Opening a GPU that is already live starts another segment instead of extending the
         // current one. The starts are 0, 10, up to 320, and the one at 0 is dropped without
         // leaving a loss record.
         for (int i = 0; i < 33; ++i) s.open_live(std::vector{kA}, i * 10);
       },
       [](const GpuJournal& g) {
         ASSERT_EQ(g.coverage.size(), 32u);
         EXPECT_EQ(g.coverage.front().from, 10);
       }},
      {"a saturated count stays saturated when evictions merge into it",
       [](auto& s) {
         s = XidJournalState("boot", {{kA, GpuJournal{{}, {}, {{5, 5, kMax, XidLossReason::Evicted}}}}});
         // Events at 10 to 267 evict those at 10 and 11. The upper bound still moves to 11, but
         // the count must stay at the maximum, as plain addition of 2 would wrap round to 1.
         xids(s, kA, 258, 10);
       },
       [](const GpuJournal& g) {
         EXPECT_EQ(g.losses, (std::vector<XidLoss>{{5, 11, kMax, XidLossReason::Evicted}}));
       }},
      {"a saturated count stays saturated when it is folded",
       [](auto& s) {
         s = XidJournalState("boot", {{kA, GpuJournal{{}, {{0, 0}}, {{5, 6, kMax, XidLossReason::Unattributed}}}}});
         s.open_live(std::vector{kA}, 7);
         // These 32 losses join the restored one to make 33, so the restored record is folded with
         // the loss at 10. Adding 1 to its count would wrap to 0 if the sum were not capped.
         for (int i = 0; i < 32; ++i) s.record_unattributed(10 + i);
       },
       [](const GpuJournal& g) {
         ASSERT_EQ(g.losses.size(), 32u);
         EXPECT_EQ(g.losses.front(), (XidLoss{5, 10, kMax, XidLossReason::Compacted}));
       }},
      {"events of a GPU that is not live extend no coverage",
       [](auto& s) {
         s.open_live(std::vector{kA}, 0);
         s.close_live(5);
         s.record_xid(kA, 13, 50);
         // After close_live neither the event at 50 nor this call may move the segment's end past
         // 5, although the event itself is still kept.
         s.extend_live(60);
       },
       [](const GpuJournal& g) {
         EXPECT_EQ(to_json(g)["coverage"], json::parse("[[0,5]]"));
         EXPECT_EQ(to_json(g)["events"], json::parse("[[13,50]]"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XidJournalState s("boot");
    c.ops(s);
    // Stops here if the entry is absent, because at() below would throw.
    ASSERT_TRUE(s.gpus().contains(kA));
    c.check(s.gpus().at(kA));
  }
}

TEST(XidJournal, AGpuBeyondTheSixtyFourthIsIgnoredAndPersistingStillWorks) {
  XidJournalState s("boot");
  std::vector<std::string> keys;
  for (int i = 0; i < 65; ++i) keys.push_back("GPU-" + std::to_string(100 + i));
  s.open_live(keys, 1);
  // The 65th GPU was refused by open_live, and recording an event for it must not create an entry
  // by another way.
  s.record_xid(keys.back(), 79, 2);
  s.record_unattributed(3);
  EXPECT_EQ(s.gpus().size(), 64u);
  EXPECT_FALSE(s.gpus().contains(keys.back()));
  EXPECT_FALSE(s.live_gpus().contains(keys.back()));
  EXPECT_EQ(s.live_gpus().size(), 64u);
  EXPECT_TRUE(s.serialize().has_value());
}

TEST(XidJournal, QueryDedupesCapsAndFiltersOnlyEventsBySince) {
  XidJournalState s("boot-1");
  s.open_live(std::vector{kA}, 0);
  s.record_xid(kA, 13, 10);
  s.record_xid(kA, 79, 20);
  // An unattributed loss also extends the coverage of a live GPU, which is why the segment
  // expected below ends at 30.
  s.record_unattributed(30);

  auto empty = s.query({}, 0, 99);
  EXPECT_TRUE(empty.gpus.empty());
  EXPECT_EQ(empty.boot_id, "boot-1");
  EXPECT_EQ(empty.sampled_at, 99);

  const std::vector<std::string> twice{kA, "GPU-none", kA};
  // The repeated key is answered once, in the place of its first appearance, and the unknown key
  // still gets an entry, empty and not live. The lower limit is inclusive: the event at 20 stays
  // and the one at 10 goes.
  auto r = s.query(twice, 20, 99);
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_EQ(r.events_since, 20);
  EXPECT_EQ(r.gpus[0].uuid, kA);
  EXPECT_TRUE(r.gpus[0].live);
  EXPECT_EQ(r.gpus[0].events, (std::vector<XidJournalEvent>{{79, 20}}));
  EXPECT_EQ(r.gpus[1].uuid, "GPU-none");
  EXPECT_FALSE(r.gpus[1].live);
  EXPECT_TRUE(r.gpus[1].events.empty() && r.gpus[1].coverage.empty() && r.gpus[1].losses.empty());

  // A limit later than everything recorded removes the events but leaves coverage and losses, so a
  // caller can still tell a quiet period from an unobserved one.
  auto later = s.query(std::vector{kA}, 1000, 99);
  EXPECT_TRUE(later.gpus[0].events.empty());
  EXPECT_EQ(later.gpus[0].coverage, (std::vector<XidCoverageSegment>{{0, 30}}));
  EXPECT_EQ(later.gpus[0].losses.size(), 1u);

  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("GPU-" + std::to_string(i));
  auto capped = s.query(seventy, 0, 99);
  ASSERT_EQ(capped.gpus.size(), 64u);
  // The cap keeps the first 64 keys in the order requested, even for GPUs the journal does not
  // know.
  EXPECT_EQ(capped.gpus.back().uuid, "GPU-63");
}

TEST(XidJournal, CodesBetweenIncludesBothBounds) {
  XidJournal journal(std::string("boot"));
  ASSERT_TRUE(journal.with_state([](XidJournalState& s) {
    // Each code equals its time, so the expected codes show directly which times were selected.
    // The GPU was never opened as live, yet its events are kept.
    for (std::int64_t at : {5, 10, 15, 20, 25}) s.record_xid(kA, static_cast<std::uint64_t>(at), at);
    return true;
  }));
  EXPECT_EQ(journal.codes_between(kA, 10, 20), (std::vector<std::uint64_t>{10, 15, 20}));
  EXPECT_TRUE(journal.codes_between("GPU-other", 0, 100).empty());
  EXPECT_EQ(journal.query({}, 0).boot_id, "boot");
}

TEST(XidJournalFile, SerializesCompactJsonInKeyOrderWithKeysInByteOrder) {
  XidJournalState s("b-1");
  // The keys are given in the opposite order to the one expected: in byte order the capital B
  // comes before the small a.
  s.open_live(std::vector<std::string>{"GPU-a", "GPU-B"}, 1);
  s.record_xid("GPU-a", 18446744073709551615ull, 5);
  // The loss is charged to both live GPUs. Its time lies before their coverage, so it must not
  // move the segments, and GPU-B stays at [1,1].
  s.record_unattributed(-3);
  EXPECT_EQ(*s.serialize(),
            R"({"version":1,"bootId":"b-1","gpus":{"GPU-B":{"events":[],"coverage":[{"from":1,"to":1}],)"
            R"("losses":[{"from":-3,"to":-3,"count":1,"reason":"unattributed"}]},)"
            R"("GPU-a":{"events":[{"code":18446744073709551615,"at":5}],"coverage":[{"from":1,"to":5}],)"
            R"("losses":[{"from":-3,"to":-3,"count":1,"reason":"unattributed"}]}}})");
  // A state without a boot ID has no serialized form, as a reader could not match it to a boot.
  EXPECT_FALSE(XidJournalState(std::nullopt).serialize().has_value());
}

TEST(XidJournalFile, WriteCreatesTheParentAndLeavesMode0600) {
  TempDir dir;
  const auto path = dir / "etc/tolvane/xid-journal.json";
  // A temporary file left behind with a looser mode is truncated and narrowed.
  fs::create_directories(path.parent_path());
  tlvn::testing::write_text(dir / "etc/tolvane/xid-journal.json.tmp", "stale and longer than the text");
  fs::permissions(dir / "etc/tolvane/xid-journal.json.tmp", fs::perms(0666));
  auto r = write_xid_journal_file(path, R"({"version":1})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tlvn::testing::read_text(path), R"({"version":1})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  // The temporary name must be gone after success, since the text reaches the final name by way of
  // it.
  EXPECT_FALSE(fs::exists(dir / "etc/tolvane/xid-journal.json.tmp"));

  const auto fresh = dir / "new/deeper/xid-journal.json";
  ASSERT_TRUE(write_xid_journal_file(fresh, "{}"));
  EXPECT_EQ(tlvn::testing::read_text(fresh), "{}");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0600));

  // In std::filesystem the parent of "/" is "/" itself, not an empty path, so this case needs its
  // own check in the writer.
  auto no_parent = write_xid_journal_file("/", "{}");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "journal path has no parent");
}

TEST(XidJournalFile, WriteNeverFollowsALinkAtTheTemporaryName) {
  TempDir dir;
  const auto victim = dir / "victim";
  tlvn::testing::write_text(victim, "keep");
  fs::create_symlink(victim, dir / "xid-journal.json.tmp");
  auto r = write_xid_journal_file(dir / "xid-journal.json", "{}");
  // The write has to fail at the link. Opening through it would truncate the target, and carrying
  // on would put a link under the journal's name.
  EXPECT_FALSE(r);
  EXPECT_EQ(tlvn::testing::read_text(victim), "keep");
  EXPECT_FALSE(fs::exists(dir / "xid-journal.json"));
}

// This has to match the writer's output byte for byte, because the restore test compares a
// serialized state with it.
const char* kValid = R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[{"code":79,"at":5}],)"
                     R"("coverage":[{"from":1,"to":5}],"losses":[{"from":2,"to":3,"count":4,"reason":"compacted"}]}}})";

TEST(XidJournalFile, StrictReaderRefusesAnyDeviationAsAWhole) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Records may be objects or arrays in field order, but a single fault anywhere refuses the whole
  // text. 4294967296 is 2^32, one more than a u32 can hold, and must not be narrowed to 0. The
  // repeated member needs explicit detection, as an ordinary JSON object would simply keep one of
  // the two.
  const std::vector<Case> cases = {
      {"the writer's form", kValid, true},
      {"records as arrays",
       R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":[[[79,5]],[[1,5]],[[2,3,4,"evicted"]]]}})", true},
      {"white space around", std::string(" \n") + kValid + "\n\t ", true},
      {"an extra member beside version", R"({"version":1,"note":"x","bootId":"boot-1","gpus":{}})", false},
      {"an extra member in an event",
       R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[{"code":1,"at":2,"gpu":0}],"coverage":[],"losses":[]}}})",
       false},
      {"a missing losses", R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[],"coverage":[]}}})", false},
      {"a negative code",
       R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[{"code":-1,"at":2}],"coverage":[],"losses":[]}}})",
       false},
      {"a fractional time",
       R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[{"code":1,"at":2.5}],"coverage":[],"losses":[]}}})",
       false},
      {"a null member", R"({"version":1,"bootId":null,"gpus":{}})", false},
      {"an unknown reason",
       R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[],"coverage":[],"losses":[{"from":1,"to":1,"count":1,"reason":"lost"}]}}})",
       false},
      {"a member given twice", R"({"version":1,"version":1,"bootId":"boot-1","gpus":{}})", false},
      {"a version beyond u32", R"({"version":4294967296,"bootId":"boot-1","gpus":{}})", false},
      {"text after the object", std::string(kValid) + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_xid_journal(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
  }
}

TEST(XidJournalFile, RestoreKeepsOnlyTheFileOfThisBootAndVersion) {
  auto restored = restore_xid_journal_state("boot-1", std::string(kValid));
  ASSERT_EQ(restored.gpus().size(), 1u);
  EXPECT_EQ(to_json(restored.gpus().at("GPU-a")),
            json::parse(R"({"events":[[79,5]],"coverage":[[1,5]],"losses":[[2,3,4,"compacted"]]})"));
  // Being live is not part of the file. After a restore the GPUs have their history but count as
  // unobserved until open_live is called again.
  EXPECT_TRUE(restored.live_gpus().empty());
  // The round trip is exact.
  EXPECT_EQ(*restored.serialize(), kValid);

  std::string other_version = kValid;
  // The 11 characters replaced are the quoted name, the colon and the digit, so the text stays
  // well-formed and differs in its version alone.
  other_version.replace(other_version.find("\"version\":1"), 11, "\"version\":2");
  // A different boot, another version, an absent file and broken text all end alike: an empty
  // journal under the current boot ID, with no error raised. The first pair also shows that boot
  // IDs are compared with regard to case.
  for (const auto& [boot, text] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{{"BOOT-1", std::string(kValid)},
                                                                                      {"boot-1", other_version},
                                                                                      {"boot-1", std::nullopt},
                                                                                      {"boot-1", std::string("{")}}) {
    auto s = restore_xid_journal_state(boot, text);
    EXPECT_EQ(s.boot_id(), boot);
    EXPECT_TRUE(s.gpus().empty());
  }
  // With no current boot ID even a valid file is dropped, because nothing shows that it belongs to
  // this boot.
  auto unbooted = restore_xid_journal_state(std::nullopt, std::string(kValid));
  EXPECT_FALSE(unbooted.boot_id());
  EXPECT_TRUE(unbooted.gpus().empty());
}

TEST(XidJournalFile, AnOversizedFileLoadsWithinTheBounds) {
  json gpus = json::object();
  for (int g = 0; g < 70; ++g) {
    json events = json::array(), coverage = json::array(), losses = json::array();
    const int n = g == 0 ? 300 : 1;
    for (int i = 0; i < n; ++i) events.push_back({{"code", i}, {"at", 1000 + i}});
    for (int i = 0; i < 40; ++i) coverage.push_back({{"from", i}, {"to", i}});
    for (int i = 0; i < 40; ++i) losses.push_back({{"from", i}, {"to", i}, {"count", 1}, {"reason", "unattributed"}});
    // The zero padding makes byte order agree with numeric order, so the 64 GPUs kept are 00 to
    // 63.
    gpus[fmt::format("GPU-{:02}", g)] = {{"events", events}, {"coverage", coverage}, {"losses", losses}};
  }
  const json file = {{"version", 1}, {"bootId", "b"}, {"gpus", gpus}};
  auto s = restore_xid_journal_state("b", file.dump());
  ASSERT_EQ(s.gpus().size(), 64u);
  EXPECT_EQ(s.gpus().rbegin()->first, "GPU-63");
  const auto& first = s.gpus().at("GPU-00");
  ASSERT_EQ(first.events.size(), 256u);
  // Codes run from 0 to 299, and dropping the oldest 44 to keep 256 leaves 44 as the first.
  EXPECT_EQ(first.events.front().code, 44u);
  ASSERT_EQ(first.coverage.size(), 32u);
  // Of 40 segments the 8 oldest, starting at 0 to 7, are removed.
  EXPECT_EQ(first.coverage.front().from, 8);
  ASSERT_EQ(first.losses.size(), 32u);
  // The 44 evictions merged into one record after the file's 40 losses, then
  // the list was compacted down to 32.
  EXPECT_EQ(first.losses.back(), (XidLoss{1000, 1043, 44, XidLossReason::Evicted}));
  // The 40 losses and the eviction record make 41, so nine folds are needed to reach 32. They
  // gather the ten oldest records, at 0 to 9, into one with a count of 10.
  EXPECT_EQ(first.losses.front(), (XidLoss{0, 9, 10, XidLossReason::Compacted}));
}

TEST(XidJournalFile, LoadReadsTheFileIntoTheJournal) {
  TempDir dir;
  XidJournal journal(std::string("boot-1"));
  tlvn::testing::write_text(dir / "xid-journal.json", kValid);
  load_xid_journal(dir / "xid-journal.json", journal, "boot-1");
  EXPECT_EQ(journal.codes_between("GPU-a", 0, 10), (std::vector<std::uint64_t>{79}));
  // Loading replaces the journal's state and does not merge into it. With no file to read, the
  // events loaded above disappear and the new boot ID takes effect.
  load_xid_journal(dir / "absent.json", journal, "boot-2");
  EXPECT_EQ(journal.query(std::vector<std::string>{"GPU-a"}, 0).boot_id, "boot-2");
  EXPECT_TRUE(journal.codes_between("GPU-a", 0, 10).empty());
}

TEST(XidJournalFile, BootIdAndJournalPath) {
  TempDir root;
  const auto boot = root / "proc/sys/kernel/random/boot_id";
  EXPECT_FALSE(read_boot_id(root.path()));
  fs::create_directories(boot.parent_path());
  // Surrounding white space is trimmed, a blank file counts as no boot ID, and so does text
  // holding the byte 0xff, which is never valid in UTF-8.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" 0f1e-2d3c \n", "0f1e-2d3c"}, {"\n", std::nullopt}, {"ab\xff", std::nullopt}}) {
    tlvn::testing::write_text(boot, text);
    EXPECT_EQ(read_boot_id(root.path()), expected) << text;
  }
  EXPECT_EQ(xid_journal_path("/etc/tolvane/manifest.json").string(), "/etc/tolvane/xid-journal.json");
  EXPECT_EQ(xid_journal_path("/srv/m.json").string(), "/srv/xid-journal.json");
  // The journal sits beside the manifest, so a bare file name gives a relative path. The last two
  // inputs name no file, and they fall back to the default folder.
  EXPECT_EQ(xid_journal_path("manifest.json").string(), "xid-journal.json");
  EXPECT_EQ(xid_journal_path("").string(), "/etc/tolvane/xid-journal.json");
  EXPECT_EQ(xid_journal_path("/").string(), "/etc/tolvane/xid-journal.json");
}

}  // namespace
