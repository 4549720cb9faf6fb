#pragma once
// The workload census: one text per running engine container (its command
// arguments, then its environment, joined by spaces), so that a model named
// in either counts as in use and is neither evicted nor deleted.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::engine {

using WorkloadCensus = std::vector<std::string>;

// The census text of one container: Cmd joined by " ", then " " and Env
// joined by " " when it has an environment.
[[nodiscard]] std::string census_text(const std::vector<std::string>& cmd,
                                      const std::optional<std::vector<std::string>>& env);

// The running containers whose first name has a managed workload prefix, in
// Docker's list order. A container that went away before its inspection (404)
// is skipped; any other failure ends the whole census with its text.
boost::asio::awaitable<std::expected<WorkloadCensus, std::string>> census_engine_containers(
    docker::DockerClient client);

// The census for a deletion: a failed census refuses it with
// "workload census unavailable, nothing deleted: " and the census error.
[[nodiscard]] std::expected<WorkloadCensus, link::ModuleError> census_unavailable_error(
    std::expected<WorkloadCensus, std::string> census);

// A launch between its model's staging and the start of its engine: the
// engine is not in any census yet, so the model's repository is named by a
// census text of its own while this lives, and no eviction or deletion takes
// it from under the engine about to load it.
//
// The marks of a process live in one LaunchMarks, a part of its CommandState.
struct LaunchMarks {
  std::mutex mutex;
  std::multiset<std::string> repo_dir_names;  // under mutex
};

class LaunchCensusMark {
 public:
  LaunchCensusMark(std::shared_ptr<LaunchMarks> marks, std::string repo_dir_name);
  ~LaunchCensusMark();
  LaunchCensusMark(const LaunchCensusMark&) = delete;
  LaunchCensusMark& operator=(const LaunchCensusMark&) = delete;

 private:
  std::shared_ptr<LaunchMarks> marks_;
  std::string repo_dir_name_;
};

// Adds the census texts of the launches marked now.
void add_launch_marks(LaunchMarks& marks, WorkloadCensus& census);

// The census a deletion or a sweep takes before it touches the disk: the
// command lines of the live process workloads in the "process" runtime, else
// the managed engine containers. Fails with connect_docker's text as
// capability unavailable, or with the census_unavailable_error text.
// The workloads and marks are those of the process whose state `ctx` carries.
[[nodiscard]] boost::asio::awaitable<std::expected<WorkloadCensus, link::ModuleError>> take_deletion_census(
    std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::engine
