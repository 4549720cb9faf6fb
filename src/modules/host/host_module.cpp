/*
 * Turns two directory commands into jobs for the blocking pool: each handler passes its payload
 * and a flag that selects creating or listing, the path is copied out, and the job's outcome
 * becomes the reply. Judging whether a path is acceptable is left to the host path functions the
 * job calls.
 */
#include "modules/host/host_module.hpp"

#include "core/engine_runtime.hpp"
#include "core/runtime.hpp"
#include "hostapp/host_browse.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/payload_member.hpp"

namespace tlvn::modules {

namespace {

// A missing path, or one that is not a text, counts as empty.
std::string host_payload_path(const link::Json& payload) {
  const auto* path = payload_member(payload, "path");
  return path != nullptr && path->is_string() ? path->get<std::string>() : std::string();
}

// Owns its copy of the path, so the pool thread holds nothing that belongs to the payload.
struct HostFsJob {
  bool mkdir = false;
  std::string path;
  link::ModuleResult operator()() const {
    if (!mkdir) return hostapp::browse_host_directory(path);
    auto made = hostapp::make_host_directory(path);
    if (made) return std::move(*made);
    const auto& error = made.error();
    // Only the BadPayload kind blames the caller; every other kind is reported as a plain failure
    // with the same text.
    return std::unexpected(error.kind == hostapp::HostPathError::Kind::BadPayload
                               ? link::ModuleError::bad_payload(error.text)
                               : link::ModuleError::other(error.text));
  }
};

// The payload reference stays valid because both handlers await this coroutine while the payload
// sits in their own frame. Starting it without awaiting it there would leave the reference
// dangling.
boost::asio::awaitable<link::ModuleResult> run_host_fs_job(bool mkdir, const link::Json& payload) {
  // A path on a hung mount blocks whoever looks at it: never the link's threads.
  auto job = spawn_blocking(HostFsJob{mkdir, host_payload_path(payload)});
  co_return co_await std::move(job);
}

}  // namespace

boost::asio::awaitable<link::ModuleResult> HostModule::host_mkdir(link::CommandPayload payload,
                                                                  std::shared_ptr<const link::ModuleContext>) {
  co_return co_await run_host_fs_job(true, payload.value);
}

boost::asio::awaitable<link::ModuleResult> HostModule::host_browse(link::CommandPayload payload,
                                                                   std::shared_ptr<const link::ModuleContext>) {
  co_return co_await run_host_fs_job(false, payload.value);
}

link::ModuleStatus HostModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "host filesystem controls unavailable in process runtime"};
  return {kName, true, "fixed browse scope /; system paths excluded"};
}

}  // namespace tlvn::modules
