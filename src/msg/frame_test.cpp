#include "msg/frame.hpp"

#include "log/logger.hpp"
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

class RecordingSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const log::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back({e.level, std::string(e.message)});
  }
  std::vector<std::pair<log::Level, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Serves the given pieces, one read never crossing a piece boundary, then `end`; records each
// write call. Writes may yield first, so that concurrent writers get every chance to interleave.
class ScriptedConn final : public conn::Conn {
 public:
  ScriptedConn(asio::any_io_executor ex, std::vector<std::string> pieces = {},
               util::Error end = util::Error{asio::error::eof})
      : ex_(std::move(ex)),
        pieces_(pieces.begin(), pieces.end()),
        end_(std::move(end)),
        sink_(std::make_shared<RecordingSink>()),
        logger_(std::make_shared<log::BridgeLogger>(sink_, log::Level::Debug)) {}

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) co_return end_;
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    co_return n;
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer buf) override {
    if (yieldInWrites) co_await asio::post(ex_, asio::use_awaitable);
    if (failWriteAt == writes.size()) co_return util::Error{asio::error::broken_pipe};
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    if (yieldInWrites) co_await asio::post(ex_, asio::use_awaitable);
    co_return buf.size();
  }

  std::size_t Remaining() const {
    std::size_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  std::vector<std::pair<log::Level, std::string>> LogLines() const { return sink_->Lines(); }

  std::vector<std::string> writes;
  std::size_t failWriteAt = SIZE_MAX;
  bool yieldInWrites = false;

  util::Error Close() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AddWithTags(const conn::Tags&) override {}
  util::Error CloseRead() override { return {}; }
  metrics::Interval GetInverval() const override { return {}; }
  std::shared_ptr<log::BridgeLogger> GetLogger() const override { return logger_; }
  std::int64_t GetPipeStartTime() const override { return 0; }
  std::shared_ptr<conn::Stream> GetRawConnection() override { return nullptr; }
  asio::ip::tcp::socket* GetRawTCPConnection() override { return nullptr; }
  std::shared_ptr<conn::Reader> GetReaderToPipe() override { return shared_from_this(); }
  std::int64_t GetReceivedByBridgeTime() const override { return 0; }
  std::string GetType() const override { return "ctl"; }
  std::shared_ptr<conn::Writer> GetWriterToPipe() override { return shared_from_this(); }
  std::string Id() const override { return "ctl:test"; }
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(asio::mutable_buffer) override { return -1; }
  asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int) override { co_return util::Error{}; }
  void SetInterval(metrics::Interval) override {}
  void SetPipeStartTime(std::int64_t) override {}
  void SetReceivedByBridgeTime(std::int64_t) override {}
  void SetType(std::string) override {}

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> pieces_;
  util::Error end_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<log::BridgeLogger> logger_;
};

std::string Prefix(std::int64_t length) {
  unsigned char p[kLengthSize];
  EncodeLength(length, p);
  return std::string(reinterpret_cast<const char*>(p), kLengthSize);
}
std::string Frame(std::string_view envelope) {
  return Prefix(std::int64_t(envelope.size())) + std::string(envelope);
}

template <class T>
T RunFor(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run_for(5s);
  if (!result) throw std::runtime_error("task did not finish in 5s");
  return std::move(*result);
}

constexpr std::string_view kPong = R"({"Type":"Pong","Payload":{}})";

TEST(Frame, LengthPrefixIsSignedLittleEndian) {
  EXPECT_EQ(Prefix(28), std::string("\x1c\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(Prefix(524288), std::string("\0\0\x08\0\0\0\0\0", 8));
  EXPECT_EQ(Prefix(-1), std::string(8, '\xff'));
  unsigned char p[kLengthSize] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(DecodeLength(p), std::int64_t(0x8000000000000201ull));
}

TEST(ReadMsg, Frames) {
  const std::string atLimit = std::string(kPong) + std::string(524288 - kPong.size(), ' ');
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    bool into;  // ReadMsgInto a StartProxy
    std::string_view wantType, wantError;
    std::size_t wantLeft = 0;  // bytes the reader must leave in the stream
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto peer = std::make_shared<ScriptedConn>(io.get_executor(), c.pieces);
    std::string gotType, gotError;
    if (c.into) {
      StartProxy start{"keep", "keep"};
      start = StartProxy{};
      auto err = RunFor(io, ReadMsgInto(*peer, start));
      gotError = err.Text();
      if (!err) {
        gotType = "StartProxy";
        EXPECT_EQ(start.Url, "");
        EXPECT_EQ(start.ClientAddr, "");
      }
    } else {
      auto got = RunFor(io, ReadMsg(*peer));
      gotType = got ? std::string(TypeName(*got)) : "";
      gotError = got ? "" : got.error().Text();
    }
    EXPECT_EQ(gotType, c.wantType);
    EXPECT_EQ(gotError, c.wantError);
    EXPECT_EQ(peer->Remaining(), c.wantLeft);
  }
}

TEST(ReadMsgInto, FillsTheCallersRecordWhateverTheType) {
  asio::io_context io;
  auto peer = std::make_shared<ScriptedConn>(
      io.get_executor(),
      std::vector<std::string>{
          Frame(R"({"Type":"UpgradeToHTTP2Tunnel","Payload":{"Error":"exists","ErrorCode":2}})"),
          Frame(R"({"Type":"Pong","Payload":{"ClientId":"c","JWT":"t","Other":1}})")});
  UpgradeToHTTP2Tunnel up;
  ASSERT_FALSE(RunFor(io, ReadMsgInto(*peer, up)));
  EXPECT_EQ(up.Error, "exists");
  EXPECT_EQ(up.ErrorCode, 2);
  RegProxy reg;
  ASSERT_FALSE(RunFor(io, ReadMsgInto(*peer, reg)));
  EXPECT_EQ(reg.ClientId, "c");
  EXPECT_EQ(reg.JWT, "t");
}

TEST(ReadMsg, LogLinesNeverShowTokens) {
  asio::io_context io;
  auto peer = std::make_shared<ScriptedConn>(
      io.get_executor(),
      std::vector<std::string>{
          Frame(R"({"Type":"AuthResp","Payload":{"ClientId":"c","JWT":"secret.jwt.value"}})"),
          Frame(R"({"Type":"Ping","Payload":{"jwt" : "secret-2"}})"), Prefix(40), "{\"JWT\":\"secr"},
      util::Error{asio::error::connection_reset});
  auto first = RunFor(io, ReadMsg(*peer));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<AuthResp>(*first).JWT, "secret.jwt.value");
  ASSERT_TRUE(RunFor(io, ReadMsg(*peer)));
  auto failed = RunFor(io, ReadMsg(*peer));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), asio::error::connection_reset);

  const auto lines = peer->LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, R"(Read message {"Type":"AuthResp","Payload":{"ClientId":"c","JWT":"****"}})");
  EXPECT_EQ(lines[0].first, log::Level::Debug);
  EXPECT_EQ(lines[1].second, R"(Read message {"Type":"Ping","Payload":{"jwt" : "****"}})");
  EXPECT_EQ(lines[2].second, R"(Read message {"JWT":"****)");
  EXPECT_EQ(lines[3].first, log::Level::Error);
  EXPECT_EQ(lines[3].second, "Error while reading the message " + failed.error().Text());
  for (const auto& [level, text] : lines) EXPECT_EQ(text.find("secr"), std::string::npos) << text;
}

TEST(MaskSecrets, MasksTokenAndPasswordMembersOnly) {
  struct Case {
    std::string_view in, want;
  };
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
  ASSERT_FALSE(RunFor(io, WriteMsg(*c, Pong{})));
  ASSERT_EQ(c->writes.size(), 2u);
  EXPECT_EQ(c->writes[0], Prefix(28));
  EXPECT_EQ(c->writes[1], kPong);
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
    conn->failWriteAt = c.failAt;
    EXPECT_EQ(RunFor(io, WriteMsg(*conn, c.msg)).Text(), c.wantError);
    EXPECT_EQ(conn->writes.size(), c.wantWrites);
    // The lock is given back on every way out: the next frame goes through.
    conn->failWriteAt = SIZE_MAX;
    EXPECT_FALSE(RunFor(io, WriteMsg(*conn, Pong{})));
  }
}

TEST(WriteMsg, RoundTripsThroughReadMsg) {
  const Message messages[] = {
      Auth{"5", "4.0", "https://api", "tok", "", "windows", "amd64", "cid", 250},
      ReqBridge{"r", "", tamsorin::AccessInfo{"tok", tamsorin::Time::Unix(1622572200), "", "", "https://a"},
                "", 7, 9, "lab", false, "socks", "j"},
      NewBridge{"r", "40000", "", 0},
      Ping{"h.p.s"},
      ReconnectClientResp{},
      ClientInfo{"h", 2.5, 1, "", "", "", 0},
  };
  asio::io_context io;
  auto writer = std::make_shared<ScriptedConn>(io.get_executor());
  for (const auto& m : messages) ASSERT_FALSE(RunFor(io, WriteMsg(*writer, m)));
  auto reader = std::make_shared<ScriptedConn>(io.get_executor(), writer->writes);
  for (const auto& m : messages) {
    auto got = RunFor(io, ReadMsg(*reader));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*Pack(*got), *Pack(m));
  }
  EXPECT_EQ(reader->Remaining(), 0u);
}

TEST(WriteMsg, ConcurrentWritersNeverInterleaveFrames) {
  asio::io_context io;
  auto c = std::make_shared<ScriptedConn>(io.get_executor());
  c->yieldInWrites = true;
  constexpr int kWriters = 4, kFrames = 25;
  int failures = 0, finished = 0;
  for (int w = 0; w < kWriters; ++w) {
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
  io.run_for(10s);
  ASSERT_EQ(finished, kWriters);
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(c->writes.size(), std::size_t(2 * kWriters * kFrames));
  for (std::size_t i = 0; i < c->writes.size(); i += 2) {
    ASSERT_EQ(c->writes[i].size(), kLengthSize) << "write " << i;
    unsigned char p[kLengthSize];
    std::memcpy(p, c->writes[i].data(), kLengthSize);
    ASSERT_EQ(DecodeLength(p), std::int64_t(c->writes[i + 1].size())) << "write " << i;
    auto m = unpack(c->writes[i + 1]);
    ASSERT_TRUE(m) << c->writes[i + 1];
    EXPECT_EQ(TypeName(*m), "NewBridge");
  }
}

}  // namespace
}  // namespace bridge::msg
