/*
 * Runs the docker program as a child process and turns its captured output into results for pulls,
 * inspections and log reads. Each command goes through run_docker_cli, which builds the child's
 * environment, but they treat failure differently: a pull returns an error text, an inspection a
 * default result, a log read an empty string. No state is kept between calls.
 */
#include "hostapp/docker_cli.hpp"

#include <nlohmann/json.hpp>

#include "core/child_process.hpp"
#include "util/text.hpp"

namespace tlvn::hostapp {

namespace {

std::vector<std::string> docker_child_env(const DockerCliEnv& extra_env) {
  auto env = environment_without_prefix("TLVN_HANDOVER_");
  for (const auto& [name, value] : extra_env) {
    // An inherited entry of the same name goes first, so the child sees one value per name.
    // Requiring '=' right after the name keeps "PATHS=x" when the name is "PATH".
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    env.push_back(name + "=" + value);
  }
  return env;
}

// Walks down by pointer, so only the final string is copied. A missing key, a non-object on the
// way or a non-string at the end gives nullopt.
std::optional<std::string> text_at(const nlohmann::ordered_json& value, std::initializer_list<const char*> path) {
  const nlohmann::ordered_json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The first non-empty address among the container's networks, in the
// inspection's order, else the legacy top-level one.
std::string container_ip(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return {};
  if (const auto networks = settings.find("Networks"); networks != settings.end() && networks->is_object()) {
    for (const auto& [name, network] : networks->items()) {
      if (auto ip = text_at(network, {"IPAddress"}); ip && !ip->empty()) return *ip;
    }
  }
  return text_at(settings, {"IPAddress"}).value_or("");
}

}  // namespace

std::expected<DockerCliOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                           const DockerCliEnv& extra_env) {
  auto ran = run_child_captured(ChildRequest{"docker", args, docker_child_env(extra_env)});
  if (!ran) return std::unexpected("failed to exec docker: " + ran.error());
  return DockerCliOutput{util::lossy_utf8(ran->out), util::lossy_utf8(ran->err), ran->exit_code == 0};
}

std::expected<void, std::string> pull_app_image(std::string_view image) {
  auto pulled = run_docker_cli({"pull", std::string(image)});
  if (!pulled) return std::unexpected(std::move(pulled).error());
  if (!pulled->success) return std::unexpected("docker pull failed: " + std::string(util::trim(pulled->err)));
  return {};
}

ContainerInspection inspect_app_container(std::string_view name) {
  auto ran = run_docker_cli({"inspect", std::string(name)});
  if (!ran || !ran->success) return {};
  // The ordered form keeps the networks in the order the engine listed them.
  const auto doc = nlohmann::ordered_json::parse(ran->out, nullptr, false);
  // The parse is told not to throw, so malformed output arrives as a discarded value and, like an
  // empty array, reads as not found.
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return {};
  const auto& first = doc.front();
  ContainerInspection out;
  out.exists = true;
  if (const auto state = first.find("State"); state != first.end() && state->is_object()) {
    if (const auto running = state->find("Running"); running != state->end() && running->is_boolean())
      out.running = running->get<bool>();
  }
  out.status = text_at(first, {"State", "Status"}).value_or("");
  // Health stays nullopt when the container reports none, while a missing status becomes an empty
  // string.
  out.health = text_at(first, {"State", "Health", "Status"});
  out.image = text_at(first, {"Config", "Image"});
  if (const auto settings = first.find("NetworkSettings"); settings != first.end()) {
    out.ip = container_ip(*settings);
  }
  return out;
}

std::string docker_logs_tail(std::string_view name) {
  auto ran = run_docker_cli({"logs", "--tail", "40", std::string(name)});
  if (!ran) return {};
  // Standard output comes first, then standard error, so lines are not interleaved by time. The
  // exit status is not checked, so docker's own error message can be the text returned.
  return std::string(util::trim(ran->out + ran->err));
}

}  // namespace tlvn::hostapp
