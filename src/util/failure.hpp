#pragma once
// The text of a failure caught as an exception_ptr, for the lines that report it.

#include <exception>
#include <string>

namespace bridge::util {

// what() of a std::exception, else a fixed text.
std::string FailureText(std::exception_ptr failure);

}  // namespace bridge::util
