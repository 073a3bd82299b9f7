/*
 * Formats text from a printf-style format string and a list of typed arguments by Go's rules,
 * writing marks such as %!d(MISSING) into the output where a verb and its argument don't fit.
 * Printer::run walks the format, reads flags, width and precision into spec_, and hands the next
 * argument to printArg, which picks a formatter by the argument's kind. The formatters build the
 * text of one value and usually pass it to pad or padNoZero, which append it at the wanted width.
 * They share spec_, so a method that changes it for a moment must put it back.
 */
#include "util/format.hpp"

#include "util/duration.hpp"
#include "util/go_time.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace bridge::util {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// Go's unicode.IsPrint without the full tables: the non-printable classes that occur in
// practice (controls, non-ASCII spaces, format characters, surrogates, private use,
// non-characters). Unassigned code points count as printable here.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  // Surrogates (D800 to DFFF) and the private use area (E000 to F8FF) lie next to each other, so
  // one range covers both.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  // The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE. U+FFFD
  // gives 0xFFFC and stays printable.
  if ((r >= 0xFFF0 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    AppendRune(out, r);
    return;
  }
  if (const std::string_view escape = ControlEscape(r); !escape.empty()) {
    out += escape;
    return;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const bool small = r < 0x10000;
  out += small ? "\\u" : "\\U";
  for (int shift = small ? 12 : 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    // An invalid byte decodes as kRuneError with width 1 and is kept as \x and its value. A
    // genuine U+FFFD takes three bytes, so it goes to the other branch.
    if (width == 1 && r == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, r, quote, asciiOnly);
    }
    i += width;
  }
  out += quote;
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void run(std::string_view format, std::span<const FmtArg> args);

 private:
  void writePadding(std::size_t n, bool zeros) { out_.append(n, zeros ? '0' : ' '); }
  // Pads to the width in spec_, counted in code points: on the right with spaces under the minus
  // flag, else on the left with zeros or spaces. Text at or over the width is written whole, never
  // cut.
  void pad(std::string_view s) {
    if (!spec_.widPresent || spec_.wid == 0) {
      out_ += s;
      return;
    }
    const std::size_t width = runeCount(s);
    const auto wid = static_cast<std::size_t>(spec_.wid);
    if (width >= wid) {
      out_ += s;
      return;
    }
    if (spec_.minus) {
      out_ += s;
      writePadding(wid - width, false);
    } else {
      writePadding(wid - width, spec_.zero);
      out_ += s;
    }
  }
  // For text that zeros in front would spoil, such as a signed number or NaN. The flag is restored
  // because the next element of a list is printed with the same spec_.
  void padNoZero(std::string_view s) {
    const bool z = spec_.zero;
    spec_.zero = false;
    pad(s);
    spec_.zero = z;
  }
  // Cuts to prec code points, so a multi-byte rune is not split: %.2s keeps three bytes of héllo.
  std::string_view truncate(std::string_view s) const {
    if (!spec_.precPresent) return s;
    std::size_t i = 0;
    for (int n = 0; i < s.size(); ++n) {
      if (n == spec_.prec) return s.substr(0, i);
      i += DecodeRune(s, i).second;
    }
    return s;
  }

  void badVerb(char32_t verb, const FmtArg& arg);
  void printArg(const FmtArg& arg, char32_t verb);
  void fmtInteger(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
  void fmtIntegerVerb(std::uint64_t u, bool isSigned, char32_t verb, const FmtArg& arg);
  void fmtFloat(double v, int bits, char verb, int prec);
  void fmtFloatVerb(const FmtArg& arg, char32_t verb);
  void fmtString(std::string_view s, char32_t verb, const FmtArg& arg);
  void fmtBytes(const FmtArg& arg, char32_t verb);
  void fmtHex(std::string_view s, std::string_view digits);
  void fmtBool(bool b) { pad(b ? "true" : "false"); }
  void fmtRuneChar(std::uint64_t c) {
    std::string s;
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    pad(s);
  }
  void fmtUnicode(std::uint64_t u);

  std::string& out_;
  Spec spec_;
  // Set while badVerb prints its argument; printArg then shows an Error in braces.
  bool erroring_ = false;
};

// Builds the number backwards in buf (digits, leading zeros, base prefix, sign) and reverses it
// once at the end, which is why the prefixes are spelled x0 and b0.
void Printer::fmtInteger(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int prec = 0;
  if (spec_.precPresent) {
    prec = spec_.prec;
    // An explicit precision of 0 prints the value 0 as no digits, just the spaces of the width.
    if (prec == 0 && u == 0) {
      writePadding(spec_.widPresent ? static_cast<std::size_t>(spec_.wid) : 0, false);
      return;
    }
  } else if (spec_.zero && !spec_.minus && spec_.widPresent) {
    // Zero padding is done as a minimum digit count so that the sign lands before the zeros: %05d
    // of -42 gives prec 4, then 0042, then -0042.
    prec = spec_.wid;
    if (negative || spec_.plus || spec_.space) --prec;
  }
  std::string buf;
  while (u >= static_cast<std::uint64_t>(base)) {
    buf += digits[u % static_cast<std::uint64_t>(base)];
    u /= static_cast<std::uint64_t>(base);
  }
  buf += digits[u];
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (spec_.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8) {
      if (buf.back() != '0') buf += '0';
    } else if (base == 16) {
      buf += digits[10] == 'a' ? "x0" : "X0";
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (spec_.plus) {
    buf += '+';
  } else if (spec_.space) {
    buf += ' ';
  }
  std::string s(buf.rbegin(), buf.rend());
  padNoZero(s);
}

void Printer::fmtUnicode(std::uint64_t u) {
  std::string s = "U+";
  std::string hex;
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  int prec = spec_.precPresent && spec_.prec > 4 ? spec_.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  s.append(hex.rbegin(), hex.rend());
  padNoZero(s);
}

void Printer::fmtIntegerVerb(std::uint64_t u, bool isSigned, char32_t verb, const FmtArg& arg) {
  switch (verb) {
    case 'v':
    case 'd':
      fmtInteger(u, 10, isSigned, verb, kLowerHex);
      return;
    case 'b':
      fmtInteger(u, 2, isSigned, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      fmtInteger(u, 8, isSigned, verb, kLowerHex);
      return;
    case 'x':
      fmtInteger(u, 16, isSigned, verb, kLowerHex);
      return;
    case 'X':
      fmtInteger(u, 16, isSigned, verb, kUpperHex);
      return;
    case 'c':
      fmtRuneChar(u);
      return;
    case 'q':
      pad(quoteRune(u > kMaxRune ? kRuneError : static_cast<char32_t>(u), spec_.plus));
      return;
    case 'U':
      fmtUnicode(u);
      return;
    default:
      badVerb(verb, arg);
  }
}

// Shortest decimal digits and decimal-point position of |v| (v finite, non-zero).
void shortestDigits(double v, int bits, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value. A
  // float must be narrowed first: 0.1f kept as a double would need many more digits.
  auto res = bits == 32
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars takes a minus sign but no plus, and to_chars writes e+02.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The point stands dp places into digits: 150 is 1.5e+02, so digits is 15 and dp is 3, which
  // asks for one zero to be added.
  dp = exp + 1;
}

// strconv.FormatFloat(v, 'g', -1, bits): the shortest digits, in %e form when the exponent
// is below -4 or at least 6 (Go decides with precision 6 for the shortest form).
std::string goShortestG(double v, int bits, char expChar) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int dp = 0;
  shortestDigits(v, bits, digits, dp);
  std::string out = std::signbit(v) ? "-" : "";
  const int exp = dp - 1;
  const int nd = static_cast<int>(digits.size());
  // With exp = dp - 1, 1234567 has exp 6 and gives 1.234567e+06, while 123456 has exp 5 and stays
  // plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += expChar;
    out += exp < 0 ? '-' : '+';
    const int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  // Three cases for the point: 0.00012 has digits 12 and dp -3, so three zeros go after the point;
  // 1500 has digits 15 and dp 4, so two zeros follow; 12.5 has dp 2 and is split there.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

void Printer::fmtFloat(double v, int bits, char verb, int prec) {
  if (spec_.precPresent) prec = spec_.prec;
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else if (prec < 0 && (verb == 'g' || verb == 'G')) {
    num = goShortestG(v, bits, verb == 'G' ? 'E' : 'e');
  } else {
    char buf[512];
    std::chars_format f = verb == 'f' || verb == 'F'   ? std::chars_format::fixed
                          : verb == 'e' || verb == 'E' ? std::chars_format::scientific
                                                       : std::chars_format::general;
    auto res = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, f)
                        : std::to_chars(buf, buf + sizeof buf, v, f, prec);
    num.assign(buf, res.ptr);
    if (verb == 'E' || verb == 'G') {
      for (auto& c : num) {
        if (c == 'e') c = 'E';
      }
    }
  }
  // Gives the text a sign in any case, so that num[0] is the sign and num[1] the first character
  // of the value in the tests below; an unwanted plus is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
  if (spec_.space && num[0] == '+' && !spec_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN don't look like numbers, so they are never zero padded.
    if (num[1] == 'N' && !spec_.space && !spec_.plus) num.erase(0, 1);
    padNoZero(num);
    return;
  }
  if (spec_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (spec_.zero && !spec_.minus && spec_.widPresent && spec_.wid > static_cast<int>(num.size())) {
      // %06.1f of -2.5 has num -2.5, so it writes the minus, two zeros and 2.5: -002.5.
      out_ += num[0];
      writePadding(static_cast<std::size_t>(spec_.wid) - num.size(), true);
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::fmtFloatVerb(const FmtArg& arg, char32_t verb) {
  // A float argument carries its size in bits in its integer field; 32 selects the shortest digits
  // of a float.
  const int bits = static_cast<int>(arg.i());
  switch (verb) {
    case 'v':
      fmtFloat(arg.f(), bits, 'g', -1);
      return;
    case 'g':
    case 'G':
      fmtFloat(arg.f(), bits, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      fmtFloat(arg.f(), bits, static_cast<char>(verb), 6);
      return;
    default:
      badVerb(verb, arg);
  }
}

// Precision limits the input bytes, not the hex digits. With the space flag bytes are set apart
// and sharp marks each one: %# x of hi gives 0x68 0x69, %#x gives 0x6869.
void Printer::fmtHex(std::string_view s, std::string_view digits) {
  std::size_t length = s.size();
  if (spec_.precPresent && static_cast<std::size_t>(spec_.prec) < length)
    length = static_cast<std::size_t>(spec_.prec);
  std::string buf;
  if (length == 0) {
    padNoZero("");
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (spec_.space && i > 0) buf += ' ';
    if (spec_.sharp && (spec_.space || i == 0)) {
      buf += '0';
      buf += digits[10] == 'a' ? 'x' : 'X';
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  padNoZero(buf);
}

void Printer::fmtString(std::string_view s, char32_t verb, const FmtArg& arg) {
  switch (verb) {
    case 'v':
    case 's':
      pad(truncate(s));
      return;
    case 'x':
      fmtHex(s, kLowerHex);
      return;
    case 'X':
      fmtHex(s, kUpperHex);
      return;
    case 'q':
      // Truncation comes before quoting, so the quotes and escapes don't count towards the
      // precision and an escape is never cut in half.
      pad(quoteWith(truncate(s), '"', spec_.plus));
      return;
    default:
      badVerb(verb, arg);
  }
}

void Printer::fmtBytes(const FmtArg& arg, char32_t verb) {
  const std::string_view s = arg.text();
  if (verb == 'v' || verb == 'd') {
    out_ += '[';
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i > 0) out_ += ' ';
      // Width and flags apply to each number, not to the bracketed list as a whole.
      fmtInteger(static_cast<unsigned char>(s[i]), 10, false, verb, kLowerHex);
    }
    out_ += ']';
    return;
  }
  if (verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    fmtString(s, verb, arg);
    return;
  }
  badVerb(verb, arg);
}

// Marks a verb that doesn't fit the kind, with the type name and the value in parentheses. The
// value is printed with v, which printArg accepts for each kind, so this can't call itself again.
void Printer::badVerb(char32_t verb, const FmtArg& arg) {
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (arg.kind() == FmtArg::Kind::Nil) {
    out_ += "<nil>";
  } else {
    out_ += arg.typeName();
    out_ += '=';
    // The mark ignores width and flags, but later elements of the same list still need them.
    const Spec saved = spec_;
    spec_ = Spec{};
    printArg(arg, 'v');
    spec_ = saved;
  }
  out_ += ')';
  erroring_ = false;
}

// Picks the formatter by kind. Lists and maps call it again for each element with the same verb
// and spec_, so a verb that doesn't fit is marked once per element.
void Printer::printArg(const FmtArg& arg, char32_t verb) {
  using K = FmtArg::Kind;
  switch (arg.kind()) {
    case K::Nil:
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(verb, arg);
      }
      return;
    case K::String:
      fmtString(arg.text(), verb, arg);
      return;
    case K::Bytes:
      fmtBytes(arg, verb);
      return;
    case K::Int:
      fmtIntegerVerb(static_cast<std::uint64_t>(arg.i()), true, verb, arg);
      return;
    case K::Uint:
      fmtIntegerVerb(arg.u(), false, verb, arg);
      return;
    case K::Rune:
      fmtIntegerVerb(static_cast<std::uint64_t>(arg.i()), true, verb, arg);
      return;
    case K::Bool:
      if (verb == 't' || verb == 'v') {
        fmtBool(arg.i() != 0);
      } else {
        badVerb(verb, arg);
      }
      return;
    case K::Float:
      fmtFloatVerb(arg, verb);
      return;
    case K::Error:
      if (erroring_) {
        // Go shows the error value itself here, not its message.
        pad("&{" + std::string(arg.text()) + "}");
        return;
      }
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        fmtString(arg.text(), verb, arg);
      } else {
        badVerb(verb, arg);
      }
      return;
    case K::Duration:
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        fmtString(FormatDuration(Duration(arg.i())), verb, arg);
      } else {
        // Other verbs see the plain nanosecond count: %d of 1.5s gives 1500000000.
        fmtIntegerVerb(static_cast<std::uint64_t>(arg.i()), true, verb, arg);
      }
      return;
    case K::Time: {
      const auto t = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(arg.i())));
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        fmtString(FormatGoTime(t), verb, arg);
      } else {
        badVerb(verb, arg);
      }
      return;
    }
    case K::Value:
      if (verb == 'v' || verb == 's') {
        pad(arg.text());
      } else {
        badVerb(verb, arg);
      }
      return;
    case K::List:
      out_ += '[';
      for (std::size_t i = 0; i < arg.elems().size(); ++i) {
        if (i > 0) out_ += ' ';
        printArg(arg.elems()[i], verb);
      }
      out_ += ']';
      return;
    case K::Map:
      out_ += "map[";
      // Keys and values alternate in elems, so the loop takes two at a time and keeps the order it
      // is given.
      for (std::size_t i = 0; i + 1 < arg.elems().size(); i += 2) {
        if (i > 0) out_ += ' ';
        printArg(arg.elems()[i], verb);
        out_ += ':';
        printArg(arg.elems()[i + 1], verb);
      }
      out_ += ']';
      return;
  }
}

// Parses a decimal number at format[i..], as Go's parsenum (capped to stay sane).
bool parseNum(std::string_view format, std::size_t& i, int& num) {
  bool found = false;
  num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // num is at most 1000000 when it is multiplied, so it can't overflow an int.
    if (num > 1000000) return false;
    num = num * 10 + (format[i] - '0');
    found = true;
    ++i;
  }
  return found;
}

// Copies plain text up to each %, then reads flags, width, precision and verb in that order.
// argNum moves on for each argument used, by a verb or by a star, and whatever is left at the end
// is reported as extra.
void Printer::run(std::string_view format, std::span<const FmtArg> args) {
  std::size_t argNum = 0;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    const std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    spec_ = Spec{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec_.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order: %-05d and %0-5d both pad with spaces on the right.
        spec_.zero = !spec_.minus;
      } else if (c == '+') {
        spec_.plus = true;
      } else if (c == '-') {
        spec_.minus = true;
        spec_.zero = false;
      } else if (c == ' ') {
        spec_.space = true;
      } else {
        break;
      }
    }
    // Width: a number or '*' taking an int argument.
    if (i < end && format[i] == '*') {
      ++i;
      if (argNum < args.size() && (args[argNum].kind() == FmtArg::Kind::Int)) {
        std::int64_t w = args[argNum].i();
        spec_.widPresent = true;
        // A negative width from a star means left-justified: -5 acts like %-5.
        if (w < 0) {
          spec_.minus = true;
          spec_.zero = false;
          w = -w;
        }
        if (w > 1000000) {
          out_ += "%!(BADWIDTH)";
          spec_.widPresent = false;
        } else {
          spec_.wid = static_cast<int>(w);
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      // The star uses up its argument even when that is no valid width, so later verbs still meet
      // their own.
      ++argNum;
    } else {
      spec_.widPresent = parseNum(format, i, spec_.wid);
    }
    if (i + 1 <= end && i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        if (argNum < args.size() && args[argNum].kind() == FmtArg::Kind::Int && args[argNum].i() >= 0 &&
            args[argNum].i() <= 1000000) {
          spec_.prec = static_cast<int>(args[argNum].i());
          spec_.precPresent = true;
        } else {
          out_ += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        // The result is not needed: a point without digits means precision 0, so %.s prints no
        // text.
        parseNum(format, i, spec_.prec);
        spec_.precPresent = true;
      }
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    auto [verb, size] = DecodeRune(format, i);
    i += size;
    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argNum++];
    if (verb == 'T') {
      pad(arg.kind() == FmtArg::Kind::Nil ? "<nil>" : arg.typeName());
      continue;
    }
    printArg(arg, verb);
  }
  if (argNum < args.size()) {
    // The last verb's flags must not shape the extra arguments.
    spec_ = Spec{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out_ += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out_ += "<nil>";
      } else {
        out_ += args[k].typeName();
        out_ += '=';
        printArg(args[k], 'v');
      }
    }
    out_ += ')';
  }
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer(out).run(format, args);
  return out;
}

// Leaves printable non-ASCII as it is, like %q without the plus flag.
std::string Quote(std::string_view text) { return quoteWith(text, '"', false); }

}  // namespace bridge::util
