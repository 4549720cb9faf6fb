// Reading one engine profile's three load figures out of a large Prometheus
// exposition page: read_metric_value for each of the three names, against the
// text parser of python3-prometheus-client (Debian) over the same page, which
// parses the page into families and takes the largest sample of each name.
//
// The page mimics an engine's /metrics: HELP/TYPE lines, labelled gauges,
// counters and histograms of many models, with the three names' series spread
// through it. Both sides are checked to find the same values.
//
// Prints the page size, the best time per page of each side, and as its last
// line the ratio ours / peer (below 1: ours is faster).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kPasses = 20;

std::string build_page() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::string page;
  const auto names = tlvn::engine::engine_metric_names(tlvn::engine::EngineMetricsProfile::VllmV0_26);
  const std::array<std::string_view, 3> figures{names.kv_cache, names.running, names.waiting};
  for (int model = 0; model < 400; ++model) {
    const auto labels = fmt::format(R"(engine="0",model_name="org/model-{}",replica="{}")", model, model % 7);
    for (int f = 0; f < 3; ++f) {
      if (model == 0) page += fmt::format("# HELP {0} figure {1}\n# TYPE {0} gauge\n", figures[f], f);
      page += fmt::format("{}{{{}}} {}\n", figures[f], labels, f == 0 ? unit(rng) : std::floor(unit(rng) * 64));
    }
    for (const char* counter : {"vllm:prompt_tokens_total", "vllm:generation_tokens_total",
                                "vllm:request_success_total", "vllm:num_preemptions_total"}) {
      page += fmt::format("{}{{{}}} {} 1700000000000\n", counter, labels, std::floor(unit(rng) * 1e9));
    }
    page += "# HELP vllm:time_to_first_token_seconds Histogram of time to first token in seconds.\n";
    page += "# TYPE vllm:time_to_first_token_seconds histogram\n";
    double cumulative = 0;
    for (const char* le : {"0.001", "0.005", "0.01", "0.02", "0.04", "0.06", "0.08", "0.1", "0.25", "0.5", "0.75",
                           "1.0", "2.5", "5.0", "7.5", "10.0", "+Inf"}) {
      cumulative += std::floor(unit(rng) * 100);
      page += fmt::format("vllm:time_to_first_token_seconds_bucket{{{},le=\"{}\"}} {}\n", labels, le, cumulative);
    }
    page += fmt::format("vllm:time_to_first_token_seconds_sum{{{}}} {}\n", labels, unit(rng) * 1000);
    page += fmt::format("vllm:time_to_first_token_seconds_count{{{}}} {}\n", labels, cumulative);
  }
  return page;
}

constexpr const char* kPeerScript = R"(
import sys, time
from prometheus_client.parser import text_string_to_metric_families
page = open(sys.argv[1]).read()
names = sys.argv[3:6]
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    found = {}
    for family in text_string_to_metric_families(page):
        for s in family.samples:
            if s.name in names and (s.name not in found or s.value > found[s.name]):
                found[s.name] = s.value
    took = time.perf_counter() - start
    best = took if best is None else min(best, took)
print(best)
print(" ".join(repr(found.get(n)) for n in names))
)";

}  // namespace

int main() {
  const auto page = build_page();
  const auto names = tlvn::engine::engine_metric_names(tlvn::engine::EngineMetricsProfile::VllmV0_26);
  const std::array<std::string_view, 3> wanted{names.kv_cache, names.running, names.waiting};

  std::array<std::optional<double>, 3> ours{};
  double ours_best = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < wanted.size(); ++i) ours[i] = tlvn::engine::read_metric_value(page, wanted[i]);
    ours_best = std::min(ours_best, std::chrono::duration<double>(Clock::now() - start).count());
  }

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tlvn-metrics-page-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "page.txt", std::ios::binary) << page;
    std::ofstream(dir / "peer.py") << kPeerScript;
  }
  const auto command = fmt::format("{} {} {} {} {} {} {}", kPython, (dir / "peer.py").string(),
                                   (dir / "page.txt").string(), kPasses, wanted[0], wanted[1], wanted[2]);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    if (::pclose(pipe) != 0) output.clear();
  }
  std::filesystem::remove_all(dir);
  if (output.empty()) {
    std::fprintf(stderr,
                 "the peer did not run: install python3-prometheus-client (apt-get install "
                 "python3-prometheus-client)\n");
    return 1;
  }
  const auto nl = output.find('\n');
  const double peer_best = std::stod(output.substr(0, nl));
  const auto peer_values = output.substr(nl + 1);
  // Both sides must have found the same figures.
  {
    std::size_t pos = 0;
    for (const auto& v : ours) {
      const auto end = peer_values.find_first_of(" \n", pos);
      const auto word = peer_values.substr(pos, end - pos);
      const bool same = word == "None" ? !v : (v && std::stod(word) == *v);
      if (!same) {
        std::fprintf(stderr, "the two sides disagree: %s\n", peer_values.c_str());
        return 1;
      }
      pos = end + 1;
    }
  }
  const auto fmt_value = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("None"); };
  std::printf("page: %zu bytes, %zu lines\n", page.size(),
              static_cast<std::size_t>(std::count(page.begin(), page.end(), '\n')));
  std::printf("ours  (read_metric_value x3): %.3f ms per page; values %s %s %s\n", ours_best * 1e3,
              fmt_value(ours[0]).c_str(), fmt_value(ours[1]).c_str(), fmt_value(ours[2]).c_str());
  std::printf("peer  (prometheus_client text parser): %.3f ms per page; values %s", peer_best * 1e3,
              peer_values.c_str());
  std::printf("ratio ours/peer: %.4f\n", ours_best / peer_best);
  return 0;
}
