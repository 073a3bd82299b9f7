/*
 * Boost's stream parser decides whether a text is accepted and builds the value. Only after a
 * refusal does SyntaxScan, a byte-by-byte state machine, go over the same text to word the error.
 * Parse wants the whole text to be one value, while ParseFirst stops after the first; both fall
 * back to a message based on the parser's own position when the scan finds no fault. Parser and
 * scan are created per call, so calls share no changing state.
 */
#include "util/gojson.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <vector>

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

// The byte at this position is read, so it must lie below text.size(); the callers test that
// first.
Error invalidAt(std::string_view text, std::size_t at, std::string_view where) {
  return Error{"invalid character " + QuoteChar(static_cast<unsigned char>(text[at])) + " " +
               std::string(where)};
}

// A whole text that ends inside its value, and a stream that does.
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// The peers' syntax check, run only once the parser has refused the text, to name the first
// offending byte the way their scanner does.
class SyntaxScan {
 public:
  // Nothing means the scan accepts the text, which leaves the caller with its fallback message.
  enum class Found { Nothing, CutOff, Invalid };
  struct Scan {
    Found found = Found::Nothing;
    std::string text;  // for Invalid: what the offending byte is
  };

  // With firstOnly, the text may go on after the first value.
  static Scan Run(std::string_view text, bool firstOnly) {
    SyntaxScan s;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      // Tested before the byte is fed in, so what follows a finished first value is not judged: in
      // `{} x` the scan ends at the space.
      if (s.done_ && firstOnly) return {};
      if (auto err = s.step(c); !err.empty()) return {Found::Invalid, std::move(err)};
    }
    if (s.done_ || s.endsValue()) return {};
    return {Found::CutOff, {}};
  }

 private:
  // The state tells which bytes may come next. The two OrEmpty states follow an opening bracket
  // and also take the closing one; after a comma the plain states apply, which is why `[1,]` is
  // refused at the bracket.
  enum class St {
    BeginValue,
    BeginValueOrEmpty,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Int,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal
  };
  // One entry per open container, innermost last. An object's entry changes in place, to
  // ObjectValue at the colon and back to ObjectKey at the comma, so the stack size is the nesting
  // depth.
  enum class Ctx { ObjectKey, ObjectValue, ArrayValue };

  static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool hex(unsigned char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // step and its helpers return an empty string for an accepted byte and this message for a
  // refused one; Run stops at the first that is not empty.
  static std::string bad(unsigned char c, std::string_view where) {
    return "invalid character " + QuoteChar(c) + " " + std::string(where);
  }

  // A number ends at the first byte that cannot continue it, or at the end of the text.
  bool endsValue() const {
    // In these four states the digits so far form a whole number, so `12` is complete while `1.`
    // and `-` are cut off. `[1` is cut off too, because its array is still open.
    return stack_.empty() && (st_ == St::Int || st_ == St::Zero || st_ == St::Dot0 || st_ == St::E0);
  }

  std::string push(unsigned char c, Ctx ctx) {
    // With 10000 containers open, the next opening bracket is refused. The limit has to agree with
    // max_depth in parseOptions: were it higher, the scan could pass a text the parser found too
    // deep, and the error would no longer mention depth.
    if (stack_.size() >= 10000) return bad(c, "exceeded max depth");
    stack_.push_back(ctx);
    return {};
  }

  std::string beginValue(unsigned char c) {
    if (space(c)) return {};
    switch (c) {
      case '{':
        st_ = St::BeginStringOrEmpty;
        return push(c, Ctx::ObjectKey);
      case '[':
        st_ = St::BeginValueOrEmpty;
        return push(c, Ctx::ArrayValue);
      case '"':
        st_ = St::InString;
        return {};
      case '-':
        st_ = St::Neg;
        return {};
      // Zero accepts no further digit, so in `01` the 1 is reported as a byte after the top-level
      // value.
      case '0':
        st_ = St::Zero;
        return {};
      case 't':
        // The first letter is already consumed, so literal_ holds only the letters still expected;
        // literalName_ keeps the whole word for the message.
        literal_ = "rue", literalName_ = "true", st_ = St::Literal;
        return {};
      case 'f':
        literal_ = "alse", literalName_ = "false", st_ = St::Literal;
        return {};
      case 'n':
        literal_ = "ull", literalName_ = "null", st_ = St::Literal;
        return {};
      default:
        if (c >= '1' && c <= '9') {
          st_ = St::Int;
          return {};
        }
        return bad(c, "looking for beginning of value");
    }
  }

  // Judges the byte after a finished value. A number is ended by a byte that isn't part of it, so
  // the number states pass that byte on to here: in `[1,2]` the comma comes straight from Int. The
  // state is set first so that it also holds when the byte is white space and more may follow.
  std::string endValue(unsigned char c) {
    st_ = St::EndValue;
    if (stack_.empty()) {
      done_ = true;
      if (space(c)) return {};
      return bad(c, "after top-level value");
    }
    if (space(c)) return {};
    switch (stack_.back()) {
      case Ctx::ObjectKey:
        if (c == ':') {
          stack_.back() = Ctx::ObjectValue;
          st_ = St::BeginValue;
          return {};
        }
        return bad(c, "after object key");
      case Ctx::ObjectValue:
        if (c == ',') {
          stack_.back() = Ctx::ObjectKey;
          st_ = St::BeginString;
          return {};
        }
        if (c == '}') return pop();
        return bad(c, "after object key:value pair");
      case Ctx::ArrayValue:
        if (c == ',') {
          st_ = St::BeginValue;
          return {};
        }
        if (c == ']') return pop();
        return bad(c, "after array element");
    }
    return {};
  }

  // Closing the outermost container completes the top-level value. After an inner one the next
  // byte is judged by the parent's entry, now on top. The stack must not be empty on entry.
  std::string pop() {
    stack_.pop_back();
    st_ = St::EndValue;
    if (stack_.empty()) done_ = true;
    return {};
  }

  // Feeds one byte to the machine. For `{"a":1}` the brace pushes ObjectKey, the key's closing
  // quote leads to EndValue, the colon turns the entry into ObjectValue, 1 enters Int, and the
  // last brace goes through endValue to pop, which sets done_.
  std::string step(unsigned char c) {
    if (done_) {
      if (space(c)) return {};
      return bad(c, "after top-level value");
    }
    switch (st_) {
      case St::BeginValue:
        return beginValue(c);
      case St::BeginValueOrEmpty:
        if (space(c)) return {};
        if (c == ']') return pop();
        return beginValue(c);
      case St::BeginStringOrEmpty:
        if (space(c)) return {};
        if (c == '}') return pop();
        [[fallthrough]];
      case St::BeginString:
        if (space(c)) return {};
        if (c == '"') {
          st_ = St::InString;
          return {};
        }
        return bad(c, "looking for beginning of object key string");
      case St::EndValue:
        return endValue(c);
      case St::InString:
        if (c == '"') {
          // Keys and values end in the same state; the entry on the stack decides whether a colon
          // or a comma must follow.
          st_ = St::EndValue;
          if (stack_.empty()) done_ = true;
          return {};
        }
        if (c == '\\') {
          st_ = St::InStringEsc;
          return {};
        }
        // Bytes from 0x80 up pass unchecked, in line with allow_invalid_utf8 on the parser.
        if (c < 0x20) return bad(c, "in string literal");
        return {};
      case St::InStringEsc:
        if (std::string_view("bfnrt\\/\"").find(char(c)) != std::string_view::npos) {
          st_ = St::InString;
          return {};
        }
        if (c == 'u') {
          st_ = St::InStringEscU;
          hexLeft_ = 4;
          return {};
        }
        return bad(c, "in string escape code");
      case St::InStringEscU:
        if (!hex(c)) return bad(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) st_ = St::InString;
        return {};
      case St::Neg:
        if (c == '0') {
          st_ = St::Zero;
          return {};
        }
        if (c >= '1' && c <= '9') {
          st_ = St::Int;
          return {};
        }
        return bad(c, "in numeric literal");
      case St::Int:
        if (digit(c)) return {};
        [[fallthrough]];
      case St::Zero:
        if (c == '.') {
          st_ = St::Dot;
          return {};
        }
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return {};
        }
        return endValue(c);
      case St::Dot:
        if (digit(c)) {
          st_ = St::Dot0;
          return {};
        }
        return bad(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (digit(c)) return {};
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return {};
        }
        return endValue(c);
      case St::E:
        if (c == '+' || c == '-') {
          st_ = St::ESign;
          return {};
        }
        // The sign is optional, so a digit right after the e is handled by the next case; `1e5`
        // and `1e+5` both reach E0.
        [[fallthrough]];
      case St::ESign:
        if (digit(c)) {
          st_ = St::E0;
          return {};
        }
        return bad(c, "in exponent of numeric literal");
      case St::E0:
        if (digit(c)) return {};
        return endValue(c);
      case St::Literal:
        // front() is valid here: literal_ starts with at least three letters, and the state is
        // left as soon as the last one is removed.
        if (c != static_cast<unsigned char>(literal_.front())) {
          return bad(c, "in literal " + std::string(literalName_) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(literal_.front())) + ")");
        }
        literal_.remove_prefix(1);
        if (literal_.empty()) {
          st_ = St::EndValue;
          if (stack_.empty()) done_ = true;
        }
        return {};
    }
    return {};
  }

  St st_ = St::BeginValue;
  std::vector<Ctx> stack_;
  bool done_ = false;  // the top-level value is complete
  int hexLeft_ = 0;
  std::string_view literal_;
  std::string_view literalName_;
};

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
    // Boost keeps signed, unsigned and floating-point numbers as separate kinds; all three end up
    // here.
    default:
      return "number";
  }
}

Result<bj::value> Parse(std::string_view text) {
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  // The parser may stop without an error once a value is complete; n then marks where the unread
  // rest begins.
  const std::size_t n = p.write_some(text.data(), text.size(), ec);
  // The scan's finding takes precedence; the fallback is used only where the scan accepts what the
  // parser refused.
  const auto refused = [&](Error fallback) {
    auto scan = SyntaxScan::Run(text, false);
    if (scan.found == SyntaxScan::Found::CutOff) return Error{std::string(kEndOfInput)};
    if (scan.found == SyntaxScan::Found::Invalid) return Error{std::move(scan.text)};
    return fallback;
  };
  if (ec) {
    // With all bytes consumed there is none left to name, so invalidAt would read past the end.
    if (n >= text.size()) return refused(Error{std::string(kEndOfInput)});
    return refused(invalidAt(text, n, "looking for beginning of value"));
  }
  // A top-level number such as `12` stays open after the write, since more digits could follow.
  // finish says that nothing more comes, which completes the number but fails for a cut-off value.
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return refused(Error{std::string(kEndOfInput)});
  }
  for (std::size_t i = n; i < text.size(); ++i)
    if (!isSpace(text[i])) return invalidAt(text, i, "after top-level value");
  return p.release();
}

Result<bj::value> ParseFirst(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  // A stream with no further value is a different outcome from one that breaks off inside a value,
  // so it gets its own error before the parser is involved.
  if (start == text.size()) return EofError();
  const std::string_view rest = text.substr(start);
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  const std::size_t n = p.write_some(rest.data(), rest.size(), ec);
  // A stream reader names a cut-off value differently from a whole-text reader.
  const auto refused = [&](Error fallback) {
    // Scans rest, the same view the parser got, and only its first value, so later values in the
    // stream are not blamed.
    auto scan = SyntaxScan::Run(rest, true);
    if (scan.found == SyntaxScan::Found::CutOff) return Error{std::string(kUnexpectedEof)};
    if (scan.found == SyntaxScan::Found::Invalid) return Error{std::move(scan.text)};
    return fallback;
  };
  if (ec) {
    if (n >= rest.size()) return refused(Error{std::string(kUnexpectedEof)});
    return refused(invalidAt(rest, n, "looking for beginning of value"));
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return refused(Error{std::string(kUnexpectedEof)});
  }
  // Bytes after the first value are ignored, and the position reached is not reported to the
  // caller.
  return p.release();
}

}  // namespace bridge::util::gojson
