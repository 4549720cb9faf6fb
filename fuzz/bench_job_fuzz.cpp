// The bench command's payload (the controller's description of each run,
// the engine, the model and the recipe) on arbitrary bytes, then the job
// file made from what it accepts, which the bench program reads: the reader
// must refuse or accept without a fault, and each job file must be one JSON
// object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "benchmark/bench_job.hpp"
#include "benchmark/bench_payloads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bench = tlvn::benchmark;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tlvn::util::read_json_text<bench::CancelBenchmarkPayload>(text);
  (void)tlvn::util::read_json_text<bench::CancelBenchmarkSessionPayload>(text);
  auto payload = tlvn::util::read_json_text<bench::RunBenchmarkPayload>(text);
  if (!payload) return 0;
  (void)bench::bench_gpu_list(*payload);
  const bench::BenchHostFacts facts{1980, 16, 4, 16, 25.5};
  for (const auto& run : payload->runs) {
    const auto job = bench::bench_job_text(*payload, run, bench::BenchJobEngine{"127.0.0.1", 18000}, facts,
                                           std::filesystem::path("/var/lib/tolvane/bench-corpus"));
    const auto parsed = nlohmann::json::parse(job, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) __builtin_trap();
  }
  return 0;
}
