/*
 * Holds the request validators to their exact refusal messages and, where a request breaks several
 * rules, to the rule that answers first. Requests start from the probe fixtures in a form that
 * passes; a table row or test block then changes part of one, and outcome turns the result into
 * text for comparison. Import rules sit in one table, while cancel and clean-up have tests of
 * their own, with clean-up requests cut down from import requests.
 */
#include "import/request_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "probe_fixtures.hpp"

namespace tlvn::import {
namespace {

using fixtures::kQuantId;
using fixtures::kRawId;
using fixtures::kTinyId;

ImportRequest hub_import() {
  return {.operation_id = "op-1",
          .path = "/srv/hf",
          .mode = ImportMode::Copy,
          .expected = fixtures::hub_reply(),
          .selected_unit_ids = {kQuantId, kTinyId}};
}

ImportRequest raw_import() {
  return {.operation_id = "op-2",
          .path = "/srv/models/My Model",
          .mode = ImportMode::Copy,
          .slug = "my-model",
          .expected = fixtures::raw_reply(),
          .selected_unit_ids = {kRawId}};
}

std::string outcome(const ValidationResult& r) { return r ? std::string("ok") : r.error().display(); }

// A hub reply whose units are the given count of repository units of org/tiny.
ProbeModelFolderResponse many_units(std::size_t n) {
  auto reply = fixtures::hub_reply();
  // Copied out of the variant before the clear below, which destroys the unit it came from.
  const auto tiny = std::get<ProbeImportUnit::Repository>(reply.units[1].value);
  reply.units.clear();
  reply.repositories.resize(1);
  auto& repo = reply.repositories[0];
  repo = fixtures::hub_reply().repositories[1];
  repo.unit_ids.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto u = tiny;
    char id[65];
    // Zero-padded to 64 lowercase hex digits, with the 65th byte for the terminator. The counter
    // keeps ids unique: 7 becomes 63 zeros and a 7.
    std::snprintf(id, sizeof id, "%064zx", i);
    u.id = id;
    repo.unit_ids.push_back(u.id);
    reply.units.push_back(ProbeImportUnit{u});
  }
  reply.repo_count = 1;
  // The total follows the repository's 900 bytes, not 900 per unit: the shape rule adds up
  // repositories, and unit sizes are not summed against them.
  reply.total_bytes = repo.size_bytes;
  return reply;
}

TEST(RequestValidation, ImportSequenceRefusesWithTheFirstFailingRule) {
  // 2^53 is 9,007,199,254,740,992, refused below as a unit size; one less is accepted.
  const std::uint64_t k2p53 = std::uint64_t{1} << 53;
  struct Case {
    const char* name;
    std::function<ImportRequest()> payload;
    std::string outcome;
  };
  // The change is captured by value because the returned lambda outlives the argument passed in.
  auto hub = [](const std::function<void(ImportRequest&)>& change) {
    return [change] {
      auto p = hub_import();
      change(p);
      return p;
    };
  };
  auto raw = [](const std::function<void(ImportRequest&)>& change) {
    return [change] {
      auto p = raw_import();
      change(p);
      return p;
    };
  };
  const std::string kIdRule = "bad payload: operationId must contain 1 to 128 characters";
  const std::string kUnitIds = "bad payload: expected import unit ids must be unique lowercase sha256 digests";
  const std::string kSubset = "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units";
  const std::string kMismatch = "bad payload: expected import units do not match their repositories";
  const std::string kHubShape = "bad payload: expected Hugging Face repository plan is inconsistent";
  const std::string kRawShape = "bad payload: raw weights require one anonymous expected repository";
  const std::string kSlugForm = "bad payload: slug must already be normalized by the private model rule";
  const std::string kDigest = "bad payload: expectedRootSha256 must be a lowercase sha256 digest";
  // A changed request may break later rules too, and the message must come from the first. A
  // repeated unit id, for example, also puts the unit at odds with its repository's list, yet the
  // id rule answers. Several limits are tested from both sides, such as 128 bytes accepted and 129
  // refused.
  const Case cases[] = {
      {"hub as probed", hub([](auto&) {}), "ok"},
      {"raw as probed", raw([](auto&) {}), "ok"},
      {"operationId of 128 bytes", hub([](auto& p) { p.operation_id = std::string(128, 'o'); }), "ok"},
      {"operationId of 129 bytes", hub([](auto& p) { p.operation_id = std::string(129, 'o'); }), kIdRule},
      {"operationId of 50 characters in 130 bytes", hub([](auto& p) {
         // The limit is judged in bytes: 40 signs of 3 bytes and 10 letters make 130, over 128, in
         // just 50 characters.
         p.operation_id.clear();
         for (int i = 0; i < 40; ++i) p.operation_id += "\xE2\x82\xAC";  // the euro sign, 3 bytes
         // Kept out of the literal above, where the hex escape would take a following e as one
         // more digit.
         p.operation_id += std::string(10, 'e');
       }),
       kIdRule},
      {"operationId empty", hub([](auto& p) { p.operation_id.clear(); }), kIdRule},
      {"operationId of spaces", hub([](auto& p) { p.operation_id = "   "; }), kIdRule},
      {"operationId with spaces around", hub([](auto& p) { p.operation_id = " id "; }), "ok"},
      {"path relative", hub([](auto& p) { p.path = "srv/hf"; }), "bad payload: path must be absolute"},
      {"path with a leading blank", hub([](auto& p) { p.path = " /x"; }), "bad payload: path must be absolute"},
      {"path blank", hub([](auto& p) { p.path = " "; }), "bad payload: path is required"},
      {"path climbing", hub([](auto& p) { p.path = "/a/../b"; }), "path traversal ('..') is not allowed"},
      {"path not the canonical one", hub([](auto& p) { p.path = "/srv/hf/"; }),
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"selection empty", hub([](auto& p) { p.selected_unit_ids.clear(); }), kSubset},
      {"selection repeated", hub([](auto& p) {
         p.selected_unit_ids = {kQuantId, kQuantId};
       }),
       kSubset},
      {"selection unknown", hub([](auto& p) { p.selected_unit_ids = {kRawId}; }), kSubset},
      {"unit id in upper case", hub([](auto& p) {
         // The repository's list gets the same new id, so unit and list still agree and the upper
         // case is what is refused. The old id stays in the selection, which shows that unit ids
         // are judged before the selection.
         std::get<ProbeImportUnit::GgufQuant>(p.expected.units[0].value).id = std::string(64, 'A');
         p.expected.repositories[0].unit_ids = {std::string(64, 'A')};
       }),
       kUnitIds},
      {"unit id twice",
       hub([](auto& p) { std::get<ProbeImportUnit::Repository>(p.expected.units[1].value).id = kQuantId; }), kUnitIds},
      {"unit size of 2^53",
       hub([k2p53](auto& p) { std::get<ProbeImportUnit::Repository>(p.expected.units[1].value).size_bytes = k2p53; }),
       kUnitIds},
      {"unit size of 2^53 - 1", hub([k2p53](auto& p) {
         std::get<ProbeImportUnit::Repository>(p.expected.units[1].value).size_bytes = k2p53 - 1;
       }),
       "ok"},
      {"2048 units", hub([](auto& p) {
         p.expected = many_units(2048);
         p.selected_unit_ids = {p.expected.units[7].id()};
       }),
       "ok"},
      {"2049 units", hub([](auto& p) {
         // One above the limit; ids, list and total stay consistent, so the count is the cause.
         p.expected = many_units(2049);
         p.selected_unit_ids = {p.expected.units[7].id()};
       }),
       "bad payload: expected import units must contain 1 to 2048 entries"},
      {"move of part of a repository", hub([](auto& p) {
         p.mode = ImportMode::Move;
         p.expected = many_units(2);
         // many_units clones a unit whose move is closed. Opening it leaves the partial selection
         // as the cause: unit 1 is chosen, unit 0 of the same repository is not.
         for (auto& u : p.expected.units) std::get<ProbeImportUnit::Repository>(u.value).modes.move = {true, {}};
         p.selected_unit_ids = {p.expected.units[1].id()};
       }),
       "bad payload: move requires every import unit of repository org/tiny"},
      {"copy of part of a repository", hub([](auto& p) {
         p.expected = many_units(2);
         p.selected_unit_ids = {p.expected.units[1].id()};
       }),
       "ok"},
      {"closed mode with its reason", hub([](auto& p) { p.mode = ImportMode::Move; }),
       "bad payload: source cannot be renamed safely because it contains an absolute symlink"},
      {"closed mode without a reason", hub([](auto& p) {
         p.mode = ImportMode::Link;
         // With no reason to quote, the message falls back to naming the mode. The quant's link
         // stays open, so one closed unit in the selection is enough.
         std::get<ProbeImportUnit::Repository>(p.expected.units[1].value).modes.link = {false, {}};
       }),
       "bad payload: selected import mode Link is unavailable"},
      {"closed mode of an unselected unit", hub([](auto& p) {
         p.mode = ImportMode::Move;
         // The quant is the whole of org/llama, so move takes a complete repository. The reply's
         // own move is closed, yet the request passes: the selected units' modes decide.
         p.selected_unit_ids = {kQuantId};
       }),
       "ok"},
      {"hub import with a slug", hub([](auto& p) { p.slug = "my-model"; }),
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"hub import with a digest", hub([](auto& p) { p.expected_root_sha256 = std::string(64, 'd'); }),
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"raw import without a slug", raw([](auto& p) { p.slug.reset(); }),
       "bad payload: slug is required for raw weights"},
      {"raw slug with capitals and a blank", raw([](auto& p) { p.slug = "My Model"; }), kSlugForm},
      {"raw slug of 65 bytes", raw([](auto& p) { p.slug = std::string(65, 'm'); }), kSlugForm},
      {"raw slug of 64 bytes", raw([](auto& p) { p.slug = std::string(64, 'm'); }), "ok"},
      {"raw slug empty", raw([](auto& p) { p.slug = ""; }), kSlugForm},
      {"digest of 64 lowercase digits", raw([](auto& p) { p.expected_root_sha256 = std::string(64, 'e'); }), "ok"},
      {"digest of 63 digits", raw([](auto& p) { p.expected_root_sha256 = std::string(63, 'e'); }), kDigest},
      {"digest of 65 digits", raw([](auto& p) { p.expected_root_sha256 = std::string(65, 'e'); }), kDigest},
      {"digest in upper case", raw([](auto& p) { p.expected_root_sha256 = std::string(64, 'E'); }), kDigest},
      {"unit listed by two repositories", hub([](auto& p) { p.expected.repositories[1].unit_ids.push_back(kQuantId); }),
       kMismatch},
      {"unit listed by none", hub([](auto& p) { p.expected.repositories[1].unit_ids = {kQuantId}; }), kMismatch},
      {"unit of another revision", hub([](auto& p) {
         std::get<ProbeImportUnit::Repository>(p.expected.units[1].value).revision = fixtures::kLlamaRevision;
       }),
       kMismatch},
      {"repository revision in upper case", hub([](auto& p) {
         // Changed in the repository and its unit together to keep them equal. Revisions may be in
         // upper case, unlike unit ids and the root digest.
         const std::string upper(40, 'F');
         p.expected.repositories[0].revision = upper;
         std::get<ProbeImportUnit::GgufQuant>(p.expected.units[0].value).revision = upper;
       }),
       "ok"},
      {"repository revision of 41 digits", hub([](auto& p) { p.expected.repositories[0].revision += "0"; }), kHubShape},
      {"repository sizes apart from the total", hub([](auto& p) { p.expected.total_bytes += 1; }), kHubShape},
      {"repository sizes overflowing", hub([](auto& p) {
         // 2^64 - 1 plus 900 wraps around to 899, and the total is set to that same 899. A plain
         // unsigned sum would match, so the refusal depends on noticing the overflow.
         p.expected.repositories[0].size_bytes = ~std::uint64_t{0};
         p.expected.total_bytes = p.expected.repositories[1].size_bytes - 1;
       }),
       kHubShape},
      {"repoCount apart from the repositories", hub([](auto& p) { p.expected.repo_count = 3; }), kHubShape},
      {"repository without an id", hub([](auto& p) { p.expected.repositories[1].hf_repo = " \t"; }), kHubShape},
      {"repository path climbing", hub([](auto& p) { p.expected.repositories[1].source_relative_path = "hub/../x"; }),
       kHubShape},
      {"repository at the source itself", hub([](auto& p) { p.expected.repositories[1].source_relative_path = "."; }),
       "ok"},
      {"raw reply with repoCount 0", raw([](auto& p) { p.expected.repo_count = 0; }), kRawShape},
      {"raw reply with a total apart from its unit", raw([](auto& p) { p.expected.total_bytes = 4095; }), kRawShape},
      {"raw reply with a hub unit", raw([](auto& p) {
         p.expected.units = fixtures::hub_reply().units;
         // Trimmed to the quant, so there is still one unit but of the wrong kind. The selected
         // raw id is no longer among the units, so this also puts the shape rule ahead of the
         // selection rule.
         p.expected.units.resize(1);
       }),
       kRawShape},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_import_payload(c.payload())), c.outcome) << c.name;
}

TEST(RequestValidation, OperationIdIsUsedUntrimmed) {
  // The rule judges the trimmed id but hands nothing back: the caller keeps the id as sent.
  EXPECT_TRUE(validate_cancel_payload({" id "}));
  EXPECT_EQ(outcome(validate_cancel_payload({std::string(129, 'c')})),
            "bad payload: operationId must contain 1 to 128 characters");
}

TEST(RequestValidation, CleanupSequence) {
  // Operation id, mode, slug and digest are dropped; the three fields are passed by position.
  auto cleanup = [](const ImportRequest& p) {
    return CleanupRequest{p.path, p.expected, p.selected_unit_ids};
  };
  // No mode is open to the raw unit but copy; clean-up asks for none.
  auto closed = raw_import();
  // Id and size stay as in the fixture, so shape and selection still hold. Each closed mode has
  // its own reason, and the c that the import reports is the third, that of copy.
  closed.expected.units[0] = ProbeImportUnit{
      ProbeImportUnit::RawWeights{kRawId, "my-model", 4096, {{false, "a"}, {false, "b"}, {false, "c"}}}};
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(closed))), "ok");
  EXPECT_EQ(outcome(validate_import_payload(closed)), "bad payload: c");

  // Ownership is judged before the shape.
  auto referenced = hub_import();
  referenced.expected.source_ownership = SourceOwnership::Referenced;
  // Seven against two listed repositories would be refused by itself; with both changes present,
  // the message shows which rule ran first.
  referenced.expected.repo_count = 7;
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(referenced))),
            "bad payload: referenced cache sources are read-only");

  auto elsewhere = hub_import();
  elsewhere.path = "/srv/other";
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(elsewhere))),
            "bad payload: path must equal the canonical path returned by the cleanup probe");
  auto climbing = hub_import();
  // This also differs from the canonical path, so the traversal rule is seen to come first.
  climbing.path = "/srv/../hf";
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(climbing))), "path traversal ('..') is not allowed");

  auto shape = hub_import();
  // The fixture's ownership is External, which clean-up accepts, so the wrong count now reaches
  // the shape rule.
  shape.expected.repo_count = 7;
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(shape))),
            "bad payload: expected Hugging Face repository plan is inconsistent");
  auto none = hub_import();
  // Clean-up shares the import's selection rule: an empty list is refused, not read as a choice of
  // every unit.
  none.selected_unit_ids.clear();
  EXPECT_EQ(outcome(validate_cleanup_payload(cleanup(none))),
            "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units");
}

}  // namespace
}  // namespace tlvn::import
