#pragma once
// CPU time and resident memory of a process, and CPU time of one thread, from /proc.

#include <sys/types.h>

#include <cstdint>

namespace bridge::bench {

struct ProcSample {
  double CpuSeconds = 0;
  std::int64_t RssKiB = 0;
};
ProcSample ReadProc(pid_t pid);
// CPU time of one thread of this process.
double ThreadCpuSeconds(pid_t tid);

}  // namespace bridge::bench
