#pragma once
// The JSON rules control messages follow on the wire, shared with the bridge servers' own
// encoder and decoder: compact objects with members in field order, "<", ">", "&" and
// U+2028/U+2029 escaped, invalid UTF-8 written as U+FFFD, floats in shortest form with an
// exponent only for very small or large values, RFC 3339 times; on reading, members matched
// by exact name and then without regard to case, unknown members ignored, a wrong JSON type an
// error. Records describe themselves with a RecordShape; the JSON library stays in the .cpp.

#include "util/error.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace bridge::msg::json {

enum class Kind { String, Int, Bool, Float, Time, Record };

struct RecordShape;

struct FieldShape {
  std::string_view name;  // the JSON member name, also the field's name
  Kind kind;
  bool omitEmpty;  // left out when "" or 0
  void* (*at)(void* record);
  const RecordShape* record = nullptr;  // Kind::Record only
};

struct RecordShape {
  std::string_view goType;  // as error texts name it, e.g. "msg.Auth"
  std::string_view name;    // the short type name, e.g. "Auth"
  std::span<const FieldShape> fields;
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};
}  // namespace detail

// A field entry for member pointer M; nested records pass their shape.
template <auto M>
constexpr FieldShape Field(std::string_view name, bool omitEmpty = false,
                           const RecordShape* nested = nullptr) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  using F = typename detail::MemberOf<decltype(M)>::Field;
  Kind kind = Kind::Record;
  if constexpr (std::is_same_v<F, std::string>) {
    kind = Kind::String;
  } else if constexpr (std::is_same_v<F, std::int64_t>) {
    kind = Kind::Int;
  } else if constexpr (std::is_same_v<F, bool>) {
    kind = Kind::Bool;
  } else if constexpr (std::is_same_v<F, double>) {
    kind = Kind::Float;
  } else if constexpr (std::is_same_v<F, util::Time>) {
    kind = Kind::Time;
  }
  return FieldShape{name, kind, omitEmpty, [](void* r) -> void* { return &(static_cast<C*>(r)->*M); },
                    nested};
}

// Writer pieces, usable alone.
void AppendString(std::string& out, std::string_view s);
util::Error AppendFloat(std::string& out, double v);

// Appends the record as a compact JSON object.
util::Error EncodeRecord(std::string& out, const RecordShape& shape, const void* record);
// {"Type":type,"Payload":record}
util::Result<std::string> EncodeEnvelope(const RecordShape& shape, const void* record);

// Decodes a JSON text into the record by the reading rules. Fields without a member keep
// their values; on a type error the other fields are still filled and the first error returns.
util::Error DecodeRecord(std::string_view text, const RecordShape& shape, void* record);

// A decoded envelope: its "Type" and its "Payload" kept undecoded until the caller knows the
// record kind.
class Envelope {
 public:
  static util::Result<Envelope> Parse(std::string_view text);
  const std::string& Type() const { return type_; }
  // "unexpected end of JSON input" when the envelope had no "Payload".
  util::Error DecodePayload(const RecordShape& shape, void* record) const;

 private:
  struct Payload;
  std::string type_;
  std::shared_ptr<const Payload> payload_;  // null when absent
};

}  // namespace bridge::msg::json
