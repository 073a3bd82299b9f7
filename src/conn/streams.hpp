#pragma once
// The two concrete Streams under a LoggedConn: the TCP connection and a TLS client on it.
//
// Both live on the socket's executor, which must run one thread at a time (an io_context run
// by one thread, or a strand). One Read and one Write may be in flight at once; a second
// concurrent Read (or Write) is a usage error. Deadlines belong to the TCP connection: the
// TLS layer forwards them, and its reads and writes obey them.

#include "conn/conn.hpp"
#include "conn/tls_config.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace bridge::conn {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<void> WaitReadable() override;
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;
  util::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  util::Error SetDeadline(Deadline t) override;
  util::Error SetReadDeadline(Deadline t) override;
  util::Error SetWriteDeadline(Deadline t) override;
  boost::asio::any_io_executor GetExecutor() const override;

  util::Error CloseRead();
  // Shuts down the sending direction: the peer reads end of stream, reads here go on.
  util::Error CloseWrite();
  bool IsClosed() const;
  boost::asio::ip::tcp::socket& Socket();

  // For the TLS layer: runs one operation of the given direction under this connection's
  // deadline and Close. Defined in streams.cpp, the only place it is instantiated.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class TlsStream final : public Stream {
 public:
  // The handshake runs on the first Read or Write; its failure is that operation's error and
  // every later one's. serverName is verified against the certificate (a DNS name or an IP
  // literal) and sent as SNI when it is a name.
  TlsStream(std::shared_ptr<TcpStream> tcp, const TlsConfig& config, std::string serverName);
  ~TlsStream() override;

  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;
  util::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  util::Error SetDeadline(Deadline t) override;
  util::Error SetReadDeadline(Deadline t) override;
  util::Error SetWriteDeadline(Deadline t) override;
  boost::asio::any_io_executor GetExecutor() const override;

  // Runs the handshake unless it ran already; its result, as the first Read or Write sees it.
  boost::asio::awaitable<util::Error> Handshake();
  // The OpenSSL session, for checks of what was negotiated (version, cipher suite). Valid
  // while this stream lives; meaningful once Handshake succeeded.
  const SSL* NativeHandle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "ip:port", or "[ip]:port" for IPv6.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace bridge::conn
