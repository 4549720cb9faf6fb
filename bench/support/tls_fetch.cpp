// tls_fetch: one HTTPS GET over TLS 1.3, the body read in large blocks and
// dropped. The benchmarks' client for the rows where curl is the ceiling:
// curl takes one 16 KiB record per read (two socket reads per record) and
// writes each to its output, so on a machine where a system call is dear it
// tops out before the server does. A real registry client reads in large
// blocks too. Here OpenSSL reads ahead into a buffer of kReadBytes, so one
// socket read brings in many records, and SSL_read hands them over into one
// buffer of the same size.
//
//   tls_fetch URL --cacert CA [--cert CERT --key KEY] [--cipher SUITE]
//             [--header 'Name: value']... [--user USER:PASSWORD]
//
// URL is https://HOST:PORT/PATH with HOST a numeric IPv4 address. Prints
// "<body bytes> <seconds> <CPU seconds>" (the wall time from connect to the
// last byte, and this process's user plus system time) on success; exits 1
// with a reason on stderr when the answer is not a 200 whose body has the
// stated length, or on any TLS or socket failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/bench_support.hpp"

namespace {

constexpr std::size_t kReadBytes = 256 * 1024;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tls_fetch: %s", why.c_str());
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    std::fprintf(stderr, " (%s)", text);
  }
  std::fprintf(stderr, "\n");
  std::exit(1);
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string cafile;
  std::string cert;
  std::string key;
  std::string cipher = "TLS_AES_128_GCM_SHA256";
  std::vector<std::string> headers;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--cacert") {
      cafile = value();
    } else if (arg == "--cert") {
      cert = value();
    } else if (arg == "--key") {
      key = value();
    } else if (arg == "--cipher") {
      cipher = value();
    } else if (arg == "--header") {
      headers.push_back(value());
    } else if (arg == "--user") {
      headers.push_back("Authorization: Basic " + base64(value()));
    } else if (url.empty() && !arg.starts_with("--")) {
      url = arg;
    } else {
      fail("usage: tls_fetch URL --cacert CA [--cert CERT --key KEY] [--cipher SUITE] [--header H]... [--user U:P]");
    }
  }
  constexpr std::string_view kScheme = "https://";
  if (!std::string_view(url).starts_with(kScheme) || cafile.empty()) fail("an https URL and --cacert are needed");
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) fail("the URL names no port");
  const std::string host = authority.substr(0, colon);
  const int port = std::atoi(authority.c_str() + colon + 1);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) fail("no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx, cipher.c_str()) != 1) fail("unknown cipher suite " + cipher);
  if (SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr) != 1) fail("cannot load " + cafile);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) fail("cannot load " + cert);
    if (SSL_CTX_use_PrivateKey_file(ctx, key.empty() ? cert.c_str() : key.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("cannot load the key");
  }
  // Records are read ahead into one buffer this large: one socket read takes
  // whatever the kernel holds, up to kReadBytes.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBytes);

  const double cpu0 = tlvn::bench::self_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) fail("the host must be a numeric IPv4 address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect to " + authority);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) != 1) fail("TLS handshake failed");

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: tls_fetch\r\nAccept: */*\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
    fail("cannot send the request");

  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  // The head: read until its blank line; what follows it is body.
  std::string head;
  std::size_t body = 0;
  for (;;) {
    const int n = SSL_read(ssl, buffer.get(), static_cast<int>(kReadBytes));
    if (n <= 0) fail("the answer ended inside its head");
    head.append(buffer.get(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      body = head.size() - (end + 4);
      head.resize(end + 2);
      break;
    }
    if (head.size() > 64 * 1024) fail("an answer head over 64 KiB");
  }
  if (!head.starts_with("HTTP/1.1 200 ") && !head.starts_with("HTTP/1.0 200 "))
    fail("the answer is not 200: " + head.substr(0, head.find("\r\n")));
  long long length = -1;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const auto eol = head.find("\r\n", at);
    const std::string_view line(head.data() + at, eol - at);
    if (iequals_prefix(line, "content-length:")) length = std::atoll(std::string(line.substr(15)).c_str());
    if (iequals_prefix(line, "transfer-encoding:")) fail("a chunked answer (this client reads stated lengths only)");
    at = eol + 2;
  }
  if (length < 0) fail("the answer states no content-length");
  const auto want = static_cast<std::size_t>(length);
  while (body < want) {
    const int n = SSL_read(ssl, buffer.get(), static_cast<int>(std::min(kReadBytes, want - body)));
    if (n <= 0) break;
    body += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (body != want) fail("the body ended after " + std::to_string(body) + " of " + std::to_string(want) + " bytes");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  std::printf("%zu %.6f %.6f\n", body, seconds, tlvn::bench::self_cpu_seconds() - cpu0);
  return 0;
}
