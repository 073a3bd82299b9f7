#include "util/gojson.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

namespace bridge::util::gojson {

namespace bj = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the peer's decoder accepts it and reads U+FFFD
  opt.max_depth = 10000;          // the peer's nesting limit
  return opt;
}

Error invalidAt(std::string_view text, std::size_t at, std::string_view where) {
  return Error{"invalid character " + QuoteChar(static_cast<unsigned char>(text[at])) + " " +
               std::string(where)};
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  switch (c) {
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  std::string out = "'";
  if (c >= 0x20 && c < 0x7f) {
    out += char(c);
  } else if (c < 0x80) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else if (c < 0xa0 || c == 0xad) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += char(0xc0 | (c >> 6));  // the byte read as the code point U+00NN
    out += char(0x80 | (c & 0x3f));
  }
  return out + "'";
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
    default:
      return "number";
  }
}

Result<bj::value> Parse(std::string_view text) {
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  const std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (n >= text.size()) return Error{"unexpected end of JSON input"};
    return invalidAt(text, n, "looking for beginning of value");
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return Error{"unexpected end of JSON input"};
  }
  for (std::size_t i = n; i < text.size(); ++i)
    if (!isSpace(text[i])) return invalidAt(text, i, "after top-level value");
  return p.release();
}

Result<bj::value> ParseFirst(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Error{"EOF"};
  const std::string_view rest = text.substr(start);
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  const std::size_t n = p.write_some(rest.data(), rest.size(), ec);
  if (ec) {
    if (n >= rest.size()) return Error{"unexpected EOF"};
    return invalidAt(rest, n, "looking for beginning of value");
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return Error{"unexpected EOF"};
  }
  return p.release();
}

}  // namespace bridge::util::gojson
