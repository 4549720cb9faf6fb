#pragma once
// The error families of a planned-file fetch: PeerFetchError (what the fetch
// of one file ends with, with the failure class staging reports) and
// ChunkedDownloadError (what one HTTP download ends with).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/failure_class.hpp"

namespace tlvn::transfer {

inline constexpr std::uint8_t kNoClass = cache::kNoFailureClass;

enum class SourceKind : std::uint8_t { Origin = 0, Peer = 1, Upstream = 2 };
[[nodiscard]] std::string_view source_kind_text(SourceKind kind);  // "origin", "peer", "upstream"

struct SourceFailure;

class PeerFetchError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSource = 0,      // the text
    LocalIo = 1,            // "create staging subdirectory: {}"
    ClientBuild = 2,        // "build peer transfer client: {}"
    Origin = 3,             // the origin error's text, its class
    NoOrigin = 4,           // "shared origin is unavailable"
    Transfer = 5,           // the download's text
    Verification = 6,       // "file size differs from the plan", "{} mismatch"
    Unauthorized = 7,       // the rejection text after a renewal
    CancelledChecked = 8,   // before verification
    Cancelled = 9,          // during a transfer or hashing
    HashTaskFailed = 10,    // "hash task failed: {}"
    AllSourcesFailed = 11,  // "all assigned sources failed for {} ({})"
  };
  PeerFetchError(Kind kind, std::string text, std::uint8_t origin_class = kNoClass)
      : kind_(kind), text_(std::move(text)), origin_class_(origin_class) {}
  static PeerFetchError all_sources_failed(std::string rel_path, std::vector<SourceFailure> failures);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The plain text (for the all-sources case: the whole list).
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::uint8_t failure_class() const;
  [[nodiscard]] const std::vector<SourceFailure>& failures() const;

 private:
  Kind kind_;
  std::string text_;
  std::uint8_t origin_class_ = kNoClass;
  std::shared_ptr<std::vector<SourceFailure>> failures_;
};

struct SourceFailure {
  SourceKind kind = SourceKind::Peer;
  PeerFetchError error;
  bool during_verification = false;
};

struct FetchedFile {
  std::uint64_t size = 0;
  std::optional<SourceKind> kind;  // none: nothing had to be transferred
};

class ChunkedDownloadError {
 public:
  // SourceSizeDiffers: the source stated (in a 206's or a 416's
  // "content-range") a whole length other than the planned size; the source
  // fails at once, whatever the path.
  enum class Kind : std::uint8_t { GrantRejected, RangeIgnored, Cancelled, Failed, SourceSizeDiffers };
  static ChunkedDownloadError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static ChunkedDownloadError source_size_differs(std::uint64_t bytes) {
    return {Kind::SourceSizeDiffers, "source file size differs from the plan: " + std::to_string(bytes) + " bytes"};
  }
  static ChunkedDownloadError grant_rejected() { return {Kind::GrantRejected, {}}; }
  static ChunkedDownloadError range_ignored() { return {Kind::RangeIgnored, {}}; }
  static ChunkedDownloadError cancelled() { return {Kind::Cancelled, {}}; }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string display() const;

 private:
  ChunkedDownloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

inline constexpr std::string_view kGrantRejectedText = "peer transfer grant rejected";

}  // namespace tlvn::transfer
