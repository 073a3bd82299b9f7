// First-byte samples: a tunnel opened through the proxy and greeted, against direct TCP.
#include "first_byte.hpp"

#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace bridge::bench {

// The clock starts before the tunnel is asked for and stops once the greeting byte is read, so a
// sample covers opening and greeting but not CloseTunnel, which runs after the time is taken.
asio::awaitable<double> TunnelFirstByte(std::shared_ptr<testsupport::ProxySession> proxy, Kind kind,
                                        std::uint16_t appPort) {
  const auto start = Clock::now();
  auto t = co_await OpenTunnel(proxy, kind, appPort, AppHeader{AppMode::Greet, 0, 0});
  if (!t) co_return -1;
  std::uint8_t hello = 0;
  auto n = co_await (*t)->Read(asio::buffer(&hello, 1));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_await CloseTunnel(*t);
  // hello starts at 0, so a read that brings nothing or some other byte gives -1 as a failed one
  // does.
  co_return n&& hello == 'H' ? us : -1;
}

// Connecting lies inside the timed span, as opening the tunnel does in TunnelFirstByte, which
// keeps the two samples comparable.
asio::awaitable<double> DirectFirstByte(std::uint16_t appPort) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), appPort},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return -1;
  s.set_option(tcp::no_delay(true));
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(AppHeader{AppMode::Greet, 0, 0}, raw);
  co_await asio::async_write(s, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  std::uint8_t hello = 0;
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(&hello, 1), asio::as_tuple(asio::use_awaitable));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_return !rec && hello == 'H' ? us : -1;
}

// v is a copy, so sorting leaves the caller's order alone. The index is cut down, not
// interpolated: 200 samples at q 0.5 give 99.5, so element 99.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace bridge::bench
