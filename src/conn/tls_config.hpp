#pragma once
// TLS client settings shared by every connection to one server.

#include "util/error.hpp"

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace bridge::conn {

struct TlsConfig {
  // Name sent as SNI and checked against the certificate; empty means the host part of the
  // address being dialled.
  std::string ServerName;
  // Shared by all connections made with these settings; never null in a config made by
  // NewTlsConfig.
  std::shared_ptr<boost::asio::ssl::context> Context;
};

// Verifies the peer's chain against the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE is honoured when the context is made) and refuses anything below TLS 1.2.
util::Result<TlsConfig> NewTlsConfig(std::string serverName = {});

}  // namespace bridge::conn
