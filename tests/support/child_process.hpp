#pragma once
// A program started by a whole-program test and watched while it runs: its standard output
// and error are read as they come (by a thread of its own, so a chatty program never blocks
// on a full pipe), a test waits (bounded) until some text appears, sends signals and waits
// (bounded) for the exit status. A program still running when its ChildProcess is destroyed
// is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bridge::testsupport {

// How a program ended.
struct ChildExit {
  int Status = -1;  // exit status when it exited, else -1
  int Signal = 0;   // the signal that ended it, else 0

  bool Exited() const { return Status >= 0; }
};

class ChildProcess {
 public:
  enum class Stream { Out, Err };
  using Duration = std::chrono::steady_clock::duration;

  // Starts path with args (without the program name), standard input from /dev/null, and the
  // test process's environment with env's entries added or replacing theirs. Throws when the
  // program cannot be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Everything read so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until the stream holds text (count times, non-overlapping); false when the time
  // runs out or the stream ends first.
  bool WaitFor(std::string_view text, Duration timeout, Stream which = Stream::Out, std::size_t count = 1);
  // Waits until the stream holds one of texts; the index of the first found (in the order of
  // texts), or empty when the time runs out or the stream ends first.
  std::optional<std::size_t> WaitForAny(std::initializer_list<std::string_view> texts, Duration timeout,
                                        Stream which = Stream::Out);
  // How many times the stream holds text so far.
  std::size_t Count(std::string_view text, Stream which = Stream::Out) const;

  // Sends the signal, unless the program has already been reaped.
  void Signal(int sig);
  // Waits until the program has ended and both of its outputs are read to their end; empty
  // when the time runs out first (the program is then left running).
  std::optional<ChildExit> WaitForExit(Duration timeout);
  // How the program ended, when it has (looked at now, without waiting); empty while it runs.
  std::optional<ChildExit> Exit();

 private:
  void readLoop();
  void reap(bool block);
  const std::string& buffer(Stream which) const { return which == Stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int wakeFd_[2] = {-1, -1};  // tells the reader to stop
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outputsClosed_ = false;
  std::optional<ChildExit> exit_;
};

}  // namespace bridge::testsupport
