// Peer bytes through the frame reader and the envelope decoder.
//
// Input: the first byte sets how many bytes one read returns at most (0: as many as asked),
// so deliveries cut at every place get explored; the rest is the byte stream, read as up to
// four frames in a row.

#include "log/logger.hpp"
#include "msg/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace {

namespace asio = boost::asio;
using namespace bridge;

class BytesReader final : public conn::Reader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ == size_) co_return util::Error{asio::error::eof};
    std::size_t n = std::min(buf.size(), size_ - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, pos_ = 0, piece_;
};

class DiscardSink final : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Every decoded record must encode, and decode again to the same envelope. ClientInfo is left
// out: its float may come back one unit in the last place off.
void checkRoundTrip(const msg::Message& m) {
  if (std::holds_alternative<msg::ClientInfo>(m)) return;
  auto packed = msg::Pack(m);
  if (!packed) return;  // e.g. a time whose year leaves 0..9999 once shown in its zone
  auto again = msg::unpack(*packed);
  if (!again) std::abort();
  auto repacked = msg::Pack(*again);
  if (!repacked || *repacked != *packed) std::abort();
}

asio::awaitable<void> readFrames(BytesReader& r, const log::BridgeLogger& logger) {
  for (int i = 0; i < 4; ++i) {
    auto envelope = co_await msg::readMsgShared(r, &logger);
    if (!envelope) co_return;
    if (envelope->size() > static_cast<std::size_t>(msg::maxMessageSize)) std::abort();
    auto m = msg::unpack(*envelope);
    if (m) checkRoundTrip(*m);
    msg::UpgradeToHTTP2Tunnel up;
    (void)msg::unpack(*envelope, msg::ShapeOf<msg::UpgradeToHTTP2Tunnel>(), &up);
    msg::ReqBridge bridge;
    (void)msg::unpack(*envelope, msg::ShapeOf<msg::ReqBridge>(), &bridge);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const log::BridgeLogger logger(std::make_shared<DiscardSink>(), log::Level::Debug);
  BytesReader reader(data + 1, size - 1, data[0]);
  static asio::io_context io;  // reused across inputs
  asio::co_spawn(io, readFrames(reader, logger), asio::detached);
  io.restart();
  io.run();
  return 0;
}
