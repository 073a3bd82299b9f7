// Event loops on threads of their own, and the way a step of the benchmark fails the run.
#include "loop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace bridge::bench {

void Fail(const std::string& why) {
  std::cout << std::flush;
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::_Exit(1);
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

Loop::Loop() : work_(asio::make_work_guard(io)) {
  std::promise<pid_t> tid;
  auto got = tid.get_future();
  thread_ = std::thread([this, &tid] {
    tid.set_value(ThreadId());
    io.run();
  });
  Tid = got.get();
}

Loop::~Loop() {
  work_.reset();
  io.stop();
  thread_.join();
}

}  // namespace bridge::bench
