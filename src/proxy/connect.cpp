#include "proxy/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace bridge::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<util::Result<Socket>> ConnectTarget(const asio::any_io_executor& ex, const std::string& host,
                                                    std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code notAnAddress;
  const auto address = asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    endpoints.emplace_back(address, port);  // no lookup: it could hide an address family
  } else {
    tcp::resolver resolver(ex);
    auto [rerr, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return util::Error{rerr};
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Asio's range connect reports a socket that could not even be opened (out of descriptors)
  // as "Operation canceled"; opening each socket here keeps the real reason.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    Socket socket(ex);
    socket.open(endpoint.protocol(), last);
    if (last) continue;
    auto [cerr] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    last = cerr;
    if (!last) {
      SetNoDelay(socket);
      co_return std::move(socket);
    }
  }
  co_return util::Error{last};
}

}  // namespace bridge::proxy
