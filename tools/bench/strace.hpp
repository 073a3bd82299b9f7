#pragma once
// The program's system calls during one transfer, counted by strace attached to it.

#include "platform.hpp"
#include "transfer.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace bridge::bench {

// System calls of the program during one transfer, from strace -c -f attached to it.
struct Syscalls {
  std::map<std::string, long> calls;
  long total = 0;
};
Syscalls CountSyscalls(World& w, Program& p, Dir dir, std::uint64_t bytes);

}  // namespace bridge::bench
