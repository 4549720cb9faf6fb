#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/log.hpp"
#include "core/open_file_limit.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tlvn {
namespace fs = std::filesystem;
namespace {

// Optional "+" then decimal digits only; nothing on overflow.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts exactly one flat JSON object of strings. Parsing stops at the first
// nested value, so a hostile value costs neither depth nor memory.
class LabelsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> labels;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (!in_object_) return false;
    labels.insert_or_assign(std::move(key_), std::move(s));
    return true;
  }
  bool start_object(std::size_t) override {
    if (in_object_) return false;
    in_object_ = true;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  bool in_object_ = false;
  std::string key_;
};

// What a hand-written or generated node id may look like. Anything else in
// the file (binary junk, a planted multi-line text) is not used as our id.
bool plausible_node_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The file's trimmed content when the file can be trusted. It may lie in
// /tmp, where anyone can plant a link or a file: a link is not followed, and
// only a regular file owned by this user is read, at most 4 KiB of it.
std::optional<std::string> read_trusted_node_id(const fs::path& path, bool& existed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  existed = fd >= 0 || errno != ENOENT;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 4096) {
    char buf[4097];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0 && n <= 4096) content.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(content)) return std::nullopt;
  const auto id = util::trim(content);
  if (!plausible_node_id(id)) return std::nullopt;
  return std::string(id);
}

std::string new_node_id() {
  unsigned char b[16];
  if (!util::random_bytes(b, sizeof b)) {
    // Without a random source the time still keeps ids apart.
    std::memset(b, 0, sizeof b);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto v = static_cast<std::uint64_t>(ms);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return util::format_uuid_v4(b);
}

}  // namespace

std::vector<std::string> split_controller_urls(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = value.find(',', pos);
    const auto piece =
        util::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_node_labels(std::string_view value) {
  LabelsReader reader;
  if (!nlohmann::json::sax_parse(value, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) return {};
  return std::move(reader.labels);
}

std::optional<std::uint16_t> parse_decimal_port(std::string_view value) {
  auto v = parse_plus_decimal(value);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

fs::path node_id_file_path() {
  if (auto home = util::env_var_raw("HOME")) return fs::path(*home + "/.tolvane-node-id");
  return "/tmp/.tolvane-node-id";
}

std::string load_or_create_node_id(const fs::path& path) {
  bool existed = false;
  if (auto id = read_trusted_node_id(path, existed)) return *id;
  if (existed) log::warn("node id file is not usable; writing a new id", {{"path", util::lossy_utf8(path.string())}});
  std::string id = new_node_id();
  // A new file by rename never writes through a planted link; if the name
  // cannot be replaced (someone else's file in /tmp), the id is still used.
  (void)util::write_file_atomic(path, id, {.mode = 0644});
  return id;
}

WorkerSettings read_worker_settings() {
  WorkerSettings s;
  if (auto v = util::env_var("TLVN_CONTROLLER_URLS")) s.controller_urls = split_controller_urls(*v);
  if (auto v = util::env_var("NODE_LABELS")) s.node_labels = parse_node_labels(*v);
  if (auto v = util::env_var("DISCOVERY_ENABLED"))
    s.discovery_enabled = *v != "false";
  else
    s.discovery_enabled = s.controller_urls.empty();
  if (auto v = util::env_var("TLVN_CLUSTER")) s.cluster = *v;
  if (auto v = util::env_var("TLVN_DISCOVERY_PORT")) s.discovery_port = parse_decimal_port(*v).value_or(48700);
  if (auto v = util::env_var("NODE_DISPLAY_NAME")) s.display_name = *v;
  if (auto v = util::env_var("TLVN_WORKER_HEALTH_PORT")) s.health_port = parse_decimal_port(*v).value_or(8001);
  if (auto v = util::env_var("TLVN_HEALTH_BIND")) s.health_bind = *v;
  s.self_enroll_file = util::env_var("TLVN_SELF_ENROLL_FILE");
  if (auto v = util::env_var("NODE_ID"))
    s.node_id = *v;
  else
    s.node_id = load_or_create_node_id(node_id_file_path());
  return s;
}

std::uint64_t parse_connection_limit(std::optional<std::string_view> raw, std::string_view variable,
                                     std::uint64_t default_value, std::uint64_t ceiling) {
  if (!raw) return default_value;
  if (auto v = parse_plus_decimal(*raw); v && *v >= 1 && *v <= ceiling) return *v;
  log::warn("invalid listener connection limit; using default",
            {{"variable", variable}, {"default", default_value}, {"ceiling", ceiling}});
  return default_value;
}

namespace {

// Read once, after the start raised the descriptor limit: a cap the limit
// cannot feed would turn callers past it into 502s for want of a descriptor,
// so it is lowered to fit, with one warning.
const ListenerCaps& listener_caps() {
  static const ListenerCaps caps = [] {
    const auto read = [](const char* variable, std::uint64_t default_value, std::uint64_t ceiling) {
      const auto raw = util::env_var_raw(variable);
      return parse_connection_limit(raw ? std::optional<std::string_view>(*raw) : std::nullopt, variable,
                                    default_value, ceiling);
    };
    const ListenerCaps configured{read("TLVN_DATA_GATEWAY_MAX_CONNS", 256, 4096),
                                  read("TLVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024)};
    const auto limit = open_file_limit();
    const auto fitted = fit_listener_caps(configured, limit);
    if (fitted != configured) {
      log::warn("listener connection limits lowered to fit the open file limit",
                {{"open_file_limit", limit},
                 {"TLVN_DATA_GATEWAY_MAX_CONNS", configured.data_gateway},
                 {"data_gateway_max_conns", fitted.data_gateway},
                 {"TLVN_MODEL_TRANSFER_MAX_CONNS", configured.model_transfer},
                 {"model_transfer_max_conns", fitted.model_transfer}});
    }
    return fitted;
  }();
  return caps;
}

}  // namespace

std::uint64_t model_transfer_max_conns() { return listener_caps().model_transfer; }

std::uint64_t data_gateway_max_conns() { return listener_caps().data_gateway; }

std::uint64_t parse_listener_min_rate(std::optional<std::string_view> raw) {
  constexpr std::uint64_t kDefault = 500;
  if (!raw) return kDefault;
  if (auto v = parse_plus_decimal(*raw); v && *v >= 1 && *v <= 1'000'000'000) return *v;
  log::warn("invalid listener minimum rate; using default",
            {{"variable", "TLVN_LISTENER_MIN_RATE"}, {"default", kDefault}});
  return kDefault;
}

std::uint64_t listener_min_rate() {
  static const std::uint64_t value = [] {
    const auto raw = util::env_var_raw("TLVN_LISTENER_MIN_RATE");
    return parse_listener_min_rate(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return value;
}

std::uint16_t parse_model_transfer_port(std::optional<std::string_view> raw) {
  if (!raw) return 8301;
  const auto port = parse_decimal_port(*raw);
  return port && *port != 0 ? *port : 8301;
}

std::uint16_t model_transfer_port() {
  static const std::uint16_t value = [] {
    const auto raw = util::env_var_raw("TLVN_MODEL_TRANSFER_PORT");
    return parse_model_transfer_port(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return value;
}

std::chrono::seconds parse_partial_staging_max_age(std::optional<std::string_view> raw) {
  constexpr std::chrono::seconds kWeek{7 * 24 * 3600};
  if (!raw) return kWeek;
  const auto secs = parse_plus_decimal(*raw);
  if (!secs || *secs == 0 || *secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1000)) {
    // Read once per process: an operator who meant minutes must learn that
    // the partials stay a week.
    log::warn("invalid partial staging age; keeping partial stagings a week",
              {{"variable", "TLVN_PARTIAL_STAGING_MAX_AGE_SECS"},
               {"value", util::lossy_utf8(*raw)},
               {"used_secs", static_cast<std::uint64_t>(kWeek.count())}});
    return kWeek;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
}

std::chrono::seconds partial_staging_max_age() {
  static const std::chrono::seconds value = [] {
    const auto raw = util::env_var_raw("TLVN_PARTIAL_STAGING_MAX_AGE_SECS");
    return parse_partial_staging_max_age(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return value;
}

std::optional<std::string> stat_start_ticks(std::string_view stat) {
  // The command name in parentheses may itself hold ") ", so cut at the last.
  const auto close = stat.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(stat.substr(close + 2))};
  std::string item;
  for (int i = 0; i < 20; ++i)
    if (!(rest >> item)) return std::nullopt;
  return item;
}

std::string process_start_time() {
  static const std::string token = [] {
    std::optional<std::string> ticks;
    if (auto stat = util::read_file("/proc/self/stat")) ticks = stat_start_ticks(*stat);
    if (!ticks) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      ticks = std::to_string(ns < 0 ? 0 : ns);
    }
    return std::to_string(::getpid()) + ":" + *ticks;
  }();
  return token;
}

}  // namespace tlvn
