// Small helpers shared by the route worker's parts: waiting for the stop
// signal, wiping secrets, the relay's host text. Private to the relay library.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "route_signals.hpp"
#include "velmora/relay/relay_config.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/remote_crypto/secret_text.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::relay::detail {

// Ends once the worker is asked to stop; true.
inline boost::asio::awaitable<bool> wait_stopped(std::shared_ptr<StopState> stop) {
  namespace net = boost::asio;
  while (!stop->stopped()) co_await stop->notify.async_receive(net::as_tuple(net::use_awaitable));
  co_return true;
}

inline void wipe(std::string& s) {
  remote::wipe_text(s);
  s.clear();
}

inline void wipe(RelayHeaders& headers) {
  for (auto& [name, value] : headers) wipe(value);
  headers.clear();
}

// A copy of the identity seed for one signing call; wiped on destruction.
struct SeedCopy {
  explicit SeedCopy(const remote::RemoteInner& inner) : seed(inner.keys().identity_seed) {}
  ~SeedCopy() { remote::secure_wipe(seed.data(), seed.size()); }
  SeedCopy(const SeedCopy&) = delete;
  SeedCopy& operator=(const SeedCopy&) = delete;
  remote::Key32 seed;
};

inline std::string host_with_port(const RelayEndpoint& endpoint) {
  return endpoint.port == 443 ? endpoint.host : endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace velmora::relay::detail
