#pragma once
// The one form of a module's commands: a table of rows {kind, time limit,
// handler}. The module's command list, the limits its commands run under and
// its dispatch all come from that table, so a new kind is one row and its
// handler. A module derives from TableModule<Self> and declares
//
//   static constexpr auto kCommandTable = std::to_array<link::CommandRow<Self>>({
//       {"cmd:some_kind", link::kNoTimeLimit, &Self::some_kind},
//   });
//
// after the declarations of its handlers.
#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::link {

// A row without a limit: its command runs until its handler ends.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0};

template <class Owner>
struct CommandRow {
  using Handler = boost::asio::awaitable<ModuleResult> (Owner::*)(CommandPayload payload,
                                                                  std::shared_ptr<const ModuleContext> ctx);
  std::string_view kind;  // compared byte for byte
  std::chrono::milliseconds time_limit = kNoTimeLimit;
  Handler handler = nullptr;
};

// The kinds of a table, in its order: what Module::commands() lists.
template <class Owner, std::size_t N>
[[nodiscard]] consteval std::array<std::string_view, N> command_kinds(const std::array<CommandRow<Owner>, N>& table) {
  std::array<std::string_view, N> kinds{};
  for (std::size_t i = 0; i < N; ++i) kinds[i] = table[i].kind;
  return kinds;
}

// `work` raced against `limit` scaled by `scale` (tests shorten the real
// wait; the text keeps the full figure): past it the handler is dropped where
// it stands, what it started stays, and the command fails with
// "<kind> exceeded worker timeout of <limit>ms".
[[nodiscard]] boost::asio::awaitable<ModuleResult> run_within_time_limit(std::string kind,
                                                                         boost::asio::awaitable<ModuleResult> work,
                                                                         std::chrono::milliseconds limit, double scale);

// "capability unavailable: <module> owns no command <kind>": what a module
// answers a kind it does not list (only a direct caller can give one).
[[nodiscard]] ModuleError unlisted_command(std::string_view module, std::string_view kind);

// A module whose commands are the rows of Derived::kCommandTable.
template <class Derived>
class TableModule : public Module {
 public:
  using Row = CommandRow<Derived>;
  // A handler's result and its context, as the rows' handlers spell them.
  using Reply = boost::asio::awaitable<ModuleResult>;
  using Context = std::shared_ptr<const ModuleContext>;

  [[nodiscard]] std::span<const std::string_view> commands() const final {
    static constexpr auto kKinds = command_kinds(Derived::kCommandTable);
    return kKinds;
  }

  [[nodiscard]] boost::asio::awaitable<ModuleResult> handle(std::string kind, Json payload,
                                                            std::shared_ptr<const ModuleContext> ctx) final {
    return handle_payload(std::move(kind), CommandPayload(std::move(payload)), std::move(ctx));
  }

  // The row of `kind`, run within its time limit when it has one. Handlers
  // that read a fixed record read it from the frame, so a name given twice
  // is refused.
  [[nodiscard]] boost::asio::awaitable<ModuleResult> handle_payload(std::string kind, CommandPayload payload,
                                                                    std::shared_ptr<const ModuleContext> ctx) final {
    const auto& table = Derived::kCommandTable;
    const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.kind == kind; });
    if (row == table.end()) co_return std::unexpected(unlisted_kind(kind));
    auto work = run(*row, std::move(payload), std::move(ctx));
    if (row->time_limit == kNoTimeLimit) co_return co_await std::move(work);
    auto limited = run_within_time_limit(std::move(kind), std::move(work), row->time_limit, time_limit_scale());
    co_return co_await std::move(limited);
  }

 protected:
  // Runs a listed kind: its row's handler. A module that serves some kinds by
  // other means in some state (the docker module in the process runtime)
  // overrides it.
  [[nodiscard]] virtual boost::asio::awaitable<ModuleResult> run(const Row& row, CommandPayload payload,
                                                                 std::shared_ptr<const ModuleContext> ctx) {
    return (static_cast<Derived*>(this)->*row.handler)(std::move(payload), std::move(ctx));
  }
  // The refusal of a kind the table does not list.
  [[nodiscard]] virtual ModuleError unlisted_kind(std::string_view kind) const {
    return unlisted_command(name(), kind);
  }
  // How much of each time limit is really waited.
  [[nodiscard]] virtual double time_limit_scale() const { return 1.0; }
};

}  // namespace tlvn::link
