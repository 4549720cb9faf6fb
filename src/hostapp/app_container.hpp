#pragma once
// The node's own application container, kept in line with the manifest
// through the docker command line, blue/green: the running container is
// renamed "<name>-old", a new one is created and started from the manifest
// and its health awaited; on failure the new one is set aside as
// "<name>-failed" (or removed) and the previous one put back. Blocking: runs
// on the blocking pool, and two reconciles of one node must never overlap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/manifest.hpp"
#include "core/clock.hpp"

namespace tlvn::hostapp {

// {ok, note, container}: how the new container's health was established and
// a fresh inspection of it; or the first failure's text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> reconcile_app_container(
    const Manifest& manifest, const std::filesystem::path& runtime_dir, Clock& clock = *real_clock());

// Stops the failed new container and keeps it under `failed_name`; the note
// (a line feed first) says where, or is empty when it had to be removed.
[[nodiscard]] std::string rollback_app_container(std::string_view name, std::string_view failed_name);
// Renames the previous container back and starts it again when it was running.
void restore_previous_container(std::string_view name, std::string_view old_name, bool existed, bool was_running);

// One HTTP/1.0 GET /health: the status code, or why there is none. Bounded:
// 2 s to connect, 3 s per write and read.
[[nodiscard]] std::expected<std::uint16_t, std::string> probe_http_health(std::string_view host, std::uint16_t port);

}  // namespace tlvn::hostapp
