// How a frame read ends when the peer goes away part-way, on a real loopback connection: only
// a failed envelope read is logged, and an end before any envelope byte is such a failure.

#include "msg/frame.hpp"
#include "support/conn_doubles.hpp"
#include "support/loopback.hpp"
#include "support/recording_sink.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::msg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string Prefix(std::int64_t length) {
  unsigned char p[kLengthSize];
  EncodeLength(length, p);
  return std::string(reinterpret_cast<const char*>(p), kLengthSize);
}

TEST(ReadMsg, PeerEndingPartWayThroughAFrame) {
  struct Case {
    const char* name;
    std::string sent;  // then the peer closes
    std::string wantError;
    bool wantReadFailureLogged;
  };
  const Case cases[] = {
      {"within the prefix", Prefix(28).substr(0, 5), "EOF", false},
      {"before the first envelope byte", Prefix(28), "EOF", true},
      {"within the envelope", Prefix(28) + R"({"Type":"P)", "Expected to read 28 bytes, but only read 10",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::RecordGlobalLog logged;  // the connection's logger derives from it
    asio::io_context io;
    auto pair = conn::testing::MakeLoopbackPair(io, "ctl");
    asio::write(pair.peer, asio::buffer(c.sent));
    pair.peer.close();
    auto got = testsupport::RunFor(io, ReadMsg(*pair.conn), 5s);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), c.wantError);
    EXPECT_EQ(util::IsEof(got->error()), c.wantError == "EOF");
    std::vector<std::string> errors;
    for (const auto& r : logged.Records()) {
      if (r.level == log::Level::Error) errors.push_back(r.message);
    }
    if (c.wantReadFailureLogged) {
      EXPECT_EQ(errors, std::vector<std::string>{"Error while reading the message EOF"});
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
  }
}

}  // namespace
}  // namespace bridge::msg
