/*
 * Runs file appending, blocking TCP dialing and address-literal checks against the real system,
 * using temporary files, a pipe and loopback sockets. The TCP tests get their far end from a small
 * helper that binds a port the kernel picks, dial that port, and then drive both ends from one
 * thread. Waits for the peer are bounded, so a broken connection fails a test instead of hanging
 * it.
 */
#if !defined(_WIN32)

#include "platform/file.hpp"
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bridge::platform {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenAppend, CreatesThenAppendsFromEveryHandle) {
  // The process id keeps test runs that overlap in time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("platform_io_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "log.txt";
  std::error_code ec;
  const FileHandle first = OpenAppend(path.string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const FileHandle second = OpenAppend(path.string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(WriteAll(first, "one\n", ec), 4u);
  EXPECT_EQ(WriteAll(second, "two\n", ec), 4u);
  EXPECT_EQ(WriteAll(first, "three\n", ec), 6u);  // lands after the other handle's line
  CloseFile(first);
  CloseFile(second);
  EXPECT_EQ(readAll(path), "one\ntwo\nthree\n");

  EXPECT_EQ(OpenAppend(dir.string(), ec), kInvalidFile);  // a directory cannot take records
  EXPECT_TRUE(ec);
  std::filesystem::remove_all(dir);
}

TEST(WriteAll, ReportsTheSystemsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  std::error_code ec;
  // Nothing opens a descriptor after the close above, so this number is still unused and the write
  // fails with EBADF.
  EXPECT_EQ(WriteAll(fds[1], "x", ec), 0u);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
  ::close(fds[0]);
}

// Owns one IPv4 loopback socket for the length of a test and closes it on destruction.
class Listener {
 public:
  // Not listening, the port is held and refuses every connection: no one else can take it
  // while the test runs, as a port that was merely closed could be.
  explicit Listener(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 in the zeroed address, so bind takes a free one; getsockname below reads
    // back which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd_ makes a second call, such as the destructor's, do nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Waits up to 5 seconds for a connection and returns -1 if none comes. The caller owns the
  // returned descriptor and must close it.
  int Accept() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DialTcpBlocking, ExchangesBytesAndSeesThePeerLeave) {
  Listener listener;
  TcpDial dial = DialTcpBlocking("127.0.0.1", listener.Port());
  ASSERT_NE(dial.socket, kInvalidSocket) << dial.errorText;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  std::error_code ec;
  EXPECT_EQ(SendSome(dial.socket, "ping", 4, ec), 4);
  char buf[8] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(::send(peer, "pong", 4, 0), 4);
  EXPECT_EQ(ReceiveSome(dial.socket, buf, sizeof buf, ec), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_FALSE(PeerGone(dial.socket));

  ::close(peer);
  // The peer's close may take a moment to show on this side, so it is polled up to 100 times, 20
  // ms apart, about 2 seconds in all.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = PeerGone(dial.socket);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // A send on a reset connection fails with a code rather than killing the process with SIGPIPE.
  std::ptrdiff_t sent = 0;
  // The first send after the peer closed can still succeed, because the kernel accepts the byte
  // before the reset comes back; a later one reports the failure.
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = SendSome(dial.socket, "x", 1, ec);
  EXPECT_LT(sent, 0);
  EXPECT_TRUE(ec);
  CloseSocket(dial.socket);
}

TEST(DialTcpBlocking, TellsALookupFailureFromARefusal) {
  const Listener refusing(false);
  const TcpDial refused = DialTcpBlocking("127.0.0.1", refusing.Port());
  EXPECT_EQ(refused.socket, kInvalidSocket);
  EXPECT_FALSE(refused.lookupFailed);
  EXPECT_EQ(refused.error, std::errc::connection_refused);
  EXPECT_EQ(refused.errorText, "Connection refused");

  // An unknown service name fails in the lookup without asking any name server.
  const TcpDial unknown = DialTcpBlocking("127.0.0.1", "no-such-service-name");
  EXPECT_EQ(unknown.socket, kInvalidSocket);
  EXPECT_TRUE(unknown.lookupFailed);
  EXPECT_FALSE(unknown.errorText.empty());
}

// Only bare literals count: brackets are URL syntax, "1.2.3" is a short form that inet_aton would
// take, and 256 does not fit in one byte.
TEST(IsIpAddress, LiteralsOnly) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"::1", true},    {"fe80::1", true},    {"[::1]", false},
                        {"localhost", false}, {"1.2.3", false}, {"256.0.0.1", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIpAddress(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bridge::platform

#endif  // !_WIN32
