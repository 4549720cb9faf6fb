#pragma once
// A completion token adapter that marks the wrapped handler as a
// continuation of the work that started the operation.
//
// The io_context queues a completion that is not a continuation on its shared
// queue and signals an idle worker thread to take it, so every socket
// operation that completes at once (a send the kernel took whole, a read of
// data already there) moves the connection's next step to another thread and
// costs a futex wake-up. A continuation instead stays in the completing
// thread's own queue and runs there next. The socket's reader and writer are
// each a chain of such steps on one strand, so nothing is lost by keeping a
// chain on one thread: other threads still take the other tasks.
//
//   co_await stream.async_read_some(buffer, asio::as_tuple(as_continuation(asio::use_awaitable)));
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace tlvn::link {

template <class Token>
struct as_continuation_t {
  Token token;
};

template <class Token>
constexpr as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
class continuation_handler {
 public:
  explicit continuation_handler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  // Found by Asio's continuation hook through every layer above (Beast's
  // operations and the TLS stream ask their own handler).
  friend bool asio_handler_is_continuation(continuation_handler*) { return true; }

  Handler handler_;
};

namespace continuation_detail {
template <class Initiation>
struct initiate {
  Initiation initiation;
  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) && {
    std::move(initiation)(continuation_handler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                          std::forward<Args>(args)...);
  }
};
}  // namespace continuation_detail

}  // namespace tlvn::link

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<tlvn::link::as_continuation_t<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    // A token given as a constant (a constexpr token object) stays one.
    using Inner = std::conditional_t<std::is_const_v<std::remove_reference_t<RawToken>>, const Token, Token>;
    return async_initiate<Inner, Signatures...>(
        tlvn::link::continuation_detail::initiate<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        token.token, std::forward<Args>(args)...);
  }
};

// The wrapped handler's executor, allocator and cancellation slot stay its own.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, tlvn::link::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(const tlvn::link::continuation_handler<Handler>& h,
                                                                  const DefaultCandidate& c = DefaultCandidate()) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
