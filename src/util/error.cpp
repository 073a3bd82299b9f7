/*
 * Builds errors from Asio codes and classifies them by kind or code, so that end of stream gets
 * one kind and text.
 */
#include "util/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace bridge::util {

Error EofError() { return Error{ErrorKind::Eof, "EOF"}; }

Error::Error(boost::system::error_code code) : code_(code) {
  if (code == boost::asio::error::eof) {
    *this = EofError();
    // The assignment above replaced code_ too, so the original code is put back.
    code_ = code;
  } else if (code) {
    text_ = code.message();
  }
}

bool IsEof(const Error& err) {
  return err.Kind() == ErrorKind::Eof || err.Code() == boost::asio::error::eof ||
         err.Code() == boost::asio::ssl::error::stream_truncated;
}

bool IsCancelled(const Error& err) { return err.Code() == boost::asio::error::operation_aborted; }

}  // namespace bridge::util
