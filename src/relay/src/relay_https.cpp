#include "velmora/relay/relay_https.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "content_length.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::relay {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Header lines may carry a bearer token: wiped before they are freed.
struct SlistFree {
  void operator()(curl_slist* l) const {
    for (curl_slist* node = l; node; node = node->next) OPENSSL_cleanse(node->data, std::strlen(node->data));
    curl_slist_free_all(l);
  }
};

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) return false;
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(line[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != b) return false;
  }
  return true;
}

// What the callbacks learn while one transfer runs.
struct Transfer {
  using Clock = std::chrono::steady_clock;
  std::size_t max_body = 0;
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::uint16_t status = 0;
  bool head_complete = false;  // the final (non-1xx) head has ended
  bool too_large = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Transfer::Clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (an interim 1xx may come first): "HTTP/1.1 200 OK".
    const auto space = line.find(' ');
    unsigned code = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
    }
    t->status = static_cast<std::uint16_t>(code);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->head_complete = true;
    return n;
  }
  if (t->status >= 200) {
    if (auto length = declared_content_length(line); length && *length > t->max_body) {
      t->too_large = true;
      return 0;  // refused before any of the body is read
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // stops a body that grows past the cap
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this at least once a second while a transfer runs, also when
// nothing moves; ends the transfer once nothing has moved for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Transfer::Clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  return now - t->last_activity > t->stall_limit ? 1 : 0;
}

// Adds the endpoint's extra CA certificates to the trust store libcurl has
// already filled from the system roots.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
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

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::string relay_https_origin(const RelayEndpoint& endpoint) {
  std::string origin = "https://" + endpoint.host;
  if (endpoint.port != 443) origin += ":" + std::to_string(endpoint.port);
  return origin;
}

RelayHttpsClient::RelayHttpsClient(RelayEndpoint endpoint, RelayHttpsLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {}

std::string RelayHttpsClient::origin() const { return relay_https_origin(endpoint_); }

RelayHttpResult RelayHttpsClient::send(const RelayHttpRequest& request, std::size_t max_body_bytes) const {
  RelayHttpResult result;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) return result;
  }
  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return result;

  // Header lines carry bearer tokens: they are wiped once the call is over.
  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 3);
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals_prefix(name, "content-type") && name.size() == 12) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  lines.emplace_back("Expect:");  // no 100-continue round trip before the body
  if (!has_content_type) lines.emplace_back("Content-Type:");  // no form-encoding default
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      SlistFree{}(list);
      for (auto& l : lines) wipe(l);
      return result;
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistFree> header_list(list);

  Transfer transfer;
  transfer.max_body = max_body_bytes;
  transfer.stall_limit = std::chrono::milliseconds(limits_.stall_limit_ms);
  const std::string url = origin() + request.path;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the system's proxy settings are ignored, as the workers do
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint_.extra_ca_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &endpoint_.extra_ca_pem);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  for (auto& line : lines) wipe(line);

  result.status = transfer.status;
  if (transfer.too_large) {
    result.outcome = RelayHttpResult::Outcome::too_large;
  } else if (rc == CURLE_OK && transfer.head_complete) {
    result.outcome = RelayHttpResult::Outcome::replied;
    result.body = std::move(transfer.body);
  } else if (!transfer.head_complete) {
    result.outcome = RelayHttpResult::Outcome::unreachable;
    result.status = 0;
  } else {
    result.outcome = RelayHttpResult::Outcome::read_failed;
  }
  return result;
}

std::shared_ptr<const RelayHttpsClient> relay_https_client(const remote::RemoteService& service) {
  const auto& config = service.relay_config;
  return std::make_shared<const RelayHttpsClient>(config ? config->endpoint : RelayEndpoint{});
}

}  // namespace velmora::relay
