/*
 * Writes a string as a quoted JSON literal in one pass, appending to the caller's buffer. ASCII
 * bytes go through a pass-through test and then an escape switch, while bytes from 0x80 up are
 * measured by Utf8SequenceLength and copied whole, escaped or replaced.
 */
#include "util/json_string.hpp"

#include "util/utf8.hpp"

namespace bridge::util {

void AppendJsonString(std::string& out, std::string_view s, JsonEscape mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html = mode == JsonEscape::Html;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      const bool htmlChar = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && htmlChar)) {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // n is 0 here, so the step must be explicit or the loop would never end.
      ++i;
    } else if (html && n == 3 && s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";  // line separators end JavaScript string literals
      i += 3;
    } else if (html && n == 3 && s.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

}  // namespace bridge::util
