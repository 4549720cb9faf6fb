#pragma once
// Publication of a repository assembled whole in a staging directory (a moved
// repository folder, a private model) through the repository's cache write:
// the ownership marker beside the destination, then one rename of the
// staging directory onto it. Called from a blocking job of the write's
// holder.
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/write_transaction.hpp"
#include "import/import_operation.hpp"

namespace tlvn::import {

// A destination already at `revision` takes nothing (the staging directory is
// removed); one at another revision is a conflict and nothing moves; an
// incomplete one is replaced. The marker (source "import") is replaced
// atomically and removed again when the rename fails; the hub is flushed
// after the rename. With `check_cancel`, a set flag ends it before anything
// is touched.
[[nodiscard]] ImportResult<void> publish_import(const cache::CacheWriteTransaction& write,
                                                const std::filesystem::path& staging, std::string_view revision,
                                                const ModelImportOperation& operation, bool check_cancel);

}  // namespace tlvn::import
