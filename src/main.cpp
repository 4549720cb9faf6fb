#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "core/process_exit.hpp"
#include "core/runtime.hpp"
#include "util/curl_easy.hpp"

int main(int argc, char** argv) {
  // Before any thread: libcurl's global set-up is not safe to race, and
  // OpenSSL under it keeps thread memory that a set-up on a pool thread would
  // leave behind.
  tlvn::util::curl_global_once();
  auto runtime = tlvn::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "[worker] cannot start the runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = (*runtime)->block_on(tlvn::app::cli_main(std::move(args)));
  // Blocking jobs that are still running (a stdin read, an NVML call) hold
  // references into the daemon's objects, which the runtime's teardown would
  // destroy under them: the process leaves without it, once the file updates
  // under way have ended.
  tlvn::exit_process_now(status);
}
