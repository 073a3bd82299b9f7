/*
 * Runs a program with its standard output and error on pipes and gathers what it writes. The
 * constructor forks and then starts a reader thread, which appends to two buffers under mu_ and
 * announces each change; the counting and waiting calls look at those buffers under the same lock.
 * The exit state comes from waitpid and is kept, so the process is neither signalled nor waited
 * for once it is known. On destruction a running program is killed, and the reader is woken and
 * joined before its descriptors are closed.
 */
#if !defined(_WIN32)

#include "support/child_process.hpp"
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace bridge::testsupport {
namespace {

// Resets the descriptor to -1, so a second call does nothing and can't close a number reused
// elsewhere.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Counts without overlap: "aa" occurs twice in "aaaa". An empty text is turned away first, as the
// search would match it at the same place for ever.
std::size_t countOf(const std::string& haystack, std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size()))
    ++n;
  return n;
}

ChildExit decode(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.Signal = WTERMSIG(status);
  return e;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of the program; dup2 clears the flag on the copies at 1
  // and 2. A write end leaked into another child would delay the end of the output.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    throw std::runtime_error("pipe failed");
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argvStore = ProgramCommand(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Each name ends up once, with the caller's value over the inherited one. The split is at the
  // first '=', so A=b=c is name A with value b=c.
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> envStore;
  for (const auto& [name, value] : merged) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    closeFd(wakeFd_[0]);
    closeFd(wakeFd_[1]);
    throw std::runtime_error("fork failed");
  }
  // The child must not return or throw from here. If execve fails it leaves with status 127, the
  // shells' code for a command not found.
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The test process may block or ignore signals; the program starts with the defaults.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Our copies of the write ends are closed above; while one stayed open, the reader would never
  // see the end of the output.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  reader_ = std::thread([this] { readLoop(); });
}

ChildProcess::~ChildProcess() {
  if (!Exit()) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // The program is gone, so its outputs reach their end; the wake-up covers a grandchild
  // that inherited them.
  const char stop = 's';
  (void)!::write(wakeFd_[1], &stop, 1);
  // Join before closing: the thread still polls these descriptors, and a closed number could be
  // reused under it.
  if (reader_.joinable()) reader_.join();
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(wakeFd_[0]);
  closeFd(wakeFd_[1]);
}

void ChildProcess::readLoop() {
  // Local copies: poll skips a negative descriptor, so an ended stream is dropped here while the
  // member stays open.
  int fds[2] = {outFd_, errFd_};
  std::string* sinks[2] = {&out_, &err_};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    const int n = ::poll(pfds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || pfds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || pfds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Taken only after the read, so the lock is never held while waiting for the program.
      std::lock_guard lock(mu_);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        fds[i] = -1;  // closed by the destructor
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Set on every way out of the loop, so that waiters don't sit out their timeout for output that
  // can't come.
  outputsClosed_ = true;
  changed_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::size_t ChildProcess::Count(std::string_view text, Stream which) const {
  std::lock_guard lock(mu_);
  return countOf(buffer(which), text);
}

bool ChildProcess::WaitFor(std::string_view text, Duration timeout, Stream which, std::size_t count) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // The end of the output also ends the wait, so the count is checked again afterwards: one
    // match of two wanted gives false.
    return countOf(buffer(which), text) >= count || outputsClosed_;
  }) && countOf(buffer(which), text) >= count;
}

std::optional<std::size_t> ChildProcess::WaitForAny(std::initializer_list<std::string_view> texts,
                                                    Duration timeout, Stream which) {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  auto seen = [&] {
    std::size_t i = 0;
    for (const auto text : texts) {
      if (countOf(buffer(which), text) > 0) {
        // The first match in list order wins, not the earliest in the output. On a timeout or
        // closed outputs found stays empty.
        found = i;
        return true;
      }
      ++i;
    }
    return outputsClosed_;
  };
  changed_.wait_for(lock, timeout, seen);
  return found;
}

void ChildProcess::Signal(int sig) {
  // Exit is asked first because the system may give a reaped process id to another process.
  if (!Exit()) ::kill(pid_, sig);
}

void ChildProcess::reap(bool block) {
  int status = 0;
  for (;;) {
    // Without blocking, 0 means the program still runs, and exit_ stays unset.
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done == pid_) {
      std::lock_guard lock(mu_);
      exit_ = decode(status);
    }
    return;
  }
}

std::optional<ChildExit> ChildProcess::WaitForExit(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Exit()) {
    // A process descriptor becomes readable when the program ends: a bounded wait without
    // polling waitpid.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidFd < 0) throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
    for (;;) {
      // Worked out anew on each pass, so interrupting signals don't lengthen the wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidFd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidFd);
    reap(false);
    if (!Exit()) return std::nullopt;
  }
  // What the program wrote last is read before its exit is reported.
  std::unique_lock lock(mu_);
  // The result is ignored on purpose: a grandchild may hold the outputs open past the deadline,
  // and the exit is reported anyway.
  changed_.wait_until(lock, deadline, [&] { return outputsClosed_; });
  return exit_;
}

std::optional<ChildExit> ChildProcess::Exit() {
  {
    std::lock_guard lock(mu_);
    if (exit_) return exit_;
  }
  reap(false);
  std::lock_guard lock(mu_);
  return exit_;
}

}  // namespace bridge::testsupport

#else

#include "support/child_process.hpp"

namespace bridge::testsupport {

// Windows starts no child this way (the constructor is POSIX-only), but the proxy daemons'
// stand-in there still holds a pointer to one and so names the destructor.
ChildProcess::~ChildProcess() = default;

}  // namespace bridge::testsupport

#endif  // !_WIN32
