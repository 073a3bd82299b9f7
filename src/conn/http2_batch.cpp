/*
 * Turns lists of byte chunks into JSON arrays of Base64 strings and back. On the way out,
 * limitBufferBodySize picks the leading chunks that fit one body and EncodeBatch writes them. On
 * the way in, DecodeBatch or DecodeFirstBatch parses the body and hands the value to toBatch,
 * which runs each string through DecodeBase64. The two decoders differ in how they treat bytes
 * after the first value and in some error texts. The functions share only constant tables, so
 * calls do not depend on one another.
 */
#include "conn/http2_batch.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>

namespace bridge::conn {

namespace bj = boost::json;

namespace {

// The index of a character is its six-bit value. The array also holds a terminating NUL at index
// 64, which decodeMap must leave out.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 0 to 63 for its characters, -1 for every other byte. '=' and line
// breaks are -1 too, so DecodeBase64 sorts those out after the lookup fails.
constexpr std::array<std::int8_t, 256> decodeMap() {
  std::array<std::int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}
constexpr auto kDecodeMap = decodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

util::Error corruptInput(std::size_t at) {
  return util::Error{"illegal base64 data at input byte " + std::to_string(at)};
}

// How the peer's decoder names a byte in a syntax error: 'x', '"', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  constexpr char hex[] = "0123456789abcdef";
  std::string out = "'";
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else {
    out += c < 0x80 ? "\\x" : "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out + "'";
}

std::string_view kindName(const bj::value& v) {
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

// A parsed value as a batch: null or an array of Base64 strings (null elements are empty
// chunks). The first failure wins, as with the peer's decoder.
util::Result<std::vector<Chunk>> toBatch(const bj::value& v) {
  std::vector<Chunk> chunks;
  if (v.is_null()) return chunks;
  if (!v.is_array()) {
    return util::Error{"json: cannot unmarshal " + std::string(kindName(v)) +
                       " into Go value of type [][]uint8"};
  }
  // After a failure the loop still walks the remaining elements, but only the first error is
  // returned and the chunks gathered so far are dropped.
  util::Error first;
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      chunks.emplace_back();
    } else if (!e.is_string()) {
      if (!first)
        first = util::Error{"json: cannot unmarshal " + std::string(kindName(e)) +
                            " into Go value of type []uint8"};
      chunks.emplace_back();
    } else {
      auto decoded = DecodeBase64(std::string_view(e.get_string()));
      if (!decoded) {
        if (!first) first = decoded.error();
        chunks.emplace_back();
      } else {
        chunks.push_back(std::move(*decoded));
      }
    }
  }
  if (first) return first;
  return chunks;
}

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the peer's decoder accepts it
  opt.max_depth = 10000;          // the peer's nesting limit
  return opt;
}

}  // namespace

// Takes chunks from the front until the next would push the sum past the limit. The sum counts raw
// bytes, before Base64 makes them longer. With a limit of 10 and chunks of 4, 5, 3 and 1 bytes it
// takes two (9 bytes) and stops at the third; the last is not tried although it would fit, so the
// order holds.
BatchSelection limitBufferBodySize(const ChunkList& list, std::size_t limit) {
  BatchSelection sel;
  std::size_t sum = 0;
  for (const auto& chunk : list) {
    if (sum + chunk.size() > limit) {
      // Alone over the limit: sent in a body of its own, else it would block the list for ever.
      if (sel.Taken == 0) {
        sel.Batch.emplace_back(chunk);
        sel.Taken = 1;
      }
      break;
    }
    sum += chunk.size();
    sel.Batch.emplace_back(chunk);
    ++sel.Taken;
  }
  return sel;
}

// An empty batch gives "[]". The strings go in unescaped, which works because no character of the
// Base64 alphabet needs escaping in JSON.
std::string EncodeBatch(std::span<const std::string_view> batch) {
  std::size_t size = 2;
  // Padded Base64 length plus two quotes and a comma: a 5-byte chunk counts (5 + 2) / 3 * 4 + 3 =
  // 11. The 2 above is for the brackets.
  for (auto c : batch) size += (c.size() + 2) / 3 * 4 + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += EncodeBase64(batch[i]);
    out += '"';
  }
  out += ']';
  return out;
}

// Accepts a body that is exactly one JSON value, with nothing but white space after it.
util::Result<std::vector<Chunk>> DecodeBatch(std::string_view body) {
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  const std::size_t n = p.write_some(body.data(), body.size(), ec);
  if (ec) {
    if (n >= body.size()) return util::Error{"unexpected end of JSON input"};
    return util::Error{"invalid character " + quoteChar(static_cast<unsigned char>(body[n])) +
                       " looking for beginning of value"};
  }
  // A bare number such as 12 is not complete at the end of the input, as more digits could follow.
  // finish tells the parser that none will; a value that was cut short fails here.
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return util::Error{"unexpected end of JSON input"};
  }
  // write_some does not fail on bytes that follow the value, so what it left over is checked by
  // hand.
  for (std::size_t i = n; i < body.size(); ++i) {
    if (!isSpace(body[i])) {
      return util::Error{"invalid character " + quoteChar(static_cast<unsigned char>(body[i])) +
                         " after top-level value"};
    }
  }
  return toBatch(p.release());
}

// Reads the first JSON value and ignores what comes after it. A blank body gives "EOF", a value
// cut short "unexpected EOF", so a caller can tell the two apart.
util::Result<std::vector<Chunk>> DecodeFirstBatch(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size()) return util::Error{"EOF"};
  bj::stream_parser p(bj::storage_ptr(), parseOptions());
  bj::error_code ec;
  const std::size_t n = p.write_some(body.data() + start, body.size() - start, ec);
  if (ec) {
    // n counts from start, so start is added back to find the offending byte in body.
    if (start + n >= body.size()) return util::Error{"unexpected EOF"};
    return util::Error{"invalid character " + quoteChar(static_cast<unsigned char>(body[start + n])) +
                       " looking for beginning of value"};
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return util::Error{"unexpected EOF"};
  }
  return toBatch(p.release());
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte from 0x80 up would otherwise
    // spread ones over the upper bits of the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. "Ma" becomes 0x4d6100, whose six-bit digits 19, 22 and 4 give "TWE",
  // and '=' fills the fourth place.
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard alphabet with padding; line breaks are skipped, and the error names the offending
// input byte, both as the peer's decoder does.
util::Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  for (;;) {
    std::uint32_t acc = 0;
    int j = 0;
    bool last = false;
    while (j < 4) {
      // Input may end only between groups of four. Within one, the error points back j bytes:
      // "TWE" fails with si = 3 and j = 3, so at byte 0.
      if (si == src.size()) {
        if (j == 0) return out;
        return corruptInput(si - static_cast<std::size_t>(j));
      }
      const char in = src[si++];
      const auto v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v >= 0) {
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        ++j;
        continue;
      }
      if (isNewline(in)) continue;
      // si has already moved past the character, hence si - 1. Padding is legal only as the third
      // or fourth character of a group.
      if (in != '=' || j < 2) return corruptInput(si - 1);
      if (j == 2) {  // a second '=' must follow
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corruptInput(src.size());
        if (src[si] != '=') return corruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Padding ends the data; anything but line breaks after it is an error.
      if (si < src.size()) return corruptInput(si);
      last = true;
      break;
    }
    // Moves a short group up to the place it has in a full 24-bit one. "TWE=" holds three digits
    // (18 bits), shifted by 6 to 0x4d6100, of which j - 1 = 2 bytes are written: "Ma".
    acc <<= 6 * (4 - j);
    const int bytes = j - 1;
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(acc >> (16 - 8 * k) & 0xff);
    if (last) return out;
  }
}

}  // namespace bridge::conn
