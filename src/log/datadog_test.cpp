// The intake server of these tests is written on POSIX sockets (and reads Linux's TCP_INFO):
// the Windows build leaves this file out.
#if !defined(_WIN32)

#include "log/datadog.hpp"

#include "support/log_capture.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge::log {
namespace {

using namespace std::chrono_literals;
using testing::CapturedFd;
using testing::WithoutTime;
using testsupport::ServerCert;

// What one intake connection received.
struct Served {
  // Decrypted bytes of the whole connection, the key in front of the record included.
  std::string data;
  bool handshakeOk = false;
  bool closedByClient = false;  // the client sent close_notify
  bool closeArrived = false;    // the intake closed it, and the client's end acknowledged that
};

// Ends the sending direction and waits (bounded) until the peer's end acknowledged the end
// of stream: from then on the client's socket reports the close.
bool CloseAndWaitForTheAck(int fd, std::chrono::milliseconds limit) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // FIN_WAIT2: our end of stream was acknowledged; the others: the peer has closed as well.
    if (info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT ||
        info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LAST_ACK || info.tcpi_state == TCP_CLOSING)
      return true;
    // Until the acknowledgement arrives the state is FIN_WAIT1, which the check above leaves out,
    // so the loop looks again until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Declared outside Intake because the constructor's default argument needs these member
// initialisers, and those of a nested struct cannot be used until the enclosing class is complete.
struct IntakePolicy {
  bool closeFirstAfterRecord = false;  // the intake drops the first connection after one record
  bool stopAfterFirst = false;         // ... and accepts no further connection
};

// A Datadog-like TLS intake on loopback that serves one connection at a time.
class Intake {
 public:
  using Policy = IntakePolicy;

  explicit Intake(ServerCert cert, Policy policy = {})
      : ctx_(testsupport::ServerContext(cert)), policy_(policy) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 8), 0);
    // The port was left at 0 for the system to choose a free one; this reads the choice back.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listening socket that run() polls is ready.
    thread_ = std::thread([this] { run(); });
  }
  ~Intake() {
    stop_ = true;
    // run() looks at stop_ between polls, so an idle intake ends within about 50 ms. Only after
    // the join may listenFd_ be read here, because run() can close it and set it to -1.
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  std::string Address(std::string_view host = "127.0.0.1") const {
    return std::string(host) + ":" + std::to_string(port_);
  }

  // The first n connections once they have ended (fewer if that takes longer than `limit`).
  std::vector<Served> WaitForEnded(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return served_.size() >= n; });
    // A copy of everything served so far, so it can hold more than n entries.
    return served_;
  }

 private:
  void run() {
    // The intake writes to clients that may be gone; that must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked for this thread only. The client writes on the test's own thread, where SIGPIPE
    // keeps its usual effect.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (std::size_t index = 0; !stop_ && listenFd_ >= 0; ++index) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        // A poll that timed out is not a connection, so this cancels the loop's increment and the
        // next client keeps the index. At 0 the value wraps to the largest size_t, and the
        // increment brings it back to 0.
        --index;
        continue;
      }
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Bounds a blocked read or write at five seconds, so a silent client cannot hold up the join
      // in the destructor for ever.
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      const bool closeAfterRecord = index == 0 && policy_.closeFirstAfterRecord;
      Served served = serve(fd, closeAfterRecord);
      if (closeAfterRecord) served.closeArrived = CloseAndWaitForTheAck(fd, 2s);
      ::close(fd);
      // With the listening socket closed, the writer's redial is refused, which makes the second
      // attempt fail too.
      if (index == 0 && policy_.stopAfterFirst) {
        ::close(listenFd_);
        listenFd_ = -1;
      }
      // Published last: whoever sees this entry can rely on closeArrived being final and on the
      // listener being closed already if the policy asks for that.
      std::lock_guard lock(mutex_);
      served_.push_back(std::move(served));
      ended_.notify_all();
    }
  }

  Served serve(int fd, bool closeAfterRecord) {
    Served served;
    SSL* ssl = SSL_new(ctx_->native_handle());
    SSL_set_fd(ssl, fd);
    // A failed handshake still yields an entry, with no data, so waiting for ended connections
    // counts it.
    served.handshakeOk = SSL_accept(ssl) == 1;
    while (served.handshakeOk) {
      char buf[4096];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // True only for a close_notify; a bare TCP close or a read timeout gives another error.
        served.closedByClient = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      served.data.append(buf, static_cast<std::size_t>(n));
      // A record ends with a newline, so finding one means it is complete, even when it came in
      // several reads.
      if (closeAfterRecord && served.data.find('\n') != std::string::npos) {
        // Sends close_notify without waiting for the client's; the TCP end of stream follows in
        // CloseAndWaitForTheAck.
        SSL_shutdown(ssl);
        break;
      }
    }
    SSL_free(ssl);
    return served;
  }

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  Policy policy_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards served_. The port is fixed before the thread starts, and listenFd_ belongs to the
  // thread until the join.
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Served> served_;
  std::thread thread_;
};

DatadogOptions Options(std::string address, std::string apiKey) {
  return DatadogOptions{std::move(address), std::move(apiKey), "staging", "intake-host", "task/1"};
}

// The record as the logger writes it, for the options above.
std::string Record(std::string_view level, std::string_view message) {
  // The fixed values must match those in Options, and the field order is part of what the tests
  // compare.
  return R"({"level":")" + std::string(level) +
         R"(","service":"bridge","host":"intake-host","environment":"staging","ecs_container_name":"task/1",)"
         R"("component":"client","time":"<TIME>","message":")" +
         std::string(message) + "\"}\n";
}

class DatadogTest : public ::testing::Test {
 protected:
  // Has to run before a writer is made, since the trusted roots are loaded when its context is
  // built.
  void SetUp() override { testsupport::InstallTestCa(); }
  log::testing::ScopedTz tz_{"UTC0"};
  log::testing::GlobalLoggerGuard guard_;
};

// The intake drops the kept connection after the first record, and the writer never replaces it.
// Each later record therefore fails there and travels on a connection of its own: three records,
// three connections.
TEST_F(DatadogTest, ShipsRecordsBehindTheKeyAndRetriesEachOnceOnAFreshConnection) {
  Intake intake(ServerCert::Good, {.closeFirstAfterRecord = true});
  const std::time_t since = std::time(nullptr);
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  SetGlobalLogger(NewLogger("datadog", "INFO", EmptyFields, Options(intake.Address(), "KEY")));
  BridgeLogger logger = Logger("client", EmptyFields);

  logger.Infof("first %d", 1);
  auto served = intake.WaitForEnded(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(WithoutTime(served[0].data, since), "KEY " + Record("info", "first 1"));
  // Without the acknowledged close, the next record could still be written to the dying connection
  // and be lost without an error, so the retry would not be tested.
  ASSERT_TRUE(served[0].closeArrived) << "the client's end never saw the intake's close";

  logger.Warn("second");
  // Below the INFO level, so it must not open a connection; the next one has to carry "third".
  logger.Debug("filtered");
  logger.Error("third");
  served = intake.WaitForEnded(3);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(WithoutTime(served[1].data, since), "KEY " + Record("warn", "second"));
  EXPECT_TRUE(served[1].closedByClient);
  EXPECT_EQ(WithoutTime(served[2].data, since), "KEY " + Record("error", "third"));
  EXPECT_TRUE(served[2].closedByClient);
  // Waits for a fourth connection that should not come, so a passing run spends the full 300 ms
  // here.
  EXPECT_EQ(intake.WaitForEnded(4, 300ms).size(), 3u) << "one connection per record, no more";
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
}

TEST_F(DatadogTest, ARecordThatFailsTwiceIsReportedAndLost) {
  Intake intake(ServerCert::Good, {.closeFirstAfterRecord = true, .stopAfterFirst = true});
  const std::time_t since = std::time(nullptr);
  auto writer = DatadogLogWriter(Options(intake.Address(), ""));
  ASSERT_TRUE(writer) << writer.error().Text();
  // This logger is built by hand around the writer, so the common fields are added here, in the
  // order Record expects.
  BridgeLogger logger = BridgeLogger(*writer, Level::Info)
                            .With("service", "bridge")
                            .With("host", "intake-host")
                            .With("environment", "staging")
                            .With("ecs_container_name", "task/1")
                            .With("component", "client");

  logger.Info("kept");
  auto served = intake.WaitForEnded(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(WithoutTime(served[0].data, since),
            " " + Record("info", "kept"));  // an empty key: a leading space
  ASSERT_TRUE(served[0].closeArrived) << "the client's end never saw the intake's close";

  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  logger.Info("lost");
  // The redial is refused, yet both reports name the first write's error, because a failed dial
  // does not replace it.
  EXPECT_EQ(out.Take(),
            "Error writing to datadog : %!t(*errors.errorString=&{write: connection closed by peer})");
  EXPECT_EQ(err.Take(), "Error writing log record: write: connection closed by peer\n");
}

TEST_F(DatadogTest, TheIntakeMustProveItsName) {
  struct Case {
    std::string_view name;
    ServerCert cert;
    std::string host;
    std::string wantError;  // empty: the writer is made
  };
  const Case cases[] = {
      {"IP address in the certificate", ServerCert::Good, "127.0.0.1", ""},
      {"host name in the certificate", ServerCert::Good, "localhost", ""},
      {"certificate for another name", ServerCert::WrongHost, "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch"},
      {"certificate for another host name", ServerCert::WrongHost, "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      {"issuer nobody trusts", ServerCert::Untrusted, "127.0.0.1",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new intake for each case, as the certificate is fixed when it is constructed.
    Intake intake(c.cert);
    auto writer = DatadogLogWriter(Options(intake.Address(c.host), "KEY"));
    EXPECT_EQ(writer ? std::string() : writer.error().Text(), c.wantError);
  }
}

TEST_F(DatadogTest, AddressesThatCannotBeDialled) {
  boost::asio::io_context io;
  const testsupport::RefusingPort refusing(io);
  const int closedPort = refusing.Port();
  struct Case {
    std::string address;
    std::string wantError;
  };
  // The first three fail while the address is split, ":443" passes that step with an empty host
  // and is stopped before connecting, and the last gets as far as the connect.
  const Case cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:443", "address ::1:443: too many colons in address"},
      {":443", "tls: either ServerName or InsecureSkipVerify must be specified"},
      {"127.0.0.1:" + std::to_string(closedPort),
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto writer = DatadogLogWriter(Options(c.address, "KEY"));
    EXPECT_EQ(writer ? std::string() : writer.error().Text(), c.wantError);
  }
}

}  // namespace
}  // namespace bridge::log

#endif  // !_WIN32
