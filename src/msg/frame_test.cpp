/*
 * Runs the frame reader and writer against a ScriptedConn, which serves prepared pieces to reads
 * and records each write. RunFor drives one coroutine at a time on a local io_context under the
 * kRun limit; the concurrency test spawns its own tasks and runs the context itself. Read tests
 * build their input with Prefix and Frame, then check the decoded message, the error text and the
 * bytes left behind. Write tests inspect the recorded writes, and the round-trip test feeds those
 * writes to a second connection, so both directions must agree on the format.
 */
#include "msg/frame.hpp"

#include "log/logger.hpp"
#include "support/scripted_conn.hpp"
#include "support/toolkit.hpp"
#include "util/format.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

namespace bridge::msg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RunFor;
using testsupport::ScriptedConn;
constexpr auto kRun = 5s;

// The size is passed to the string constructor because most prefixes contain zero bytes, and a
// plain C-string conversion would stop at the first one.
std::string Prefix(std::int64_t length) {
  unsigned char p[kLengthSize];
  EncodeLength(length, p);
  return std::string(reinterpret_cast<const char*>(p), kLengthSize);
}
// The length counts the envelope alone, not the eight prefix bytes: kPong gives a prefix of 28 and
// a frame of 36 bytes.
std::string Frame(std::string_view envelope) {
  return Prefix(std::int64_t(envelope.size())) + std::string(envelope);
}

// This text is exactly 28 bytes. Several cases write Prefix(28) or expect 36 bytes left over, so a
// change here must be carried into them.
constexpr std::string_view kPong = R"({"Type":"Pong","Payload":{}})";

TEST(Frame, LengthPrefixIsSignedLittleEndian) {
  EXPECT_EQ(Prefix(28), std::string("\x1c\0\0\0\0\0\0\0", 8));
  // 524288 is 0x80000, so the 8 lands in the third byte, lowest byte first. The explicit size of 8
  // keeps the embedded zero bytes in the expected string.
  EXPECT_EQ(Prefix(524288), std::string("\0\0\x08\0\0\0\0\0", 8));
  EXPECT_EQ(Prefix(-1), std::string(8, '\xff'));
  // The two low bytes differ, so a swapped order would show: they give 0x0201. The 0x80 in the
  // last byte sets the sign bit, making the decoded length negative.
  unsigned char p[kLengthSize] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(DecodeLength(p), std::int64_t(0x8000000000000201ull));
}

TEST(ReadMsg, Frames) {
  // Spaces after the closing brace are legal JSON whitespace, so the padded envelope still decodes
  // as a Pong while filling the size limit exactly. One more space gives the case that is just
  // over.
  const std::string atLimit = std::string(kPong) + std::string(524288 - kPong.size(), ' ');
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    bool into;  // ReadMsgInto a StartProxy
    std::string_view wantType, wantError;
    // Zero by default, meaning the read must consume the whole script. A case sets it when bytes
    // have to stay behind.
    std::size_t wantLeft = 0;  // bytes the reader must leave in the stream
  };
  // A length over the limit and a negative one both leave the body unread, but they fail
  // differently: the first yields an empty envelope that fails to decode, the second an error
  // naming the length. In "two frames, one read" the 36 bytes left are the complete second frame,
  // which shows that the reader does not take more than it needs even when both arrive together.
  const Case cases[] = {
      {"pong", {Frame(kPong)}, false, "Pong", ""},
      {"null payload", {Frame(R"({"Type":"Pong","Payload":null})")}, false, "Pong", ""},
      {"length 0", {Prefix(0)}, false, "", "unexpected end of JSON input"},
      {"length at the limit", {Frame(atLimit)}, false, "Pong", ""},
      {"one byte over the limit",
       {Prefix(524289), atLimit + " "},
       false,
       "",
       "unexpected end of JSON input",
       524289},
      {"negative length", {Prefix(-5), "abcde"}, false, "", "Invalid message length -5", 5},
      {"huge negative length", {Prefix(INT64_MIN)}, false, "", "Invalid message length -9223372036854775808"},
      {"unknown type",
       {Frame(R"({"Type":"Nope","Payload":{}})")},
       false,
       "",
       "Unsupported message type Nope"},
      {"unknown type, into", {Frame(R"({"Type":"Nope","Payload":{}})")}, true, "StartProxy", ""},
      {"upgrade by registry",
       {Frame(R"({"Type":"UpgradeToHTTP2Tunnel","Payload":{}})")},
       false,
       "",
       "Unsupported message type UpgradeToHTTP2Tunnel"},
      {"no payload", {Frame(R"({"Type":"Pong"})")}, false, "", "unexpected end of JSON input"},
      {"no payload, into", {Frame(R"({"Type":"StartProxy"})")}, true, "", "unexpected end of JSON input"},
      {"type not a string",
       {Frame(R"({"Type":5,"Payload":{}})")},
       false,
       "",
       "json: cannot unmarshal number into Go struct field Envelope.Type of type string"},
      {"member of the wrong type",
       {Frame(R"({"Type":"NewBridge","Payload":{"Port":40000}})")},
       false,
       "",
       "json: cannot unmarshal number into Go struct field NewBridge.Port of type string"},
      {"payload not an object",
       {Frame(R"({"Type":"Pong","Payload":"x"})")},
       false,
       "",
       "json: cannot unmarshal string into Go value of type msg.Pong"},
      {"envelope not an object",
       {Frame("[]")},
       false,
       "",
       "json: cannot unmarshal array into Go value of type msg.Envelope"},
      {"envelope not JSON",
       {Frame("Pong")},
       false,
       "",
       "invalid character 'P' looking for beginning of value"},
      {"case-insensitive envelope", {Frame(R"({"type":"Ping","payload":{"jwt":"t"}})")}, false, "Ping", ""},
      {"split delivery",
       {Prefix(28).substr(0, 3), Prefix(28).substr(3), std::string(kPong.substr(0, 10)),
        std::string(kPong.substr(10))},
       false,
       "Pong",
       ""},
      {"two frames, one read", {Frame(kPong) + Frame(kPong)}, false, "Pong", "", 36},
      {"nothing", {}, false, "", "EOF"},
      {"end within the prefix", {Prefix(28).substr(0, 5)}, false, "", "EOF"},
      {"end within the envelope",
       {Prefix(28), std::string(kPong.substr(0, 10))},
       false,
       "",
       "Expected to read 28 bytes, but only read 10"},
  };
  // Each case gets a new io_context and connection, so bytes left unread by one case cannot reach
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto peer = std::make_shared<ScriptedConn>(io.get_executor(), c.pieces);
    std::string gotType, gotError;
    if (c.into) {
      StartProxy start{"keep", "keep"};
      start = StartProxy{};
      auto err = RunFor(io, ReadMsgInto(*peer, start), kRun).value();
      gotError = err.Text();
      if (!err) {
        gotType = "StartProxy";
        EXPECT_EQ(start.Url, "");
        EXPECT_EQ(start.ClientAddr, "");
      }
    } else {
      auto got = RunFor(io, ReadMsg(*peer), kRun).value();
      gotType = got ? std::string(TypeName(*got)) : "";
      gotError = got ? "" : got.error().Text();
    }
    EXPECT_EQ(gotType, c.wantType);
    EXPECT_EQ(gotError, c.wantError);
    // Checked on failures too, since where the stream stands after an error is part of the
    // expected behaviour.
    EXPECT_EQ(peer->Remaining(), c.wantLeft);
  }
}

// ReadMsg refuses UpgradeToHTTP2Tunnel as an unsupported type, yet reading into a record of that
// kind works because the caller supplies the shape. The second frame goes further: it is labelled
// Pong but fills a RegProxy, and its unknown member "Other" is skipped.
TEST(ReadMsgInto, FillsTheCallersRecordWhateverTheType) {
  asio::io_context io;
  auto peer = std::make_shared<ScriptedConn>(
      io.get_executor(),
      std::vector<std::string>{
          Frame(R"({"Type":"UpgradeToHTTP2Tunnel","Payload":{"Error":"exists","ErrorCode":2}})"),
          Frame(R"({"Type":"Pong","Payload":{"ClientId":"c","JWT":"t","Other":1}})")});
  UpgradeToHTTP2Tunnel up;
  ASSERT_FALSE(RunFor(io, ReadMsgInto(*peer, up), kRun).value());
  EXPECT_EQ(up.Error, "exists");
  EXPECT_EQ(up.ErrorCode, 2);
  RegProxy reg;
  ASSERT_FALSE(RunFor(io, ReadMsgInto(*peer, reg), kRun).value());
  EXPECT_EQ(reg.ClientId, "c");
  EXPECT_EQ(reg.JWT, "t");
}

// The third frame announces 40 bytes but delivers 12 before the connection is reset, so the token
// is cut off in the middle of its string. That partial text is logged as well and has to be masked
// without a closing quote to guide it.
TEST(ReadMsg, LogLinesNeverShowTokens) {
  asio::io_context io;
  auto peer = std::make_shared<ScriptedConn>(
      io.get_executor(),
      std::vector<std::string>{
          Frame(R"({"Type":"AuthResp","Payload":{"ClientId":"c","JWT":"secret.jwt.value"}})"),
          Frame(R"({"Type":"Ping","Payload":{"jwt" : "secret-2"}})"), Prefix(40), "{\"JWT\":\"secr"},
      util::Error{asio::error::connection_reset});
  auto first = RunFor(io, ReadMsg(*peer), kRun).value();
  ASSERT_TRUE(first);
  // Masking applies to the logged text alone; the decoded record still carries the real token.
  EXPECT_EQ(std::get<AuthResp>(*first).JWT, "secret.jwt.value");
  ASSERT_TRUE(RunFor(io, ReadMsg(*peer), kRun).value());
  auto failed = RunFor(io, ReadMsg(*peer), kRun).value();
  ASSERT_FALSE(failed);
  // The original error code has to survive the read, so that a caller can tell a reset from other
  // failures.
  EXPECT_EQ(failed.error().Code(), asio::error::connection_reset);

  const auto lines = peer->LogLines();
  // One debug line for each of the two good frames, then two for the failed one: the partial
  // envelope and the error.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, R"(Read message {"Type":"AuthResp","Payload":{"ClientId":"c","JWT":"****"}})");
  EXPECT_EQ(lines[0].first, log::Level::Debug);
  EXPECT_EQ(lines[1].second, R"(Read message {"Type":"Ping","Payload":{"jwt" : "****"}})");
  EXPECT_EQ(lines[2].second, R"(Read message {"JWT":"****)");
  EXPECT_EQ(lines[3].first, log::Level::Error);
  EXPECT_EQ(lines[3].second, "Error while reading the message " + failed.error().Text());
  // "secr" is the common start of all three scripted tokens, so this one search covers the
  // complete values and the cut-off one.
  for (const auto& [level, text] : lines) EXPECT_EQ(text.find("secr"), std::string::npos) << text;
}

TEST(MaskSecrets, MasksTokenAndPasswordMembersOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Member names decide, not values: "JWT" as the value of ClientId stays. An escaped quote does
  // not end the masked value, so a\"b is replaced whole. Empty strings, numbers and text that is
  // not JSON come back unchanged.
  const Case cases[] = {
      {R"({"JWT":"a","ClientId":"JWT"})", R"({"JWT":"****","ClientId":"JWT"})"},
      {R"({"TamsorinAuthToken":"a","x":{"AuthToken":"b","AuthPassword":"c","AuthEmail":"e"}})",
       R"({"TamsorinAuthToken":"****","x":{"AuthToken":"****","AuthPassword":"****","AuthEmail":"e"}})"},
      {R"({"JWT":"a\"b","n":1})", R"({"JWT":"****","n":1})"},
      {R"({"JWT":"","JWT":5})", R"({"JWT":"","JWT":5})"},
      {"not json \"JWT", "not json \"JWT"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want);
}

TEST(WriteMsg, WritesPrefixAndEnvelopeSeparately) {
  asio::io_context io;
  auto c = std::make_shared<ScriptedConn>(io.get_executor());
  // WriteMsg is an ordinary function that packs the message before handing back the coroutine, so
  // the temporary Pong need not live while the write runs.
  ASSERT_FALSE(RunFor(io, WriteMsg(*c, Pong{}), kRun).value());
  ASSERT_EQ(c->Writes.size(), 2u);
  EXPECT_EQ(c->Writes[0], Prefix(28));
  EXPECT_EQ(c->Writes[1], kPong);
  // A successful write logs nothing, unlike a read.
  EXPECT_TRUE(c->LogLines().empty());
}

TEST(WriteMsg, Failures) {
  struct Case {
    std::string_view name;
    Message msg;
    std::size_t failAt;
    std::string_view wantError;
    std::size_t wantWrites;
  };
  // failAt is the zero-based index of the write that fails, and SIZE_MAX lets them all through.
  // Infinity has no JSON form, so the first case fails while packing and must not leave even a
  // prefix on the connection. When the envelope write fails, the prefix has already gone out,
  // hence one recorded write.
  const Case cases[] = {
      {"encoding", ClientInfo{.ServerVersion = std::numeric_limits<double>::infinity()}, SIZE_MAX,
       "json: unsupported value: +Inf", 0},
      {"prefix", Pong{}, 0, "Broken pipe", 0},
      {"envelope", Pong{}, 1, "Broken pipe", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = std::make_shared<ScriptedConn>(io.get_executor());
    conn->FailWriteAt = c.failAt;
    EXPECT_EQ(RunFor(io, WriteMsg(*conn, c.msg), kRun).value().Text(), c.wantError);
    EXPECT_EQ(conn->Writes.size(), c.wantWrites);
    // The lock is given back on every way out: the next frame goes through.
    conn->FailWriteAt = SIZE_MAX;
    EXPECT_FALSE(RunFor(io, WriteMsg(*conn, Pong{}), kRun).value());
  }
}

TEST(WriteMsg, RoundTripsThroughReadMsg) {
  const Message messages[] = {
      Auth{"5", "4.0", "https://api", "tok", "", "windows", "amd64", "cid", 250},
      ReqBridge{"r", "", tamsorin::AccessInfo{"tok", util::Time::Unix(1622572200), "", "", "https://a"}, "",
                7, 9, "lab", false, "socks", "j"},
      NewBridge{"r", "40000", "", 0},
      Ping{"h.p.s"},
      ReconnectClientResp{},
      ClientInfo{"h", 2.5, 1, "", "", "", 0},
  };
  asio::io_context io;
  auto writer = std::make_shared<ScriptedConn>(io.get_executor());
  for (const auto& m : messages) ASSERT_FALSE(RunFor(io, WriteMsg(*writer, m), kRun).value());
  // The recorded writes become the read script as they are, prefix and envelope alternating.
  auto reader = std::make_shared<ScriptedConn>(io.get_executor(), writer->Writes);
  for (const auto& m : messages) {
    auto got = RunFor(io, ReadMsg(*reader), kRun).value();
    ASSERT_TRUE(got) << got.error().Text();
    // Comparing packed text covers every encoded member of every record kind with one check.
    EXPECT_EQ(*Pack(*got), *Pack(m));
  }
  EXPECT_EQ(reader->Remaining(), 0u);
}

// Four tasks send 25 frames each over one connection whose writes yield, giving the other tasks a
// chance to run between a prefix and its envelope.
TEST(WriteMsg, ConcurrentWritersNeverInterleaveFrames) {
  asio::io_context io;
  auto c = std::make_shared<ScriptedConn>(io.get_executor());
  c->YieldInWrites = true;
  constexpr int kWriters = 4, kFrames = 25;
  // Plain integers are enough because all the tasks run on the one thread that calls run_for.
  int failures = 0, finished = 0;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable is gone by the time the
    // coroutine runs; the other captures are locals that outlive the run.
    asio::co_spawn(
        io,
        [&, w]() -> asio::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            // Envelopes of different lengths, so a misplaced prefix cannot go unnoticed. The
            // record is a named local: g++ 12 mishandles such temporaries inside co_await.
            Message m = NewBridge{std::string(w + 1, 'r'), std::to_string(i), "", 0};
            util::Error err = co_await WriteMsg(*c, std::move(m));
            if (err) ++failures;
          }
          ++finished;
        },
        asio::detached);
  }
  // The time limit turns a lock that is never released into a failed count of finished tasks
  // instead of a hanging test.
  io.run_for(10s);
  ASSERT_EQ(finished, kWriters);
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(c->Writes.size(), std::size_t(2 * kWriters * kFrames));
  // Even entries must be prefixes and odd ones envelopes, 200 writes for 100 frames. If another
  // task slipped in between, the entry after a prefix would have the wrong size or would not
  // decode.
  for (std::size_t i = 0; i < c->Writes.size(); i += 2) {
    ASSERT_EQ(c->Writes[i].size(), kLengthSize) << "write " << i;
    unsigned char p[kLengthSize];
    std::memcpy(p, c->Writes[i].data(), kLengthSize);
    ASSERT_EQ(DecodeLength(p), std::int64_t(c->Writes[i + 1].size())) << "write " << i;
    auto m = unpack(c->Writes[i + 1]);
    ASSERT_TRUE(m) << c->Writes[i + 1];
    EXPECT_EQ(TypeName(*m), "NewBridge");
  }
}

}  // namespace
}  // namespace bridge::msg
