// Names found while listing a Hugging Face cache folder (a hub that users,
// other nodes and download tools write), and the refs file a repository
// names its revision by: each reader must accept or refuse without a fault;
// a repository id read from a name a folder can have ("/" and NUL cannot
// stand in one) maps back to that name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cache/hub_layout.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cache = tlvn::cache;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool folder_name = name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (auto repo_id = cache::hf_cache_dir_to_repo_id(name)) {
    if (folder_name && cache::hf_repo_dir_name(*repo_id) != name) __builtin_trap();
    (void)cache::check_repo_id(*repo_id, "repo");
  }
  (void)cache::repo_dir_of_node_name(name);
  (void)cache::parse_gguf_shard_name(name);
  (void)cache::is_revision(name);
  (void)cache::is_safe_repo_id(name);

  static const auto repo = [] {
    auto dir = tlvn::fuzz::scratch_dir() / "models--org--name";
    std::filesystem::create_directories(dir / "refs");
    return dir;
  }();
  tlvn::fuzz::write_input(repo / "refs" / "main", data, size);
  if (auto revision = cache::read_repo_revision(repo); revision && !cache::is_revision(*revision)) __builtin_trap();
  return 0;
}
