#pragma once
// Internal to the enrollment HTTPS client: the connection half and the
// request/reply half compile apart, since each instantiates its own share of
// Beast's TLS and HTTP operations.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <string>

#include "link/enroll/enroll_http_client.hpp"

namespace tlvn::link::enroll_http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A failure of the transport or the HTTP layer, as one cause.
[[nodiscard]] HttpClientError::Cause cause_of(const boost::system::error_code& ec, SSL* ssl);
[[nodiscard]] WorkerError reply_too_large();
// The error of a request to `url` that failed for `causes`.
[[nodiscard]] WorkerError request_failure(const std::string& url, std::vector<HttpClientError::Cause> causes);

// Sends the POST over the open stream and reads the reply within the
// enrollment budget, then closes the connection.
[[nodiscard]] boost::asio::awaitable<WorkerResult<JsonPostReply>> post_and_read(TlsStream& stream, std::string url,
                                                                                std::string host, std::uint16_t port,
                                                                                std::string path, std::string body);

}  // namespace tlvn::link::enroll_http
