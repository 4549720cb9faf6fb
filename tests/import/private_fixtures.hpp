#pragma once
// What the private-model tests share: the raw folder of the import tests
// (nested folders, config.json, B.bin, sub/b.bin, sub/deep/c.bin and the
// relative link a.bin -> sub/b.bin), an operation carrying a slug, digests
// from sha256sum, and a folder on /dev/shm for sparse files larger than ext4
// allows.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "hub_fixture/hub_fixture.hpp"
#include "import/import_operation.hpp"
#include "support/test_support.hpp"

namespace tlvn::import::private_fixtures {

namespace fs = std::filesystem;

inline constexpr std::string_view kSlug = "my-model";
inline constexpr std::string_view kHandle = "tlvn/my-model";
inline constexpr std::string_view kConfigText =
    R"({"num_attention_heads":32,"num_key_value_heads":8,"hidden_size":4096,"num_hidden_layers":2})";

inline void make_raw_folder(const fs::path& raw) {
  testing::write_file(raw / "config.json", kConfigText);
  testing::write_file(raw / "B.bin", "B weights");
  testing::write_file(raw / "sub" / "b.bin", "b weights");
  testing::write_file(raw / "sub" / "deep" / "c.bin", "c");
  fs::create_symlink("sub/b.bin", raw / "a.bin");
}

inline ModelImportOperationPtr operation_with_slug(std::optional<std::string> slug = std::string(kSlug)) {
  ImportRequest request;
  request.operation_id = "op-1";
  request.slug = std::move(slug);
  return new_import_operation(std::move(request));
}

// The first 64 characters sha256sum prints for the file (links followed) or
// for the text on its standard input.
inline std::string sha256sum_of(const fs::path& path) {
  return testing::run_process({"sha256sum", path.string()}).out.substr(0, 64);
}
inline std::string sha256sum_of_text(const std::string& text) {
  testing::ProcessOptions options;
  options.stdin_data = text;
  return testing::run_process({"sha256sum"}, options).out.substr(0, 64);
}

// A fresh folder on /dev/shm, removed with its content.
class ShmDir {
 public:
  ShmDir() {
    std::string name = "/dev/shm/tlvn-private-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ShmDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace tlvn::import::private_fixtures
