#pragma once
// The warning a detached task of the connection layer leaves when an exception escapes it.

#include <exception>
#include <string>
#include <string_view>

namespace bridge::conn {

// The failure's text: what() of a std::exception, else a fixed text.
std::string FailureText(std::exception_ptr failure);

// What stands in for the task's stack trace, at most 1024 bytes. We carry no stack-trace
// library (none is portable to every target without one), so this names the task only.
std::string StackText(std::string_view task);

// Logs at warning level on the global logger with format, which takes the failure and the
// stack text (its two %v); does nothing for a null failure.
void LogTaskFailure(std::string_view format, std::string_view task, std::exception_ptr failure);

}  // namespace bridge::conn
