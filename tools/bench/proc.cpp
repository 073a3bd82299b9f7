// Readings of a process and of this process's threads from /proc.
#include "proc.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bridge::bench {

namespace {

// User plus system CPU time from a /proc stat file: fields 14 and 15, counted after the
// command name, which may itself hold spaces.
double cpuSecondsFrom(const std::string& path) {
  std::ifstream stat(path);
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ProcSample ReadProc(pid_t pid) {
  ProcSample out;
  out.CpuSeconds = cpuSecondsFrom("/proc/" + std::to_string(pid) + "/stat");
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.RssKiB = std::stoll(line.substr(6));
  }
  return out;
}

double ThreadCpuSeconds(pid_t tid) {
  return cpuSecondsFrom("/proc/self/task/" + std::to_string(tid) + "/stat");
}

}  // namespace bridge::bench
