/*
 * Plays the service manager's side of the readiness message: a fixture binds a datagram socket in
 * a temporary directory and points NOTIFY_SOCKET at it, and the tests call the notifier and look
 * at what arrives or what error text comes back. The variable is process-wide, so the fixture puts
 * the earlier value back afterwards.
 */
#if !defined(_WIN32)

#include "platform/notify.hpp"

#include "support/toolkit.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace bridge::platform {
namespace {

// What the service manager does: a datagram socket bound where NOTIFY_SOCKET points.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("notify");
    path_ = (dir_ / "notify.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval bound{10, 0};  // a datagram that never comes fails the test, not hangs it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    previous_ = testsupport::SetEnvironment("NOTIFY_SOCKET", path_);
  }
  void TearDown() override {
    testsupport::SetEnvironment("NOTIFY_SOCKET", previous_);
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string previous_;
  int fd_ = -1;
};

TEST_F(NotifyTest, ReadyReachesTheSocket) {
  // The datagram waits in the bound socket's queue, so sending and receiving can follow each other
  // on one thread.
  EXPECT_EQ(NotifyServiceManager("READY=1"), "");
  char buf[64] = {};
  const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
}

TEST_F(NotifyTest, NoSocketNoWordAndBadValuesSaySo) {
  // An empty value counts as no socket, so this is success.
  testsupport::SetEnvironment("NOTIFY_SOCKET", "");
  EXPECT_EQ(NotifyServiceManager("READY=1"), "");
  // Starts with neither '/' nor '@', so it is refused before a socket is opened.
  testsupport::SetEnvironment("NOTIFY_SOCKET", "relative/path");
  EXPECT_NE(NotifyServiceManager("READY=1"), "");
  // The form is valid but nothing is bound there, so the error comes from sendto.
  testsupport::SetEnvironment("NOTIFY_SOCKET", (dir_ / "missing.sock").string());
  EXPECT_NE(NotifyServiceManager("READY=1"), "");
}

}  // namespace
}  // namespace bridge::platform

#endif  // !_WIN32
