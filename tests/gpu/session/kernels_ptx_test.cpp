// The kernel module assembles with NVIDIA's ptxas for a Turing and a Hopper
// GPU, and declares exactly the entry points and parameters the session
// launches with. Skipped where no CUDA toolkit is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "gpu/test_kernels.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tlvn::testing::run_process;
using tlvn::testing::TempDir;

// Checks the text of kTestKernelsPtx in two ways. Two tests parse or search it as a string and
// need no toolkit; the last one writes it to a file and has ptxas assemble it. find_ptxas tries
// the colon-separated TLVN_PTXAS_CANDIDATES first, then directories under /usr/local whose names
// start with "cuda", and returns nullopt when both come up empty, which turns into a skip.
std::optional<fs::path> find_ptxas() {
  std::istringstream candidates(TLVN_PTXAS_CANDIDATES);
  for (std::string path; std::getline(candidates, path, ':');) {
    if (fs::exists(path)) return path;
  }
  // The iteration order is unspecified, so with several toolkits installed it is open which one
  // gets used.
  for (const auto& entry : fs::directory_iterator("/usr/local", fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename().string().starts_with("cuda") && fs::exists(entry.path() / "bin/ptxas")) {
      return entry.path() / "bin/ptxas";
    }
  }
  return std::nullopt;
}

// name -> parameter list "name:type", in order.
std::map<std::string, std::vector<std::string>> entries(const std::string& ptx) {
  std::map<std::string, std::vector<std::string>> out;
  // Group 1 is the name and group 2 the raw parameter list. The list may span lines, but it ends
  // at the first closing parenthesis.
  const std::regex entry(R"(\.visible\s+\.entry\s+(\w+)\s*\(([^)]*)\))");
  const std::regex param(R"(\.param\s+\.(\w+)\s+(\w+))");
  for (std::sregex_iterator it(ptx.begin(), ptx.end(), entry), end; it != end; ++it) {
    // Indexing creates the map entry, so a kernel without parameters still appears, with an empty
    // list.
    auto& params = out[(*it)[1]];
    // Needs a named string: the inner iterator keeps pointing into it, and a temporary would be
    // gone after the loop header.
    const std::string list = (*it)[2];
    for (std::sregex_iterator p(list.begin(), list.end(), param); p != end; ++p) {
      // The order is swapped: ".param .u64 tlvn_fill_buf" becomes "tlvn_fill_buf:u64".
      params.push_back((*p)[2].str() + ":" + (*p)[1].str());
    }
  }
  return out;
}

TEST(TestKernels, DeclareTheThreeEntryPointsWithTheirParameters) {
  const std::string ptx = tlvn::gpu::kTestKernelsPtx;
  EXPECT_NE(ptx.find(".version 7.0"), std::string::npos);
  EXPECT_NE(ptx.find(".target sm_52"), std::string::npos);
  EXPECT_NE(ptx.find(".address_size 64"), std::string::npos);
  using V = std::vector<std::string>;
  const std::map<std::string, V> expected = {
      {"tlvn_fill",
       V{"tlvn_fill_buf:u64", "tlvn_fill_n:u64", "tlvn_fill_base:u64", "tlvn_fill_pattern:u32", "tlvn_fill_mode:u32"}},
      {"tlvn_check", V{"tlvn_check_buf:u64", "tlvn_check_n:u64", "tlvn_check_base:u64", "tlvn_check_pattern:u32",
                       "tlvn_check_mode:u32", "tlvn_check_errors:u64"}},
      {"tlvn_burn", V{"tlvn_burn_out:u64", "tlvn_burn_iters:u32"}},
  };
  // Comparing whole maps also catches an extra entry point, or parameters in another order.
  EXPECT_EQ(entries(ptx), expected);
}

// The memory walks end at a data-dependent word per thread: a branch marked
// uniform there is undefined for buffers that are not a multiple of the grid.
TEST(TestKernels, MemoryWalksUseNoUniformBranch) {
  const std::string ptx = tlvn::gpu::kTestKernelsPtx;
  for (const std::string name : {"tlvn_fill", "tlvn_check"}) {
    const auto begin = ptx.find(".entry " + name + "(");
    ASSERT_NE(begin, std::string::npos) << name;
    // A kernel ends at a closing brace alone at the start of a line; an indented brace does not
    // match. Without a match, substr runs to the end of the text.
    const auto end = ptx.find("\n}\n", begin);
    const std::string body = ptx.substr(begin, end - begin);
    // Shows that the cut-out body holds a branch at all, without which the next check would prove
    // nothing. The spaces keep "bra.uni" from matching here.
    EXPECT_NE(body.find(" bra "), std::string::npos) << name;
    EXPECT_EQ(body.find("bra.uni"), std::string::npos) << name;
  }
}

TEST(TestKernels, AssembleWithPtxasForTuringAndHopper) {
  const auto ptxas = find_ptxas();
  if (!ptxas) GTEST_SKIP() << "no ptxas (CUDA toolkit) on this machine";
  TempDir dir;
  tlvn::testing::write_text(dir / "kernels.ptx", tlvn::gpu::kTestKernelsPtx);
  // The module targets sm_52, and ptxas can assemble such code for later architectures like these
  // two.
  for (const std::string arch : {"sm_75", "sm_90"}) {
    const auto r = run_process({ptxas->string(), "-v", "--gpu-name", arch, (dir / "kernels.ptx").string(), "-o",
                                (dir / (arch + ".cubin")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both streams are searched, so it does not matter to which one ptxas writes its verbose
    // lines.
    const std::string log = r.out + r.err;
    for (const std::string name : {"tlvn_fill", "tlvn_check", "tlvn_burn"}) {
      EXPECT_NE(log.find("Compiling entry function '" + name + "' for '" + arch + "'"), std::string::npos) << log;
    }
  }
}

}  // namespace
