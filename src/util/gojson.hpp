#pragma once
// Reading JSON text the way the peers' decoder does, with its error texts, so an error we
// report reads the same as theirs. Only the syntax step: what the value means is the caller's.

#include "util/error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace bridge::util::gojson {

// The whole text is one JSON value, with nothing but white space after it. Errors:
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value". Invalid UTF-8 inside strings is accepted.
Result<boost::json::value> Parse(std::string_view text);

// The first JSON value of a stream that may hold more after it (white space before it is
// skipped). Errors: "EOF" when there is nothing but white space, "unexpected EOF" when the
// value is cut off, "invalid character 'x' looking for beginning of value".
Result<boost::json::value> ParseFirst(std::string_view text);

// How the decoder names a value's kind in "cannot unmarshal" texts: string, number, bool,
// array, object, null.
std::string_view KindName(const boost::json::value& v);

// How a syntax error names the offending byte: 'x', '"', '\n', '\x01', '\u0080'.
std::string QuoteChar(unsigned char c);

}  // namespace bridge::util::gojson
