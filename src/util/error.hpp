#pragma once
// Errors as values: an expected failure is returned, never thrown.

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace bridge::util {

// The failures callers act on, as values: code branches on the kind, never on the text.
enum class ErrorKind {
  Other,
  // The peer's orderly end of stream (also an empty JSON stream).
  Eof,
  // The work goes on elsewhere and this task ends without a word: the control loop queued a
  // follow-up connect event ("Bridge already exists").
  HandedOver,
};

// Empty on success, like the system's own error values; %v prints Text().
// Code() and Kind() are kept so callers branch on values while logs show texts.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  Error(boost::system::error_code code);  // NOLINT: implicit, the one translation from Asio
  Error(boost::system::error_code code, std::string text) : text_(std::move(text)), code_(code) {}

  explicit operator bool() const { return !text_.empty() || code_.failed(); }
  const std::string& Text() const { return text_; }
  boost::system::error_code Code() const { return code_; }
  ErrorKind Kind() const { return kind_; }

  // The kind follows from the text or the code wherever an error is made, so it takes no part.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_ && a.code_ == b.code_; }

 private:
  std::string text_;
  boost::system::error_code code_;
  ErrorKind kind_ = ErrorKind::Other;
};

// "EOF", of kind Eof: what an orderly end of stream reads as everywhere in our logs.
Error EofError();

// End of stream from the peer (an orderly close), as opposed to a failure.
bool IsEof(const Error& err);
// The operation was aborted by a local Close or cancellation.
bool IsCancelled(const Error& err);

// Holds a T or an Error; `if (r)` is true when it holds a T.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace bridge::util
