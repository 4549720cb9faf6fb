/*
 * Turns the fetch layer's error values into display text and into the numeric failure class
 * reported for them. A PeerFetchError made from several source failures builds its text once, at
 * creation, but works its class out of the stored failures on each call. A ChunkedDownloadError
 * picks a fixed text by kind or gives back the one it was made with.
 */
#include "transfer/fetch/fetch_errors.hpp"

#include <memory>

#include "stage_operation/stage_operation.hpp"

namespace tlvn::transfer {

std::string_view source_kind_text(SourceKind kind) {
  switch (kind) {
    case SourceKind::Origin:
      return "origin";
    case SourceKind::Peer:
      return "peer";
    case SourceKind::Upstream:
      return "upstream";
  }
  return "peer";
}

PeerFetchError PeerFetchError::all_sources_failed(std::string rel_path, std::vector<SourceFailure> failures) {
  std::string list;
  for (const auto& f : failures) {
    if (!list.empty()) list += "; ";
    list += source_kind_text(f.kind);
    if (f.during_verification) list += " integrity check";
    list += ": ";
    list += f.error.display();
  }
  // The list reads like "peer: <text>; origin integrity check: <text>" and must be finished before
  // the failures are moved into the error below.
  PeerFetchError error(Kind::AllSourcesFailed, "all assigned sources failed for " + rel_path + " (" + list + ")");
  error.failures_ = std::make_shared<std::vector<SourceFailure>>(std::move(failures));
  return error;
}

std::string PeerFetchError::display() const { return text_; }

const std::vector<SourceFailure>& PeerFetchError::failures() const {
  // Errors of the other kinds hold no list; a shared empty one lets the function return a
  // reference that stays valid.
  static const std::vector<SourceFailure> kNone;
  return failures_ ? *failures_ : kNone;
}

std::uint8_t PeerFetchError::failure_class() const {
  switch (kind_) {
    case Kind::InvalidSource:
    case Kind::CancelledChecked:
    case Kind::Cancelled:
      return kNoClass;
    case Kind::LocalIo:
      return 10;
    case Kind::ClientBuild:
    case Kind::Transfer:
    case Kind::Verification:
      return 8;
    case Kind::Origin:
      return origin_class_;
    case Kind::NoOrigin:
      return 9;
    case Kind::Unauthorized:
      return 11;
    case Kind::HashTaskFailed:
      return 0;
    case Kind::AllSourcesFailed: {
      std::optional<std::uint8_t> shared;
      for (const auto& f : failures()) {
        const auto c = f.error.failure_class();
        // Failures without a class have no say. Classes 9 and 9 give 9, 9 and 10 give 8, and a
        // list with no class at all gives 8.
        if (c == kNoClass) continue;
        if (shared && *shared != c) return 8;
        shared = c;
      }
      return shared.value_or(8);
    }
  }
  return kNoClass;
}

std::string ChunkedDownloadError::display() const {
  switch (kind_) {
    case Kind::GrantRejected:
      return std::string(kGrantRejectedText);
    case Kind::Cancelled:
      return std::string(staging::kTransferCancelledText);
    case Kind::RangeIgnored:
      return "source does not honour byte ranges";
    case Kind::Failed:
    case Kind::SourceSizeDiffers:
      return text_;
  }
  return text_;
}

}  // namespace tlvn::transfer
