/*
 * Turns integer text into a signed 64-bit value in stages: sign, base prefix, digits gathered in
 * unsigned arithmetic, underscore placement, signed range. The order decides which error a text
 * with several faults gets, as the first failing stage returns.
 */
#include "util/parse.hpp"

#include "util/format.hpp"

#include <limits>
#include <string>

namespace bridge::util {

Result<std::int64_t> ParseInt(std::string_view text) {
  // Both errors quote the whole input, sign and prefix included, though s is narrowed below.
  const std::string quoted = Quote(text);
  auto syntax = [&] { return Error("strconv.ParseInt: parsing " + quoted + ": invalid syntax"); };
  auto range = [&] { return Error("strconv.ParseInt: parsing " + quoted + ": value out of range"); };
  if (text.empty()) return syntax();
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // strconv.ParseUint(s, 0, 64) on the unsigned part.
  if (s.empty()) return syntax();
  int base = 10;
  // A prefix counts only with something after it. "0x" therefore falls to octal, where 'x' fails
  // as a digit, and a lone "0" leaves s empty and n at 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = maxU / static_cast<std::uint64_t>(base) + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int digit = 0;
    // ParseInt with base 0 takes digit-separating underscores in decimal numbers too.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    if (n >= cutoff) return range();  // Go reports overflow before looking further
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(digit);
    // The product fitted, so adding a digit can wrap at most once, which shows as a smaller sum.
    if (n1 < n) return range();
    n = n1;
  }
  if (underscores) {
    // Go's underscoreOK: "_" only between digits or between the base prefix and a digit.
    std::string_view u = text;
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
    // Holds the kind of the last character: '^' start, '0' digit or base prefix, '_' underscore,
    // '!' anything else. Counting the prefix as a digit lets "0x_1" pass.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (u.size() >= 2 && u[0] == '0') {
      const char l = static_cast<char>(u[1] | 0x20);
      if (l == 'b' || l == 'o' || l == 'x') {
        hex = l == 'x';
        i = 2;
        saw = '0';
      }
    }
    for (; i < u.size(); ++i) {
      const char c = u[i];
      if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
        saw = '0';
        continue;
      }
      if (c == '_') {
        if (saw != '0') return syntax();
        saw = '_';
        continue;
      }
      if (saw == '_') return syntax();
      saw = '!';
    }
    if (saw == '_') return syntax();
  }
  constexpr std::uint64_t cutoffSigned = std::uint64_t{1} << 63;
  if (!neg && n >= cutoffSigned) return range();
  // The negative side reaches one further, to a magnitude of 2^63.
  if (neg && n > cutoffSigned) return range();
  // Negating while unsigned turns 2^63 into the minimum int64 without signed overflow.
  return neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

}  // namespace bridge::util
