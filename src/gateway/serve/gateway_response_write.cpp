#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/use_tuple.hpp"
#include "gateway/serve/gateway_connection_io.hpp"

namespace tlvn::gateway::conn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
// The largest piece of a relayed body read from the engine at once. Each
// piece costs one read, one wake-up of the caller (its records leave as one
// segment train) and one pass of the loop, so a larger piece costs less of
// each per byte. Reads of half this size left a fast engine's socket
// drained faster than its sender refilled it: most reads came back with a
// fraction of their room and many found nothing and waited, and the loop
// spent a quarter more CPU per byte than with room for as much as nginx
// proxies at once.
constexpr std::size_t kRelayWriteBytes = 512 * 1024;
// The largest TLS record's payload.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

constexpr std::size_t hex_digits(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 16) {
    n /= 16;
    ++digits;
  }
  return digits;
}
// The chunk framing of a relayed piece of just under kRelayWriteBytes: its
// size line ("<hex>\r\n") and the "\r\n" after it.
constexpr std::size_t kChunkFraming = hex_digits(kRelayWriteBytes - 1) + 4;
static_assert(hex_digits(kRelayWriteBytes - kChunkFraming) + 4 == kChunkFraming);
static_assert(kRelayWriteBytes % kTlsRecordBytes == 0);

bool has_no_body(const RequestHead& head, unsigned status) {
  return head.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

// Every answer goes out through this one serializer type over the TLS
// stream: each further body type or write operation over TLS is a large
// template instantiation of its own. Each transfer (one TLS record at most)
// counts as progress for the connection's watch.
asio::awaitable<beast::error_code> send_buffered(TlsStream& stream,
                                                 http::response_serializer<http::buffer_body>& serializer,
                                                 ProgressWatch& progress) {
  const WatchedTransfer watched(progress);
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
    // A buffer body that says more is coming stops the write with need_buffer.
    if (ec == http::error::need_buffer) break;
    if (ec) co_return ec;
    progress.moved();
  }
  co_return beast::error_code{};
}

// Records gathered in memory to leave in one send: a streamed body's records
// would otherwise cost a system call each, which on a machine where system
// calls are dear costs more than the copy of a record that is still in cache.
class GatheredRecords {
 public:
  // Room for this many bytes of records at once, and one record over. Sends
  // of four records keep the gathered bytes hot in cache for the copy into
  // the socket and hand the reader its bytes sooner: larger sends cost the
  // loop more in copies and wake-ups than the system calls they save.
  static constexpr std::size_t kGatherBytes = 64 * 1024;
  static constexpr std::size_t kCapacity = kGatherBytes + 17 * 1024;

  enum class Flushed { All, SocketFull, Failed };

  GatheredRecords() : data_(new char[kCapacity]) {}

  // Takes one record when it fits; when it does not, what is gathered goes
  // first. False when there is no room yet (the socket is full, or failed:
  // errno says which).
  bool take(int fd, const char* record, std::size_t size) {
    if (end_ + size > kCapacity || end_ >= kGatherBytes) {
      if (flush(fd) != Flushed::All) {
        // Room may have come of what did go: packed to the front.
        if (begin_ > 0) {
          std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        }
        if (end_ + size > kCapacity) return false;
        errno = 0;
      }
    }
    std::memcpy(data_.get() + end_, record, size);
    end_ += size;
    return true;
  }

  // Sends what is gathered, as far as the socket takes it; errno tells a
  // full socket (EAGAIN) from a failure.
  Flushed flush(int fd) {
    while (begin_ < end_) {
      const auto n = ::send(fd, data_.get() + begin_, end_ - begin_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Flushed::SocketFull : Flushed::Failed;
      }
      begin_ += static_cast<std::size_t>(n);
    }
    begin_ = end_ = 0;
    return Flushed::All;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A write-only BIO on the connection's socket that sends with MSG_NOSIGNAL:
// a caller that hangs up must cost an error, never a SIGPIPE.
struct SendTarget {
  int fd = -1;
  bool more = false;  // more records of the same block follow this one
  GatheredRecords* gather = nullptr;  // when set, records gather there instead
};

int send_bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const auto* target = static_cast<const SendTarget*>(BIO_get_data(bio));
  if (target->gather != nullptr) {
    if (target->gather->take(target->fd, data, static_cast<std::size_t>(size))) return size;
    if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  // Records of one block leave as one segment: the reader wakes once for
  // them, not once per record.
  const int flags = MSG_NOSIGNAL | (target->more ? MSG_MORE : 0);
  const auto n = ::send(target->fd, data, static_cast<std::size_t>(size), flags);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

long send_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int send_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* send_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlvn socket send");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, send_bio_write);
    BIO_meth_set_ctrl(m, send_bio_ctrl);
    BIO_meth_set_create(m, send_bio_create);
    return m;
  }();
  return method;
}

// Socket BIOs kept by each thread between blocks: a BIO costs two
// allocations and a lock made and destroyed, on every answer otherwise. A
// block that waits for room holds its BIO, so a thread has as many as its
// blocks waiting at once, and a few more are never kept.
class SendBioCache {
 public:
  SendBioCache() = default;
  SendBioCache(const SendBioCache&) = delete;
  SendBioCache& operator=(const SendBioCache&) = delete;
  ~SendBioCache() {
    for (std::size_t i = 0; i < count_; ++i) BIO_free(kept_[i]);
  }
  BIO* take() {
    if (count_ > 0) return kept_[--count_];
    const BIO_METHOD* method = send_bio_method();
    return method == nullptr ? nullptr : BIO_new(method);
  }
  void give(BIO* bio) {
    BIO_set_data(bio, nullptr);
    if (count_ < kept_.size()) {
      kept_[count_++] = bio;
    } else {
      BIO_free(bio);
    }
  }

 private:
  std::array<BIO*, 8> kept_{};
  std::size_t count_ = 0;
};

SendBioCache& send_bio_cache() {
  thread_local SendBioCache cache;
  return cache;
}

// While it lives, the TLS session writes its records straight onto the
// socket instead of into the stream's memory pair. Only between the
// stream's own operations: nothing of theirs is pending then. Made and
// ended on one thread (the connection's loop).
class DirectTlsWrites {
 public:
  DirectTlsWrites(SSL* ssl, int fd) : ssl_(ssl) {
    target_.fd = fd;
    bio_ = send_bio_cache().take();
    if (bio_ == nullptr) return;
    BIO_set_data(bio_, &target_);
    saved_ = SSL_get_wbio(ssl_);
    BIO_up_ref(saved_);
    BIO_up_ref(bio_);          // ours, for the cache, beside the session's
    SSL_set0_wbio(ssl_, bio_);  // frees the reference it held to the pair's end
  }
  ~DirectTlsWrites() {
    if (saved_ == nullptr) return;
    SSL_set0_wbio(ssl_, saved_);  // drops its reference to the socket BIO, takes ours to the pair's end
    send_bio_cache().give(bio_);
  }
  DirectTlsWrites(const DirectTlsWrites&) = delete;
  DirectTlsWrites& operator=(const DirectTlsWrites&) = delete;
  explicit operator bool() const { return saved_ != nullptr; }
  void more_follows(bool more) { target_.more = more; }
  void gather_into(GatheredRecords* gather) { target_.gather = gather; }

 private:
  SSL* ssl_;
  BIO* bio_ = nullptr;
  BIO* saved_ = nullptr;
  SendTarget target_;
};

enum class RecordSent { Done, SocketFull, Failed };

// One TLS record of `size` bytes (at most a record's payload) written through
// the direct writes: on Done `written` says how much went, on Failed `error`
// says why.
RecordSent send_record(SSL* ssl, const void* data, std::size_t size, std::size_t& written,
                       beast::error_code& error) {
  ERR_clear_error();
  const int n = SSL_write(ssl, data, static_cast<int>(size));
  if (n > 0) {
    written = static_cast<std::size_t>(n);
    return RecordSent::Done;
  }
  const int why = SSL_get_error(ssl, n);
  if (why == SSL_ERROR_WANT_WRITE) return RecordSent::SocketFull;
  const int sys = errno;
  ERR_clear_error();
  error = (why == SSL_ERROR_SYSCALL && sys != 0) ? beast::error_code(sys, asio::error::get_system_category())
                                                 : beast::error_code(asio::error::broken_pipe);
  return RecordSent::Failed;
}

// One block as it stands, in full TLS records sent as they are made; the
// coroutine waits only while the socket is full. Asio's TLS stream would
// hand every record to the scheduler on its way out. Each record counts as
// progress.
asio::awaitable<beast::error_code> send_block(TlsStream& stream, asio::const_buffer block, ProgressWatch& progress) {
  const WatchedTransfer watched(progress);
  auto& socket = beast::get_lowest_layer(stream).socket();
  DirectTlsWrites direct(stream.native_handle(), socket.native_handle());
  if (!direct) {
    while (block.size() > 0) {
      auto [ec, n] = co_await stream.async_write_some(block, use_tuple);
      if (ec) co_return ec;
      block += n;
      progress.moved();
    }
    co_return beast::error_code{};
  }
  SSL* ssl = stream.native_handle();
  // Records written one after another with no wait between them are one
  // moment to the watch, whose look runs only while this waits: their
  // progress is told once, before a wait.
  bool unseen_progress = false;
  while (block.size() > 0) {
    // One record per call, so that the last one of the block is known.
    const auto take = std::min(block.size(), kTlsRecordBytes);
    direct.more_follows(block.size() > take);
    beast::error_code error;
    std::size_t written = 0;
    switch (send_record(ssl, block.data(), take, written, error)) {
      case RecordSent::Done:
        block += written;
        unseen_progress = true;
        break;
      case RecordSent::SocketFull: {
        if (std::exchange(unseen_progress, false)) progress.moved();
        auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
        break;
      }
      case RecordSent::Failed:
        co_return error;
    }
  }
  co_return beast::error_code{};
}

// A piece held in several buffers (a message as gRPC received it, in its
// slices), in TLS records gathered into sends of up to
// GatheredRecords::kGatherBytes; everything gathered has gone when it ends.
// A record never straddles two buffers: gRPC's slices are the HTTP/2 frames'
// payloads, a record's size (16 KiB) apart, so cutting records at their ends
// costs a short record now and then but no copy of the bytes before TLS
// reads them. Each record counts as progress.
asio::awaitable<beast::error_code> send_pieces(TlsStream& stream, std::span<const asio::const_buffer> pieces,
                                               GatheredRecords& gather, ProgressWatch& progress) {
  const WatchedTransfer watched(progress);
  auto& socket = beast::get_lowest_layer(stream).socket();
  DirectTlsWrites direct(stream.native_handle(), socket.native_handle());
  if (!direct) {
    for (auto block : pieces) {
      while (block.size() > 0) {
        auto [ec, n] = co_await stream.async_write_some(block, use_tuple);
        if (ec) co_return ec;
        block += n;
        progress.moved();
      }
    }
    co_return beast::error_code{};
  }
  direct.gather_into(&gather);
  const int fd = socket.native_handle();
  SSL* ssl = stream.native_handle();
  for (auto block : pieces) {
    while (block.size() > 0) {
      const auto take = std::min(block.size(), kTlsRecordBytes);
      std::size_t written = 0;
      for (;;) {
        beast::error_code error;
        const auto sent = send_record(ssl, block.data(), take, written, error);
        if (sent == RecordSent::Done) break;
        if (sent == RecordSent::Failed) co_return error;
        auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
      }
      progress.moved();
      block += written;
    }
  }
  for (;;) {
    const auto flushed = gather.flush(fd);
    if (flushed == GatheredRecords::Flushed::All) break;
    if (flushed == GatheredRecords::Flushed::Failed)
      co_return beast::error_code(errno, asio::error::get_system_category());
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (wec) co_return wec;
    progress.moved();
  }
  co_return beast::error_code{};
}

// The head of an answer as its bytes, for a write of its own making, with
// room for `then` bytes to follow it in the same block: the text is allocated
// once, not grown piece by piece.
template <class Fields>
std::optional<std::string> serialize_head(http::response<http::buffer_body, Fields>& response, std::size_t then = 0) {
  constexpr std::size_t kUsualHeadBytes = 512;
  std::string text;
  text.reserve(kUsualHeadBytes + then);
  http::response_serializer<http::buffer_body, Fields> serializer(response);
  serializer.split(true);
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
    if (ec) return std::nullopt;
  }
  return text;
}

template <class Fields>
void point_body_at(http::response<http::buffer_body, Fields>& response, char* data, std::size_t size, bool more) {
  response.body().data = size > 0 ? data : nullptr;
  response.body().size = size;
  response.body().more = more;
}

// Room around a relayed piece for its chunk framing.
constexpr std::size_t kChunkLead = 16;  // "<hex size>\r\n", right-aligned
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::size_t kChunkTail = 2 + kLastChunk.size();

// How the caller's answer goes out.
struct CallerAnswerFraming {
  bool bodyless = false;
  bool chunked = false;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;  // stated in its head
};

CallerAnswerFraming caller_answer_framing(const RelayedResponse& relayed, const RequestHead& head, bool keep_alive) {
  const auto& engine = *relayed.engine;
  CallerAnswerFraming framing{.bodyless = has_no_body(head, relayed.status), .keep_alive = keep_alive};
  // The length the engine stated, as its parser read it (one value, however
  // the engine wrote it).
  const auto stated = engine.parser.chunked() ? boost::none : engine.parser.content_length();
  if (framing.bodyless) {
    // An answer without a body states what the body would be (to a HEAD,
    // or a 304); a 1xx or 204 has no length at all.
    const bool has_length = relayed.status / 100 != 1 && relayed.status != 204;
    if (stated && has_length && (head.method() == http::verb::head || relayed.status == 304)) framing.length = *stated;
  } else if (head.version() >= 11) {
    framing.chunked = true;
  } else if (stated) {
    // An HTTP/1.0 caller has no chunks: the engine's length tells it where
    // the body ends, and a body the engine cuts short is seen to be short.
    framing.length = *stated;
  } else {
    framing.keep_alive = false;  // the end of the body is the end of the connection
  }
  return framing;
}

// Appends the caller's head as its bytes, written straight from the
// engine's head as its parser holds it: the status line with the status's
// standard reason (the engine's own for a status that has none), the
// engine's fields less those of its hop, then the framing and the
// connection's fate. No fields of the caller's answer are made in between;
// the bytes are those Beast's serializer made of them.
void append_caller_answer_head(std::string& out, const RelayedResponse& relayed, const RequestHead& head,
                               const CallerAnswerFraming& framing) {
  const auto& engine = *relayed.engine;
  const bool http11 = head.version() >= 11;
  out.append(http11 ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
  const unsigned status = relayed.status;
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  // A status with no standard reason keeps the engine's own phrase (its
  // parser took only one made of allowed characters), where Beast would
  // write "<unknown-status>".
  if (http::int_to_status(status) == http::status::unknown) {
    out.append(engine.parser.get().reason());
  } else {
    out.append(http::obsolete_reason(static_cast<http::status>(status)));
  }
  out.append("\r\n");
  const AnswerFieldFilter filter(engine);
  for (const auto& field : engine.parser.get()) {
    if (filter.forwarded(field.name(), field.name_string())) append_field_line(out, field.name_string(), field.value());
  }
  if (framing.length) {
    append_content_length_line(out, *framing.length);
  } else if (framing.chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  // The engine's own "connection" fields are of its hop: only the caller's
  // connection is told of, where its version does not say it by default.
  if (http11 && !framing.keep_alive) out.append("Connection: close\r\n");
  if (!http11 && framing.keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

// The room a piece of the engine's body is read into. A full piece with its
// chunk framing fills whole TLS records: its size line and its end come out
// of the read's room, so that no record of a few bytes trails every piece
// (the client pays for each record it reads). A short answer of a stated
// length takes no more room than it needs. A body without a stated length
// comes through the parser, which hands over no more than one read at a
// time: room past that would only be held, by every stream for its life.
std::size_t relay_piece_room(const EngineExchange& engine, bool chunked) {
  if (!engine.body_left) return kEngineReadBytes;
  const std::size_t full = chunked ? kRelayWriteBytes - kChunkFraming : kRelayWriteBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*engine.body_left, 1, full));
}

// Appends to the head the body's first piece when the engine sent it along
// (taken from the engine's buffer straight behind the head, framed in
// place); otherwise the head goes alone, at once, since a streaming engine
// may take its time over the first bytes of the body. `first` is what the
// engine's buffer holds of the body, up to the piece's room.
void complete_opening_block(std::string& opening, EngineExchange& engine, bool chunked, std::size_t first) {
  if (first > 0) {
    if (chunked) {
      char digits[16];
      const auto [stop, errc] = std::to_chars(std::begin(digits), std::end(digits), first, 16);
      (void)errc;
      opening.append(digits, static_cast<std::size_t>(stop - digits));
      opening.append("\r\n");
    }
    const std::size_t at = opening.size();
    opening.resize(at + first);
    const std::size_t taken = take_buffered_engine_body(engine, opening.data() + at, first);
    opening.resize(at + taken);  // all of it: `first` is what the buffer holds
    if (chunked) opening.append("\r\n");
  }
  if (chunked && engine_body_done(engine)) opening.append(kLastChunk);
}

// What of the body the engine sent along with its head goes out with it,
// up to `room` bytes.
std::size_t buffered_first_piece(const EngineExchange& engine, std::size_t room) {
  if (!engine.body_left) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(engine.buffer.size()), *engine.body_left, room}));
}

// Frames the piece of `size` bytes at `data` (read kChunkLead bytes into
// its block, with kChunkTail bytes of room behind it); the answer's end
// when `last`.
asio::const_buffer frame_relayed_piece(char* data, std::size_t size, bool chunked, bool last) {
  if (!chunked) return asio::const_buffer(data, size);
  char* begin = data;
  char* end = data + size;
  if (size > 0) {
    char digits[16];
    const auto [stop, errc] = std::to_chars(std::begin(digits), std::end(digits), size, 16);
    (void)errc;
    const auto width = static_cast<std::size_t>(stop - digits);
    begin = data - width - 2;
    std::memcpy(begin, digits, width);
    begin[width] = '\r';
    begin[width + 1] = '\n';
    *end++ = '\r';
    *end++ = '\n';
  }
  if (last) {
    std::memcpy(end, kLastChunk.data(), kLastChunk.size());
    end += kLastChunk.size();
  }
  return asio::const_buffer(begin, static_cast<std::size_t>(end - begin));
}

// Ends the connection of an answer the engine cut short so that the caller's
// TLS session fails. A close, even a reset, tells a client nothing where the
// connection's end is the body's end (an HTTP/1.0 caller without a stated
// length) unless it insists on close_notify: curl and Python's http.client
// take what came for the whole answer, and Python's ssl reads a reset as an
// end like any other. A fatal alert (internal_error) after the last whole
// record fails the session of every client that reads up to it. It goes in
// the clear, as OpenSSL has no call that sends an alert of ours under the
// session's keys: a TLS 1.2 client reads it as the alert it is, a TLS 1.3
// client fails on a record type that the session no longer allows. The FIN
// follows it, behind what the caller has not taken yet; a caller that takes
// nothing meanwhile is ended by the progress watch.
asio::awaitable<void> end_cut_answer(TlsStream& stream, ProgressWatch& progress) {
  static constexpr std::array<unsigned char, 7> kFatalInternalError{21, 3, 3, 0, 2, 2, 80};
  auto& socket = beast::get_lowest_layer(stream).socket();
  // Between the stream's operations: every record of the answer has gone
  // whole, so the alert starts a record of its own.
  const WatchedTransfer watched(progress);
  for (std::size_t at = 0; at < kFatalInternalError.size();) {
    const auto n = ::send(socket.native_handle(), kFatalInternalError.data() + at, kFatalInternalError.size() - at,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      progress.moved();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (wec) break;
  }
  beast::error_code ignored;
  socket.close(ignored);
}

// The caller's watch while a relayed answer's body streams; it ends with
// the answer, before its exchange is kept or closed. Nobody reads the
// caller's socket meanwhile: a caller that leaves ends the read of the
// engine's next piece (its engine connection closed under it) and so the
// relay. While that piece is awaited the watch reads what the caller sends
// (its close_notify ends the relay, its next request waits in the
// connection's buffer); while a piece is written the session is the
// write's, and only the caller's end of the connection counts. Switching
// costs no system call once the connection's waits are in place.
class RelayedBodyWatch {
  // Ends the wait on the engine's next piece: its connection goes.
  [[nodiscard]] auto on_gone() const {
    return [raw = engine_] {
      beast::error_code ignored;
      raw->stream.socket().cancel(ignored);
      raw->stream.socket().close(ignored);
    };
  }

 public:
  explicit RelayedBodyWatch(EngineExchange& engine) : engine_(&engine) {}
  RelayedBodyWatch(const RelayedBodyWatch&) = delete;
  RelayedBodyWatch& operator=(const RelayedBodyWatch&) = delete;
  ~RelayedBodyWatch() { stop(); }

  // Once the body has to be waited for: the connection's watch.
  void start(CallerWatch* caller) { watch_ = caller; }
  void awaiting_engine() {
    if (watch_ != nullptr) watch_->arm(on_gone());
  }
  void writing() {
    if (watch_ != nullptr) watch_->arm_hangup(on_gone());
  }
  void stop() {
    if (auto* armed = std::exchange(watch_, nullptr)) armed->disarm();
  }

 private:
  CallerWatch* watch_ = nullptr;
  EngineExchange* engine_;
};

}  // namespace

asio::awaitable<beast::error_code> write_interim_continue(TlsStream& stream, ProgressWatch& progress) {
  http::response<http::buffer_body> go_on{http::status::continue_, 11};
  point_body_at(go_on, nullptr, 0, false);
  http::response_serializer<http::buffer_body> serializer(go_on);
  co_return co_await send_buffered(stream, serializer, progress);
}

asio::awaitable<bool> write_full(TlsStream& stream, FullResponse response, const RequestHead& head, bool keep_alive,
                                 ProgressWatch& progress) {
  std::string text = std::move(response.body());
  http::response<http::buffer_body> out(std::move(response.base()));
  out.version(head.version() >= 11 ? 11 : 10);
  out.keep_alive(keep_alive);
  // Head and body in one write.
  point_body_at(out, nullptr, 0, true);
  const bool with_body = head.method() != http::verb::head;
  auto whole = serialize_head(out, with_body ? text.size() : 0);
  if (!whole) co_return false;
  if (with_body) whole->append(text);
  auto sending = send_block(stream, asio::const_buffer(whole->data(), whole->size()), progress);
  co_return !co_await std::move(sending);
}

asio::awaitable<bool> write_streamed(TlsStream& stream, StreamedResponse streamed, const RequestHead& head,
                                     bool keep_alive, ProgressWatch& progress) {
  http::response<http::buffer_body> out(std::move(streamed.head.base()));
  out.version(head.version() >= 11 ? 11 : 10);
  out.keep_alive(keep_alive);
  http::response_serializer<http::buffer_body> serializer(out);
  if (head.method() == http::verb::head || !streamed.body) {
    point_body_at(out, nullptr, 0, false);
    co_return !co_await send_buffered(stream, serializer, progress) && keep_alive;
  }
  point_body_at(out, nullptr, 0, true);
  {
    const auto opening = serialize_head(out);
    if (!opening) co_return false;
    auto sending = send_block(stream, asio::const_buffer(opening->data(), opening->size()), progress);
    if (co_await std::move(sending)) co_return false;
  }
  // The head states the length: the pieces go out from where the source
  // holds them, their records gathered into large sends.
  std::optional<GatheredRecords> gather;
  for (;;) {
    auto next = streamed.body->next();
    auto piece = co_await std::move(next);
    if (!piece) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return false;
    }
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    if (!gather) gather.emplace();
    auto sending = send_pieces(stream, **piece, *gather, progress);
    if (co_await std::move(sending)) co_return false;
  }
  co_return keep_alive;
}

asio::awaitable<bool> write_relayed(TlsStream& stream, RelayedResponse relayed, const RequestHead& head,
                                    bool keep_alive, ProgressWatch& progress) {
  auto& engine = *relayed.engine;
  RelayedBodyWatch watching(engine);
  const auto release = [&] {
    watching.stop();
    release_engine_connection(std::move(relayed.engine));
  };
  constexpr std::size_t kUsualHeadBytes = 512;
  const auto framing = caller_answer_framing(relayed, head, keep_alive);
  keep_alive = framing.keep_alive;
  const bool chunked = framing.chunked;

  if (framing.bodyless) {
    std::string& whole = engine.answer_bytes;
    whole.clear();
    whole.reserve(kUsualHeadBytes);
    append_caller_answer_head(whole, relayed, head, framing);
    auto sending = send_block(stream, asio::const_buffer(whole.data(), whole.size()), progress);
    const auto ec = co_await std::move(sending);
    if (!ec && engine_body_done(engine)) release();
    co_return !ec && keep_alive;
  }

  // The body goes out as it comes from the engine, one piece per read, in
  // one block with its chunk framing around it: the piece is read behind
  // room for its size line and ahead of room for its end and the last chunk,
  // so each write is one buffer and TLS cuts it into full records.
  const std::size_t room = relay_piece_room(engine, chunked);
  {
    // The head, in one block with what the engine sent of the body with it.
    const std::size_t first = buffered_first_piece(engine, room);
    std::string& opening = engine.answer_bytes;
    opening.clear();
    opening.reserve(kUsualHeadBytes + first + kChunkLead + kChunkTail);
    append_caller_answer_head(opening, relayed, head, framing);
    complete_opening_block(opening, engine, chunked, first);
    auto sending = send_block(stream, asio::const_buffer(opening.data(), opening.size()), progress);
    if (co_await std::move(sending)) co_return false;
    engine.drop_large_blocks();
    if (engine_body_done(engine)) {
      release();
      co_return keep_alive;
    }
  }

  std::unique_ptr<char[]> block(new char[kChunkLead + room + kChunkTail]);
  char* const data = block.get() + kChunkLead;
  std::optional<GatheredRecords> gather;
  watching.start(relayed.watch);
  for (;;) {
    watching.awaiting_engine();
    auto read = read_engine_body(engine, data, room);
    const auto piece = co_await std::move(read);
    watching.writing();
    if (piece.error) {
      auto ending = end_cut_answer(stream, progress);
      co_await std::move(ending);
      co_return false;
    }
    const bool last = engine_body_done(engine);
    if (piece.size == 0 && !last) continue;
    const auto framed = frame_relayed_piece(data, piece.size, chunked, last);
    // A piece of several records leaves in one send, like a streamed
    // body's; a short one (most pieces of a token stream) as it is.
    if (framed.size() > kTlsRecordBytes) {
      if (!gather) gather.emplace();
      auto sending = send_pieces(stream, std::span<const asio::const_buffer>(&framed, 1), *gather, progress);
      if (co_await std::move(sending)) co_return false;
    } else {
      auto sending = send_block(stream, framed, progress);
      if (co_await std::move(sending)) co_return false;
    }
    if (last) break;
  }
  release();
  co_return keep_alive;
}

}  // namespace tlvn::gateway::conn
