/*
 * Starts the probe program as a child process and turns its standard output into JSON results that
 * a test can index by operation. A scenario holds a driver script and a library folder; running it
 * writes the script into a private temporary folder and passes the script path, the log path and
 * the library path through the child's environment. The fake driver's log lands in that same
 * folder, so the two log readers have something to read once a run has finished. Two small
 * builders give the result shapes to compare against.
 */
#pragma once
// Runs the CUDA probe program in a fresh process with one libcuda.so.1 folder
// on LD_LIBRARY_PATH and a fake driver script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::testing {

inline std::string fake_cuda_dir(const std::string& variant) { return std::string(TLVN_FAKE_CUDA_ROOT) + "/" + variant; }

class CudaScenario {
 public:
  explicit CudaScenario(nlohmann::json script, std::string lib_dir = fake_cuda_dir("lib"))
      : script_(std::move(script)), lib_dir_(std::move(lib_dir)) {}

  // Every operation in one fresh process; one JSON result per operation.
  std::vector<nlohmann::json> run(const std::vector<std::string>& ops, std::vector<std::string> wrapper = {}) {
    write_text(dir_ / "script.json", script_.dump());
    // A wrapper command goes in front of the probe path, so a tool such as setpriv receives the
    // probe and its operations as the command to execute.
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(TLVN_CUDA_PROBE);
    argv.insert(argv.end(), ops.begin(), ops.end());
    ProcessOptions options;
    options.env["LD_LIBRARY_PATH"] = lib_dir_;
    options.env["TLVN_FAKE_CUDA_SCRIPT"] = (dir_ / "script.json").string();
    options.env["TLVN_FAKE_CUDA_LOG"] = (dir_ / "calls.jsonl").string();
    options.timeout = std::chrono::seconds(20);
    const auto r = run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> results;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) results.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(results.size(), ops.size()) << r.out << r.err;
    // A child that died early printed too few lines. Padding with null entries lets the caller
    // index each operation's result and fail on a comparison instead of reading past the end.
    results.resize(ops.size());
    return results;
  }

  // The names of the driver calls the fake saw, in order ("unload" when the
  // library was closed).
  std::vector<std::string> calls(const std::string& only = "") const {
    std::vector<std::string> out;
    std::error_code ec;
    // A run in which the fake library wrote nothing leaves no log; that counts as no calls, not as
    // an error.
    if (!std::filesystem::exists(dir_ / "calls.jsonl", ec)) return out;
    std::istringstream lines(read_text(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto name = nlohmann::json::parse(line)["call"].get<std::string>();
      if (only.empty() || name == only) out.push_back(name);
    }
    return out;
  }

  std::vector<nlohmann::json> call_args(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["call"] == name) out.push_back(j["args"]);
    }
    return out;
  }

 private:
  TempDir dir_;
  nlohmann::json script_;
  std::string lib_dir_;
};

inline nlohmann::json ok(nlohmann::json v) { return {{"ok", std::move(v)}}; }
inline nlohmann::json err(const std::string& text) { return {{"err", text}}; }

}  // namespace tlvn::testing
