/*
 * Copies argv from index 1, so an argc of 0 or 1 gives an empty list.
 */
#if !defined(_WIN32)

#include "platform/args.hpp"

namespace bridge::platform {

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace bridge::platform

#endif  // !_WIN32
