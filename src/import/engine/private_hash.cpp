/*
 * Turns a raw model folder into a list of proven files and a weights manifest. hash_private_model
 * drives the steps in a fixed order: the walk records each file's size, device and inode, the list
 * is sorted and its sizes summed, the files are digested through one shared buffer, and the
 * manifest, architecture and handle are filled from the results. Later opens are checked against
 * the identity the walk recorded, so the walk has to come first. The first error in walking or
 * hashing ends the run, while a config.json that cannot be used only leaves the architecture
 * figures empty. run_private_hash_job wraps the whole run for a coroutine.
 */
#include "import/engine/private_hash.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "cache/cache_names.hpp"
#include "cache/relative_path.hpp"
#include "core/cache_roots.hpp"
#include "import/engine/copy_import.hpp"
#include "import/import_engine_routines.hpp"
#include "import/source_access.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

ModelImportError hash_failure(std::string text) { return ModelImportError::message(std::move(text)); }

// The order a directory yields depends on the filesystem; sorting makes the visit, and so which
// bad entry is reported first, the same for the same tree.
std::expected<std::vector<std::string>, int> private_dir_names(const fs::path& dir) {
  auto names = names_without_links(dir);
  if (names) std::stable_sort(names->begin(), names->end());
  return names;
}

// Tests the start of each path component, not just the first: with the prefix P, "a/Pb" matches on
// the second round, while "a/bP" does not match at all.
bool has_reserved_tlvn_component(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    if (rel.substr(start).starts_with(cache::kAtomicTempPrefix)) return true;
    const auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The target text of a link; none when it cannot be read.
std::optional<std::string> private_link_text(const fs::path& p) {
  auto text = link_text_without_links(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Records the link under its own path but with the target's path, size and identity, so the
// hashing later opens the target directly and never the link.
ImportResult<void> visit_private_link(const fs::path& root, const fs::path& path, const std::string& rel,
                                      std::vector<PrivateSourceFile>& files, bool& has_absolute_symlink) {
  const auto text = private_link_text(path);
  // The flag is only raised here, never cleared, so one such link marks the whole walk. It is no
  // failure by itself: the link still goes through the checks below.
  if (!text || text->starts_with('/')) has_absolute_symlink = true;
  auto resolved = resolve_links_stepwise(path);
  if (!resolved) {
    return std::unexpected(hash_failure("resolve private model symlink: " + os_error_text(resolved.error())));
  }
  // The root as the kernel resolves it, so that a root reached through a
  // link still contains its own targets.
  const fs::path real_root = resolve_all_links(root).value_or(root);
  // With the root /data/m, a link sub/a to ../b.bin resolves to /data/m/b.bin and is kept, while
  // ../../b.bin gives /data/b.bin and fails.
  if (!path_components_within(resolved->path, real_root)) {
    return std::unexpected(hash_failure("private model symlink " + rel + " escapes its source"));
  }
  // The status of what the resolution reached, through its descriptor.
  struct stat st {};
  if (::fstat(resolved->entry.get(), &st) != 0) {
    return std::unexpected(hash_failure("inspect private model symlink target: " + os_error_text(errno)));
  }
  // A link to a folder is refused as well, so the walk descends through real folders only and
  // cannot be led round in a circle by a link.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(hash_failure("private model symlink " + rel + " does not target a regular file"));
  }
  // Nothing is merged here: a file and a link to it become two entries, each hashed and each
  // counted in the total size.
  files.push_back({rel, std::move(resolved->path), {}, static_cast<std::uint64_t>(st.st_size), {st.st_dev, st.st_ino}});
  return {};
}

// The status figures that must not move while a file is read.
struct HashedFileFigures {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  struct timespec mtime {};
  // Compared besides mtime because a writer can set mtime back, and doing so moves ctime.
  struct timespec ctime {};
  bool operator==(const HashedFileFigures& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

HashedFileFigures figures_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

// Gives the bytes of one read, which may be fewer than asked for; 0 means the end of the file. An
// interrupted read is repeated, so callers loop until 0 and need not know about EINTR.
std::expected<std::size_t, int> read_for_hash(int fd, char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// One file's digest into `file.sha256`, through the shared buffer.
ImportResult<void> hash_one_private_file(PrivateSourceFile& file, char* buffer, std::uint64_t total,
                                         const ModelImportOperation& operation,
                                         const staging::ActivityProgressHandle& activity) {
  const std::string shown = display_path(file.source_path);
  // Passes on the bytes of a single read, not a running sum. A step of 0 adds nothing, but its
  // result can still end the file.
  auto step = [&](std::uint64_t bytes) {
    return import_progress_step(activity, kPrivateHashLabel, bytes, total, operation);
  };
  if (auto ok = step(0); !ok) return ok;
  const import::SourceIdentity expected{static_cast<std::uint64_t>(file.identity.device),
                                        static_cast<std::uint64_t>(file.identity.inode), file.size};
  auto fd = import::open_source_file(file.source_path, expected, import::SourceOpen::Read);
  if (!fd) {
    // Told apart from other open errors because the remedy differs: the walk's record is out of
    // date, and only a new probe can renew it.
    if (fd.error().is_changed()) {
      return std::unexpected(hash_failure(shown + " changed size before hashing; probe the folder again"));
    }
    return std::unexpected(hash_failure("open " + shown + " for hashing: " + fd.error().display()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(hash_failure("inspect " + shown + " before hashing: " + os_error_text(errno)));
  }
  const HashedFileFigures before = figures_of(st);
  util::Sha256 digest;
  std::uint64_t read_total = 0;
  for (;;) {
    if (auto ok = step(0); !ok) return ok;
    auto n = read_for_hash(fd->get(), buffer, kPrivateHashBufferBytes);
    if (!n) return std::unexpected(hash_failure("read " + shown + " for hashing: " + os_error_text(n.error())));
    if (*n == 0) break;
    digest.update(std::string_view(buffer, *n));
    read_total += *n;
    if (auto ok = step(*n); !ok) return ok;
  }
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(hash_failure("inspect " + shown + " after hashing: " + os_error_text(errno)));
  }
  // Three checks: the figures moved during the read, the size at the open is not the walk's, or
  // the reads did not add up. A file listed and opened at 100 bytes whose reads gave 90 fails on
  // the last one even with equal figures.
  if (figures_of(st) != before || before.size != file.size || read_total != file.size) {
    return std::unexpected(hash_failure(shown + ": changed while it was being hashed; probe the folder again"));
  }
  const auto raw = digest.finish();
  file.sha256 = util::to_hex(std::span<const std::uint8_t>(raw));
  return {};
}

// ---- architecture -----------------------------------------------------------

using ConfigKeys = std::span<const std::string_view>;

// The largest figure accepted, whether config.json gives it as a number or as text; anything above
// counts as absent.
constexpr std::uint64_t kMaxConfigFigure = 2'147'483'647;
constexpr std::array<std::string_view, 3> kAttentionKeys = {"num_attention_heads", "n_head", "num_heads"};
constexpr std::array<std::string_view, 3> kKeyValueKeys = {"num_key_value_heads", "num_kv_heads", "n_head_kv"};
constexpr std::array<std::string_view, 5> kPositionKeys = {"max_position_embeddings", "n_positions",
                                                           "max_sequence_length", "seq_length", "n_ctx"};
constexpr std::array<std::string_view, 3> kHiddenSizeKeys = {"hidden_size", "n_embd", "d_model"};
constexpr std::array<std::string_view, 3> kLayerKeys = {"num_hidden_layers", "n_layer", "num_layers"};
constexpr std::array<std::string_view, 3> kNestedConfigKeys = {"text_config", "llm_config", "language_config"};

// A decimal integer with an optional "+", surrounding white space allowed;
// a figure beyond the range gives none.
std::optional<std::uint64_t> config_figure_of_text(std::string_view text) {
  text = util::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" ends up empty here and gives none. "+ 5" and "-5" fail in the loop, since only
  // digits may follow.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping to one above the limit keeps the product from overflowing however long the text is.
    // "99999999999" reaches 2147483648 at the tenth digit and stays there, and the caller's range
    // check then rejects it.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), kMaxConfigFigure + 1);
  }
  return value;
}

// Tries the keys in their order and returns the first usable figure. An unusable value does not
// end the search: with the attention keys, {"num_attention_heads": 0, "n_head": "12"} gives 12.
// Fractions, booleans and null count as unusable.
std::optional<std::uint64_t> config_positive_int(const nlohmann::json* object, ConfigKeys keys) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  for (const auto key : keys) {
    const auto it = object->find(std::string(key));
    if (it == object->end()) continue;
    std::optional<std::uint64_t> value;
    if (it->is_number_unsigned()) {
      value = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
      // The parser stores integers written without a minus sign as unsigned, so parsed text brings
      // only the others here, and they stay without a value.
      if (it->get<std::int64_t>() > 0) value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      value = config_figure_of_text(it->get_ref<const std::string&>());
    }
    if (value && *value >= 1 && *value <= kMaxConfigFigure) return value;
  }
  return std::nullopt;
}

// The nested object is searched through the whole key list before the top level is looked at: a
// nested "n_head" of 8 wins over a top-level "num_attention_heads" of 16. A null nested object
// goes straight to the top level.
std::optional<std::uint64_t> config_lookup_nested_then_top(const nlohmann::json* nested, const nlohmann::json& top,
                                                           ConfigKeys keys) {
  if (auto found = config_positive_int(nested, keys)) return found;
  return config_positive_int(&top, keys);
}

// config.json as the walk found it (a link followed to its target), read
// through the same checked access as the files; none when it is absent,
// changed, too large or unreadable.
std::optional<std::string> read_private_config(const std::vector<PrivateSourceFile>& files) {
  // Matches the folder's own config.json only; one in a subfolder has a longer relative path.
  const auto it = std::find_if(files.begin(), files.end(),
                               [](const PrivateSourceFile& f) { return f.relative_path == "config.json"; });
  if (it == files.end() || it->size > kPrivateConfigMaxBytes) return std::nullopt;
  const import::SourceIdentity expected{static_cast<std::uint64_t>(it->identity.device),
                                        static_cast<std::uint64_t>(it->identity.inode), it->size};
  auto fd = import::open_source_file(it->source_path, expected, import::SourceOpen::Read);
  if (!fd) return std::nullopt;
  // The spare byte shows growth past the limit: a file listed at 4194304 bytes gets a buffer of
  // 4194305, and if that fills up, the check after the loop drops the text.
  std::string text(static_cast<std::size_t>(it->size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = read_for_hash(fd->get(), text.data() + got, text.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kPrivateConfigMaxBytes) return std::nullopt;
  text.resize(got);
  return text;
}

// Owns its path and handles, so the job does not lean on the frame that built it. The operation
// must be set, as the call dereferences it.
struct PrivateHashJob {
  fs::path source;
  ModelImportOperationPtr operation;
  staging::ActivityProgressHandle activity;
  ImportResult<PrivateContentProof> operator()() const { return hash_private_model(source, *operation, activity); }
};

}  // namespace

cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value and gives the same
  // empty result as a top level that is not an object.
  const auto top = nlohmann::json::parse(text, nullptr, false);
  if (top.is_discarded() || !top.is_object()) return {};
  const nlohmann::json* nested = nullptr;
  // The first key that holds an object is the only nested one used, even if it lacks a figure that
  // a later one has. A key set to null is passed over.
  for (const auto key : kNestedConfigKeys) {
    const auto it = top.find(std::string(key));
    if (it != top.end() && it->is_object()) {
      nested = &*it;
      break;
    }
  }
  cache::PrivateModelArchitecture a;
  a.num_attention_heads = config_lookup_nested_then_top(nested, top, kAttentionKeys);
  a.num_key_value_heads = config_lookup_nested_then_top(nested, top, kKeyValueKeys);
  // Without a key-value figure the attention figure stands in: 32 heads and no such key give 32.
  // If both are missing, both stay absent.
  if (!a.num_key_value_heads) a.num_key_value_heads = a.num_attention_heads;
  a.max_position_embeddings = config_lookup_nested_then_top(nested, top, kPositionKeys);
  a.hidden_size = config_lookup_nested_then_top(nested, top, kHiddenSizeKeys);
  a.num_hidden_layers = config_lookup_nested_then_top(nested, top, kLayerKeys);
  return a;
}

// The root stays the same through the recursion, so relative paths always start at the top folder,
// whose depth is 0. Files found before an error remain in the list, which is therefore usable only
// after success.
ImportResult<void> walk_private_source(const fs::path& root, const fs::path& dir, unsigned depth,
                                       const ModelImportOperation& operation, std::vector<PrivateSourceFile>& files,
                                       bool& has_absolute_symlink) {
  if (depth > kMaxWalkDepth) {
    return std::unexpected(hash_failure("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth)));
  }
  auto names = private_dir_names(dir);
  if (!names) return std::unexpected(hash_failure("read private model folder: " + os_error_text(names.error())));
  for (const auto& name : *names) {
    if (auto ok = check_operation_cancelled(operation); !ok) return ok;
    const fs::path path = dir / name;
    const fs::path below = path.lexically_relative(root);
    // A comparison of path text alone, without touching the disk: /m/a/b under /m gives "a/b",
    // while a path outside would begin with ".." and the root itself would be ".".
    if (below.empty() || *below.begin() == ".." || *below.begin() == ".") {
      return std::unexpected(hash_failure("private model path escaped its source"));
    }
    const std::string rel = below.generic_string();
    // Comes before rel is put into a message or the manifest, both of which take it as text.
    if (!util::is_valid_utf8(rel)) return std::unexpected(hash_failure("private model path is not valid UTF-8"));
    if (auto ok = cache::validate_canonical_relative_path(rel, kPrivateFilePathLabel); !ok) {
      return std::unexpected(hash_failure(std::move(ok).error()));
    }
    if (has_reserved_tlvn_component(rel)) {
      return std::unexpected(hash_failure("private model source contains reserved Tolvane entry " + rel));
    }
    // The status is that of the entry itself, not of a link's target; otherwise the link branch
    // below would never be reached.
    const auto seen = status_without_links(path);
    if (!seen) return std::unexpected(hash_failure("inspect private model entry: " + os_error_text(seen.error())));
    const struct stat& st = *seen;
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = walk_private_source(root, path, depth + 1, operation, files, has_absolute_symlink); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({rel, path, {}, static_cast<std::uint64_t>(st.st_size), {st.st_dev, st.st_ino}});
    } else if (S_ISLNK(st.st_mode)) {
      if (auto ok = visit_private_link(root, path, rel, files, has_absolute_symlink); !ok) return ok;
    } else {
      // A socket, FIFO or device ends the walk instead of being passed over, so a finished list
      // leaves out no entry that was met except the folders themselves.
      return std::unexpected(hash_failure("unsupported private model entry " + rel));
    }
  }
  return {};
}

ImportResult<PrivateContentProof> hash_private_model(const fs::path& source, const ModelImportOperation& operation,
                                                     const staging::ActivityProgressHandle& activity) {
  staging::import_engine_progress_update(activity, kPrivateHashLabel);
  PrivateContentProof proof;
  proof.source_root = source;
  const auto root_st = status_without_links(source);
  if (!root_st) return std::unexpected(hash_failure("read private model folder: " + os_error_text(root_st.error())));
  proof.source_identity = {root_st->st_dev, root_st->st_ino};
  if (auto ok = walk_private_source(source, source, 0, operation, proof.files, proof.has_absolute_symlink); !ok) {
    return std::unexpected(ok.error());
  }
  // The walk's order is not yet that of the full paths. It visits folder "a" before the file
  // "a.txt" and so lists "a/x" first, but "." sorts before "/" and "a.txt" has to lead. The
  // manifest takes over this order.
  std::stable_sort(proof.files.begin(), proof.files.end(), [](const PrivateSourceFile& a, const PrivateSourceFile& b) {
    return a.relative_path < b.relative_path;
  });
  // A folder holding nothing but empty folders ends here too, since folders leave no entry in the
  // list.
  if (proof.files.empty()) return std::unexpected(hash_failure("raw model folder contains no files to import"));
  std::uint64_t total = 0;
  for (const auto& f : proof.files) {
    // The overflow test comes first because a wrapped sum could look small enough. Sizes are
    // summed before any file is read, so a folder over the limit fails without the cost of
    // hashing; a total equal to the limit passes.
    if (__builtin_add_overflow(total, f.size, &total) || total > cache::kPrivateMaxBytes) {
      return std::unexpected(hash_failure("private model size exceeds the protocol limit"));
    }
  }

  {
    // One buffer for every file, never zeroed: only what a read filled is used.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kPrivateHashBufferBytes);
    for (auto& f : proof.files) {
      if (auto ok = hash_one_private_file(f, buffer.get(), total, operation, activity); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }

  auto& manifest = proof.metadata.manifest;
  manifest.version = 1;
  manifest.files.reserve(proof.files.size());
  // Needs the finished digests, so it follows the hashing loop; the root digest after it is
  // computed from these entries.
  for (const auto& f : proof.files) manifest.files.push_back({f.relative_path, f.sha256, f.size});
  manifest.total_size = total;
  manifest.root_sha256 = cache::compute_weights_root_sha256(manifest.files);
  if (const auto config = read_private_config(proof.files)) {
    proof.metadata.architecture = private_architecture_from_config(*config);
  }
  const auto& slug = operation.request.slug;
  // The handle cannot be formed without a slug, so the run fails here and the proof built so far
  // is dropped.
  if (!slug) return std::unexpected(hash_failure("private import lost its slug"));
  proof.metadata.version = 1;
  proof.metadata.handle = "tlvn/" + *slug;
  return proof;
}

// The arguments are taken by value and moved into the job; a reference could outlive the caller's
// object while the coroutine is suspended.
boost::asio::awaitable<ImportResult<PrivateContentProof>> run_private_hash_job(
    fs::path source, ModelImportOperationPtr operation, staging::ActivityProgressHandle activity) {
  auto job = poll_engine_task(PrivateHashJob{std::move(source), std::move(operation), std::move(activity)},
                              std::string("private model hash task failed"));
  // An awaitable cannot be copied, so the named job is moved into the await.
  co_return co_await std::move(job);
}

}  // namespace tlvn::import
