#pragma once
// The base of a module whose command handlers are not in this build yet: the
// module still lists its commands and reports its real availability, and each
// of its commands is answered with a plain error that names the kind. A real
// module replaces this base with link::Module and its own handle().
#include <string>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class UnbuiltModule : public link::Module {
 public:
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(std::string kind, link::Json payload,
                                                                  std::shared_ptr<const link::ModuleContext> ctx) override;
};

// "<kind> is not available in this build yet"
[[nodiscard]] std::string not_built_yet_text(std::string_view kind);

}  // namespace tlvn::modules
