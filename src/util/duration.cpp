/*
 * Turns nanosecond counts into text such as 1m20s and parses such text back. The formatter appends
 * characters from the last to the first into one string and reverses it at the end. The parser
 * goes left to right over number and unit pairs, adds each to a total, and applies the sign only
 * after the last pair. Both work unsigned because the most negative duration has a magnitude of
 * 2^63, one more than int64 can hold.
 */
#include "util/duration.hpp"

#include <string>

namespace bridge::util {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// time's own quoting, used in its error texts: every byte outside printable ASCII as \x...
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Go's fmtFrac: the fraction digits of v/10^prec, trailing zeros dropped.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    // Digits come lowest first, so nothing is kept until the first non-zero one: 1500 with prec 3
    // drops two zeros, appends 5 and the point, and returns 1.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Runs at least once, so that zero still gives a digit, as in the minutes and seconds of 2h0m0s.
void fmtIntRev(std::string& rev, std::uint64_t v) {
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned is defined for the minimum int64 too, where -n would overflow.
  if (neg) u = ~u + 1;
  std::string rev;  // built right to left, as Go does
  constexpr std::uint64_t second = 1'000'000'000;
  if (u < second) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtIntRev(rev, u);
  } else {
    rev += 's';
    u = fmtFrac(rev, u, 9);
    fmtIntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtIntRev(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view text) {
  // Magnitudes up to 2^63 pass inside the loop, since a minus sign may still make them fit; the
  // end of the function refuses 2^63 without one.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Error("time: invalid duration " + timeQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const std::size_t pl = s.size();
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    s.remove_prefix(i);
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t fl = s.size();
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past what f can hold are still consumed but ignored, and scale stops with f so
        // that f / scale remains the fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = fl != s.size();
    }
    // At least one digit is needed on either side of the point: 1.s and .5s pass, .s does not.
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration " + timeQuote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Error("time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // 1.5h arrives here with f = 5 and scale = 10, which adds 5 * 360000000000 ns, or 30
      // minutes.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // For d = 2^63 the unsigned negation gives 2^63 again, which converts to the minimum int64.
  if (neg) return Duration(static_cast<std::int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace bridge::util
