#pragma once
// Real HTTP proxies for the tests of the outbound proxy: squid and tinyproxy from the Debian
// packages, each started on 127.0.0.1 with a configuration of its own in a temporary folder,
// and ended (with its helpers) when its object goes. Their ports are ones that were free a
// moment before; when someone took one meanwhile the proxy is started again on another.
//
// Loopback hosts never go through a proxy, so a test names its bridge server ProxiedHost:
// only these proxies resolve it (squid through its hosts file; tinyproxy hands every tunnel
// on to an open squid), and the test CA's server certificate names it.
//
// Also a proxy that closes each connection once it has read the CONNECT request.

#include "support/test_ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::testsupport {

// The one account of the proxies that ask for credentials.
inline constexpr std::string_view ProxyUser = "proxyuser";
inline constexpr std::string_view ProxyPassword = "Pr0xy-s3cret";

class ChildProcess;

class ProxyDaemon {
 public:
  enum class Kind {
    SquidOpen,   // any CONNECT, no credentials
    SquidBasic,  // Basic, checked by basic_ncsa_auth against ProxyUser/ProxyPassword
    SquidNtlm,   // NTLM only, through the fake helper, which takes any user
    SquidDeny,   // every request answered 403
    Tinyproxy,   // Basic (ProxyUser/ProxyPassword), tunnels through an open squid
  };
  // Where the daemon lives: the package's path, or empty when it is not installed.
  static std::string Program(Kind kind);

  explicit ProxyDaemon(Kind kind);
  ~ProxyDaemon();
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

  // Whether it accepts connections; when not, Log() says why.
  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  // "http://[user:password@]127.0.0.1:<port>", the credentials percent-encoded.
  std::string Url(std::string_view user = {}, std::string_view password = {}) const;
  // What the daemon printed and logged, for a failing test's message.
  std::string Log() const;

 private:
  bool start();
  void stop();

  Kind kind_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<ProxyDaemon> upstream_;  // tinyproxy's squid
};

// Accepts connections on 127.0.0.1, reads each request head and closes the connection
// without a word, while io runs.
class ClosingProxy {
 public:
  explicit ClosingProxy(boost::asio::io_context& io);
  std::uint16_t Port() const;
  std::string Url() const;
  int Heads() const;  // request heads read so far

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::testsupport
