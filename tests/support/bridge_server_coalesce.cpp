/*
 * Wraps a connection so that the first bytes written to it leave in a single write of the inner
 * connection. Writes are gathered in one buffer, each reported as done, until the buffer holds a
 * length-prefixed control frame, the HTTP/2 preface and whole frames up to a HEADERS frame. The
 * write that completes this sequence reports the total size to the callback and sends the buffer;
 * later writes go straight through. Reads and the remaining calls are forwarded throughout, so a
 * read does not push held bytes out.
 */
#include "support/bridge_server_coalesce.hpp"

#include "msg/frame.hpp"

#include <cstdint>
#include <string>

namespace bridge::testsupport {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::uint8_t kHeadersFrame = 0x1;

class Coalescing final : public conn::Conn {
 public:
  Coalescing(std::shared_ptr<conn::Conn> inner, std::function<void(std::size_t)> onFlush)
      : inner_(std::move(inner)), onFlush_(std::move(onFlush)) {}

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer buf) override {
    // Keeps the wrapper, and with it held_, alive while the coroutine is suspended in the inner
    // write.
    auto self = shared_from_this();
    if (released_) co_return co_await inner_->Write(buf);
    held_.append(static_cast<const char*>(buf.data()), buf.size());
    // The caller is told its bytes were written although they are only held, so it goes on to
    // produce the next part.
    if (!complete()) co_return buf.size();
    // Set before the suspension below: a write that starts meanwhile must not append to held_,
    // whose storage the inner write is still reading.
    released_ = true;
    // Runs before the write, so the size is reported even if the write then fails.
    if (onFlush_) onFlush_(held_.size());
    auto n = co_await inner_->Write(asio::buffer(held_));
    if (!n) co_return n.error();
    // Counts only this call's bytes; the earlier ones were already reported to their callers.
    co_return buf.size();
  }
  util::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  util::Error SetDeadline(conn::Deadline t) override { return inner_->SetDeadline(t); }
  util::Error SetReadDeadline(conn::Deadline t) override { return inner_->SetReadDeadline(t); }
  util::Error SetWriteDeadline(conn::Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  void AddWithTags(const conn::Tags& tags) override { inner_->AddWithTags(tags); }
  util::Error CloseRead() override { return inner_->CloseRead(); }
  metrics::Interval GetInverval() const override { return inner_->GetInverval(); }
  std::shared_ptr<log::BridgeLogger> GetLogger() const override { return inner_->GetLogger(); }
  std::int64_t GetPipeStartTime() const override { return inner_->GetPipeStartTime(); }
  std::shared_ptr<conn::Stream> GetRawConnection() override { return inner_->GetRawConnection(); }
  asio::ip::tcp::socket* GetRawTCPConnection() override { return inner_->GetRawTCPConnection(); }
  // Returns the wrapper, as GetWriterToPipe does, so piped writes also pass through the holding
  // logic.
  std::shared_ptr<conn::Reader> GetReaderToPipe() override { return shared_from_this(); }
  std::int64_t GetReceivedByBridgeTime() const override { return inner_->GetReceivedByBridgeTime(); }
  std::string GetType() const override { return inner_->GetType(); }
  std::shared_ptr<conn::Writer> GetWriterToPipe() override { return shared_from_this(); }
  std::string Id() const override { return inner_->Id(); }
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(asio::mutable_buffer b) override {
    return inner_->ReadFromRingBufferWithoutAdvance(b);
  }
  asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int n) override {
    return inner_->ReadHeadersAndPipeRingBuffer(n);
  }
  void SetInterval(metrics::Interval i) override { inner_->SetInterval(i); }
  void SetPipeStartTime(std::int64_t t) override { inner_->SetPipeStartTime(t); }
  void SetReceivedByBridgeTime(std::int64_t t) override { inner_->SetReceivedByBridgeTime(t); }
  void SetType(std::string typ) override { inner_->SetType(std::move(typ)); }

 private:
  // One whole control frame, the preface, then whole HTTP/2 frames up to a HEADERS frame.
  bool complete() const {
    if (held_.size() < msg::kLengthSize) return false;
    unsigned char prefix[msg::kLengthSize];
    for (std::size_t i = 0; i < msg::kLengthSize; ++i) prefix[i] = static_cast<unsigned char>(held_[i]);
    // Offset of the first HTTP/2 frame. It may lie beyond the held bytes, in which case the loop
    // does not run and holding continues.
    std::size_t at = msg::kLengthSize + static_cast<std::size_t>(msg::DecodeLength(prefix)) + kPrefaceSize;
    auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(held_[i]); };
    while (at + 9 <= held_.size()) {
      // The 24-bit big-endian payload length, without the 9-byte header: bytes 0, 1, 2 give 258,
      // so a frame at offset 100 ends at 367.
      const std::size_t length =
          (std::size_t{byte(at)} << 16) | (std::size_t{byte(at + 1)} << 8) | byte(at + 2);
      const std::size_t end = at + 9 + length;
      if (end > held_.size()) return false;
      if (byte(at + 3) == kHeadersFrame) return true;
      at = end;
    }
    return false;
  }

  std::shared_ptr<conn::Conn> inner_;
  std::function<void(std::size_t)> onFlush_;
  std::string held_;
  // Goes from false to true once and never back, so one connection is coalesced at most once.
  bool released_ = false;
};

}  // namespace

std::shared_ptr<conn::Conn> CoalescingConn(std::shared_ptr<conn::Conn> inner,
                                           std::function<void(std::size_t)> onFlush) {
  return std::make_shared<Coalescing>(std::move(inner), std::move(onFlush));
}

}  // namespace bridge::testsupport
