/*
 * Runs one HTTP request through libcurl's easy interface and gathers the reply into a Response.
 * perform turns the Request into handle options and points the header, body, upload and progress
 * callbacks at one Transfer, which they fill in as the transfer runs. After curl_easy_perform
 * returns, perform rethrows any exception a caller's hook threw and picks the outcome from the
 * flags the callbacks set. The body cap is checked twice: against a final head's declared
 * Content-Length before any body arrives, then against the bytes counted. Header lines and the
 * request body are wiped from memory however perform returns.
 */
#include "velmora/common/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "curl_library.hpp"

namespace velmora::http {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init runs a single time per process, however many threads call perform; a thread
// that arrives during the first call waits until it has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void wipe(std::string& text) {
  // The whole capacity is cleansed, not only the current size, so bytes an earlier and longer
  // content left past the end are overwritten too; the size itself is left unchanged.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Header lines may carry a bearer token: wiped before they are freed.
struct SlistFree {
  void operator()(curl_slist* l) const {
    // Each node's text is cleansed up to its terminator before curl_slist_free_all releases the
    // nodes.
    for (curl_slist* node = l; node; node = node->next) OPENSSL_cleanse(node->data, std::strlen(node->data));
    curl_slist_free_all(l);
  }
};

// What the callbacks learn while one transfer runs.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool following_redirect = false;  // the current head is a redirect libcurl will follow
  // Set once the declared or received body would pass max_body_bytes; perform lets it outrank
  // every other outcome.
  bool too_large = false;
  // Set when a caller's hook declined, threw or reported cancellation.
  bool stopped = false;
  // Set only by on_progress when no_progress_timeout ran out, which picks the error text in
  // perform.
  bool stalled = false;
  // Body bytes accepted so far; never above max_body_bytes, so max_body_bytes - received cannot
  // wrap.
  std::uint64_t received = 0;
  Clock::time_point last_activity = Clock::now();
  // The counters from the last progress call: a change in either counts as activity.
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // An exception thrown in a caller's callback is carried across libcurl and
  // thrown again once it has returned.
  std::exception_ptr exception;
};

// Up to three digits after the first space become the status: "HTTP/2 404 Not Found" gives 404 and
// reason "Not Found", while "HTTP/2 200" with no second space leaves the reason empty. Headers are
// cleared so only the latest head's lines remain.
void start_head(Transfer& t, std::string_view line) {
  // "HTTP/1.1 200 OK": a new head (an interim 1xx or a redirect may come first).
  t.response.reason.clear();
  t.response.headers.clear();
  t.response.head_complete = false;
  long code = 0;
  const auto sp1 = line.find(' ');
  if (sp1 != std::string_view::npos) {
    for (std::size_t i = sp1 + 1; i < line.size() && i < sp1 + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      code = code * 10 + (line[i] - '0');
    }
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      t.response.reason = std::string(reason);
    }
  }
  t.response.status = code;
  // A 3xx counts as a redirect only when following is on; otherwise it is the final head and its
  // body is capped and delivered like any other.
  t.following_redirect = t.request->max_redirects > 0 && code >= 300 && code < 400;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    start_head(*t, line);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // A 1xx head, or one whose status could not be read, never completes, so on_head sees final
    // heads only.
    if (t->response.status >= 200) t->response.head_complete = true;
    // Returning 0 instead of n makes libcurl abort the transfer, which is how a declining or
    // throwing on_head stops it.
    if (t->response.head_complete && !t->following_redirect && t->request->on_head) {
      try {
        if (!t->request->on_head(t->response)) {
          t->stopped = true;
          return 0;
        }
      } catch (...) {
        t->exception = std::current_exception();
        t->stopped = true;
        return 0;
      }
    }
    return n;
  }
  std::string_view kept = line;
  while (!kept.empty() && (kept.back() == '\r' || kept.back() == '\n')) kept.remove_suffix(1);
  t->response.headers.emplace_back(kept);
  // The declared length of a final reply; a redirect's own body is never read.
  if (t->response.status >= 200 && !t->following_redirect) {
    if (auto length = declared_content_length(line); length && *length > t->request->max_body_bytes) {
      t->too_large = true;
      return 0;  // refused before any of the body is read
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Comparing against the room left rather than received + n cannot overflow. With a cap of 100
  // and 90 received, a 20-byte chunk fails (20 > 10) and none of it is kept.
  if (n > t->request->max_body_bytes - t->received) {
    t->too_large = true;
    return 0;  // stops a body that grows past the cap
  }
  t->received += n;
  if (!t->request->on_body) {
    t->response.body.append(data, n);
    return n;
  }
  try {
    if (t->request->on_body(std::string_view(data, n))) return n;
  } catch (...) {
    t->exception = std::current_exception();
  }
  t->stopped = true;
  return 0;
}

std::size_t on_send(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // body_source fills as much of the buffer as it likes and reports the count; no value, or an
    // exception, aborts the upload. A count larger than the buffer is clamped to it.
    auto n = t->request->body_source(std::span<char>(data, size * count));
    if (n) return std::min(*n, size * count);
  } catch (...) {
    t->exception = std::current_exception();
  }
  t->stopped = true;
  return CURL_READFUNC_ABORT;
}

// libcurl calls this at least once a second while a transfer runs, also when
// nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  // Cancellation is checked first on every call, so it works even with the stall limit off. Any
  // change in either counter restarts the stall clock; the transfer is aborted only when both stay
  // unchanged for longer than no_progress_timeout, and a limit of zero or less disables that
  // check.
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->request->cancelled && t->request->cancelled()) {
      t->stopped = true;
      return 1;
    }
  } catch (...) {
    t->exception = std::current_exception();
    t->stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  const auto limit = t->request->no_progress_timeout;
  if (limit.count() > 0 && now - t->last_activity > limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Adds the extra CA certificates to the trust store libcurl has already
// filled from the system roots.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  // Every PEM certificate in the text is read in turn; if not one could be added the callback
  // fails, so a CA text with nothing usable in it stops the request rather than being ignored.
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// A whole number of seconds is worded in seconds: 30000 ms gives "...the last 30 seconds", while
// 1500 ms gives "Nothing transferred for 1500 ms".
std::string stall_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0)
    return "Operation too slow. Less than 1 bytes/sec transferred the last " +
           std::to_string(limit.count() / 1000) + " seconds";
  return "Operation too slow. Nothing transferred for " + std::to_string(limit.count()) + " ms";
}

}  // namespace

// The name is matched without regard to case (only the line is folded, since kLength is already
// lower case), leading blanks are skipped and digits are read up to the first non-digit:
// "Content-Length: 12abc" gives 12 and "Content-Length: x" gives nothing. A value past UINT64_MAX
// saturates, so it still exceeds any cap.
std::optional<std::uint64_t> declared_content_length(std::string_view line) {
  constexpr std::string_view kLength = "content-length:";
  if (line.size() < kLength.size() ||
      !std::equal(kLength.begin(), kLength.end(), line.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return std::nullopt;
  std::string_view value = line.substr(kLength.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::uint64_t length = 0;
  bool digits = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') break;
    digits = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit;
  }
  if (!digits) return std::nullopt;
  return length;
}

// The name must be followed directly by ':' and the first matching line wins; the value is trimmed
// of blanks at both ends and points into `lines`, so it is valid only while that vector is left
// unchanged.
std::optional<std::string_view> header_value(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    std::string_view value = std::string_view(line).substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// The Request is held by value here: the callbacks, the POST body and the CA data all point into
// it for the whole transfer, and this is the copy that gets wiped.
Response perform(Request request) {
  Transfer transfer;
  transfer.request = &request;
  // Whatever way this returns, the header lines and the body sent are wiped.
  struct WipeSent {
    Request& sent;
    ~WipeSent() {
      for (auto& line : sent.header_lines) wipe(line);
      wipe(sent.body);
    }
  } wipe_sent{request};

  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    transfer.response.error = curl_library().failure("could not start an HTTP request");
    return std::move(transfer.response);
  }
  curl_slist* list = nullptr;
  for (const auto& line : request.header_lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      // header_list does not own the list yet, so a partial list is freed and wiped by hand here.
      SlistFree{}(list);
      transfer.response.error = "could not start an HTTP request";
      return std::move(transfer.response);
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistFree> header_list(list);

  if (!request.extra_ca_file.empty()) {
    // A file that cannot be opened adds nothing; if no PEM text results, no CA callback is set at
    // all.
    std::ifstream in(request.extra_ca_file, std::ios::binary);
    request.extra_ca_pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // libcurl writes its error message here, so the buffer must stay alive until curl_easy_perform
  // has returned.
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  }
  if (request.ignore_proxy_settings) {
    // An empty proxy together with a no-proxy list of "*" keeps proxy settings from the
    // environment out of this request.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request.http_1_1_only)
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when perform runs on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A timeout of zero or less leaves libcurl's default in place.
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Peer and host checks are on whatever the request asks.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.extra_ca_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request.extra_ca_pem);
  }
  if (request.fail_on_error_status) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  if (request.receive_buffer_bytes > 0)
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Three ways to send a body: streamed from body_source with its size declared (PUT unless
  // another method is named), a plain GET, or the whole of request.body given to libcurl as POST
  // data (POST unless another method is named).
  if (request.body_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_send);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Without this, libcurl never calls on_progress, and neither cancellation nor the stall limit
  // would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // The stall clock starts with the transfer: the library's one-time setup
  // and the handle's are no silence of the server's.
  transfer.last_activity = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  // Rethrown only after curl_easy_perform has returned; the handle and header list are freed as
  // the exception unwinds.
  if (transfer.exception) std::rethrow_exception(transfer.exception);

  Response& response = transfer.response;
  // The order matters: a capped or stopped transfer also ends with an error code from libcurl, yet
  // it is reported as too_large or stopped. A stall sets only `stalled`, so it falls through to
  // failed with stall_text as its message.
  if (transfer.too_large) {
    response.outcome = Response::Outcome::too_large;
  } else if (transfer.stopped) {
    response.outcome = Response::Outcome::stopped;
  } else if (rc == CURLE_OK) {
    response.outcome = Response::Outcome::complete;
  } else {
    response.outcome = Response::Outcome::failed;
    // True only when fail_on_error_status made libcurl treat an error status as a failure.
    response.http_error = rc == CURLE_HTTP_RETURNED_ERROR;
    if (transfer.stalled) response.error = stall_text(request.no_progress_timeout);
    else response.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  return std::move(transfer.response);
}

}  // namespace velmora::http
