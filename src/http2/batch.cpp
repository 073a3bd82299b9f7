/*
 * Packs queued chunks into JSON arrays of Base64 strings and unpacks them again. On the way out,
 * limitBufferBodySize picks chunks from the front of a list as views, and EncodeBatch turns such
 * views into one body. On the way in, DecodeBatch or DecodeFirstBatch parses the JSON, and toBatch
 * decodes the elements into chunks of their own. Selecting does not remove anything: the caller
 * drops Taken chunks from the list itself, and must keep them there while it uses the views.
 */
#include "http2/batch.hpp"

#include "util/gojson.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>

namespace bridge::http2 {

namespace bj = boost::json;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: a character's position for the 64 symbols, -1 for other bytes. '=' and
// line breaks are thus -1 as well, and DecodeBase64 sorts them out after the lookup.
constexpr std::array<std::int8_t, 256> decodeMap() {
  std::array<std::int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}
constexpr auto kDecodeMap = decodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

util::Error corruptInput(std::size_t at) {
  return util::Error{"illegal base64 data at input byte " + std::to_string(at)};
}

// A parsed value as a batch: null or an array of Base64 strings (null elements are empty
// chunks). The first failure wins, as with the peer's decoder.
util::Result<std::vector<Chunk>> toBatch(const bj::value& v) {
  std::vector<Chunk> chunks;
  if (v.is_null()) return chunks;
  if (!v.is_array()) {
    return util::Error{"json: cannot unmarshal " + std::string(util::gojson::KindName(v)) +
                       " into Go value of type [][]uint8"};
  }
  // Decoding goes on after a bad element, but only the first error is kept, and it replaces the
  // whole batch in the result.
  util::Error first;
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      chunks.emplace_back();
    } else if (!e.is_string()) {
      if (!first)
        first = util::Error{"json: cannot unmarshal " + std::string(util::gojson::KindName(e)) +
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

}  // namespace

BatchSelection limitBufferBodySize(const ChunkList& list, std::size_t limit) {
  BatchSelection sel;
  std::size_t sum = 0;
  for (const auto& chunk : list) {
    // A chunk that fills the limit exactly still fits. With limit 10 and lengths 4, 5 and 3, the
    // sum reaches 9, the third would make 12, and Taken is 2.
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

std::string EncodeBatch(std::span<const std::string_view> batch) {
  std::size_t size = 2;
  // Two brackets, then per chunk its padded Base64 length plus two quotes and a comma: 5 bytes
  // take 8 + 3 = 11. The first chunk has no comma, so this is one byte more than needed.
  for (auto c : batch) size += (c.size() + 2) / 3 * 4 + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    // Needs no JSON escaping, since the Base64 alphabet has neither quotes nor backslashes.
    out += EncodeBase64(batch[i]);
    out += '"';
  }
  out += ']';
  return out;
}

util::Result<std::vector<Chunk>> DecodeBatch(std::string_view body) {
  auto v = util::gojson::Parse(body);
  if (!v) return v.error();
  return toBatch(*v);
}

util::Result<std::vector<Chunk>> DecodeFirstBatch(std::string_view body) {
  auto v = util::gojson::ParseFirst(body);
  if (!v) return v.error();
  return toBatch(*v);
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
    // 22, 5, 46 and so "TWFu".
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left gives two symbols and "==", two give three symbols and "=". "M" alone becomes
  // "TQ==".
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
      if (si == src.size()) {
        // Input may end only between groups of four, so empty input gives an empty string and
        // missing padding is an error, reported j bytes before the end.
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
      // Padding can stand only in the third or fourth place, as a single symbol holds just 6 bits,
      // less than a byte. si is already past the character, hence si - 1.
      if (in != '=' || j < 2) return corruptInput(si - 1);
      if (j == 2) {  // a second '=' must follow
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corruptInput(src.size());
        if (src[si] != '=') return corruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Apart from line breaks, nothing may follow the padding, not even another valid group.
      if (si < src.size()) return corruptInput(si);
      last = true;
      break;
    }
    // Shifts a short group up to the full 24 bits so that the bytes come from the same places. For
    // "TQ==" j is 2 and acc 0x4D0, which becomes 0x4D0000, and the one byte taken is 0x4D, "M".
    acc <<= 6 * (4 - j);
    const int bytes = j - 1;
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(acc >> (16 - 8 * k) & 0xff);
    if (last) return out;
  }
}

}  // namespace bridge::http2
