#pragma once
// Benchmark engines that no worker runs any more. A run group lives only in
// the process that started it, and its pipeline stops and removes its engine
// ("bench-infer-..." containers) at its end; a worker that was killed, or
// ended before that clean-up, leaves the engine running with its GPUs. The
// next worker removes them when it starts, beside its controller link; its
// own engine launches wait for that first pass (engine_launch/earlier_engines.hpp).
//
// A handover passes no run group on: the handover record names processes,
// ports and the record's state, never a workload, and the old process's run
// groups end with its controller link, their pipelines removing their own
// engines. So a replacement takes the list at its start (every engine then
// is the old process's or older), and removes those engines only once the
// handover is complete (it holds the node lock, so the old process has
// exited); while the old process may still run them, or after an abort, it
// leaves them alone. Under the process runtime the engines are process
// workloads, whose reclaim is the process runtime's own.
//
// A removal Docker refuses is tried again, 5 s doubling to 300 s, for as long
// as the worker runs, until Docker has removed the engine or finds it gone:
// a refused engine would otherwise keep its GPUs until the next restart.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "docker/docker_client.hpp"
#include "engine_launch/earlier_engines.hpp"

namespace tlvn::benchmark {

// Ids of every container whose first name begins "bench-infer-", in any
// state, created no later than `created_until` (unix seconds); none when
// Docker cannot list them.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<std::string>>> list_bench_engines(
    docker::DockerClient client, std::int64_t created_until = std::numeric_limits<std::int64_t>::max());

// Told the id of each engine Docker has removed (or found gone).
using RemovedEngine = std::function<void(const std::string& container_id)>;

// Forced removal of each (Docker kills a running one at once), all asked for
// at once; a failure is logged. The ids whose removal failed (a 404 is no
// failure: gone already).
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> remove_bench_engines(docker::DockerClient client,
                                                                                    std::vector<std::string> ids,
                                                                                    RemovedEngine removed = {});

inline constexpr std::chrono::seconds kLeftoverRemovalRetryFirst{5};
inline constexpr std::chrono::seconds kLeftoverRemovalRetryMost{300};

// At start-up, as described above: removes the leftovers at once, or for a
// handover replacement lists them now and removes them in a task of its own
// once the handover is complete; the removals that failed are tried again in
// a task of their own, paused on `clock`. Docker out of reach, or its
// listing failed, the listing is tried again in a task of its own, paused
// likewise, until one succeeds; such a later listing takes only the
// containers created by the start (this worker's own come after). Each
// engine removed, now or later, is told to `removed`: the connection may
// have taken it for one of its engines meanwhile, since this runs beside it.
// With the start's first pass (`first_pass`), the listing and the removals
// asked for now end by its deadline, and it is told the listing, what is
// removed of it now, and each answer; a request Docker has not answered by
// the deadline is cut and left to the tries that follow, as a failed one is.
[[nodiscard]] boost::asio::awaitable<void> reclaim_leftover_bench_engines(
    bool handover_replacement, ClockPtr clock = real_clock(), RemovedEngine removed = {},
    std::shared_ptr<engine::EarlierEngines> first_pass = nullptr);

}  // namespace tlvn::benchmark
