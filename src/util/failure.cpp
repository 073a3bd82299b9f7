/*
 * Rethrows a stored exception so that the catch clauses can turn it into text.
 */
#include "util/failure.hpp"

namespace bridge::util {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace bridge::util
