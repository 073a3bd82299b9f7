// strace -c -f around one transfer, its summary table read back.
#include "strace.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace bridge::bench {

Syscalls CountSyscalls(World& w, Program& p, Dir dir, std::uint64_t bytes) {
  const std::string out = "/tmp/tunnel_bench_strace_" + std::to_string(::getpid()) + ".txt";
  testsupport::ChildProcess strace("/usr/bin/strace", {"-c", "-f", "-o", out, "-p", std::to_string(p.Pid())});
  // One "attached" line per thread of the program.
  if (!strace.WaitFor("attached", 10s, testsupport::ChildProcess::Stream::Err)) Fail("strace did not attach");
  std::this_thread::sleep_for(200ms);  // the remaining threads' attach lines
  Transfer(w, p, dir, bytes, 1, 1);
  strace.Signal(SIGINT);
  if (!strace.WaitForExit(30s)) Fail("strace did not end");
  Syscalls s;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 5 || f[0].find('.') == std::string::npos) continue;
    const std::string name = f.back();
    const long calls = std::atol(f[3].c_str());
    if (name == "total") {
      s.total = calls;
    } else {
      s.calls[name] += calls;
    }
  }
  std::remove(out.c_str());
  return s;
}

}  // namespace bridge::bench
