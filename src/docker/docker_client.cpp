/*
 * Speaks HTTP/1.1 to the Docker daemon over its Unix socket, with a new connection for each
 * request. The client's methods build a target and pass it to perform or open_stream, which both
 * go through open_exchange to connect, send and read the head. perform then collects the whole
 * body, which the JSON readers turn into plain structs, while open_stream hands the open
 * connection to a DockerStream. That stream gives out raw bytes, log frames or lines, all drawing
 * on one `pending` buffer ahead of the socket, so bytes left by one way of reading are found by
 * the next.
 */
#include "docker/docker_client.hpp"
#include "docker/docker_replies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "core/use_tuple.hpp"
#include "util/env.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using local_stream = asio::local::stream_protocol;
using Stream = beast::basic_stream<local_stream, asio::any_io_executor, beast::unlimited_rate_policy>;

// Filled once by create and from then on only read: perform and open_stream take it as a shared
// pointer to const, so the settings outlive the client object while a request that holds the
// pointer is still running.
struct DockerClient::Impl {
  DockerClientSettings settings;
};

namespace {

// Container listings of a busy node stay far below this; the bound keeps a
// misbehaving daemon from growing our memory without limit.
constexpr std::uint64_t kMaxReplyBody = 64ull << 20;
// A refusal's message is shown to operators; a runaway body is cut.
constexpr std::size_t kMaxRefusalText = 4096;

// Codes of the system and generic categories are errno values and get the wording of IoError;
// codes of other categories, such as Beast's HTTP errors, are not errno values and must keep the
// message of their own category.
std::string describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return util::IoError::from_errno(ec.value()).display();
  }
  return ec.message();
}

// Whole seconds are shown as seconds and the rest in milliseconds, so nothing is rounded away:
// 30000 ms reads "30s", 1500 ms reads "1500ms".
std::string format_limit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Besides the 2xx range, 101 is the switch to another protocol, and 304 is how Docker answers a
// start of a running container or a stop of a stopped one. Counting 304 as success makes start and
// stop repeatable without an error.
bool is_success(unsigned status) { return (status >= 200 && status <= 299) || status == 101 || status == 304; }

// The daemon words its refusals as {"message": "..."}; anything else is shown as sent.
std::string refusal_message(const std::string& body) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON; that is no
  // object, so it falls through to the plain-text path below.
  auto j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  // The cut comes before the UTF-8 repair: it may fall inside a character, and lossy_utf8 then
  // replaces the broken end instead of letting it through.
  std::string text = util::lossy_utf8(std::string_view(body).substr(0, kMaxRefusalText));
  return std::string(util::trim(text));
}

// ---- reading replies -------------------------------------------------------
// Absent and null fields read as the default; a field of the wrong type makes
// the whole reply unreadable (nlohmann throws, caught per reply below).

// A whole number of the signed 64-bit range. nlohmann converts a number
// read as a float with a plain cast, which past that range is undefined, and
// an unsigned one past it wraps to a negative value: both are refused.
std::int64_t integer(const json& v) {
  // This test must come before the final get: nlohmann keeps a non-negative literal as unsigned,
  // so 9223372036854775808 would otherwise come back as the lowest negative number. The thrown
  // exception is a json::exception, which read_reply turns into an error value.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    throw json::out_of_range::create(406, "number out of the 64-bit range", &v);
  if (v.is_number_float()) {
    // The range test is written as a negated "inside" test, so a NaN, for which both comparisons
    // are false, is refused too. A fraction inside the range is cut toward zero by the conversion
    // below: 2.9 reads as 2.
    const double d = v.get<double>();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw json::out_of_range::create(406, "number out of the 64-bit range", &v);
  }
  return v.get<std::int64_t>();
}

// Looks up one field, giving `def` when `o` is no object or the field is absent or null. The
// readers can therefore pass the null that object_at yields for a missing section and get defaults
// for all its fields. A value of the wrong type throws.
template <class T>
T field(const json& o, const char* key, T def = {}) {
  if (!o.is_object()) return def;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return def;
  // 64-bit integers take the range-checked way through integer(); the other types use nlohmann's
  // own conversion, which throws when the JSON type does not fit.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return integer(*it);
  } else {
    return it->get<T>();
  }
}

// Keeps "absent or null" apart from an empty string, which field<std::string> would merge into
// one.
std::optional<std::string> opt_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// The range is checked before narrowing, because the cast alone would wrap: 70000 would silently
// become port 4464.
std::uint16_t port_number(const json& v) {
  auto n = integer(v);
  if (n < 0 || n > 65535) throw json::other_error::create(501, "port number out of range", &v);
  return static_cast<std::uint16_t>(n);
}

// Returns a reference into `o`, or to one static null when the key is missing, so calls can be
// nested without checks between them. The result is valid only as long as the document passed in;
// the readers copy what they keep before read_reply drops it.
const json& object_at(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// Absent fields end up as defaults, while an absent "Id" stays distinguishable as an empty
// optional. A field of the wrong type throws out of here and, through read_reply, fails the whole
// listing and not just this container.
ContainerSummary read_container_summary(const json& c) {
  ContainerSummary s;
  s.id = opt_string(c, "Id");
  s.names = field<std::vector<std::string>>(c, "Names");
  s.image = field<std::string>(c, "Image");
  s.image_id = field<std::string>(c, "ImageID");
  s.command = field<std::string>(c, "Command");
  s.created = field<std::int64_t>(c, "Created");
  s.state = field<std::string>(c, "State");
  s.status = field<std::string>(c, "Status");
  s.labels = field<DockerLabels>(c, "Labels");
  const json& ports = object_at(c, "Ports");
  // "Ports" that is missing, null or not an array leaves the list empty without an error.
  if (ports.is_array()) {
    for (const auto& p : ports) {
      PortSummary ps;
      ps.ip = opt_string(p, "IP");
      // A port that is missing or null leaves the member at its initial value; an exposed port
      // that is not published has no "PublicPort". One that is present but outside 0 to 65535
      // throws.
      if (auto it = p.find("PrivatePort"); it != p.end() && !it->is_null()) ps.private_port = port_number(*it);
      if (auto it = p.find("PublicPort"); it != p.end() && !it->is_null()) ps.public_port = port_number(*it);
      ps.type = field<std::string>(p, "Type");
      s.ports.push_back(std::move(ps));
    }
  }
  s.network_mode = field<std::string>(object_at(c, "HostConfig"), "NetworkMode");
  return s;
}

// The has_* flags record whether a section was really there as an object. Without them a missing
// "State" could not be told from a stopped container with exit code 0, since both give the same
// defaults.
ContainerInspect read_container_inspect(const json& c) {
  ContainerInspect r;
  r.id = field<std::string>(c, "Id");
  r.name = field<std::string>(c, "Name");
  const json& state = object_at(c, "State");
  r.has_state = state.is_object();
  r.state_status = field<std::string>(state, "Status");
  r.running = field<bool>(state, "Running");
  r.exit_code = field<std::int64_t>(state, "ExitCode");
  r.oom_killed = field<bool>(state, "OOMKilled");
  const json& health = object_at(state, "Health");
  if (health.is_object()) r.health_status = opt_string(health, "Status");
  const json& config = object_at(c, "Config");
  r.has_config = config.is_object();
  r.cmd = field<std::vector<std::string>>(config, "Cmd");
  if (config.is_object()) {
    // Assigned only when "Env" is present and not null, so r.env otherwise keeps its initial
    // value; field() would have stored an empty list here instead.
    if (auto it = config.find("Env"); it != config.end() && !it->is_null()) r.env = it->get<std::vector<std::string>>();
  }
  r.image = field<std::string>(config, "Image");
  r.labels = field<DockerLabels>(config, "Labels");
  const json& requests = object_at(object_at(c, "HostConfig"), "DeviceRequests");
  if (requests.is_array()) {
    for (const auto& d : requests) {
      DeviceRequest dr;
      dr.driver = field<std::string>(d, "Driver");
      dr.count = field<std::int64_t>(d, "Count");
      dr.device_ids = field<std::vector<std::string>>(d, "DeviceIDs");
      r.device_requests.push_back(std::move(dr));
    }
  }
  const json& settings = object_at(c, "NetworkSettings");
  r.has_network_settings = settings.is_object();
  if (r.has_network_settings) r.ip_address = opt_string(settings, "IPAddress");
  const json& networks = object_at(settings, "Networks");
  r.has_networks = networks.is_object();
  if (networks.is_object()) {
    // A network without an address still gets an entry, with an empty string, so the keys of
    // network_ips list the networks named in the reply, not just those with an address.
    for (const auto& [name, endpoint] : networks.items()) {
      r.network_ips.emplace(name, field<std::string>(endpoint, "IPAddress"));
    }
  }
  return r;
}

ImageSummary read_image_summary(const json& i) {
  ImageSummary s;
  s.id = field<std::string>(i, "Id");
  s.repo_tags = field<std::vector<std::string>>(i, "RepoTags");
  s.repo_digests = field<std::vector<std::string>>(i, "RepoDigests");
  s.size = field<std::int64_t>(i, "Size");
  s.created = field<std::int64_t>(i, "Created");
  s.labels = field<DockerLabels>(i, "Labels");
  return s;
}

DockerVersion read_version(const json& v) {
  DockerVersion r;
  r.version = field<std::string>(v, "Version");
  r.api_version = field<std::string>(v, "ApiVersion");
  r.min_api_version = field<std::string>(v, "MinAPIVersion");
  r.os = field<std::string>(v, "Os");
  r.arch = field<std::string>(v, "Arch");
  r.kernel_version = field<std::string>(v, "KernelVersion");
  return r;
}

DockerInfo read_info(const json& v) {
  DockerInfo r;
  r.id = field<std::string>(v, "ID");
  r.name = field<std::string>(v, "Name");
  r.server_version = field<std::string>(v, "ServerVersion");
  r.driver = field<std::string>(v, "Driver");
  r.driver_status = field<std::vector<std::vector<std::string>>>(v, "DriverStatus");
  r.operating_system = field<std::string>(v, "OperatingSystem");
  r.containers = field<std::int64_t>(v, "Containers");
  r.containers_running = field<std::int64_t>(v, "ContainersRunning");
  r.images = field<std::int64_t>(v, "Images");
  r.ncpu = field<std::int64_t>(v, "NCPU");
  r.mem_total = field<std::int64_t>(v, "MemTotal");
  return r;
}

// Runs `reader` over the parsed body and turns both kinds of failure into error values: text that
// is no JSON, and a json::exception thrown by the reader for a wrong type or range. The readers
// can therefore throw freely, but must not be called outside this function without a catch of
// their own.
template <class F>
auto read_reply(const std::string& body, F reader) -> DockerResult<decltype(reader(json()))> {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(DockerError::json("Docker sent a reply that is not valid JSON"));
  try {
    return reader(j);
  } catch (const json::exception& e) {
    return std::unexpected(DockerError::json(fmt::format("Docker sent a reply of an unexpected shape: {}", e.what())));
  }
}

// Applies `reader` to each element in order. A null counts as an empty list; any other non-array
// throws, as does one unreadable element, so a list is complete or an error, never partly filled.
// The call inside decltype is not evaluated.
template <class F>
auto read_list(const json& j, F reader) {
  std::vector<decltype(reader(j))> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw json::type_error::create(302, "expected an array", &j);
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(reader(e));
  return out;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// ---- one exchange ------------------------------------------------------------

DockerError read_failure(const boost::system::error_code& ec) {
  return DockerError::transport(fmt::format("reading the reply of the Docker daemon failed: {}", describe(ec)));
}

}  // namespace

std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("Docker did not answer within {}", format_limit(limit));
}

// These wrappers take just the body text, so a reply can be read without a connection. The
// client's methods call them after perform has already turned a refusing status into an error.
DockerResult<DockerVersion> read_version_reply(const std::string& body) { return read_reply(body, read_version); }
DockerResult<DockerInfo> read_info_reply(const std::string& body) { return read_reply(body, read_info); }
DockerResult<std::vector<ContainerSummary>> read_container_list_reply(const std::string& body) {
  return read_reply(body, [](const json& j) { return read_list(j, read_container_summary); });
}
DockerResult<ContainerInspect> read_container_inspect_reply(const std::string& body) {
  return read_reply(body, read_container_inspect);
}
DockerResult<std::vector<ImageSummary>> read_image_list_reply(const std::string& body) {
  return read_reply(body, [](const json& j) { return read_list(j, read_image_summary); });
}
DockerResult<ImageInspect> read_image_inspect_reply(const std::string& body) {
  // More lenient than the other readers: an "Id" that is missing or not a string leaves out.id at
  // its initial value instead of failing the reply.
  return read_reply(body, [](const json& j) {
    ImageInspect out;
    if (const auto id = j.find("Id"); id != j.end() && id->is_string()) out.id = id->get<std::string>();
    return out;
  });
}
DockerResult<std::string> read_created_id_reply(const std::string& body) {
  // at() throws when "Id" is missing, which read_reply reports as an unexpected shape: a created
  // container without an id would be of no use to the caller.
  return read_reply(body, [](const json& j) { return j.at("Id").get<std::string>(); });
}
std::string read_refusal_message(const std::string& body) { return refusal_message(body); }

// One connection and the reading position in its reply. It lives on the heap and is handed on by
// pointer, so the socket, buffer and parser keep their addresses when the DockerStream that owns
// it is moved. Destroying it closes the socket, which ends a request still under way.
struct DockerStream::State {
  explicit State(const asio::any_io_executor& ex) : stream(ex) {}
  Stream stream;
  // Shared by the head and body reads: reading the head may already take in the first body bytes,
  // and they stay here for the next read. A separate buffer for the body would lose them.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::uint16_t status = 0;
  std::string content_type;
  std::string pending;  // read, not yet handed out as a frame or line
  // Log frames are taken from `pending` by moving this offset; the bytes
  // before it are dropped only when more must be read (and they are at least
  // half of it), so many small frames cost no repeated copying of the rest.
  std::size_t pending_pos = 0;
  // Where the parser writes body bytes; made once, never cleared, so a stream
  // of small reads costs no 64 KiB of zeroing each.
  std::unique_ptr<char[]> scratch;
  // Set from each frame's head and kept while the frame is handed out in pieces, so that later
  // pieces, which have no head of their own, still carry the right stream.
  std::uint8_t frame_stream = 1;
  std::uint64_t frame_left = 0;  // bytes of the current log frame still to come
  // Set once the body is over; read_body_into then answers 0 at once and does not touch the socket
  // it has shut down.
  bool ended = false;
  // The request's limit when it still runs while the body is read (a plain
  // request); none for a stream or a wait, whose caller bounds the wait.
  std::optional<std::chrono::milliseconds> body_limit;
};

namespace {

using StreamState = DockerStream::State;

// How long the time limit of a request runs.
enum class Limit {
  UntilTheHead,   // a stream or a wait: the body lasts as long as it lasts
  WholeExchange,  // a plain answer: a body stalled halfway fails like a silent daemon
};

// Connects, sends and reads the answer's head, all within the time limit;
// the body is left for the caller, under the same limit when `scope` says so.
asio::awaitable<DockerResult<std::unique_ptr<StreamState>>> open_exchange(
    std::shared_ptr<const DockerClient::Impl> impl, DockerClient::Request request, Limit scope) {
  const auto& settings = impl->settings;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    co_return std::unexpected(DockerError::transport(fmt::format("unknown HTTP method {}", request.method)));
  }
  const auto limit = settings.request_timeout;
  auto state = std::make_unique<StreamState>(co_await asio::this_coro::executor);
  auto& stream = state->stream;
  // The deadline is set once for all the steps, not anew for each: with a limit of 10 s, a connect
  // that takes 4 s leaves 6 s for sending and for the head. A step that runs over it fails with
  // beast::error::timeout, which is tested before the other errors to give it its own message.
  stream.expires_after(limit);

  auto [cec] = co_await stream.async_connect(local_stream::endpoint(settings.socket_path), use_tuple);
  if (cec == beast::error::timeout) co_return std::unexpected(DockerError::timeout(timed_out_text(limit)));
  if (cec) {
    co_return std::unexpected(DockerError::connect(
        fmt::format("cannot connect to the Docker daemon at unix://{}: {}", settings.socket_path, describe(cec))));
  }

  // The target must begin with a slash, as it is put straight after the version prefix; Target and
  // the literal paths below do so. The number 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req{verb, "/v" + settings.api_version + request.target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "tolvane-worker");
  // set() replaces a field of the same name. The caller's headers can therefore override the two
  // above, and of two headers with one name the last wins; a content type given here is in turn
  // replaced when the request has a body.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.set(http::field::content_type, request.content_type);
    req.body() = std::move(*request.body);
  }
  // Derives the length fields from the body, so it has to run after the body is in place and
  // before the write.
  req.prepare_payload();

  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec == beast::error::timeout) co_return std::unexpected(DockerError::timeout(timed_out_text(limit)));
  if (wec) {
    co_return std::unexpected(
        DockerError::transport(fmt::format("sending the request to the Docker daemon failed: {}", describe(wec))));
  }

  state->parser.body_limit(boost::none);  // streams last as long as they last
  // Reads only the head and leaves the body to the caller, so that the status and content type are
  // known before it is decided whether the body is collected or streamed.
  auto [hec, head] = co_await http::async_read_header(stream, state->buffer, state->parser, use_tuple);
  (void)head;
  if (hec == beast::error::timeout) co_return std::unexpected(DockerError::timeout(timed_out_text(limit)));
  if (hec) co_return std::unexpected(read_failure(hec));
  // For a plain answer the deadline set above keeps running into the body, and body_limit holds
  // its length only for the error text. For a stream the deadline has to be lifted, or a quiet log
  // would be cut off when the request's limit ran out.
  if (scope == Limit::WholeExchange) {
    state->body_limit = limit;
  } else {
    // The answer has begun: from here on the caller bounds the wait.
    stream.expires_never();
  }
  const auto& res = state->parser.get();
  state->status = static_cast<std::uint16_t>(res.result_int());
  state->content_type = std::string(res[http::field::content_type]);
  co_return state;
}

// The next body bytes written to `into` (possibly after several reads that
// carried only framing); 0 at the end of the body.
asio::awaitable<DockerResult<std::size_t>> read_body_into(StreamState& s, char* into, std::size_t size) {
  // The parser's socket reads are as large as its buffer's free room (512
  // bytes at least): a buffer left at the size the head needed would read a
  // busy log stream half a kilobyte at a time.
  static constexpr std::size_t kReadRoom = 64 * 1024;
  if (s.ended) co_return 0;
  // reserve only ever enlarges the buffer, so bytes that arrived together with the head are kept.
  if (s.buffer.capacity() < kReadRoom) s.buffer.reserve(kReadRoom);
  while (!s.parser.is_done()) {
    auto& body = s.parser.get().body();
    // Set anew on each pass: the parser moves these fields along as it writes, and they must point
    // at the caller's memory again before the next read. `into` has to stay valid until this
    // coroutine ends.
    body.data = into;
    body.size = size;
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, s.parser, use_tuple);
    (void)n;
    // need_buffer only says that the caller's memory is full; the bytes written so far count and
    // are returned below.
    if (ec && ec != http::error::need_buffer) {
      // A body delimited by the end of the connection ends with it.
      if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
      // Only a request whose limit still runs can report that Docker did not answer in time, with
      // that limit in the text.
      if (ec == beast::error::timeout && s.body_limit) {
        co_return std::unexpected(DockerError::timeout(timed_out_text(*s.body_limit)));
      }
      co_return std::unexpected(read_failure(ec));
    }
    // The parser leaves the unused room in body().size, so the difference is what it wrote: of
    // 65536 bytes with 65436 left, 100 were written.
    std::size_t got = size - s.parser.get().body().size;
    // Docker sends a followed log in small pieces (an HTTP chunk per line):
    // take the rest of what the buffer already holds now, not one piece per
    // wake-up.
    while (got < size && s.buffer.size() > 0 && !s.parser.is_done()) {
      auto& more = s.parser.get().body();
      more.data = into + got;
      more.size = size - got;
      boost::system::error_code pec;
      const std::size_t used = s.parser.put(s.buffer.data(), pec);
      s.buffer.consume(used);
      // The parser lowers more.size by what it wrote, so this is the new total and not the size of
      // one piece: after 100 bytes, a piece of 50 leaves 65386 of 65536 free and `got` becomes
      // 150.
      got = size - more.size;
      // The buffer ends inside a piece of framing, or the caller's memory is full. Neither is a
      // failure; the unread bytes stay in the buffer for the next read.
      if (pec == http::error::need_more || pec == http::error::need_buffer) break;
      if (pec) co_return std::unexpected(read_failure(pec));
      // No progress without an error would otherwise repeat the same call for ever.
      if (used == 0) break;
    }
    // A read that carried only framing, such as a chunk's size line, gives no body bytes. It must
    // not return, since callers take 0 as the end of the body, so the loop reads on.
    if (got > 0) co_return got;
  }
  s.ended = true;
  // The result is complete at this point, so an error from shutting down a connection the daemon
  // may already have closed has no bearing on it.
  boost::system::error_code ignored;
  s.stream.socket().shutdown(local_stream::socket::shutdown_both, ignored);
  co_return 0;
}

// The next body bytes; empty at the end of the body.
asio::awaitable<DockerResult<std::optional<std::string>>> read_body_some(StreamState& s) {
  static constexpr std::size_t kChunk = 64 * 1024;
  // Left uninitialized on purpose: only the first *got bytes, which the read has just written, are
  // ever copied out.
  if (!s.scratch) s.scratch = std::make_unique_for_overwrite<char[]>(kChunk);
  auto read = read_body_into(s, s.scratch.get(), kChunk);
  auto got = co_await std::move(read);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (*got == 0) co_return std::nullopt;
  co_return std::string(s.scratch.get(), *got);
}

// The rest of the body, up to `limit` bytes.
asio::awaitable<DockerResult<std::string>> read_body_all(StreamState& s, std::uint64_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await read_body_some(s);
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return body;
    // Tested before appending, so the collected body never grows past `limit`; a body of exactly
    // `limit` bytes still passes. Too much is an error and not a cut, because half a JSON document
    // could not be read.
    if (body.size() + (*piece)->size() > limit) {
      co_return std::unexpected(DockerError::transport(
          fmt::format("reading the reply of the Docker daemon failed: the reply exceeds {} bytes", limit)));
    }
    body += **piece;
  }
}

// One complete exchange. The body is read before the status is judged, since a refusal's
// explanation is in it, so a successful result implies a success status. The connection is closed
// when `opened` goes out of scope.
asio::awaitable<DockerResult<DockerResponse>> perform(std::shared_ptr<const DockerClient::Impl> impl,
                                                      DockerClient::Request request,
                                                      Limit scope = Limit::WholeExchange) {
  auto opened = co_await open_exchange(std::move(impl), std::move(request), scope);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& state = **opened;
  auto body = co_await read_body_all(state, kMaxReplyBody);
  if (!body) co_return std::unexpected(std::move(body).error());
  DockerResponse out;
  out.status = state.status;
  out.content_type = std::move(state.content_type);
  out.body = std::move(*body);
  if (!is_success(out.status)) co_return std::unexpected(DockerError::status(out.status, refusal_message(out.body)));
  co_return out;
}

// Gives out a stream only for a success status. A refusal is read to its end here and becomes an
// error with Docker's message, so callers never mistake its text for stream content.
asio::awaitable<DockerResult<DockerStream>> open_stream(std::shared_ptr<const DockerClient::Impl> impl,
                                                        DockerClient::Request request) {
  auto opened = co_await open_exchange(std::move(impl), std::move(request), Limit::UntilTheHead);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& state = **opened;
  if (!is_success(state.status)) {
    auto body = co_await read_body_all(state, kMaxReplyBody);
    if (!body) co_return std::unexpected(std::move(body).error());
    co_return std::unexpected(DockerError::status(state.status, refusal_message(*body)));
  }
  co_return DockerStream(std::move(*opened));
}

// Not a coroutine: the request is built here and moved into perform's frame,
// which keeps braced temporaries out of co_await expressions (g++ 12
// destroys such temporaries twice).
asio::awaitable<DockerResult<DockerResponse>> get(std::shared_ptr<const DockerClient::Impl> impl, std::string target) {
  DockerClient::Request request;
  request.target = std::move(target);
  return perform(std::move(impl), std::move(request));
}

// Without a body the optional stays empty, and open_exchange then sends no content type. Headers
// are left for the caller to add, as pull_image does.
DockerClient::Request make_request(std::string method, std::string target, std::optional<std::string> body = {}) {
  DockerClient::Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

// A target below the version prefix: each segment and each query value
// percent-encoded.
class Target {
 public:
  explicit Target(std::initializer_list<std::string_view> segments) {
    for (auto seg : segments) {
      text_ += '/';
      // A slash inside a segment is encoded as well, so a name cannot add path levels: {"images",
      // "repo/app:1", "json"} gives /images/repo%2Fapp%3A1/json.
      text_ += url_encode(seg);
    }
  }
  // The first call adds '?', later ones '&'. The key is written as it is, so it must need no
  // encoding. The returned reference allows chaining on a temporary, which lives until the end of
  // the full expression.
  Target& query(std::string_view key, std::string_view value) {
    text_ += first_ ? '?' : '&';
    first_ = false;
    text_ += key;
    text_ += '=';
    text_ += url_encode(value);
    return *this;
  }
  Target& flag(std::string_view key, bool value) { return query(key, value ? "true" : "false"); }
  // Moves the text out, so it has to be the last call on a Target.
  std::string str() { return std::move(text_); }

 private:
  std::string text_;
  bool first_ = true;
};

// For requests whose success has nothing to report: the reply's body is still read and then
// dropped, and errors pass through unchanged.
asio::awaitable<DockerResult<void>> perform_void(std::shared_ptr<const DockerClient::Impl> impl,
                                                 DockerClient::Request request) {
  auto r = co_await perform(std::move(impl), std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return DockerResult<void>{};
}

}  // namespace

std::string DockerError::display() const {
  switch (kind_) {
    case Kind::SocketNotFound:
      return "Socket not found: " + message_;
    case Kind::Status:
      return fmt::format("Docker responded with status code {}: {}", status_, message_);
    default:
      return message_;
  }
}

std::string docker_socket_path(std::optional<std::string> docker_host) {
  constexpr std::string_view kScheme = "unix://";
  std::string host =
      (docker_host && docker_host->starts_with(kScheme)) ? *docker_host : std::string(kDefaultDockerHost);
  std::string path;
  path.reserve(host.size());
  for (std::size_t i = 0; i < host.size();) {
    if (std::string_view(host).substr(i).starts_with(kScheme)) {
      i += kScheme.size();
    } else {
      path += host[i++];
    }
  }
  return path;
}

DockerClientSettings DockerClientSettings::from_env() {
  DockerClientSettings s;
  s.socket_path = docker_socket_path(util::env_var("DOCKER_HOST"));
  return s;
}

// Checks only that the path exists and does not connect: a daemon that is down while its socket
// file remains shows up as a connect error on the first request.
DockerResult<DockerClient> DockerClient::create(DockerClientSettings settings) {
  // With an error code, exists() does not throw; a path that cannot be examined gives false and is
  // reported as not found.
  std::error_code ec;
  if (!std::filesystem::exists(settings.socket_path, ec)) {
    return std::unexpected(DockerError::socket_not_found(settings.socket_path));
  }
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  return DockerClient(std::move(impl));
}

const DockerClientSettings& DockerClient::settings() const { return impl_->settings; }

// The time limit ends with the head, so this also suits calls whose body comes late, such as
// waiting for a container to exit. The body is still collected whole, under the size bound of
// perform.
asio::awaitable<DockerResult<DockerResponse>> DockerClient::request(Request request) const {
  co_return co_await perform(impl_, std::move(request), Limit::UntilTheHead);
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::stream(Request request) const {
  co_return co_await open_stream(impl_, std::move(request));
}

asio::awaitable<DockerResult<std::string>> DockerClient::create_container(std::string name,
                                                                          std::string config_json) const {
  auto request = make_request("POST", Target{"containers", "create"}.query("name", name).str(), std::move(config_json));
  auto r = co_await perform(impl_, std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_created_id_reply(r->body);
}

// Not a coroutine, so impl_ is copied into perform_void's frame at the call and the awaitable no
// longer needs this client. The coroutine members, such as create_container, reach impl_ through
// `this` when they run, so there the client must live until they finish.
asio::awaitable<DockerResult<void>> DockerClient::start_container(std::string id) const {
  return perform_void(impl_, make_request("POST", Target{"containers", id, "start"}.str()));
}

asio::awaitable<DockerResult<void>> DockerClient::restart_container(std::string id, int grace_seconds) const {
  return perform_void(
      impl_, make_request("POST", Target{"containers", id, "restart"}.query("t", std::to_string(grace_seconds)).str()));
}

asio::awaitable<DockerResult<void>> DockerClient::stop_container(std::string id,
                                                                 std::optional<int> grace_seconds) const {
  Target target{"containers", id, "stop"};
  // Without a grace period the parameter is left out and the daemon applies its own. A given
  // period counts against the request's time limit, which covers the whole exchange.
  if (grace_seconds) target.query("t", std::to_string(*grace_seconds));
  return perform_void(impl_, make_request("POST", target.str()));
}

asio::awaitable<DockerResult<void>> DockerClient::kill_container(std::string id) const {
  return perform_void(impl_, make_request("POST", Target{"containers", id, "kill"}.str()));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_container(std::string id,
                                                                   RemoveContainerOptions options) const {
  return perform_void(impl_, make_request("DELETE", Target{"containers", id}
                                                        .flag("v", options.volumes)
                                                        .flag("force", options.force)
                                                        .flag("link", options.link)
                                                        .str()));
}

// With `follow` set the body stays open while the container runs. open_stream therefore bounds
// only the time to the head, and the caller decides how long to go on reading.
asio::awaitable<DockerResult<DockerStream>> DockerClient::container_logs(std::string id,
                                                                         ContainerLogsOptions options) const {
  return open_stream(impl_, make_request("GET", Target{"containers", id, "logs"}
                                                    .flag("follow", options.follow)
                                                    .flag("stdout", options.stdout_stream)
                                                    .flag("stderr", options.stderr_stream)
                                                    .query("since", std::to_string(options.since))
                                                    .flag("timestamps", options.timestamps)
                                                    .query("tail", options.tail)
                                                    .str()));
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::events(DockerFilters filters) const {
  return open_stream(impl_, make_request("GET", Target{"events"}.query("filters", filters_json(filters)).str()));
}

// Without credentials the X-Registry-Auth header is not sent at all, which is not the same as
// sending empty ones.
asio::awaitable<DockerResult<DockerStream>> DockerClient::pull_image(std::string from_image, std::string tag) const {
  return pull_image(std::move(from_image), std::move(tag), std::nullopt);
}

// A success status only means that the pull has begun. Progress, and a failure on the way, arrive
// as JSON lines in the stream, so a caller must read it to the end to know the outcome.
asio::awaitable<DockerResult<DockerStream>> DockerClient::pull_image(std::string from_image, std::string tag,
                                                                     std::optional<RegistryAuth> auth) const {
  auto request =
      make_request("POST", Target{"images", "create"}.query("fromImage", from_image).query("tag", tag).str());
  if (auth) request.headers.emplace_back("X-Registry-Auth", registry_auth_header(*auth));
  return open_stream(impl_, std::move(request));
}

asio::awaitable<DockerResult<ImageInspect>> DockerClient::inspect_image(std::string name) const {
  auto request = make_request("GET", Target{"images", name, "json"}.str());
  auto r = co_await perform(impl_, std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_image_inspect_reply(r->body);
}

asio::awaitable<DockerResult<void>> DockerClient::tag_image(std::string name, std::string repo, std::string tag) const {
  return perform_void(impl_,
                      make_request("POST", Target{"images", name, "tag"}.query("repo", repo).query("tag", tag).str()));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_image(std::string name) const {
  return perform_void(impl_, make_request("DELETE", Target{"images", name}.str()));
}

asio::awaitable<DockerResult<std::string>> DockerClient::inspect_network(std::string name) const {
  auto request = make_request("GET", Target{"networks", name}.str());
  auto r = co_await perform(impl_, std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  // Handed on as the JSON text Docker sent, not parsed or checked here.
  co_return std::move(r->body);
}

asio::awaitable<DockerResult<void>> DockerClient::create_network(std::string config_json) const {
  return perform_void(impl_, make_request("POST", Target{"networks", "create"}.str(), std::move(config_json)));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_network(std::string name) const {
  return perform_void(impl_, make_request("DELETE", Target{"networks", name}.str()));
}

// ---- streams -----------------------------------------------------------------

DockerStream::DockerStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Leaves state_ null, as a move does to its source. Such a stream reports status 0 and reads as
// already ended. The special members are defined in this file because unique_ptr needs the
// complete State to destroy it.
DockerStream::DockerStream() = default;
DockerStream::DockerStream(DockerStream&&) noexcept = default;
DockerStream& DockerStream::operator=(DockerStream&&) noexcept = default;
DockerStream::~DockerStream() = default;

std::uint16_t DockerStream::status() const { return state_ ? state_->status : 0; }
const std::string& DockerStream::content_type() const {
  // Static, so that the returned reference stays valid for a stream without state; otherwise it
  // points into the state and lasts no longer than that.
  static const std::string kNone;
  return state_ ? state_->content_type : kNone;
}

asio::awaitable<DockerResult<std::optional<std::string>>> DockerStream::read_some() {
  if (!state_) co_return std::nullopt;
  // Drops the bytes already handed out as frames, then gives the rest before reading on: with 10
  // bytes pending and 8 of them taken, this call yields the last 2.
  state_->pending.erase(0, std::exchange(state_->pending_pos, 0));
  if (!state_->pending.empty()) co_return std::exchange(state_->pending, {});
  co_return co_await read_body_some(*state_);
}

// Fills the caller's memory directly, without the copy through scratch that the string version
// makes. 0 means the end of the body, but an empty `into` gives 0 as well, so pass room for at
// least one byte. The memory must stay valid until the awaitable completes.
asio::awaitable<DockerResult<std::size_t>> DockerStream::read_some(std::span<char> into) {
  if (!state_ || into.empty()) co_return 0;
  auto& s = *state_;
  if (s.pending_pos < s.pending.size()) {
    const std::size_t n = std::min(into.size(), s.pending.size() - s.pending_pos);
    std::memcpy(into.data(), s.pending.data() + s.pending_pos, n);
    // What does not fit stays pending for the next call; bytes from `pending` and from the socket
    // are never mixed in one answer, so a short read does not mean the end.
    s.pending_pos += n;
    if (s.pending_pos == s.pending.size()) {
      s.pending.clear();
      s.pending_pos = 0;
    }
    co_return n;
  }
  co_return co_await read_body_into(s, into.data(), into.size());
}

// Parses Docker's multiplexed format: an 8-byte head, then the payload. frame_left carries the
// position between calls: 0 means a head comes next, anything else the rest of a long frame. An
// empty optional is the end of the stream, while an end inside a head or payload is an error.
asio::awaitable<DockerResult<std::optional<LogFrame>>> DockerStream::next_log_frame() {
  if (!state_) co_return std::nullopt;
  auto& s = *state_;
  // Waits until `want` bytes are pending; false when the body ended first.
  auto fill = [&s](std::size_t want) -> asio::awaitable<DockerResult<bool>> {
    while (s.pending.size() - s.pending_pos < want) {
      // With 100 bytes pending and 30 taken nothing is moved yet; with 60 taken the remaining 40
      // move to the front. Each move thus copies no more bytes than it drops, which bounds the
      // total copying.
      if (s.pending_pos > 0 && s.pending_pos >= s.pending.size() / 2) {
        s.pending.erase(0, s.pending_pos);
        s.pending_pos = 0;
      }
      auto piece = co_await read_body_some(s);
      if (!piece) co_return std::unexpected(std::move(piece).error());
      if (!*piece) co_return false;
      s.pending += **piece;
    }
    co_return true;
  };
  if (s.frame_left == 0) {
    // `fill` must be a named local: its coroutine reaches the captured reference through the
    // lambda object itself, which has to be alive until the wait is over.
    auto op = fill(8);
    auto head = co_await std::move(op);
    if (!head) co_return std::unexpected(std::move(head).error());
    if (!*head) {
      // Nothing left over means that the stream ended cleanly between two frames; 1 to 7 bytes
      // left over are a head that was cut off.
      if (s.pending.size() == s.pending_pos) co_return std::nullopt;
      co_return std::unexpected(DockerError::transport("the log stream of the Docker daemon ended inside a frame"));
    }
    const auto* h = reinterpret_cast<const unsigned char*>(s.pending.data() + s.pending_pos);
    s.frame_stream = h[0];
    // The length is big-endian in the last four bytes of the head: 00 00 01 02 gives 258. Widening
    // to 64 bits before shifting keeps a top byte of 0x80 or more from overflowing an int.
    s.frame_left = (std::uint64_t{h[4]} << 24) | (std::uint64_t{h[5]} << 16) | (std::uint64_t{h[6]} << 8) | h[7];
    s.pending_pos += 8;
    // A frame without payload is still delivered, as an empty one, so callers must not take empty
    // bytes for the end.
    if (s.frame_left == 0) co_return LogFrame{s.frame_stream, {}};
  }
  // A frame longer than kMaxLogFramePiece comes out over several calls, which bounds how much must
  // be pending before something is delivered. Only the first of them reads a head.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s.frame_left, kMaxLogFramePiece));
  auto op = fill(want);
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (!*body)
    co_return std::unexpected(DockerError::transport("the log stream of the Docker daemon ended inside a frame"));
  LogFrame frame{s.frame_stream, s.pending.substr(s.pending_pos, want)};
  s.pending_pos += want;
  if (s.pending_pos == s.pending.size()) {
    s.pending.clear();
    s.pending_pos = 0;
  }
  s.frame_left -= want;
  co_return frame;
}

// Gives the next line that is not blank, without its line ending. Lines may be spread over any
// number of body pieces; what follows the newline stays in `pending` for the next call.
asio::awaitable<DockerResult<std::optional<std::string>>> DockerStream::next_line() {
  if (!state_) co_return std::nullopt;
  auto& s = *state_;
  s.pending.erase(0, std::exchange(s.pending_pos, 0));
  // How much of `pending` is known to hold no newline. Each search starts there, so a long line
  // arriving in many pieces is not scanned from its beginning every time; it returns to 0 when a
  // line is removed from the front.
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = s.pending.find('\n', scanned); nl != std::string::npos) {
      std::string line = s.pending.substr(0, nl);
      s.pending.erase(0, nl + 1);
      scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (util::trim(line).empty()) continue;
      co_return line;
    }
    scanned = s.pending.size();
    // Checked only while no newline is found, so `pending` grows to at most kMaxStreamLine plus
    // one piece. The bytes are kept on failure, and calling again gives the same error.
    if (scanned > kMaxStreamLine) {
      co_return std::unexpected(
          DockerError::transport(fmt::format("a line of the Docker daemon's stream exceeds {} bytes", kMaxStreamLine)));
    }
    auto piece = co_await read_body_some(s);
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) {
      // A last line without a newline is still delivered. It leaves `pending` empty, so the call
      // after it finds the body ended and gives the end of the stream.
      std::string rest = std::exchange(s.pending, {});
      if (util::trim(rest).empty()) co_return std::nullopt;
      co_return rest;
    }
    s.pending += **piece;
  }
}

asio::awaitable<DockerResult<std::string>> DockerClient::ping() const {
  auto r = co_await get(impl_, "/_ping");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(r->body);
}

asio::awaitable<DockerResult<DockerVersion>> DockerClient::version() const {
  auto r = co_await get(impl_, "/version");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_version_reply(r->body);
}

asio::awaitable<DockerResult<DockerInfo>> DockerClient::info() const {
  auto r = co_await get(impl_, "/info");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_info_reply(r->body);
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(
    ListContainersOptions options) const {
  // The filters are JSON, full of quotes and braces, and must be encoded to stand in a query. With
  // no filters this sends an encoded "{}", which restricts nothing.
  std::string target = fmt::format("/containers/json?all={}&size={}&filters={}", bool_text(options.all),
                                   bool_text(options.size), url_encode(filters_json(options.filters)));
  auto r = co_await get(impl_, std::move(target));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_container_list_reply(r->body);
}

asio::awaitable<DockerResult<ContainerInspect>> DockerClient::inspect_container(std::string id) const {
  std::string target = "/containers/" + escape_path_segment(id) + "/json";
  auto r = co_await get(impl_, std::move(target));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_container_inspect_reply(r->body);
}

asio::awaitable<DockerResult<std::vector<ImageSummary>>> DockerClient::list_images(ListImagesOptions options) const {
  std::string target =
      fmt::format("/images/json?all={}&digests={}", bool_text(options.all), bool_text(options.digests));
  // Unlike list_containers, the parameter is left out entirely when there are no filters.
  if (!options.filters.empty()) target += "&filters=" + url_encode(filters_json(options.filters));
  auto r = co_await get(impl_, std::move(target));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return read_image_list_reply(r->body);
}

std::expected<DockerClient, std::string> connect_docker() { return connect_docker(DockerClientSettings::from_env()); }

// Flattens the error to one line of text for callers that only report it, which gives up the
// error's kind and status.
std::expected<DockerClient, std::string> connect_docker(DockerClientSettings settings) {
  auto client = DockerClient::create(std::move(settings));
  if (!client) return std::unexpected("docker socket unavailable: " + client.error().display());
  return std::move(*client);
}

// Encodes byte by byte and leaves only the unreserved characters of URLs as they are: "a b/c"
// becomes "a%20b%2Fc". A space is never written as '+', so the result fits path segments as well
// as query values.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The loop variable has to be unsigned: a byte such as 0xC3 in a signed char would be negative,
  // and c >> 4 would index before the start of kHex. As it is, 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string registry_auth_header(const RegistryAuth& auth) {
  // An ordered object keeps the fields in the order they are added, username first. The dump below
  // replaces invalid UTF-8 in either of them, where the default handler would throw.
  nlohmann::ordered_json credentials = nlohmann::ordered_json::object();
  credentials["username"] = auth.username;
  credentials["password"] = auth.password;
  // The daemon decodes the padded URL alphabet; unpadded it would drop the credentials.
  std::string encoded =
      util::base64url_encode(credentials.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  while (encoded.size() % 4 != 0) encoded += '=';
  return encoded;
}

std::string filters_json(const DockerFilters& filters) {
  // Starting from an empty object makes no filters come out as "{}"; a default-constructed value
  // would be written as "null".
  json j = json::object();
  for (const auto& [key, values] : filters) j[key] = values;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tlvn::docker
