#include "cache/origin/origin_sightings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

constexpr log::Logger kSightingsLog{"tolvane_worker::cache::origin_sweep"};

constexpr std::string_view kHeader = "tlvn-origin-sightings 1";
constexpr std::string_view kBootPrefix = "boot ";
// What a sane line holds; anything longer is not the node's.
constexpr std::size_t kMaxHubBytes = 4096;
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxStampBytes = 1024;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::optional<std::int64_t> parse_millis(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto cut = line.find(' ');
    out.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) break;
    line.remove_prefix(cut + 1);
  }
  return out;
}

struct KeptSighting {
  std::string hub;
  std::string name;
  std::string stamp;
  std::int64_t steady_ms = 0;
  std::int64_t unix_ms = 0;
};

std::optional<KeptSighting> parse_line(std::string_view line) {
  const auto fields = split_spaces(line);
  if (fields.size() != 5) return std::nullopt;
  auto hub = util::from_hex(fields[0]);
  auto name = util::from_hex(fields[1]);
  auto stamp = util::from_hex(fields[2]);
  const auto steady_ms = parse_millis(fields[3]);
  const auto unix_ms = parse_millis(fields[4]);
  if (!hub || !name || !stamp || !steady_ms || !unix_ms) return std::nullopt;
  if (hub->empty() || name->empty() || stamp->empty() || hub->size() > kMaxHubBytes || name->size() > kMaxNameBytes ||
      stamp->size() > kMaxStampBytes)
    return std::nullopt;
  return KeptSighting{std::move(*hub), std::move(*name), std::move(*stamp), *steady_ms, *unix_ms};
}

// The file's sightings and the boot they were made on; nothing of a file that
// is not the book's.
struct KeptBook {
  std::string boot_id;
  std::vector<KeptSighting> sightings;
};

std::optional<KeptBook> parse_book(std::string_view text) {
  KeptBook book;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto cut = text.find('\n');
    // A last line without its newline was cut short.
    if (cut == std::string_view::npos) break;
    const std::string_view line = text.substr(0, cut);
    text.remove_prefix(cut + 1);
    ++line_no;
    if (line_no == 1) {
      if (line != kHeader) return std::nullopt;
      continue;
    }
    if (line_no == 2) {
      if (!line.starts_with(kBootPrefix)) return std::nullopt;
      book.boot_id = std::string(line.substr(kBootPrefix.size()));
      continue;
    }
    if (book.sightings.size() >= kMaxKeptSightings) break;
    if (auto kept = parse_line(line)) book.sightings.push_back(std::move(*kept));
  }
  if (line_no < 2) return std::nullopt;
  return book;
}

// What stands at the book's name. The state folder is the node's own, but
// the book is read at every start: a FIFO there must not hold the origin
// sweep until some writer opens it, and a file of any size must not be read
// into memory whole.
struct BookFile {
  enum class Kind : std::uint8_t { Missing, Text, NotAFile, TooLarge, Unreadable };
  Kind kind = Kind::Missing;
  std::string text;
  util::IoError error;
};

BookFile read_book_file(const std::filesystem::path& file) {
  using Kind = BookFile::Kind;
  const auto failed = [](util::IoError error) {
    if (error.code() == std::errc::no_such_file_or_directory) return BookFile{};
    return BookFile{.kind = Kind::Unreadable, .error = std::move(error)};
  };
  auto folder = util::DirFd::open_trusted(file.parent_path());
  if (!folder) return failed(folder.error());
  const std::string name = file.filename().string();
  // Opened without following a link or blocking, and refused unless a
  // regular file: what stands there decides how the refusal is told.
  auto fd = folder->open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) {
    const auto there = folder->stat_at(name);
    if (there && !S_ISREG(there->st_mode)) return BookFile{.kind = Kind::NotAFile};
    return failed(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(util::IoError::last());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSightingsFileBytes) return BookFile{.kind = Kind::TooLarge};
  // One byte past the cap: a file that grew beyond it while read is too large too.
  BookFile book{.kind = Kind::Text};
  book.text.resize(kMaxSightingsFileBytes + 1);
  std::size_t got = 0;
  while (got < book.text.size()) {
    const ssize_t n = ::read(fd->get(), book.text.data() + got, book.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(util::IoError::last());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxSightingsFileBytes) return BookFile{.kind = Kind::TooLarge};
  book.text.resize(got);
  return book;
}

// Moves what stands at the book's name (not a regular file) to a name of its
// own beside it, for an operator to look at: never removed, as a folder there
// may hold what someone put in it.
std::expected<std::filesystem::path, util::IoError> set_aside(const std::filesystem::path& file) {
  auto folder = util::DirFd::open_trusted(file.parent_path());
  if (!folder) return std::unexpected(folder.error());
  const std::string name = file.filename().string();
  const auto stamp = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int attempt = 0;; ++attempt) {
    const std::string aside = fmt::format("{}.set-aside.{}{}", name, stamp.count(),
                                          attempt == 0 ? std::string() : fmt::format(".{}", attempt));
    auto moved = folder->rename_to(name, *folder, aside, RENAME_NOREPLACE);
    if (moved) {
      (void)folder->sync();
      return file.parent_path() / aside;
    }
    if (moved.error().code() != std::errc::file_exists || attempt == 16) return std::unexpected(moved.error());
  }
}

// The book the file holds; none, with a warning, for anything that is not one.
std::optional<KeptBook> load_book(const std::filesystem::path& file) {
  auto read = read_book_file(file);
  switch (read.kind) {
    case BookFile::Kind::Missing:
      return std::nullopt;
    case BookFile::Kind::Text:
      if (auto kept = parse_book(read.text)) return kept;
      break;
    case BookFile::Kind::NotAFile:
      // Not read, and moved out of the way of the next save, which could
      // never rename its book over a folder.
      if (auto aside = set_aside(file)) {
        kSightingsLog.warn(
            "set aside what stands at the name of the record of what the node saw on the shared origin: "
            "it is not a regular file; moved to the path named, and the next save writes a new record",
            {{"path", file.string()}, {"moved_to", aside->string()}});
      } else {
        kSightingsLog.warn(
            "cannot set aside what stands at the name of the record of what the node saw on the shared origin: "
            "it is not a regular file; move or remove it",
            {{"path", file.string()}, {"error", aside.error().display()}});
      }
      return std::nullopt;
    case BookFile::Kind::TooLarge:
      break;
    case BookFile::Kind::Unreadable:
      kSightingsLog.warn("could not read what the node saw on the shared origin",
                         {{"path", file.string()}, {"error", read.error.display()}});
      return std::nullopt;
  }
  kSightingsLog.warn("ignored an unreadable record of what the node saw on the shared origin",
                     {{"path", file.string()}});
  return std::nullopt;
}

std::int64_t millis_of(steady_clock::time_point at) {
  return std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<OriginSightings> OriginSightings::process() {
  static const auto book = std::make_shared<OriginSightings>();
  return book;
}

bool OriginSightings::unchanged_for(const std::string& hub, const std::string& entry, const std::string& stamp,
                                    steady_clock::time_point now, milliseconds age) {
  const std::lock_guard lock(mu_);
  auto [at, fresh] = seen_.try_emplace({hub, entry}, Sighting{stamp, now});
  if (fresh) {
    changed_ = true;
    return false;
  }
  if (at->second.stamp != stamp) {
    at->second = Sighting{stamp, now};
    changed_ = true;
    return false;
  }
  return now - at->second.since >= age;
}

void OriginSightings::keep_only(const std::string& hub, const std::set<std::string>& present) {
  const std::lock_guard lock(mu_);
  for (auto it = seen_.lower_bound({hub, std::string()}); it != seen_.end() && it->first.first == hub;) {
    if (present.contains(it->first.second)) {
      ++it;
    } else {
      it = seen_.erase(it);
      changed_ = true;
    }
  }
}

void OriginSightings::forget(const std::string& hub, const std::string& entry) {
  const std::lock_guard lock(mu_);
  if (seen_.erase({hub, entry}) > 0) changed_ = true;
}

std::size_t OriginSightings::size() const {
  const std::lock_guard lock(mu_);
  return seen_.size();
}

void OriginSightings::keep_in(std::filesystem::path file, ClockPtr clock, std::string boot_id) {
  auto kept = load_book(file);
  const std::lock_guard lock(mu_);
  const auto steady_now = clock->steady_now();
  const std::int64_t unix_now = clock->unix_millis();
  if (kept) {
    const bool same_boot = !boot_id.empty() && kept->boot_id == boot_id;
    for (auto& s : kept->sightings) {
      steady_clock::time_point since;
      if (same_boot) {
        // The monotonic clock ran on since the sighting; one from ahead of
        // it is counted from now.
        since = std::min(steady_clock::time_point(milliseconds(s.steady_ms)), steady_now);
      } else {
        // Across a boot only the wall clock spans the gap; one that went
        // back makes the sighting count afresh.
        const std::int64_t elapsed = unix_now - s.unix_ms;
        if (elapsed < 0) continue;
        since = steady_now - milliseconds(elapsed);
      }
      seen_.try_emplace({std::move(s.hub), std::move(s.name)}, Sighting{std::move(s.stamp), since});
    }
  }
  file_ = std::move(file);
  clock_ = std::move(clock);
  boot_id_ = std::move(boot_id);
  changed_ = true;
}

std::expected<void, util::IoError> OriginSightings::save() {
  std::unique_lock lock(mu_);
  if (!file_ || !changed_) return {};
  const auto steady_now = clock_->steady_now();
  const std::int64_t unix_now = clock_->unix_millis();
  // The oldest sightings are kept first: they are the nearest to a sweep.
  std::vector<const std::pair<const std::pair<std::string, std::string>, Sighting>*> order;
  order.reserve(seen_.size());
  for (const auto& entry : seen_) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.since < b->second.since; });
  std::string text = fmt::format("{}\n{}{}\n", kHeader, kBootPrefix, boot_id_);
  std::size_t written = 0;
  for (const auto* entry : order) {
    if (written == kMaxKeptSightings) break;
    const auto& [key, sighting] = *entry;
    if (key.first.size() > kMaxHubBytes || key.second.size() > kMaxNameBytes || sighting.stamp.size() > kMaxStampBytes)
      continue;
    const std::int64_t steady_ms = millis_of(sighting.since);
    const std::int64_t unix_ms =
        unix_now - std::chrono::duration_cast<milliseconds>(steady_now - sighting.since).count();
    text += fmt::format("{} {} {} {} {}\n", util::to_hex(key.first), util::to_hex(key.second),
                        util::to_hex(sighting.stamp), steady_ms, unix_ms);
    ++written;
  }
  const std::filesystem::path file = *file_;
  changed_ = false;
  // Written under the lock: two saves never leave the older book last.
  auto saved = util::write_file_atomic(file, text, util::AtomicWriteOptions{.mode = 0600});
  if (!saved) changed_ = true;
  return saved;
}

std::string current_boot_id() {
  auto text = util::read_file("/proc/sys/kernel/random/boot_id", /*nofollow=*/true);
  if (!text) return {};
  return std::string(util::trim(*text));
}

std::filesystem::path origin_sightings_path(const std::filesystem::path& manifest_path) {
  return manifest_path.parent_path() / kOriginSightingsFileName;
}

}  // namespace tlvn::cache
