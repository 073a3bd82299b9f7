/*
 * Checks, decodes, encodes and cleans UTF-8 text held in byte strings. Utf8SequenceLength is the
 * validity check that DecodeRune and ToValidUtf8 build on: its 0 becomes a replacement character
 * covering one byte, so a scan moves forward on broken input too. EscapeControls does not use it;
 * it finds control characters through controlAt and copies other bytes as they are, invalid ones
 * included. No state is kept between calls.
 */
#include "util/utf8.hpp"

namespace bridge::util {

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // The second byte's range is narrowed for the lead bytes that would allow overlong forms,
  // surrogates or values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 match no branch and give 0, since two bytes led by them could only spell values
  // below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before b(1) and later bytes are read, which could otherwise lie past the end: E2 82
  // at the end wants 3 bytes and has 2.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t n = Utf8SequenceLength(s, i);
  if (n == 0) return {kRuneError, 1};
  // The lead byte keeps its low 7, 5, 4 or 3 bits, each continuation byte its low 6.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC, r starts as 0x2, becomes 0x82 and ends as 0x20AC.
  char32_t r = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so a surrogate comes out as the three bytes EF BF BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view ControlEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skips one byte, not the whole broken sequence: E2 82 followed by z gives two replacement
      // characters and then z.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// A C0 control, DEL, or (as its two UTF-8 bytes) a C1 control; returns its length, 0 if none.
std::size_t controlAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = controlAt(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i + n - 1]);
    const std::string_view escape = n == 1 ? ControlEscape(c) : std::string_view();
    if (!escape.empty()) {
      out += escape;
    } else {
      out += n == 1 ? "\\x" : "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside a to z must match exactly, so accented letters that differ in case compare
  // unequal.
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace bridge::util
