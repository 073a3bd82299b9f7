/*
 * Switches a socket's keep-alive on through Asio, then sets the probe timing through the
 * platform's own call: WSAIoctl on Windows, setsockopt elsewhere. The first step that fails ends
 * the work and its error is returned; settings already made stay in place.
 */
#include "keepalive/keepalive.hpp"

#include <boost/asio/socket_base.hpp>

#ifdef _WIN32
// winsock2.h first: mstcpip.h builds on its types.
#include <winsock2.h>

#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>

namespace bridge::keepalive {

namespace {

// Must run straight after the failed call, before another system call on this thread can overwrite
// the value it reads.
boost::system::error_code lastSocketError() {
#ifdef _WIN32
  return {::WSAGetLastError(), boost::system::system_category()};
#else
  return {errno, boost::system::system_category()};
#endif
}

util::Error setPeriod(boost::asio::ip::tcp::socket& socket) {
  auto handle = socket.native_handle();
#ifdef _WIN32
  // Windows sets on, idle time and interval together, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  // A kPeriod of one second becomes 1000 here, while the setsockopt branch passes 1.
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kPeriod).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(kPeriod).count());
  DWORD returned = 0;
  if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return util::Error{lastSocketError()};
  }
#else
  int seconds = static_cast<int>(kPeriod.count());
#ifdef __APPLE__
  // Apple's headers call the idle-time option TCP_KEEPALIVE; its value is in seconds, as with
  // TCP_KEEPIDLE.
  constexpr int kIdleOption = TCP_KEEPALIVE;
#else
  constexpr int kIdleOption = TCP_KEEPIDLE;
#endif
  if (::setsockopt(handle, IPPROTO_TCP, kIdleOption, &seconds, sizeof(seconds)) != 0) {
    return util::Error{lastSocketError()};
  }
  if (::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds)) != 0) {
    return util::Error{lastSocketError()};
  }
#endif
  return {};
}

}  // namespace

util::Error KeepAlive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return util::Error{ec};
  return setPeriod(socket);
}

}  // namespace bridge::keepalive
