#pragma once
// A connection that plays a script, for tests of code that reads and writes a Conn: reads
// serve the given pieces (a read never crosses a piece boundary and takes at most MaxRead
// bytes), then end with the given error; writes are logged, the one numbered FailWriteAt
// (from 0) fails, and a write that would take it past TakeAtMost bytes in all waits, whole
// (as on a peer that stopped reading), until Release or Close. Its logger keeps every record; Close is
// recorded.

#include "conn/conn.hpp"
#include "log/logger.hpp"
#include "support/recording_sink.hpp"
#include "util/signal.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bridge::testsupport {

class ScriptedConn final : public conn::Conn {
 public:
  explicit ScriptedConn(boost::asio::any_io_executor ex, std::vector<std::string> pieces = {},
                        util::Error end = util::Error{boost::asio::error::eof})
      : ex_(std::move(ex)),
        pieces_(pieces.begin(), pieces.end()),
        end_(std::move(end)),
        moved_(ex_),
        sink_(std::make_shared<log::testing::RecordingSink>()),
        logger_(std::make_shared<log::BridgeLogger>(sink_, log::Level::Debug)) {}

  // The script.
  std::size_t MaxRead = SIZE_MAX;
  std::size_t FailWriteAt = SIZE_MAX;
  // Writes yield to the executor before and after they are logged, so that concurrent writers
  // get every chance to interleave.
  bool YieldInWrites = false;
  // When set, reads after the script throw this text (as a fault deep in a read path would)
  // instead of ending with the end error.
  std::string ThrowAtEnd;
  std::size_t TakeAtMost = SIZE_MAX;
  void Release() {
    TakeAtMost = SIZE_MAX;
    moved_.Wake();
  }

  // What happened.
  std::vector<std::string> Writes;
  std::size_t Taken = 0;
  bool WriteWaiting = false;
  bool Closed = false;
  std::size_t Remaining() const {
    std::size_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  std::vector<std::pair<log::Level, std::string>> LogLines() const {
    std::vector<std::pair<log::Level, std::string>> lines;
    for (const auto& r : sink_->Records()) lines.emplace_back(r.level, r.message);
    return lines;
  }

  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty() && !ThrowAtEnd.empty()) throw std::runtime_error(ThrowAtEnd);
    if (pieces_.empty()) co_return end_;
    std::string& piece = pieces_.front();
    const std::size_t n = std::min({buf.size(), piece.size(), MaxRead});
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    co_return n;
  }
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override {
    if (YieldInWrites) co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    if (FailWriteAt == Writes.size()) co_return util::Error{boost::asio::error::broken_pipe};
    while (Taken + buf.size() > TakeAtMost && !Closed) {
      WriteWaiting = true;
      co_await moved_.Wait();
    }
    WriteWaiting = false;
    if (Closed) co_return util::Error{boost::asio::error::broken_pipe};
    Writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    Taken += buf.size();
    if (YieldInWrites) co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    co_return buf.size();
  }

  util::Error Close() override {
    Closed = true;
    moved_.Wake();
    return {};
  }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }
  void AddWithTags(const conn::Tags&) override {}
  util::Error CloseRead() override { return {}; }
  metrics::Interval GetInverval() const override { return {}; }
  std::shared_ptr<log::BridgeLogger> GetLogger() const override { return logger_; }
  std::int64_t GetPipeStartTime() const override { return 0; }
  std::shared_ptr<conn::Stream> GetRawConnection() override { return nullptr; }
  boost::asio::ip::tcp::socket* GetRawTCPConnection() override { return nullptr; }
  std::shared_ptr<conn::Reader> GetReaderToPipe() override { return shared_from_this(); }
  std::int64_t GetReceivedByBridgeTime() const override { return 0; }
  std::string GetType() const override { return "ctl"; }
  std::shared_ptr<conn::Writer> GetWriterToPipe() override { return shared_from_this(); }
  std::string Id() const override { return "ctl:test"; }
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(boost::asio::mutable_buffer) override {
    return -1;
  }
  boost::asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int) override { co_return util::Error{}; }
  void SetInterval(metrics::Interval) override {}
  void SetPipeStartTime(std::int64_t) override {}
  void SetReceivedByBridgeTime(std::int64_t) override {}
  void SetType(std::string) override {}

 private:
  boost::asio::any_io_executor ex_;
  std::deque<std::string> pieces_;
  util::Error end_;
  util::Signal moved_;  // the write limit was lifted or the connection closed
  std::shared_ptr<log::testing::RecordingSink> sink_;
  std::shared_ptr<log::BridgeLogger> logger_;
};

}  // namespace bridge::testsupport
