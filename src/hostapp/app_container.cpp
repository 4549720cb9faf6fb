/*
 * Replaces the application container with one made from a manifest. reconcile_app_container checks
 * the manifest and its folders, obtains the image and reads the secrets before it renames the
 * current container aside; then it creates and starts the new one under the same name and polls
 * its health. The old container is removed only once health is proven. When docker refuses the
 * start or the health check fails, the new container is stopped and set aside under a "-failed"
 * name, and the old one gets its name back and is started if it had been running.
 */
#include "hostapp/app_container.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "cache/bind_source.hpp"
#include "cache/folder_policy.hpp"
#include "hostapp/docker_cli.hpp"
#include "hostapp/host_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::hostapp {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kHealthWaitSeconds = 60;
constexpr std::string_view kClaimCodeSecret = "TLVN_CLAIM_CODE";
constexpr std::string_view kFatalMarker = "[controller] FATAL:";

bool is_blank(std::string_view s) { return util::trim(s).empty(); }

// The whole text must be digits and fit 16 bits: "8080" passes, while "", "+80", "80/tcp" and
// "70000" give nothing.
std::optional<std::uint16_t> decimal_u16(std::string_view text) {
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The "--gpus" value, or none for no flag.
std::optional<std::string> gpus_flag(const Gpus& gpus) {
  if (const auto* word = std::get_if<std::string>(&gpus)) {
    if (*word == "none") return std::nullopt;
    return *word;
  }
  const auto& indices = std::get<std::vector<std::uint32_t>>(gpus);
  // An empty index list asks for no GPU, just as the word "none" does.
  if (indices.empty()) return std::nullopt;
  return "device=" + fmt::format("{}", fmt::join(indices, ","));
}

// Secret values travel in the client's environment, never on its command
// line, where any local user could read them from /proc: "-e NAME" makes the
// client take the value from there.
std::vector<std::string> create_arguments(const Manifest& m, const fs::path& runtime_dir,
                                          const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> args = {"create", "--name", m.container_name};
  if (!m.restart_policy.empty() && m.restart_policy != "no") args.insert(args.end(), {"--restart", m.restart_policy});
  args.insert(args.end(), {"--network", m.network_mode});
  if (auto gpus = gpus_flag(m.gpus)) args.insert(args.end(), {"--gpus", std::move(*gpus)});
  args.insert(args.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
  const auto runtime = runtime_dir.string();
  // This folder and the data root keep their host path inside the container. The docker daemon
  // behind the mounted socket resolves bind sources on the host, so a path means the same to it
  // and to the container.
  args.insert(args.end(), {"-v", runtime + ":" + runtime});
  args.insert(args.end(), {"-v", m.data_root + ":" + m.data_root});
  for (const auto& disk : m.cache_disks) {
    // A missing or blank container path falls back to the host path: a read-only disk at /mnt/a
    // becomes "/mnt/a:/mnt/a:ro".
    const bool own_target = disk.container_path && !is_blank(*disk.container_path);
    const auto& target = own_target ? *disk.container_path : disk.host_path;
    args.insert(args.end(), {"-v", disk.host_path + ":" + target + (disk.read_only ? ":ro" : "")});
  }
  for (const auto& [key, value] : m.env) args.insert(args.end(), {"-e", key + "=" + value});
  for (const auto& [name, value] : secrets) args.insert(args.end(), {"-e", name});
  // Publishing ports has no effect on the host network, so the flags are left out there. Docker
  // wants the host's port first: container port "80/tcp" on host port 8080 gives "8080:80/tcp".
  if (m.network_mode != "host") {
    for (const auto& [container_port, host_port] : m.ports)
      args.insert(args.end(), {"-p", std::to_string(host_port) + ":" + container_port});
  }
  // The image must come after the options: docker takes whatever follows it as the command to run
  // in the container.
  args.push_back(m.image);
  return args;
}

std::expected<std::map<std::string, std::string>, std::string> read_secret_files(const Manifest& m) {
  std::map<std::string, std::string> secrets;
  for (const auto& [name, path] : m.secrets_ref) {
    auto text = util::read_file(path);
    if (!text) {
      // Only the claim code's file may be absent, and then no "-e" flag is made for it. Another
      // missing file, or a claim code file that exists but cannot be read, ends the whole run.
      if (name == kClaimCodeSecret && text.error().code() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected("cannot read secret files: " + util::lossy_utf8(path) + ": " + text.error().display());
    }
    if (!util::is_valid_utf8(*text))
      return std::unexpected("cannot read secret files: " + util::lossy_utf8(path) + ": not valid UTF-8 text");
    // Trimming drops the line feed that usually ends a text file, which would otherwise become
    // part of the secret.
    secrets.emplace(name, std::string(util::trim(*text)));
  }
  return secrets;
}

// The policy is asked before anything is created: a data root patched into a
// system tree must leave nothing there. The nearest existing ancestor is
// resolved (links followed) and judged with the rest of the path; only then
// are the missing folders made, below that ancestor, and the result checked
// as a mount source.
std::expected<void, std::string> prepare_data_root(const std::string& data_root) {
  std::error_code ec;
  const fs::path target = fs::absolute(fs::path(data_root), ec).lexically_normal();
  auto at = resolve_absolute_ancestor(ec ? fs::path(data_root) : target);
  if (!at) {
    return std::unexpected(cache::BindSourceError{cache::BindSourceError::Kind::Unresolvable,
                                                  std::string(util::trim(data_root)), at.error()}
                               .text());
  }
  auto verdict = cache::evaluate_cache_folder_policy(at->resolved().string());
  if (verdict.outcome != cache::CacheFolderPolicy::Allowed) return std::unexpected(std::move(verdict.reason));
  // Creation starts from the ancestor that was just judged, not from the text of the path, so it
  // works on what the policy has seen.
  if (auto made = create_missing_directories(*at); !made)
    return std::unexpected(fmt::format("cannot create dataRoot {}: {}", data_root, made.error().display()));
  if (auto checked = cache::policy_checked_host_path(data_root); !checked)
    return std::unexpected(checked.error().text());
  return {};
}

// A worker looks only at its own variable; in other modes TLVN_PORT goes before PORT. A value that
// is no plain port number is passed over: TLVN_PORT "abc" with PORT "9000" gives 9000, and with
// neither usable the result is 8080.
std::uint16_t health_port(const Manifest& m) {
  const bool worker = m.mode == "worker";
  const std::vector<std::string_view> keys = worker ? std::vector<std::string_view>{"TLVN_WORKER_HEALTH_PORT"}
                                                    : std::vector<std::string_view>{"TLVN_PORT", "PORT"};
  for (auto key : keys) {
    const auto it = m.env.find(std::string(key));
    if (it == m.env.end()) continue;
    if (auto port = decimal_u16(it->second)) return *port;
  }
  return worker ? 8001 : 8080;
}

// The note on success, the reason on failure.
std::expected<std::string, std::string> wait_for_health(const Manifest& m, Clock& clock) {
  const auto port = health_port(m);
  const auto started = clock.steady_now();
  std::string note;
  for (;;) {
    // Measured on the clock rather than by counting rounds, so slow docker and HTTP calls use up
    // the 60 seconds too.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started);
    if (elapsed.count() >= kHealthWaitSeconds) break;
    const auto seen = inspect_app_container(m.container_name);
    if (seen.status == "exited" || seen.status == "dead")
      return std::unexpected(fmt::format("container exited (status: {})", seen.status));
    // Docker's own healthcheck decides once it has a verdict. While it is still "starting", or the
    // image defines none, the HTTP probe below can settle the matter.
    if (seen.health == "healthy") return std::string("docker healthcheck: healthy");
    if (seen.health == "unhealthy") return std::unexpected(std::string("docker healthcheck reports unhealthy"));
    // A container on the host network shares the host's loopback. On other networks the address
    // can still be empty, and the round then ends without a probe.
    const std::string host = m.network_mode == "host" ? std::string("127.0.0.1") : seen.ip;
    if (!host.empty()) {
      auto status = probe_http_health(host, port);
      if (status && *status == 200) return fmt::format("HTTP 200 on {}:{}/health", host, port);
      // Any other answer is only noted, since the application may still be starting; the latest
      // note ends up in the timeout message.
      note = status ? fmt::format("HTTP {} on {}:{}/health", *status, host, port) : std::move(status).error();
    }
    clock.sleep_blocking(std::chrono::seconds(1));
  }
  // A container that never proved healthy is no replacement for the one that
  // was serving, however steadily it runs.
  return std::unexpected(fmt::format("timed out after {}s ({})", kHealthWaitSeconds, note));
}

// A line feed and the first line of the tail that carries the application's
// fatal marker, trimmed; empty when none does.
std::string fatal_line(std::string_view tail) {
  while (!tail.empty()) {
    const auto end = tail.find('\n');
    const auto line = tail.substr(0, end);
    if (line.find(kFatalMarker) != std::string_view::npos) return "\n" + std::string(util::trim(line));
    // The last line may lack a line feed. Stopping here is needed because npos + 1 wraps to 0, so
    // nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    tail.remove_prefix(end + 1);
  }
  return {};
}

// A container that does not exist is reported as JSON null, not as an object with "exists" false.
Json container_object(const ContainerInspection& c) {
  if (!c.exists) return nullptr;
  return Json{{"exists", true},
              {"running", c.running},
              {"status", c.status},
              {"health", c.health ? Json(*c.health) : Json(nullptr)},
              {"image", c.image ? Json(*c.image) : Json(nullptr)}};
}

void docker_ignoring_result(std::vector<std::string> args) { (void)run_docker_cli(args); }

}  // namespace

// The name must be free afterwards for the previous container. A rename frees it and keeps the
// log; if the rename fails, the container is removed by force, its log goes with it, and the
// returned note is empty.
std::string rollback_app_container(std::string_view name, std::string_view failed_name) {
  docker_ignoring_result({"stop", std::string(name)});
  auto renamed = run_docker_cli({"rename", std::string(name), std::string(failed_name)});
  if (renamed && renamed->success) {
    return fmt::format(
        "\nthe failed container is kept, stopped, as {0} \u2014 full log: docker logs {0} (replaced by the next "
        "apply, removed by tlvn uninstall --purge)",
        failed_name);
  }
  docker_ignoring_result({"rm", "-f", std::string(name)});
  return {};
}

// Call it only when `name` is free, since docker refuses a rename to a name in use. A previous
// container that was not running gets its name back but stays stopped.
void restore_previous_container(std::string_view name, std::string_view old_name, bool existed, bool was_running) {
  if (!existed) return;
  docker_ignoring_result({"rename", std::string(old_name), std::string(name)});
  if (was_running) docker_ignoring_result({"start", std::string(name)});
}

std::expected<Json, std::string> reconcile_app_container(const Manifest& m, const fs::path& runtime_dir,
                                                         Clock& clock) {
  if (auto valid = validate_manifest(m); !valid) return std::unexpected(std::move(valid).error());
  if (is_blank(m.image)) return std::unexpected(std::string("manifest has no app container image"));
  if (auto root = prepare_data_root(m.data_root); !root) return std::unexpected(std::move(root).error());
  for (const auto& disk : m.cache_disks) {
    std::error_code ec;
    // Docker's "-v" creates a missing host path as an empty folder, so without this test the
    // container would start on that folder instead of the unmounted disk.
    if (!fs::exists(disk.host_path, ec) || ec)
      return std::unexpected(fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.host_path));
    if (auto checked = cache::policy_checked_host_path(disk.host_path); !checked)
      return std::unexpected(checked.error().text());
  }

  // An image already present is used as it is, with no look for a newer one under the same tag;
  // only a missing one is pulled.
  auto present = run_docker_cli({"image", "inspect", m.image});
  if (!present || !present->success) {
    if (auto pulled = pull_app_image(m.image); !pulled) return std::unexpected(std::move(pulled).error());
  }

  const std::string& name = m.container_name;
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";
  // Container names are unique, so leftovers of an earlier run would block the renames below.
  // Usually there are none, and docker's complaint about that is ignored.
  docker_ignoring_result({"rm", "-f", old_name});
  docker_ignoring_result({"rm", "-f", failed_name});
  // Taken before the rename: its `exists` and `running` later decide what
  // restore_previous_container does.
  const auto previous = inspect_app_container(name);

  // Read before the previous container is renamed aside: a failure here
  // leaves it running under its own name.
  auto secrets = read_secret_files(m);
  if (!secrets) return std::unexpected(std::move(secrets).error());

  if (previous.exists) {
    auto renamed = run_docker_cli({"rename", name, old_name});
    if (!renamed) return std::unexpected(std::move(renamed).error());
    if (!renamed->success) return std::unexpected("docker rename failed: " + std::string(util::trim(renamed->err)));
  }

  // The arguments carry only the names of the secrets; without this environment docker would find
  // no values for them.
  DockerCliEnv secret_env(secrets->begin(), secrets->end());
  auto created = run_docker_cli(create_arguments(m, runtime_dir, *secrets), secret_env);
  if (!created) return std::unexpected(std::move(created).error());
  if (!created->success) {
    // Docker refused to create the container, so there is no failed one to set aside. The old one
    // was only renamed and not stopped, so starting it again changes nothing if it still runs.
    restore_previous_container(name, old_name, previous.exists, previous.running);
    return std::unexpected("docker create failed: " + std::string(util::trim(created->err)));
  }

  // On the host network both would want the same ports.
  if (m.network_mode == "host" && previous.exists) docker_ignoring_result({"stop", old_name});

  auto started = run_docker_cli({"start", name});
  if (!started) return std::unexpected(std::move(started).error());
  if (!started->success) {
    // The log is read before the rollback, which may have to remove the container together with
    // its log.
    const auto tail = docker_logs_tail(name);
    const auto note = rollback_app_container(name, failed_name);
    restore_previous_container(name, old_name, previous.exists, previous.running);
    return std::unexpected(fmt::format("docker start failed: {}{}\n{}", util::trim(started->err), note, tail));
  }

  auto healthy = wait_for_health(m, clock);
  if (!healthy) {
    const auto tail = docker_logs_tail(name);
    // The order matters: the rollback stops the new container and frees its name, and on the host
    // network its ports, before the old one takes them back.
    const auto note = rollback_app_container(name, failed_name);
    restore_previous_container(name, old_name, previous.exists, previous.running);
    return std::unexpected(
        fmt::format("new container failed health check: {}{}{}\n--- last lines of the container ---\n{}",
                    healthy.error(), fatal_line(tail), note, tail));
  }

  // Up to here the old container could still be brought back; this gives it up for good.
  if (previous.exists) docker_ignoring_result({"rm", "-f", old_name});
  // Inspected afresh, so the report shows the container as it is now and not as an earlier poll
  // saw it.
  return Json{
      {"ok", true}, {"note", std::move(*healthy)}, {"container", container_object(inspect_app_container(name))}};
}

}  // namespace tlvn::hostapp
