#include "hub_fixture/hub_client.hpp"

#include <random>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "support/test_support.hpp"

namespace tlvn::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClientPackage = "@huggingface/hub@2.17.5";

// Run with `node -e SCRIPT CLIENT HUB`. It loads the client's module build:
// its CommonJS build needs a CommonJS form of a dependency that the
// registry's release of it lacks.
constexpr std::string_view kScanScript = R"JS(
const path = require('path');
const { pathToFileURL } = require('url');
import(pathToFileURL(path.join(process.argv[1], 'dist', 'index.mjs')).href)
  .then(({ scanCacheDir }) => scanCacheDir(process.argv[2])).then((r) => {
  const repos = r.repos.map((repo) => ({
    name: repo.id.name,
    type: repo.id.type,
    revisions: repo.revisions.map((rev) => ({
      commit: rev.commitOid,
      refs: rev.refs,
      files: rev.files.map((f) => [path.relative(rev.path, f.path), f.blob.size]).sort(),
    })),
  })).sort((a, b) => (a.name < b.name ? -1 : 1));
  console.log(JSON.stringify({ repos, warnings: r.warnings.map((w) => String(w && w.message ? w.message : w)) }));
}).catch((e) => { console.error(e); process.exit(1); });
)JS";

}  // namespace

fs::path hub_js_client() {
  // The folder is named by the release, so a new one installs beside it.
  const fs::path prefix =
      build_path("npm-hub-client-" + std::string(kClientPackage.substr(kClientPackage.rfind('@') + 1)));
  const fs::path client = prefix / "node_modules" / "@huggingface" / "hub";
  // ctest runs test processes side by side, and npm writes a package's
  // files one by one: a process reading a half-written install fails. So
  // each installs into a folder of its own and renames it into place, and
  // the folder is there only whole. A rename onto a folder that another
  // process put there first fails and leaves that one. The pid alone does
  // not tell two test processes apart: each runs in a PID namespace of its own.
  if (!fs::exists(prefix)) {
    const fs::path own =
        prefix.parent_path() / (".tlvn-" + prefix.filename().string() + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::random_device{}()));
    std::error_code ec;
    fs::remove_all(own, ec);
    const auto installed = run_process({"npm", "install", "--prefix", own.string(), "--no-audit", "--no-fund",
                                        "--no-package-lock", std::string(kClientPackage)},
                                       {.timeout = std::chrono::minutes(5)});
    if (installed.exit_code != 0) {
      fs::remove_all(own, ec);
      ADD_FAILURE() << "npm install " << kClientPackage << " failed\n" << installed.out << installed.err;
      return {};
    }
    fs::rename(own, prefix, ec);
    if (ec) fs::remove_all(own, ec);
  }
  if (!fs::exists(client / "package.json")) {
    ADD_FAILURE() << "no hub client in " << prefix;
    return {};
  }
  return client;
}

HubScan hub_js_scan(const fs::path& hub) {
  HubScan scan;
  const fs::path client = hub_js_client();
  if (client.empty()) return scan;
  const auto run = run_process({"node", "-e", std::string(kScanScript), client.string(), hub.string()});
  if (run.exit_code != 0) {
    ADD_FAILURE() << "the hub client's scan of " << hub << " failed\n" << run.err;
    return scan;
  }
  const auto out = nlohmann::ordered_json::parse(run.out, nullptr, false);
  if (!out.is_object() || !out["repos"].is_array() || !out["warnings"].is_array()) {
    ADD_FAILURE() << "the hub client's scan printed " << run.out;
    return scan;
  }
  scan.repos = out["repos"];
  for (const auto& warning : out["warnings"]) scan.warnings.push_back(warning.get<std::string>());
  return scan;
}

std::vector<std::string> HubScan::names() const {
  if (!repos.is_array()) return {"<scan failed>"};
  std::vector<std::string> out;
  for (const auto& repo : repos) out.push_back(repo["name"].get<std::string>());
  return out;
}

}  // namespace tlvn::testing
