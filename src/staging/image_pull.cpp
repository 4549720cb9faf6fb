/*
 * Supplies the steps of an image pull: splitting a reference into pull parameters, reading the
 * progress stream and turning its records into activity text. read_pull_to_end drives the stream,
 * taking one parsed record at a time from next_pull_progress_item and passing it to the caller's
 * callback, which can use pull_progress_text and emit_progress_throttled to report it. The
 * image-use marker is independent of the stream and never makes a caller fail.
 */
#include "staging/image_pull.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "util/digest.hpp"

#include "docker/running_containers.hpp"
#include "gateway/image_reference.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::staging {

ImagePullParameters image_pull_parameters(std::string_view reference) {
  auto parsed = gateway::parse_image_reference(reference);
  // A digest takes precedence: a tag written beside it is not passed on.
  if (parsed.has_digest()) return {parsed.repository + "@" + parsed.digest, ""};
  return {std::move(parsed.repository), std::move(parsed.tag)};
}

boost::asio::awaitable<docker::DockerResult<std::optional<link::Json>>> next_pull_progress_item(
    docker::DockerStream& stream) {
  auto read = stream.next_line();
  auto line = co_await std::move(read);
  if (!line) co_return std::unexpected(std::move(line).error());
  // Two layers are told apart: the outer expected carries a stream error, while an empty optional
  // inside it means a normal end.
  if (!*line) co_return std::nullopt;
  auto item = link::Json::parse(**line, nullptr, false);
  if (item.is_discarded()) {
    co_return std::unexpected(docker::DockerError::json("the pull's progress stream holds a line that is no JSON"));
  }
  if (item.is_object()) {
    // A null error member counts as no error. One that is not a string is reported as its JSON
    // text, so {"error":{"code":5}} yields {"code":5}.
    const auto error = item.find("error");
    if (error != item.end() && !error->is_null()) {
      co_return std::unexpected(
          docker::DockerError::transport(error->is_string() ? error->get<std::string>() : error->dump()));
    }
  }
  co_return std::optional<link::Json>(std::move(item));
}

boost::asio::awaitable<std::expected<void, std::string>> read_pull_to_end(
    docker::DockerStream& stream, std::string reference, ClockPtr clock,
    std::function<void(const link::Json&)> on_item) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // Each turn starts a new sleep, so the limit applies to the gap between lines and not to the
    // whole pull: twenty minutes with a line every ten seconds passes. Whichever side loses the
    // race is cancelled.
    auto race = next_pull_progress_item(stream) || clock->sleep(kImagePullIdleLimit);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
      co_return std::unexpected(fmt::format("pull {}: no progress for {} seconds; the registry stalled", reference,
                                            kImagePullIdleLimit.count()));
    }
    auto& item = std::get<0>(outcome);
    if (!item) co_return std::unexpected(fmt::format("pull {}: {}", reference, item.error().display()));
    if (!*item) co_return std::expected<void, std::string>{};
    if (on_item) on_item(**item);
  }
}

std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir, std::string_view reference) {
  // Hashing gives one flat file name; the slashes in a reference would otherwise create nested
  // directories.
  return runtime_dir / "image-use" / util::fnv1a64_hex(reference);
}

bool is_tagged_image(std::string_view repo_tag) { return repo_tag != "<none>:<none>"; }

// Writing the same content again is intended, since it renews the modification time that counts as
// the last use.
void record_image_use(const std::filesystem::path& runtime_dir, std::string_view reference) {
  const auto marker = image_use_marker_path(runtime_dir, reference);
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return;
  (void)util::write_file_atomic(marker, reference);
}

std::string pull_progress_text(const link::Json& item) {
  std::string text;
  if (item.is_object()) {
    // The order is fixed by this list, not by the record: status "Downloading" and id "a1b2"
    // without progress give "Downloading · a1b2".
    for (const char* key : {"status", "id", "progress"}) {
      const auto member = item.find(key);
      if (member == item.end() || !member->is_string()) continue;
      const auto& value = member->get_ref<const std::string&>();
      if (value.empty()) continue;
      if (!text.empty()) text += " \u00b7 ";
      text += value;
    }
  }
  return text.empty() ? std::string("pulling image layers") : text;
}

void emit_progress_throttled(const ActivityProgressHandle& handle, std::string_view text) {
  {
    // Test and stamp share one lock, so two callers cannot both pass within the same second. The
    // snapshot goes out after the lock is released.
    std::lock_guard hold(*handle.mutex);
    const auto now = handle.clock->steady_now();
    // With a last emit at 10.0 s, a line at 10.9 s is dropped and one at 11.0 s goes out. A
    // dropped line leaves the stamp alone; otherwise a steady flow would never emit.
    if (now - handle.state->last_emit < std::chrono::seconds(1)) return;
    handle.state->last_emit = now;
  }
  activity_emit_snapshot(handle, text, std::nullopt, std::nullopt);
}

}  // namespace tlvn::staging
