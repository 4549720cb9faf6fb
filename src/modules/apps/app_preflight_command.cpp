// cmd:app_preflight: the payload checked, the host application area's checks
// written back in their order.
#include "modules/apps/app_commands.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;

namespace {

// Keeps the order of the checks. The list is made as an array up front, so no checks at all still
// gives an empty "checks" array.
link::Json checks_json(const std::vector<hostapp::PreflightCheck>& checks) {
  link::Json list = link::Json::array();
  for (const auto& c : checks) {
    link::Json entry = link::Json::object();
    entry["id"] = c.id;
    entry["verdict"] = c.verdict;
    entry["detail"] = c.detail;
    entry["fix"] = c.fix;
    list.push_back(std::move(entry));
  }
  link::Json out = link::Json::object();
  out["checks"] = std::move(list);
  return out;
}

}  // namespace

asio::awaitable<link::ModuleResult> run_app_preflight(hostapp::PreflightPayload payload,
                                                      std::shared_ptr<const link::ModuleContext> ctx,
                                                      AppsOptions options) {
  // The path is checked here but is not part of the request below, so a bad one ends the command
  // before any check of the node runs.
  if (auto rule = validate_app_data_subdir(payload.data_subdir); !rule) co_return std::unexpected(rule.error());
  // Filled by position: the fields must keep the order of the request's declaration, above all the
  // two byte limits side by side.
  hostapp::AppPreflightRequest request{payload.host_port,
                                       payload.min_free_bytes,
                                       payload.min_memory_bytes,
                                       std::move(payload.proxy_base_url),
                                       std::move(payload.kernel_incompatible_from),
                                       std::move(payload.kernel_incompatible_reason),
                                       ctx->manifest_path};
  auto preflight = hostapp::run_app_preflight(std::move(request), std::move(options));
  auto checks = co_await std::move(preflight);
  // Only a preflight that produced no list is an error. Once there is a list, the answer is a
  // success whatever the verdicts say, so the receiver has to read each entry.
  if (!checks) co_return std::unexpected(link::ModuleError::other(std::move(checks).error()));
  co_return checks_json(*checks);
}

}  // namespace tlvn::modules::apps
