#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "core/runtime.hpp"

int main(int argc, char** argv) {
  auto runtime = tlvn::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "[worker] cannot start the runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return (*runtime)->block_on(tlvn::app::cli_main(std::move(args)));
}
