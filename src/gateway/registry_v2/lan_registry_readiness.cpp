/*
 * Decides readiness in steps that stop at the first failure: Docker's driver status, a containerd
 * connection, then a bounded image listing. lan_registry_ready runs the same steps and keeps only
 * the outcome.
 */
#include "gateway/registry_v2/lan_registry_readiness.hpp"

#include "docker/docker_client.hpp"
#include "gateway/containerd/containerd_client.hpp"

namespace tlvn::gateway {

namespace {

constexpr std::string_view kSnapshotterPrefix = "io.containerd.snapshotter.";

// A failed connection or info call also gives false, so the check then reports that Docker is not
// using the containerd store.
boost::asio::awaitable<bool> docker_uses_containerd_store() {
  auto client = docker::connect_docker();
  if (!client) co_return false;
  auto ask = client->info();
  auto info = co_await std::move(ask);
  if (!info) co_return false;
  for (const auto& pair : info->driver_status) {
    for (const auto& text : pair) {
      // Both halves of a status pair are tested, so the prefix counts as key or as value.
      if (text.starts_with(kSnapshotterPrefix)) co_return true;
    }
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> lan_registry_readiness_check() {
  const std::string ns(kContainerdNamespace);
  auto store = docker_uses_containerd_store();
  if (!co_await std::move(store)) co_return std::unexpected(std::string("Docker is not using the containerd image store"));
  auto connect = connect_containerd();
  auto client = co_await std::move(connect);
  if (!client) co_return std::unexpected(client.error());
  // This limit covers the listing alone; connecting has its own limit for each candidate socket.
  auto list = client->list_images(kReadinessListLimit);
  auto listed = co_await std::move(list);
  if (!listed) co_return std::unexpected("containerd namespace " + ns + ": " + listed.error().text);
  co_return "containerd namespace " + ns + " is readable";
}

boost::asio::awaitable<bool> lan_registry_ready() {
  auto check = lan_registry_readiness_check();
  co_return (co_await std::move(check)).has_value();
}

}  // namespace tlvn::gateway
