#pragma once
// The benchmark's command line: which rows to run and how big their transfers are.

#include <cstdint>
#include <string>
#include <vector>

namespace bridge::bench {

struct Options {
  std::uint64_t mib = 256;
  std::vector<int> idle{1000, 10000};
  int samples = 200;
  int streams = 250;
  std::string plot;
  std::vector<int> rtts{0, 10, 25, 50, 100, 150, 200};
  bool strace = true;
  bool sweepOnly = false;  // only the long path's row and the sweep
  bool idleOnly = false;   // only the idle-tunnel rows
  bool httpOnly = false;   // only the plain-request row
  bool firstByteOnly = false;
  bool manyOnly = false;  // only the many-stream rows, with the one stream they compare with
  std::string program = BRIDGE_CLIENT_PATH;
};

// An unknown option or a missing value ends the run.
Options ParseOptions(int argc, char** argv);

}  // namespace bridge::bench
