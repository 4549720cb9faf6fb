/*
 * Makes libcurl handles and sets the options its transfers share. Both makers run the one-time
 * global set-up first, so a handle never precedes it.
 */
#include "util/curl_easy.hpp"

#include <mutex>

namespace tlvn::util {

namespace {

// A non-zero return makes libcurl end the transfer. The flag is read through the caller's pointer,
// so it must outlive the transfer.
int curl_abort_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy make_curl_easy() {
  curl_global_once();
  return CurlEasy(curl_easy_init());
}

CurlUrl make_curl_url() {
  curl_global_once();
  return CurlUrl(curl_url());
}

void set_curl_transfer_options(CURL* h, const CurlTransferOptions& o) {
  if (o.error_buffer != nullptr) curl_easy_setopt(h, CURLOPT_ERRORBUFFER, o.error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  if (o.max_redirects > 0) curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  if (o.time_limit_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.time_limit_ms);
  if (o.abort != nullptr) {
    // libcurl calls the progress function only while NOPROGRESS is 0, and its default is 1, so
    // without this line the abort flag would go unread.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &curl_abort_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, o.abort);
  }
}

}  // namespace tlvn::util
