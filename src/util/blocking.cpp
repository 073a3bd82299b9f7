/*
 * Creates the shared thread pool on its first use and returns it afterwards.
 */
#include "util/blocking.hpp"

namespace bridge::util {

namespace {
constexpr int kWorkers = 4;
}

boost::asio::thread_pool& BlockingWorkers() {
  static auto* pool = new boost::asio::thread_pool(kWorkers);
  return *pool;
}

}  // namespace bridge::util
