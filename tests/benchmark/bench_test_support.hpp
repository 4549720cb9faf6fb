#pragma once
// Helpers of the bench tests: scoped variables, one coroutine run to its end,
// the stand-in bench program signed with the build tree's throwaway key.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "release/release_download.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace tlvn::testing {

// Sets or clears a variable for one scope, then restores it.
class BenchEnv {
 public:
  BenchEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~BenchEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  BenchEnv(const BenchEnv&) = delete;
  BenchEnv& operator=(const BenchEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

template <class T>
T run_bench_op(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return result.get();
}

inline constexpr const char* kBenchTestCommit = "0123456789abcdef0123456789abcdef01234567";
inline std::string bench_test_build(const std::string& stamp = "20260102030405") {
  return stamp + "-" + kBenchTestCommit;
}

// The public half of the throwaway key, as the worker embeds it.
inline std::string bench_test_key() {
  const auto text = read_text(std::filesystem::path(TLVN_BENCH_TEST_KEY_DIR) / "update.pub");
  return std::string(util::trim(text.substr(text.find('\n') + 1)));
}

// Writes `path`.minisig binding the file to "tolvane-bench@<build>".
inline void sign_bench(const std::filesystem::path& path, const std::string& build,
                       const std::string& artifact = "tolvane-bench") {
  const auto r = run_process({"minisign", "-S", "-s", std::string(TLVN_BENCH_TEST_KEY_DIR) + "/update.key", "-m",
                              path.string(), "-x", path.string() + ".minisig", "-t", artifact + "@" + build});
  if (r.exit_code != 0) throw std::runtime_error("minisign failed: " + r.err);
}

inline std::filesystem::path bench_stand_in() { return TLVN_BENCH_STAND_IN; }

// OpenSSL (under libcurl and the digests) set up on the main thread first,
// as the daemon does: set up first on another thread it leaves thread memory
// behind that LeakSanitizer reports.
inline void set_up_openssl_here() {
  (void)release::download_release_artifact_blocking("http://127.0.0.1:1/", 1);
}

}  // namespace tlvn::testing
