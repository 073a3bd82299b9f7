/*
 * Converts records to compact JSON and back by walking a RecordShape, whose field entries give
 * each member's name, kind and address. Encoding appends to one string, recurses into nested
 * records and stops at the first failure. Decoding first parses the text into a Boost.JSON value,
 * then a Decoder copies matching members into the record, carrying on after a type error and
 * reporting the first one at the end. An Envelope splits this in two: Parse keeps the payload as a
 * parsed value, and DecodePayload fills a record once the caller has picked a shape from the type.
 */
#include "msg/json_wire.hpp"

#include "util/gojson.hpp"
#include "util/json_string.hpp"
#include "util/utf8.hpp"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace bridge::msg::json {

namespace bj = boost::json;

// Defined here because it holds a Boost.JSON value; the header can keep a shared_ptr to it while
// the type is still incomplete.
struct Envelope::Payload {
  bj::value value;
};

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Returns a pointer into the given fields, or null when no name matches. The exact pass runs over
// the whole list before the case-blind one, so an exact name wins even if a field differing only
// in case comes earlier.
template <class Fields, class NameOf>
auto findMember(const Fields& fields, std::string_view key, NameOf nameOf) -> decltype(&*std::begin(fields)) {
  for (const auto& f : fields)
    if (nameOf(f) == key) return &f;
  for (const auto& f : fields)
    if (util::EqualFold(nameOf(f), key)) return &f;
  return nullptr;
}

using util::gojson::KindName;

// Gives the digits quoted in error texts, such as 1.5 for a fraction sent to an integer field.
std::string numberText(const bj::value& v) {
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_int64()) return std::to_string(v.get_int64());
  std::string out;
  if (AppendFloat(out, v.get_double())) out = "NaN";
  return out;
}

// Decoding state: the first error wins, later fields are still filled.
struct Decoder {
  util::Error first;
  // Names of the members being decoded, outermost first. They are views of the shape's names and
  // so do not depend on the parsed JSON.
  std::vector<std::string_view> path;

  void save(util::Error err) {
    if (!first) first = std::move(err);
  }
  // structName is the record that directly holds the field, while the path starts at the outermost
  // member. A bad AuthToken inside TamsorinAccessInfo therefore reads
  // "AccessInfo.TamsorinAccessInfo.AuthToken".
  void typeError(std::string value, std::string_view structName, std::string_view goType) {
    std::string where;
    for (auto p : path) where += (where.empty() ? "" : ".") + std::string(p);
    save(util::Error{"json: cannot unmarshal " + value + " into Go struct field " + std::string(structName) +
                     "." + where + " of type " + std::string(goType)});
  }

  void field(const bj::value& v, const FieldShape& f, std::string_view structName, void* record) {
    if (v.is_null()) return;  // null leaves a field as it was
    // The address is untyped, so each cast below relies on the shape's kind matching the real
    // member type. Field derives the kind from the member pointer, which keeps the two in step.
    void* at = f.at(record);
    switch (f.kind) {
      case Kind::String:
        if (!v.is_string()) return typeError(std::string(KindName(v)), structName, "string");
        *static_cast<std::string*>(at) = util::ToValidUtf8(v.get_string());
        return;
      case Kind::Bool:
        if (!v.is_bool()) return typeError(std::string(KindName(v)), structName, "bool");
        *static_cast<bool*>(at) = v.get_bool();
        return;
      case Kind::Int:
        // A number held as a double is refused even when it is whole, and so is an unsigned value
        // beyond the int64 range. Both errors quote the number; for other JSON types only the type
        // is named.
        if (v.is_int64()) {
          *static_cast<std::int64_t*>(at) = v.get_int64();
        } else if (v.is_uint64() || v.is_double()) {
          typeError("number " + numberText(v), structName, "int64");
        } else {
          typeError(std::string(KindName(v)), structName, "int64");
        }
        return;
      case Kind::Float:
        // Integers are welcome here: 2 fills the field with 2.0.
        if (v.is_number()) {
          *static_cast<double*>(at) = v.to_number<double>();
        } else {
          typeError(std::string(KindName(v)), structName, "float64");
        }
        return;
      case Kind::Time: {
        if (!v.is_string()) return save(util::Error{"Time.UnmarshalJSON: input is not a JSON string"});
        auto t = util::ParseRfc3339(util::ToValidUtf8(v.get_string()));
        // The time is assigned after a successful parse, so bad text leaves the field as it was.
        if (!t) return save(t.error());
        *static_cast<util::Time*>(at) = std::move(*t);
        return;
      }
      case Kind::Record:
        if (!v.is_object()) return typeError(std::string(KindName(v)), structName, f.record->goType);
        // The nested record is filled in place and members missing from the JSON keep their
        // values. Errors inside it carry its own name, whereas the check above blames the outer
        // record.
        object(v.get_object(), *f.record, at);
        return;
    }
  }

  // Members are applied in the order of the object, so when two keys match the same field the
  // later one wins: {"JWT":"x","jwt":"y"} leaves "y".
  void object(const bj::object& obj, const RecordShape& shape, void* record) {
    for (const auto& member : obj) {
      const FieldShape* f =
          findMember(shape.fields, member.key(), [](const FieldShape& s) { return s.name; });
      if (f == nullptr) continue;
      // The field's own spelling goes on the path, so an error for "authtoken" says AuthToken. The
      // push and pop must stay paired or later errors would show a wrong path.
      path.push_back(f->name);
      field(member.value(), *f, shape.name, record);
      path.pop_back();
    }
  }

  // A null leaves the record untouched and is no error. The saved error is moved out at the end,
  // so a Decoder serves one call; both callers create a fresh one.
  util::Error top(const bj::value& v, const RecordShape& shape, void* record) {
    if (v.is_null()) return {};
    if (!v.is_object())
      return util::Error{"json: cannot unmarshal " + std::string(KindName(v)) + " into Go value of type " +
                         std::string(shape.goType)};
    object(v.get_object(), shape, record);
    return std::move(first);
  }
};

}  // namespace

// Adds the surrounding quotes as well as the escapes.
void AppendString(std::string& out, std::string_view s) {
  util::AppendJsonString(out, s, util::JsonEscape::Html);
}

// NaN and infinities are refused before anything is appended, so out is unchanged on error.
util::Error AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return util::Error{"json: unsupported value: NaN"};
  if (std::isinf(v))
    return util::Error{v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"};
  const double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent.
  // 1e20 is still written out in full, while 1e21 becomes 1e+21.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same value.
  // Within these bounds 64 bytes always suffice, so the error code is not consulted.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text{buf, static_cast<std::size_t>(r.ptr - buf)};
  // The exponent keeps no leading zero: 1e-07 is written 1e-7.
  const std::size_t n = text.size();
  // to_chars writes at least two exponent digits. For "1e-07" this keeps "1e-" and adds "7";
  // "1.2345e-10" has a 1 in that place and passes unchanged. Positive exponents need no such step
  // because they start at 21.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
  return {};
}

// On error, out keeps the half-written object, so the caller has to discard it, as EncodeEnvelope
// does with its local string.
util::Error EncodeRecord(std::string& out, const RecordShape& shape, const void* record) {
  void* rec = const_cast<void*>(record);  // the accessors serve reading and writing alike
  out += '{';
  bool first = true;
  for (const auto& f : shape.fields) {
    const void* at = f.at(rec);
    // Times and nested records have no empty form here and are written even when the flag is set.
    if (f.omitEmpty) {
      if ((f.kind == Kind::String && static_cast<const std::string*>(at)->empty()) ||
          (f.kind == Kind::Int && *static_cast<const std::int64_t*>(at) == 0) ||
          (f.kind == Kind::Bool && !*static_cast<const bool*>(at)) ||
          (f.kind == Kind::Float && *static_cast<const double*>(at) == 0))
        continue;
    }
    // The comma depends on whether a field has been written, not on its position, since leading
    // fields may have been left out.
    if (!first) out += ',';
    first = false;
    AppendString(out, f.name);
    out += ':';
    switch (f.kind) {
      case Kind::String:
        AppendString(out, *static_cast<const std::string*>(at));
        break;
      case Kind::Int:
        out += std::to_string(*static_cast<const std::int64_t*>(at));
        break;
      case Kind::Bool:
        out += *static_cast<const bool*>(at) ? "true" : "false";
        break;
      case Kind::Float:
        if (auto err = AppendFloat(out, *static_cast<const double*>(at))) return err;
        break;
      case Kind::Time: {
        auto text = util::FormatRfc3339Nano(*static_cast<const util::Time*>(at));
        if (!text)
          return util::Error{"json: error calling MarshalJSON for type time.Time: " + text.error().Text()};
        out += '"';
        out += *text;  // digits, "-", ":", ".", "+", "T", "Z": nothing to escape
        out += '"';
        break;
      }
      case Kind::Record:
        if (auto err = EncodeRecord(out, *f.record, at)) return err;
        break;
    }
  }
  out += '}';
  return {};
}

// One shape supplies both the type name and the payload layout, so the two cannot disagree. A
// record without fields gives {"Type":"Pong","Payload":{}}.
util::Result<std::string> EncodeEnvelope(const RecordShape& shape, const void* record) {
  std::string out = "{\"Type\":";
  AppendString(out, shape.name);
  out += ",\"Payload\":";
  if (auto err = EncodeRecord(out, shape, record)) return err;
  out += '}';
  return out;
}

// Text that does not parse leaves the record untouched, while a type error may leave it partly
// filled.
util::Error DecodeRecord(std::string_view text, const RecordShape& shape, void* record) {
  auto v = util::gojson::Parse(text);
  if (!v) return v.error();
  return Decoder{}.top(*v, shape, record);
}

// A bare null is accepted and gives an envelope with an empty type and no payload, so a later
// DecodePayload fails.
util::Result<Envelope> Envelope::Parse(std::string_view text) {
  auto v = util::gojson::Parse(text);
  if (!v) return v.error();
  Envelope env;
  if (v->is_null()) return env;
  if (!v->is_object())
    return util::Error{"json: cannot unmarshal " + std::string(KindName(*v)) +
                       " into Go value of type msg.Envelope"};
  static constexpr std::string_view names[] = {"Type", "Payload"};
  util::Error first;
  for (auto& member : v->get_object()) {
    const std::string_view* name = findMember(names, member.key(), [](std::string_view s) { return s; });
    if (name == nullptr) continue;
    if (*name == "Payload") {
      // The value is moved out of the parsed tree, which is local and not needed afterwards. A
      // null payload is stored too and counts as present: it decodes without error, unlike a
      // missing one.
      env.payload_ = std::make_shared<const Payload>(Payload{std::move(member.value())});
    } else if (member.value().is_string()) {
      env.type_ = util::ToValidUtf8(member.value().get_string());
    } else if (!member.value().is_null() && !first) {
      first = util::Error{"json: cannot unmarshal " + std::string(KindName(member.value())) +
                          " into Go struct field Envelope.Type of type string"};
    }
  }
  if (first) return first;
  return env;
}

// The payload is only read, so it can be decoded more than once, and copies of an envelope share
// it.
util::Error Envelope::DecodePayload(const RecordShape& shape, void* record) const {
  if (!payload_) return util::Error{std::string(kEndOfInput)};
  return Decoder{}.top(payload_->value, shape, record);
}

}  // namespace bridge::msg::json
