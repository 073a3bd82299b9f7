// The command line: the input's NUL-separated pieces are the process arguments.
//
// Parsing either gives options to go on with (exit status 0) or an exit status with its
// messages written; an argument vector never ends the process nor gets both.

#include "process/cli.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(arg));
  std::ostringstream out, err;
  auto outcome = bridge::client::ParseArgs(args, out, err);
  if (outcome.options && outcome.exitStatus != 0) std::abort();
  return 0;
}
