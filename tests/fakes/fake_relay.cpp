#include "fake_relay.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_relay_impl.hpp"

namespace velmora::relay::fakes {

// The relay's own copy of the protocol's request label, never the desktop's.
constexpr std::string_view kRequestLabel = "velmora-relay-auth-v1";

// ---- TLS material --------------------------------------------------------

namespace {

// PEM goes through a memory BIO. data points into the BIO's buffer, so it is copied into a string
// before BIO_free.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Issuer and subject are set in the context so extensions that refer to either can resolve.
// X509_add_ext stores its own copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3. The certificate is valid from an hour ago to a day ahead. With
// issuer null it is self-signed: its issuer name is its own subject, and the caller passes its own
// key as issuer_key.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ctx_issuer = issuer ? issuer : cert;
  if (ca) {
    add_extension(cert, ctx_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, ctx_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, ctx_issuer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, ctx_issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert, ctx_issuer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

// The CA (serial 1) signs itself, and the server certificate (serial 2) is signed with the CA key.
// The PEM strings are independent copies, so every OpenSSL object can be freed before returning.
TestTlsMaterial TestTlsMaterial::make() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Velmora Test CA", nullptr, ca_key, true, 1);
  X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, false, 2);
  TestTlsMaterial out{pem_of(ca), pem_of(server), pem_of_key(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---- server --------------------------------------------------------------

void FakeRelay::Impl::start() {
  // Only the server certificate is loaded as the chain, so clients must trust ca_pem to verify it.
  tls.use_certificate_chain(net::buffer(material.server_cert_pem));
  tls.use_private_key(net::buffer(material.server_key_pem), net::ssl::context::pem);
  // Port 0 lets the system pick a free port; port() reads it back from the acceptor.
  net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // The coroutine is spawned before the thread starts, and every coroutine then runs on the single
  // thread that runs io.
  net::co_spawn(io, accept_loop(this), net::detached);
  thread = std::thread([this] { io.run(); });
}

net::awaitable<void> FakeRelay::Impl::accept_loop(Impl* self) {
  for (;;) {
    // as_tuple reports errors as values instead of exceptions; any accept error, such as after io
    // stops, ends the loop.
    auto [ec, socket] = co_await self->acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    bool stall;
    {
      std::lock_guard lock(self->mutex);
      stall = self->stall_tls;
    }
    // The flag is read per connection. Stalled sockets are kept in stalled and never served, so
    // the client sees a TCP connection whose TLS handshake never completes.
    if (stall) {
      std::lock_guard lock(self->mutex);
      self->stalled.push_back(std::make_shared<net::ip::tcp::socket>(std::move(socket)));
      continue;
    }
    // Like common WebSocket servers: small notices (relay.accepted) go out
    // at once instead of waiting for the peer's delayed TCP acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    net::co_spawn(self->io, serve(self, std::move(socket)), net::detached);
  }
}

// route_id is filled in before any check, so even a refused request is logged under its route. The
// route lookup, skew check, nonce set and verification all run under the mutex.
bool FakeRelay::Impl::authenticate(const WireRequest& req, std::string& route_id) {
  route_id = req.header("X-Velmora-Route-Id");
  const std::string auth = req.header("authorization");
  const std::string role = req.header("X-Velmora-Role");
  const std::string timestamp = req.header("X-Velmora-Timestamp");
  const std::string nonce = req.header("X-Velmora-Nonce");
  const auto signature = test_b64url_decode(req.header("X-Velmora-Signature"));
  std::lock_guard lock(mutex);
  auto it = routes.find(route_id);
  if (it == routes.end() || auth != "Bearer " + it->second.token || role != "desktop" || !signature)
    return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  long long ts = 0;
  try {
    ts = std::stoll(timestamp);
  } catch (...) {
    return false;
  }
  // Allowed skew is 300000 ms either way against wall-clock milliseconds since the epoch: 299999
  // ms off passes, 300001 fails.
  if (std::llabs(now - ts) > 300'000) return false;
  // The nonce must be exactly 22 characters and never seen before by this relay.
  if (nonce.size() != 22 || nonces.contains(nonce)) return false;  // replayed request
  // Transcript: the label, method, target, route, role, timestamp and nonce, each followed by a
  // line feed, then the base64url SHA-256 of the body.
  const std::string transcript = std::string(kRequestLabel) + "\n" + req.method + "\n" + req.target + "\n" +
                                 route_id + "\n" + role + "\n" + timestamp + "\n" + nonce + "\n" +
                                 test_b64url_encode(test_sha256(req.body));
  if (!test_ed25519_verify(it->second.identity_key, transcript, *signature)) return false;
  // A nonce is recorded only after the signature verifies, so failed requests do not use up
  // nonces.
  nonces.insert(nonce);
  return true;
}

net::awaitable<void> FakeRelay::Impl::serve(Impl* self, net::ip::tcp::socket socket) {
  RelayConn conn(std::move(socket), self->tls);
  // The 10 second deadline covers the handshake and reading the request. It is lifted afterwards,
  // so WebSocket sessions and stalls are not cut off.
  conn.expires_after(std::chrono::seconds(10));
  if (!co_await conn.handshake()) co_return;
  auto req = co_await conn.read_request();
  if (!req) co_return;
  conn.expires_never();
  std::string route_id;
  // Authentication runs for every request; its result travels with the request to serve_http
  // instead of refusing there.
  const bool ok = self->authenticate(*req, route_id);
  // The status route needs GET. /v1/connect takes any method and is refused below unless it is a
  // WebSocket upgrade.
  const bool relay_path =
      (req->target == "/v1/routes/status" && req->method == "GET") || req->target == "/v1/connect";
  if (!relay_path) {
    co_await serve_http(self, conn, std::move(*req), std::move(route_id), ok);
    co_return;
  }
  int status;
  std::string body;
  int refusal;
  bool stall_upgrade;
  {
    // The script is copied under the lock so the writes below run without it; a change made
    // mid-request applies only to later requests.
    std::lock_guard lock(self->mutex);
    self->requests.push_back({route_id, req->target, ok});
    status = self->status_code;
    body = self->status_body;
    refusal = self->upgrade_refusal;
    stall_upgrade = self->stall_upgrade;
  }
  auto reply = [&](int code, std::string text) -> net::awaitable<void> {
    co_await conn.write_response(code, "application/json", {}, std::move(text));
    co_await conn.shutdown();
  };
  // Authentication is refused first, so stall_upgrade and the refusal code apply only to signed
  // requests.
  if (!ok) {
    co_await reply(401, R"({"error":"unauthorized"})");
    co_return;
  }
  if (req->target == "/v1/routes/status" && req->method == "GET") {
    co_await reply(status, body);
    co_return;
  }
  if (stall_upgrade && req->target == "/v1/connect") {
    co_await conn.read_until_closed();
    co_return;
  }
  // A refusal of 503 answers 503. With refusal 0, a request that is not an upgrade answers 404.
  if (req->target != "/v1/connect" || !req->websocket_upgrade || refusal != 0) {
    co_await reply(refusal != 0 ? refusal : 404, "{}");
    co_return;
  }
  co_await serve_websocket(self, conn, std::move(route_id));
}

FakeRelay::FakeRelay() : impl_(std::make_shared<Impl>()) { impl_->start(); }

// io stops first so no coroutine resumes. The I/O thread is joined, then the handler pool, where a
// handler may still be running.
FakeRelay::~FakeRelay() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->handler_pool.join();
}

FakeRelay::RawReply FakeRelay::RawReply::json(int status, std::string body) {
  return text(status, "application/json", std::move(body));
}
FakeRelay::RawReply FakeRelay::RawReply::text(int status, std::string content_type, std::string body) {
  RawReply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}
FakeRelay::RawReply FakeRelay::RawReply::raw_bytes(std::string bytes, bool stall_after) {
  RawReply reply;
  reply.kind = Kind::raw;
  reply.bytes = std::move(bytes);
  reply.stall_after_bytes = stall_after;
  return reply;
}
FakeRelay::RawReply FakeRelay::RawReply::stall() {
  RawReply reply;
  reply.kind = Kind::stall;
  return reply;
}
FakeRelay::RawReply FakeRelay::RawReply::hang_up() {
  RawReply reply;
  reply.kind = Kind::close;
  return reply;
}

void FakeRelay::set_http_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_handler = std::move(handler);
}

std::vector<FakeRelay::HttpRequest> FakeRelay::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_requests;
}

std::uint16_t FakeRelay::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::string& FakeRelay::ca_pem() const { return impl_->material.ca_pem; }

// operator[] reuses an existing record, so re-adding a route replaces its token and key but keeps
// its counters and messages.
void FakeRelay::add_route(const std::string& route_id, const std::string& token, const TestBytes& key) {
  std::lock_guard lock(impl_->mutex);
  auto& record = impl_->routes[route_id];
  record.token = token;
  record.identity_key = key;
}

void FakeRelay::set_status_reply(int http_status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->status_code = http_status;
  impl_->status_body = std::move(body);
}
void FakeRelay::set_upgrade_refusal(int http_status) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrade_refusal = http_status;
}
void FakeRelay::set_accept_mode(AcceptMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->accept_mode = mode;
}
void FakeRelay::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_pings = answer;
}
void FakeRelay::set_stall_tls(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_tls = stall;
}

void FakeRelay::set_stall_upgrade(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_upgrade = stall;
}

std::vector<FakeRelay::Request> FakeRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
int FakeRelay::websocket_sessions(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it == impl_->routes.end() ? 0 : it->second.sessions;
}
bool FakeRelay::connected(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it != impl_->routes.end() && it->second.session != nullptr;
}
std::vector<std::string> FakeRelay::received(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it == impl_->routes.end() ? std::vector<std::string>{} : it->second.received;
}
// With 5 messages and first 3 this returns messages 3 and 4; a first at or past the end returns an
// empty list.
std::vector<std::string> FakeRelay::received_from(const std::string& route_id, std::size_t first) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  if (it == impl_->routes.end() || first >= it->second.received.size()) return {};
  return {it->second.received.begin() + static_cast<std::ptrdiff_t>(first), it->second.received.end()};
}
std::vector<std::chrono::steady_clock::time_point> FakeRelay::received_at(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it == impl_->routes.end() ? std::vector<std::chrono::steady_clock::time_point>{}
                                   : it->second.received_at;
}
std::vector<std::uint16_t> FakeRelay::close_codes(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it == impl_->routes.end() ? std::vector<std::uint16_t>{} : it->second.close_codes;
}
int FakeRelay::pings(const std::string& route_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  return it == impl_->routes.end() ? 0 : it->second.pings;
}

// Runs condition on the caller's thread every 5 ms. It is checked once more after the deadline, so
// a result reached at the last moment still counts.
bool FakeRelay::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace velmora::relay::fakes
