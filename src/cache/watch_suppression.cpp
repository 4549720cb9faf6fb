#include "cache/watch_suppression.hpp"

#include <set>
#include <utility>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {
// What one event path under the hub is about.
struct EventSubject {
  enum class Kind { Other, NodeOwn, Repository } kind = Kind::Other;
  std::string dir_name;  // for a repository
};

// A path's first component names a repository directory, with one of the
// node's suffixes taken off (REPO.tlvn.lock, REPO.staging-tmp-REV, ...); the
// per-file staging ROOT/hub/.staging-tmp/REPO/... is about REPO, and the
// folder ROOT/hub/.staging-tmp itself is the node's own and about no model,
// as is a folder under a removal name (.tlvn-removing-HEX): a copy's staging
// folder before it takes its name, or one on its way out, never listed as a
// repository whoever made it (a repository moved there is told by the move
// from its own name). Paths outside the hub and other names are about no
// single repository.
EventSubject subject_of_event(const fs::path& hub, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : hub) {
    if (part.empty()) continue;  // a trailing "/" of the hub
    if (p == path.end() || *p != part) return {};
    ++p;
  }
  if (p == path.end()) return {};
  std::string first = p->string();
  if (first == kPlannedStagingDir) {
    if (++p == path.end()) return {EventSubject::Kind::NodeOwn, {}};
    first = p->string();
  } else if (first.starts_with(kRemovingPrefix)) {
    return {EventSubject::Kind::NodeOwn, {}};
  } else if (const auto base = repo_dir_of_node_name(first)) {
    first = std::string(*base);
  }
  if (!first.starts_with(kRepoDirPrefix)) return {};
  return {EventSubject::Kind::Repository, std::move(first)};
}
}  // namespace

CacheWatchGuard::CacheWatchGuard(CacheWatchGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), dir_name_(std::move(other.dir_name_)) {}

CacheWatchGuard::~CacheWatchGuard() {
  if (owner_) owner_->release(dir_name_);
}

void CacheWatchSuppression::use_clock(ClockPtr clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point CacheWatchSuppression::now() const {
  ClockPtr clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  return clock ? clock->steady_now() : std::chrono::steady_clock::now();
}

CacheWatchGuard CacheWatchSuppression::suppress(std::string_view repo_id) {
  std::string name = hf_repo_dir_name(repo_id);
  {
    std::lock_guard lock(mutex_);
    ++active_[name];
    quiet_until_.erase(name);
  }
  return CacheWatchGuard(this, std::move(name));
}

void CacheWatchSuppression::release(const std::string& dir_name) {
  const auto now = this->now();
  std::lock_guard lock(mutex_);
  const auto it = active_.find(dir_name);
  if (it == active_.end()) return;
  if (--it->second == 0) {
    active_.erase(it);
    quiet_until_[dir_name] = now + kWatchQuietWindow;
  }
}

bool CacheWatchSuppression::batch_is_external(const fs::path& hub, std::span<const fs::path> paths) {
  std::set<std::string> names;
  bool about_no_repository = false;
  for (const auto& path : paths) {
    auto subject = subject_of_event(hub, path);
    if (subject.kind == EventSubject::Kind::Repository) names.insert(std::move(subject.dir_name));
    if (subject.kind == EventSubject::Kind::Other) about_no_repository = true;
  }
  if (names.empty()) return about_no_repository || paths.empty();
  const auto now = this->now();
  std::lock_guard lock(mutex_);
  std::erase_if(quiet_until_, [&](const auto& entry) { return entry.second <= now; });
  for (const auto& name : names)
    if (!active_.contains(name) && !quiet_until_.contains(name)) return true;
  return false;
}

CacheWatchSuppression::Snapshot CacheWatchSuppression::snapshot_for_tests() const {
  std::lock_guard lock(mutex_);
  return {{active_.begin(), active_.end()}, {quiet_until_.begin(), quiet_until_.end()}};
}

CacheWatchGuard cache_watch_suppress_repo(CommandState& state, std::string_view repo_id) {
  return state.part<CacheWatchSuppression>().suppress(repo_id);
}

}  // namespace tlvn::cache
