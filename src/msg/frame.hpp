#pragma once
// Control-message frames: an 8-byte little-endian signed length, then the envelope
// {"Type":name,"Payload":record} as compact JSON. WriteMsg, ReadMsg and ReadMsgInto are the
// only way any code writes or reads a control message.

#include "conn/conn.hpp"
#include "msg/messages.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::log {
class BridgeLogger;
}

namespace bridge::msg {

// Larger frames are discarded unread (and then fail to decode).
inline constexpr std::int64_t maxMessageSize = 524288;
inline constexpr std::size_t kLengthSize = 8;

// The envelope of one message.
util::Result<std::string> Pack(const Message& m);
template <Record T>
util::Result<std::string> Pack(const T& record) {
  return json::EncodeEnvelope(ShapeOf<T>(), &record);
}

// Writes one frame as two writes, prefix then envelope, never merged: on the HTTP/2-carried
// connection each write is one chunk and the peer reads them as two. Frames written to one
// connection by several tasks at once never interleave. Call on the connection's executor;
// `c` must outlive the call; the message is encoded before this returns.
// g++ 12 destroys a brace-initialised record twice when it is a temporary inside a co_await
// expression: name it first (`msg::Ping ping{token}; co_await msg::WriteMsg(c, ping);`).
boost::asio::awaitable<util::Error> writeEnvelope(conn::Conn& c, util::Result<std::string> envelope);
template <class M>
concept Writable = Record<M> || std::same_as<M, Message>;
template <Writable M>
boost::asio::awaitable<util::Error> WriteMsg(conn::Conn& c, const M& m) {
  return writeEnvelope(c, Pack(m));
}

// Reads one frame and returns a new record of the kind its "Type" names.
boost::asio::awaitable<util::Result<Message>> ReadMsg(conn::Conn& c);

// Reads one frame into the caller's record, whatever its "Type" says.
boost::asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, const json::RecordShape& shape, void* record);
template <Record T>
boost::asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, T& record) {
  return ReadMsgInto(c, ShapeOf<T>(), &record);
}

// Decodes an envelope: into a new record of the registered kind its "Type" names, or into the
// given record.
util::Result<Message> unpack(std::string_view envelope);
util::Error unpack(std::string_view envelope, const json::RecordShape& shape, void* record);

// Reads one frame's envelope. An empty envelope and no error for a length above
// maxMessageSize, whose bytes stay unread. `logger` may be null.
boost::asio::awaitable<util::Result<std::string>> readMsgShared(conn::Reader& r,
                                                                const log::BridgeLogger* logger);
boost::asio::awaitable<util::Result<std::string>> readMsgShared(conn::Conn& c);

// The envelope text as the debug line shows it: tokens and passwords masked.
std::string MaskSecrets(std::string_view envelope);

std::int64_t DecodeLength(const unsigned char (&prefix)[kLengthSize]);
void EncodeLength(std::int64_t length, unsigned char (&prefix)[kLengthSize]);

}  // namespace bridge::msg
