#include "util/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace bridge::util {

Error::Error(boost::system::error_code code) : code_(code) {
  if (code == boost::asio::error::eof) {
    text_ = "EOF";  // the peer's orderly close reads the same everywhere in our logs
  } else if (code) {
    text_ = code.message();
  }
}

bool IsEof(const Error& err) {
  return err.Code() == boost::asio::error::eof || err.Code() == boost::asio::ssl::error::stream_truncated ||
         err.Text() == "EOF";
}

bool IsCancelled(const Error& err) { return err.Code() == boost::asio::error::operation_aborted; }

}  // namespace bridge::util
