#pragma once
// The one libcurl set-up of the node's HTTP clients (the HTTP forward and
// health probe, the release download): the process-wide initialisation, the
// handle owners, and the options every transfer of ours shares.
//
// Transfers run on pool threads, so libcurl may never raise a signal (its
// resolver time-outs would otherwise use SIGALRM); only http and https are
// spoken, also after a redirect, since URLs come from the controller or an
// operator and a file: or ftp: URL could reach what no transfer of ours has
// business with.
#include <curl/curl.h>

#include <atomic>
#include <memory>

namespace tlvn::util {

// libcurl's process-wide set-up, once. Call it on the main thread before the
// first transfer, so OpenSSL's first use is never on a pool thread (whose
// thread state would then outlive every owner); every handle maker below
// calls it too.
void curl_global_once();

struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;
using CurlString = std::unique_ptr<char, CurlStringFree>;

// A new easy handle, or null when libcurl cannot make one.
[[nodiscard]] CurlEasy make_curl_easy();
// A new URL handle, or null when libcurl cannot make one.
[[nodiscard]] CurlUrl make_curl_url();

struct CurlTransferOptions {
  // The whole transfer's time limit; 0 sets none.
  long time_limit_ms = 0;
  // How many redirects libcurl follows itself; 0 follows none (the caller
  // judges each hop on its own).
  long max_redirects = 0;
  // Raised, the transfer ends within about a second (libcurl asks at least
  // once a second, also while no byte arrives). Null: never.
  const std::atomic<bool>* abort = nullptr;
  // CURL_ERROR_SIZE bytes for libcurl's detail of a failure; may be null.
  char* error_buffer = nullptr;
};

// Sets the options every transfer of ours shares on `handle` (after a reset,
// for a reused handle).
void set_curl_transfer_options(CURL* handle, const CurlTransferOptions& options);

}  // namespace tlvn::util
