// The connection loop's small rules: close-code names and the back-off
// sequence; the connect step's own time limit; and the worker's bell.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "relay_connection.hpp"
#include "relay_live.hpp"
#include "relay_socket.hpp"
#include "relay_support.hpp"

namespace velmora::relay::detail {
namespace {

TEST(RelayLoopRules, CloseCodeNames) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {1000, "Normal"},        {1001, "Away"},          {1002, "Protocol"},
      {1003, "Unsupported"},   {1005, "Status"},        {1006, "Abnormal"},
      {1007, "Invalid"},       {1008, "Policy"},        {1009, "Size"},
      {1010, "Extension"},     {1011, "Error"},         {1012, "Restart"},
      {1013, "Again"},         {1015, "Tls"},           {3000, "Iana(3000)"},
      {4003, "Library(4003)"}, {4999, "Library(4999)"}, {1004, "Reserved(1004)"},
      {999, "Bad(999)"},       {5000, "Bad(5000)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(close_code_name(code), name) << code;
}

TEST(RelayLoopRules, BackoffDoublesToThirtyAndResetsWhenHealthy) {
  RelayBackoff backoff;
  std::vector<unsigned> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.after_failed_attempt());
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(backoff.after_connection(true), 1u);
  EXPECT_EQ(backoff.current(), 1u);
  EXPECT_EQ(backoff.after_connection(false), 1u);
  EXPECT_EQ(backoff.after_connection(false), 2u);
}

// A peer that takes the TCP connection and never answers the TLS hello must
// not hold the attempt past its limit.
TEST(RelaySocketConnect, ASilentTlsPeerEndsAtTheLimit) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor silent(io,
                                {net::ip::make_address("127.0.0.1"), 0});  // never accepts: the backlog does
  const RelayEndpoint endpoint{"127.0.0.1", silent.local_endpoint().port(), ""};
  auto tls = make_relay_tls(endpoint);
  auto socket = std::make_shared<RelaySocket>(io.get_executor(), *tls);
  auto done =
      net::co_spawn(io, connect_relay_tls(socket, endpoint, std::chrono::milliseconds(200)), net::use_future);
  io.run_for(std::chrono::seconds(30));  // an overall bound; the limit ends it long before
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// A wait on the bell that lost a race (the back-off, a connection attempt)
// must not leave the bell deaf: the next ring, before anyone waits again,
// still wakes the next wait.
TEST(RouteBell, ARingAfterALostRaceWakesTheNextWait) {
  namespace net = boost::asio;
  using namespace net::experimental::awaitable_operators;
  net::io_context io;
  auto bell = std::make_shared<StopState>(io.get_executor());
  auto lose_a_race = [&]() -> net::awaitable<void> {
    net::steady_timer timer(io, std::chrono::milliseconds(1));
    auto timed = [&]() -> net::awaitable<void> {
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    };
    auto r = co_await (timed() || wait_stopped(bell));
    if (r.index() == 0) bell->rearm();
  };
  net::co_spawn(io, lose_a_race(), net::detached);
  io.run();
  io.restart();

  bell->ring();
  bool woken = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto [ec] = co_await bell->notify.async_receive(net::as_tuple(net::use_awaitable));
        woken = !ec;
      },
      net::detached);
  io.run_for(std::chrono::seconds(5));  // returns as soon as the wait ends
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace velmora::relay::detail
