#include "util/error.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

namespace bridge::util {
namespace {

TEST(Error, EmptyIsSuccessAndCodesKeepTheirKind) {
  EXPECT_FALSE(Error{});
  Error eof{boost::asio::error::eof};
  EXPECT_TRUE(eof);
  EXPECT_TRUE(IsEof(eof));
  EXPECT_EQ(eof.Text(), "EOF");
  EXPECT_EQ(eof.Kind(), ErrorKind::Eof);
  // The kind says end of stream, not the words: the same text from elsewhere is no end.
  EXPECT_TRUE(IsEof(EofError()));
  EXPECT_FALSE(IsEof(Error{"EOF"}));
  Error refused{boost::asio::error::connection_refused};
  EXPECT_FALSE(IsEof(refused));
  EXPECT_EQ(refused.Text(), "Connection refused");
  Result<int> r = Error{"boom"};
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace bridge::util
