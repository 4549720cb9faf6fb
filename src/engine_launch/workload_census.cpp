/*
 * Collects the texts that tell a deletion which models are in use, from two sources: engines
 * already running and launches still under way. take_deletion_census drives it, reading process
 * command lines or inspecting Docker containers depending on the runtime, then appending one text
 * per launch mark. Marks are shared through a mutex-guarded LaunchMarks, which each
 * LaunchCensusMark enters on construction and leaves on destruction. Container failures other than
 * a 404 on inspection yield an error instead of a partial list, since a missing entry would make a
 * used model look free.
 */
#include "engine_launch/workload_census.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/engine_runtime.hpp"
#include "docker/running_containers.hpp"
#include "engine_launch/process_workloads.hpp"

namespace tlvn::engine {

namespace {

std::string join_census_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // Compares addresses, not values, so a repeated item still gets its separator: {"a", "a"}
    // gives "a a".
    if (&item != &items.front()) out += ' ';
    out += item;
  }
  return out;
}

}  // namespace

LaunchCensusMark::LaunchCensusMark(std::shared_ptr<LaunchMarks> marks, std::string repo_dir_name)
    : marks_(std::move(marks)), repo_dir_name_(std::move(repo_dir_name)) {
  const std::lock_guard hold(marks_->mutex);
  marks_->repo_dir_names.insert(repo_dir_name_);
}

LaunchCensusMark::~LaunchCensusMark() {
  const std::lock_guard hold(marks_->mutex);
  // Erases through the iterator to drop a single entry. Two launches of one repository hold two
  // equal entries, and erasing by key would remove the other launch's mark too.
  if (const auto it = marks_->repo_dir_names.find(repo_dir_name_); it != marks_->repo_dir_names.end())
    marks_->repo_dir_names.erase(it);
}

void add_launch_marks(LaunchMarks& marks, WorkloadCensus& census) {
  const std::lock_guard hold(marks.mutex);
  for (const auto& name : marks.repo_dir_names) census.push_back("launch of " + name);
}

std::string census_text(const std::vector<std::string>& cmd, const std::optional<std::vector<std::string>>& env) {
  std::string text = join_census_items(cmd);
  // An environment that is present but empty still adds the space: {"serve"} with {} gives "serve
  // ".
  if (env) {
    text += ' ';
    text += join_census_items(*env);
  }
  return text;
}

boost::asio::awaitable<std::expected<WorkloadCensus, std::string>> census_engine_containers(
    docker::DockerClient client) {
  docker::ListContainersOptions options;
  auto list = client.list_containers(std::move(options));
  auto listed = co_await std::move(list);
  if (!listed) co_return std::unexpected("cannot list running containers: " + listed.error().display());
  WorkloadCensus census;
  for (const auto& container : *listed) {
    if (container.names.empty()) continue;
    // Docker reports names with a leading slash, which would defeat the managed-name check below.
    std::string_view name = container.names.front();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (!docker::is_managed_workload_container(name)) continue;
    if (!container.id) co_return std::unexpected(std::string("a running managed container has no id"));
    auto inspect = client.inspect_container(*container.id);
    auto inspected = co_await std::move(inspect);
    if (!inspected) {
      const auto& error = inspected.error();
      if (error.kind() == docker::DockerError::Kind::Status && error.status_code() == 404) continue;
      co_return std::unexpected(fmt::format("cannot inspect running container {}: {}", *container.id, error.display()));
    }
    // Without a config the command is unknown, so the model it uses cannot be ruled out.
    if (!inspected->has_config)
      co_return std::unexpected(fmt::format("running container {} has no config", *container.id));
    census.push_back(census_text(inspected->cmd, inspected->env));
  }
  co_return census;
}

std::expected<WorkloadCensus, link::ModuleError> census_unavailable_error(
    std::expected<WorkloadCensus, std::string> census) {
  if (!census)
    return std::unexpected(
        link::ModuleError::other("workload census unavailable, nothing deleted: " + std::move(census).error()));
  return std::move(*census);
}

boost::asio::awaitable<std::expected<WorkloadCensus, link::ModuleError>> take_deletion_census(
    std::shared_ptr<const link::ModuleContext> ctx) {
  auto& marks = ctx->state->part<LaunchMarks>();
  if (is_process_runtime()) {
    auto lines = running_process_command_lines(*process_workloads(*ctx));
    add_launch_marks(marks, lines);
    co_return lines;
  }
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(link::ModuleError::capability_unavailable(std::move(client).error()));
  auto census = census_engine_containers(std::move(*client));
  auto taken = co_await std::move(census);
  // A failed census gets no marks; its error goes on to be turned into the refusal.
  if (taken) add_launch_marks(marks, *taken);
  co_return census_unavailable_error(std::move(taken));
}

}  // namespace tlvn::engine
