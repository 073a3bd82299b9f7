#pragma once
// Go-style formatting of the system's message texts (%v %s %d %q %t %x %f, widths such as
// %-6s). Every message the program prints or logs is written once, in its exact words, with
// these verbs, and formatted here.
//
// CONTRACT (implemented in gofmt.cpp):
//   Sprintf(format, args...) -> std::string, Go's fmt.Sprintf rules for the verbs above.
//   FormatDuration(d)   -> "5s", "1m20s", "5m0s", "1.5s", "0s" (Go's Duration.String()).
//   ParseDuration(text) -> Go's time.ParseDuration (units h m s ms us µs ns, fractions, sign,
//                          "0" alone), error text on failure.
//   Quote(text)         -> Go's strconv.Quote (%q of a text).
// A record is printable by %v when a free function `std::string GoValue(const T&)` is found
// by argument-dependent lookup, returning its "{a b}" form; a pointer or shared_ptr to such a
// record prints "&{a b}", and a null one "<nil>". util::Error prints its Text() ("<nil>" when
// empty). Durations are std::chrono::nanoseconds; time points print Go's time.Time form.

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::util {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view text);
std::string Quote(std::string_view text);

class FmtArg;
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args);

}  // namespace bridge::util
