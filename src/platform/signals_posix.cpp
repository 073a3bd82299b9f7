#if !defined(_WIN32)

#include "platform/signals.hpp"
#include "platform/signals_common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace bridge::platform {
namespace {

int wakeFds[2] = {-1, -1};

// Only async-signal-safe calls here: the number is passed on through a pipe.
extern "C" void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(wakeFds[1], &byte, 1);
  errno = saved;
}

void watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(wakeFds[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int number = byte;
    if (!detail::DeliverStopSignal(number)) {
      // Nobody is listening: the signal does what it would have done without us.
      std::signal(number, SIG_DFL);
      std::raise(number);
    }
  }
}

}  // namespace

void detail::InstallStopSignalHooks() {
  if (::pipe(wakeFds) != 0) return;
  for (int fd : wakeFds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::thread(watch).detach();  // lives as long as the process
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace bridge::platform

#endif  // !_WIN32
