#pragma once
// A scripted run of a test driver program on the fake NVML: each run is a
// fresh process (the library is loaded once per process), with the script and
// the fake's call log in a temporary folder of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::gputest {

class FakeNvmlScenario {
 public:
  // `lib_dir` holds the libnvidia-ml.so.1 the driver loads; an empty folder
  // means no NVML at all.
  explicit FakeNvmlScenario(nlohmann::json script, std::string lib_dir = TLVN_FAKE_NVML_DIR)
      : script_(std::move(script)), lib_dir_(std::move(lib_dir)) {}

  // Runs `driver` with `args`; its standard output, a line an entry.
  std::vector<std::string> run_driver(const std::string& driver, const std::vector<std::string>& args) {
    tlvn::testing::write_text(dir_ / "script.json", script_.dump());
    std::vector<std::string> argv{driver};
    argv.insert(argv.end(), args.begin(), args.end());
    tlvn::testing::ProcessOptions options;
    options.env["LD_LIBRARY_PATH"] = lib_dir_;
    options.env["TLVN_FAKE_NVML_SCRIPT"] = (dir_ / "script.json").string();
    options.env["TLVN_FAKE_NVML_LOG"] = (dir_ / "calls.jsonl").string();
    options.timeout = std::chrono::seconds(20);
    const auto r = tlvn::testing::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The calls the fake library saw, optionally only those of one name.
  std::vector<nlohmann::json> calls(const std::string& name = "") const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(tlvn::testing::read_text(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (name.empty() || j["call"] == name) out.push_back(std::move(j));
    }
    return out;
  }

  const tlvn::testing::TempDir& dir() const { return dir_; }

 private:
  tlvn::testing::TempDir dir_;
  nlohmann::json script_;
  std::string lib_dir_;
};

}  // namespace tlvn::gputest
