#pragma once
// The sources a planned file can come from, behind one interface: the shared
// origin (labelled "shared"), a peer under a transfer grant (its node name,
// else "LAN peer") and upstream ("upstream"). The planned fetch tries a
// file's sources in order through it and knows no kind of source itself: a
// new kind is one more implementation here.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "stage_operation/model_ref.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/planned_fetch.hpp"

namespace tlvn::transfer {

// One attempt's outcome: the SHA-256 the transfer computed on the way, when
// it did, or the source's failure.
using FetchAttempt = std::expected<std::optional<std::string>, PeerFetchError>;

class PlannedSource {
 public:
  virtual ~PlannedSource() = default;
  [[nodiscard]] virtual SourceKind kind() const = 0;
  // What the file's activity record names the source by.
  [[nodiscard]] virtual std::string label() const = 0;
  // One attempt at the file into `destination`, its partial file in the
  // plan's staging folder (resumed where the source can).
  [[nodiscard]] virtual boost::asio::awaitable<FetchAttempt> fetch(std::shared_ptr<const PlannedFetchContext> ctx,
                                                                   staging::ModelSourcePlanFile file,
                                                                   std::filesystem::path destination) const = 0;
};

// The implementation of a plan's source.
[[nodiscard]] std::unique_ptr<const PlannedSource> planned_source(const staging::ModelSourceRef& source);

}  // namespace tlvn::transfer
