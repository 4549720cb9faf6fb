// The bench program's standard output (one JSON event per line, the last
// "result" object its result file) on arbitrary bytes, cut into lines as the
// run reads them: the line reader must take or skip each line without a
// fault, and the outcome made from a result must be made without one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "benchmark/bench_program_run.hpp"
#include "benchmark/bench_result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bench = tlvn::benchmark;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bench::BenchOutputState state;
  bench::BenchLineSplitter lines(1024);
  const auto on_line = [&](std::string line, bool cut) {
    if (!cut) bench::read_bench_output_line(line, state, nullptr);
  };
  lines.feed(bytes, on_line);
  lines.finish(on_line);
  if (!state.result) return 0;
  const bench::AerTotals before{1, 0, 0};
  const bench::AerTotals after{3, 0, 1};
  (void)bench::outcome_from_bench_result(*state.result, before, after);
  (void)bench::outcome_from_bench_result(*state.result, std::nullopt, std::nullopt);
  return 0;
}
