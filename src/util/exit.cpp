#include "util/exit.hpp"

#include <cstdlib>
#include <iostream>

namespace bridge::util {

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace bridge::util
