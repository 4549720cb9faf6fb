#pragma once
// The state that commands leave behind in the worker and that outlives the
// connection which started them: an operation started before a reconnect
// goes on, and the next connection's commands must find it. The daemon makes
// one per process and hands it to every connection's module context; a test
// makes its own, so no two tests share it.
//
// Each area keeps its part as a type of its own (a default-constructible
// object behind its own lock) and asks for it by type: the areas that own
// such state lie above the core and the link, which hold this object without
// knowing what is in it.
//
//   auto& slot = ctx->state->part<handover::AbortFinalizationSlot>();
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tlvn {

class CommandState {
 public:
  CommandState() = default;
  CommandState(const CommandState&) = delete;
  CommandState& operator=(const CommandState&) = delete;

  // The one `T` of this object, made on first use; lives as long as it.
  template <class T>
  [[nodiscard]] T& part() {
    std::lock_guard lock(mu_);
    auto& slot = parts_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  // The same part, shared: for a task that may outlive the caller's hold on
  // this object.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> shared_part() {
    T& part_ref = part<T>();
    std::lock_guard lock(mu_);
    return std::shared_ptr<T>(parts_.at(std::type_index(typeid(T))), &part_ref);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> parts_;  // under mu_
};
using CommandStatePtr = std::shared_ptr<CommandState>;

}  // namespace tlvn
