#pragma once
// The body of one command task: cmd:host_status is answered here (the
// connection answers it through queue_host_status); every other kind goes
// to the first module of the registry that lists it, unless that module
// reports itself unavailable. Every command gets exactly one
// worker:command_response (unless its task is aborted with the connection);
// when even that reply cannot be queued within the terminal wait, the
// connection's reconnect signal is notified.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "link/json_dom.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/module_registry.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::link {

inline constexpr std::string_view kHostStatusKind = "cmd:host_status";
inline constexpr std::string_view kCommandResponseKind = "worker:command_response";

// The routing and handling of one command, without sending: the result that
// becomes the reply.
[[nodiscard]] boost::asio::awaitable<ModuleResult> route_command(std::string kind, CommandPayload payload,
                                                                 std::shared_ptr<const ModuleRegistry> registry,
                                                                 std::shared_ptr<const ModuleContext> ctx);

// route_command, then the reply through the terminal send.
[[nodiscard]] boost::asio::awaitable<void> run_command_task(std::string kind, std::string request_id, CommandPayload payload,
                                                            std::shared_ptr<const ModuleRegistry> registry,
                                                            std::shared_ptr<const ModuleContext> ctx);

// Answers cmd:host_status `request_id` of the connection whose tasks these
// are, in the same way as run_command_task: the request joins the build
// running now or waits for the next one. The requests that arrive while one
// build runs are answered together by one task (started here when none
// runs), which sends each its own reply with the build's shared text.
void queue_host_status(std::string request_id, const std::shared_ptr<const ModuleRegistry>& registry,
                       const std::shared_ptr<const ModuleContext>& ctx, CommandTaskList& tasks);

// The result of a command that needs neither a wait nor a module's handler,
// found on the calling thread: "not implemented" for a kind no module lists,
// and the refusal of a module whose status is immediate and unavailable.
// Nothing when the command needs its task (cmd:host_status, a handler, or a
// status check on the blocking pool).
[[nodiscard]] std::optional<ModuleResult> immediate_command_result(std::string_view kind,
                                                                   const ModuleRegistry& registry,
                                                                   const ModuleContext& ctx);

// Queues a reply through the terminal send; when it cannot be queued, logs the
// terminal warning and notifies the connection's reconnect signal. No reply
// is sent once the awaiting task has been aborted.
[[nodiscard]] boost::asio::awaitable<void> send_command_reply(WsMessage reply,
                                                              std::shared_ptr<const ModuleContext> ctx);

// worker:command_response with payload {requestId, success, data | error};
// the envelope has no requestId.
[[nodiscard]] WsMessage command_response_message(std::string request_id, ModuleResult result);

// The same reply for a successful cmd:host_status whose data is already
// written as compact JSON (shared by the replies of one build).
[[nodiscard]] WsMessage host_status_response_message(std::string request_id, std::shared_ptr<const std::string> data);

// The data of a successful cmd:host_status.
[[nodiscard]] Json build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx);

}  // namespace tlvn::link
