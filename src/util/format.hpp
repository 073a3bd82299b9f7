#pragma once
// Go-style formatting of the system's message texts (%v %s %d %q %t %x %f, widths such as
// %-6s). Every message the program prints or logs is written once, in its exact words, with
// these verbs, and formatted here.
//
//   Sprintf(format, args...) -> std::string, Go's fmt.Sprintf rules for the verbs above
//                          (also %c %o %b %X %e %g %U, flags - + # space 0, width, .prec, *).
//   Quote(text)         -> Go's strconv.Quote (%q of a text).
// Durations are in duration.hpp, Go's form of a time in go_time.hpp, number parsing in
// parse.hpp.
//
// What %v prints for each argument type:
//   texts (std::string, std::string_view, const char*)   the text
//   integers, bool, double/float                          Go's forms (1.5, 1e+06, true)
//   char, char32_t                                        a rune: %v its number, %q 'x', %c itself
//   util::Error                                           Text(), "<nil>" when empty
//   std::chrono durations                                 Go's Duration.String()
//   std::chrono::system_clock time points                 Go's time.Time.String()
//   a record T with an ADL `std::string GoValue(const T&)` its "{a b}" form
//   T*, std::shared_ptr<T>, std::unique_ptr<T> of such T  "&{a b}"; null is "<nil>"
//   std::optional<T>                                      the value, "<nil>" when empty
//   std::vector<std::uint8_t>, std::span<const uint8_t>   bytes: %v [1 2], %s raw, %x hex
//   other ranges (std::vector<T>, ...)                    "[a b]", the verb applied per element
//   std::map<K, V>                                        "map[k:v k:v]"
//   std::nullptr_t                                        "<nil>"
// A verb that does not suit its argument prints Go's "%!t(type=value)"; a missing argument
// "%!v(MISSING)"; extra arguments "%!(EXTRA type=value, ...)".

#include "util/duration.hpp"
#include "util/error.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bridge::util {

std::string Quote(std::string_view text);

// One argument of SprintfArgs. Borrows texts from the value it was made from, so it must
// not outlive that value (Sprintf builds and uses them within one call).
class FmtArg {
 public:
  enum class Kind : std::uint8_t {
    Nil,
    String,
    Bytes,
    Int,
    Uint,
    Bool,
    Float,
    Rune,
    Error,
    Duration,
    Time,
    Value,
    List,
    Map
  };

  template <class T>
  static FmtArg From(const T& value);

  static FmtArg Nil(std::string_view typeName = {}) { return FmtArg(Kind::Nil, typeName); }
  static FmtArg String(std::string_view s) {
    FmtArg a(Kind::String, "string");
    a.text_ = s;
    return a;
  }
  static FmtArg Bytes(std::span<const std::uint8_t> b) {
    FmtArg a(Kind::Bytes, "[]uint8");
    a.text_ = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return a;
  }
  static FmtArg Int(std::int64_t v, std::string_view typeName = "int") {
    FmtArg a(Kind::Int, typeName);
    a.i_ = v;
    return a;
  }
  static FmtArg Uint(std::uint64_t v, std::string_view typeName = "uint64") {
    FmtArg a(Kind::Uint, typeName);
    a.u_ = v;
    return a;
  }
  static FmtArg Bool(bool v) {
    FmtArg a(Kind::Bool, "bool");
    a.i_ = v ? 1 : 0;
    return a;
  }
  static FmtArg Float(double v, int bits = 64) {
    FmtArg a(Kind::Float, bits == 32 ? "float32" : "float64");
    a.f_ = v;
    a.i_ = bits;
    return a;
  }
  static FmtArg Rune(char32_t r) {
    FmtArg a(Kind::Rune, "int32");
    a.i_ = static_cast<std::int64_t>(r);
    return a;
  }
  static FmtArg Err(const Error& e) {
    if (!e) return Nil();
    FmtArg a(Kind::Error, "*errors.errorString");
    a.text_ = e.Text();
    return a;
  }
  static FmtArg Dur(Duration d) {
    FmtArg a(Kind::Duration, "time.Duration");
    a.i_ = d.count();
    return a;
  }
  static FmtArg Time(std::chrono::system_clock::time_point t) {
    FmtArg a(Kind::Time, "time.Time");
    a.i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return a;
  }
  // An already formatted record ("{a b}" or "&{a b}").
  static FmtArg Value(std::string formatted, std::string_view typeName = "struct") {
    FmtArg a(Kind::Value, typeName);
    a.owned_ = std::move(formatted);
    a.isOwned_ = true;
    return a;
  }
  static FmtArg List(std::vector<FmtArg> elems, std::string_view typeName = "[]interface {}") {
    FmtArg a(Kind::List, typeName);
    a.elems_ = std::move(elems);
    return a;
  }
  // Keys and values alternate in `elems`.
  static FmtArg Map(std::vector<FmtArg> elems, std::string_view typeName = "map") {
    FmtArg a(Kind::Map, typeName);
    a.elems_ = std::move(elems);
    return a;
  }

  Kind kind() const { return kind_; }
  std::string_view typeName() const { return typeName_; }
  std::string_view text() const { return isOwned_ ? std::string_view(owned_) : text_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  const std::vector<FmtArg>& elems() const { return elems_; }

 private:
  FmtArg(Kind k, std::string_view typeName) : kind_(k), typeName_(typeName) {}

  Kind kind_;
  bool isOwned_ = false;
  std::string_view typeName_;
  std::string_view text_;
  std::string owned_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::vector<FmtArg> elems_;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg::From(args)...};
    return SprintfArgs(format, list);
  }
}

namespace fmtdetail {

template <class T>
concept HasGoValue = requires(const T& v) {
  { GoValue(v) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct SmartPtr : std::false_type {};
template <class T>
struct SmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct SmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
constexpr std::string_view signedName() {
  if constexpr (sizeof(T) == 1) return "int8";
  if constexpr (sizeof(T) == 2) return "int16";
  if constexpr (sizeof(T) == 4) return "int";
  return "int64";
}
template <class T>
constexpr std::string_view unsignedName() {
  if constexpr (sizeof(T) == 1) return "uint8";
  if constexpr (sizeof(T) == 2) return "uint16";
  if constexpr (sizeof(T) == 4) return "uint32";
  return "uint64";
}

template <class P>
FmtArg fromPointer(const P& p) {
  using T = std::remove_cvref_t<decltype(*p)>;
  if (!p) return FmtArg::Nil();
  if constexpr (HasGoValue<T>) {
    return FmtArg::Value("&" + std::string(GoValue(*p)), "*struct");
  } else {
    return FmtArg::From(*p);
  }
}

}  // namespace fmtdetail

template <class T>
FmtArg FmtArg::From(const T& v) {
  using namespace fmtdetail;
  if constexpr (std::is_same_v<T, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t>) {
    return Rune(static_cast<unsigned char>(v));
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return Rune(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    return Err(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Nil();
  } else if constexpr (HasGoValue<T>) {
    return Value(std::string(GoValue(v)));
  } else if constexpr (std::is_enum_v<T>) {
    return From(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(static_cast<std::int64_t>(v), signedName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(static_cast<std::uint64_t>(v), unsignedName<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return Float(v, 32);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Float(static_cast<double>(v), 64);
  } else if constexpr (IsDuration<T>::value) {
    return Dur(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (IsTimePoint<T>::value) {
    return Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    return String(v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return Bytes(std::span<const std::uint8_t>(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? From(*v) : Nil();
  } else if constexpr (std::is_pointer_v<T> || SmartPtr<T>::value) {
    return fromPointer(v);
  } else if constexpr (IsMap<T>::value) {
    std::vector<FmtArg> elems;
    elems.reserve(v.size() * 2);
    for (const auto& [key, value] : v) {
      elems.push_back(From(key));
      elems.push_back(From(value));
    }
    return Map(std::move(elems));
  } else if constexpr (std::ranges::input_range<T>) {
    std::vector<FmtArg> elems;
    for (const auto& e : v) elems.push_back(From(e));
    return List(std::move(elems));
  } else {
    static_assert(sizeof(T) == 0, "no Go form for this type: give it a GoValue(const T&) free function");
  }
}

}  // namespace bridge::util
