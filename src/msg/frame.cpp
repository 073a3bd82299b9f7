/*
 * Carries messages over a connection as a fixed-size length prefix followed by a JSON envelope.
 * Reading gathers the prefix, checks the length, gathers the envelope, and then unpack decodes it
 * into a Message chosen by the envelope's type or into the caller's own record. Writing takes an
 * already packed envelope and holds a per-connection async lock across the prefix and the body, so
 * frames of concurrent writers do not mix. Envelopes pass through MaskSecrets before they reach
 * the debug log.
 */
#include "msg/frame.hpp"

#include "log/logger.hpp"
#include "msg/registry.hpp"
#include "util/format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

namespace bridge::msg {

namespace asio = boost::asio;

namespace {

using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One async lock per connection while anyone writes on it: a channel with room for one
// value, held while its value is queued. Keyed by address; an entry lives only while a writer
// holds or waits for it, and a writer keeps its connection alive, so addresses never alias.
class WriteLocks {
 public:
  // Counts the user before it has the lock, so the entry outlives the current holder while others
  // wait and they all share one channel. The executor matters only to the first user, whose call
  // creates the channel.
  std::shared_ptr<LockChannel> Join(const void* key, const asio::any_io_executor& ex) {
    std::lock_guard guard(mu_);
    Entry& e = entries_[key];
    if (!e.lock) e.lock = std::make_shared<LockChannel>(ex, 1);
    ++e.users;
    return e.lock;
  }
  void Leave(const void* key) {
    std::lock_guard guard(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<LockChannel> lock;
    int users = 0;
  };
  std::mutex mu_;
  std::unordered_map<const void*, Entry> entries_;
};

// One table for the whole process, since writers on the same connection must meet at the same
// entry; the language makes the first initialisation thread-safe.
WriteLocks& writeLocks() {
  static WriteLocks locks;
  return locks;
}

// Ties a writer's use of the lock to a scope: construction joins the entry, Lock() must succeed
// before writing, and destruction releases and leaves, also on an early co_return.
class WriteLockUser {
 public:
  WriteLockUser(const void* key, const asio::any_io_executor& ex)
      : key_(key), lock_(writeLocks().Join(key, ex)) {}
  ~WriteLockUser() {
    // Taking the value out makes room for the next waiting send. Without the held_ check, a user
    // whose Lock() failed would take out another holder's value and let two writers in.
    if (held_) lock_->try_receive([](boost::system::error_code) {});
    writeLocks().Leave(key_);
  }
  WriteLockUser(const WriteLockUser&) = delete;
  WriteLockUser& operator=(const WriteLockUser&) = delete;

  asio::awaitable<util::Error> Lock() {
    // The first send fills the single slot and completes; a later one suspends the coroutine, not
    // the thread, until the holder receives its value.
    auto [ec] = co_await lock_->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    held_ = true;
    co_return util::Error{};
  }

 private:
  const void* key_;
  std::shared_ptr<LockChannel> lock_;
  bool held_ = false;
};

// Letter case is ignored for ASCII only, so "jwt" and "authToken" match too; the whole name must
// match, not a part of it.
bool isSecretMember(std::string_view key) {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = char(x - 32);
      if (y >= 'a' && y <= 'z') y = char(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  return eq(key, "JWT") || eq(key, "TamsorinAuthToken") || eq(key, "AuthToken") || eq(key, "AuthPassword");
}

// End of the string token that opens at s[i] == '"' (index of its closing quote, or npos).
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == '"') {
      return k;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Least significant byte first: 2C 01 followed by zeros is 300. The value is built unsigned, so
// the shifts do not involve a sign bit.
std::int64_t DecodeLength(const unsigned char (&prefix)[kLengthSize]) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) v |= std::uint64_t(prefix[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

void EncodeLength(std::int64_t length, unsigned char (&prefix)[kLengthSize]) {
  const auto v = static_cast<std::uint64_t>(length);
  for (std::size_t i = 0; i < kLengthSize; ++i) prefix[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Walks the string tokens instead of parsing, so it also copes with text that is cut short or not
// valid JSON. In {"a":"JWT","JWT":"x"} the first "JWT" has no colon after it and is copied as a
// value; the second is a member name, so its string "x" is masked.
std::string MaskSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    const std::size_t keyEnd = stringEnd(s, i);
    // Leaves i at the opening quote, so the append after the loop copies the rest.
    if (keyEnd == std::string_view::npos) break;
    out.append(s.substr(i, keyEnd + 1 - i));
    const std::string_view key = s.substr(i + 1, keyEnd - i - 1);
    i = keyEnd + 1;
    std::size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    // i still stands right after the closing quote, so the skipped white space is copied by the
    // next rounds.
    if (j >= s.size() || s[j] != ':' || !isSecretMember(key)) continue;  // a value, or a plain member
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j >= s.size() || s[j] != '"') continue;
    const std::size_t valueEnd = stringEnd(s, j);
    out.append(s.substr(i, j - i));
    if (valueEnd == std::string_view::npos) {
      out += "\"" + log::Mask("?");  // never show the start of a cut-off token
      // Moving i to the end keeps the append after the loop from copying the raw value.
      i = s.size();
      break;
    }
    out += "\"" + log::Mask(s.substr(j + 1, valueEnd - j - 1)) + "\"";
    i = valueEnd + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// The shape comes from the type of the alternative held, so it matches the record behind the
// untyped pointer.
util::Result<std::string> Pack(const Message& m) {
  return std::visit(
      [](const auto& r) { return json::EncodeEnvelope(ShapeOf<std::decay_t<decltype(r)>>(), &r); }, m);
}

// NewMessage picks the alternative by type name first, and visit then decodes the payload into it;
// an unknown name becomes an error before any decoding.
util::Result<Message> unpack(std::string_view envelope) {
  auto env = json::Envelope::Parse(envelope);
  if (!env) return env.error();
  auto m = NewMessage(env->Type());
  if (!m) return util::Error{util::Sprintf("Unsupported message type %s", env->Type())};
  util::Error err =
      std::visit([&](auto& r) { return env->DecodePayload(ShapeOf<std::decay_t<decltype(r)>>(), &r); }, *m);
  if (err) return err;
  return std::move(*m);
}

// The caller chooses the record here, and shape must describe the object behind record, because a
// void pointer carries no type to check against.
util::Error unpack(std::string_view envelope, const json::RecordShape& shape, void* record) {
  auto env = json::Envelope::Parse(envelope);
  if (!env) return env.error();
  return env->DecodePayload(shape, record);
}

asio::awaitable<util::Result<std::string>> readMsgShared(conn::Reader& r, const log::BridgeLogger* logger) {
  unsigned char prefix[kLengthSize];
  // A read may deliver fewer bytes than asked for, so the prefix is gathered piece by piece.
  for (std::size_t got = 0; got < kLengthSize;) {
    auto n = co_await r.Read(asio::buffer(prefix + got, kLengthSize - got));
    if (!n) co_return n.error();
    got += *n;
  }
  const std::int64_t length = DecodeLength(prefix);
  if (length > maxMessageSize) {
    if (logger != nullptr)
      logger->Tracef("Discarding message with length %d bigger than maximum size of %d", length,
                     maxMessageSize);
    co_return std::string();
  }
  // Checked before the length sizes anything: no sound frame has a negative length.
  if (length < 0) co_return util::Error{util::Sprintf("Invalid message length %d", length)};

  // Read until the whole envelope is here: on a plain stream a large frame arrives in pieces.
  std::string buf(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  util::Error readErr;
  while (got < buf.size()) {
    auto n = co_await r.Read(asio::buffer(buf.data() + got, buf.size() - got));
    if (!n) {
      // Kept instead of returned, so that what did arrive can be logged and an end of stream told
      // apart from other errors below.
      readErr = n.error();
      break;
    }
    got += *n;
  }
  if (logger != nullptr && logger->Enabled(log::Level::Debug))
    logger->Debugf("Read message %s", MaskSecrets(std::string_view(buf).substr(0, got)));
  // End of stream counts as a failed read when nothing of the envelope came (the peer went
  // away between frames' halves); after part of it, the frame is short.
  if (readErr && (got == 0 || !util::IsEof(readErr))) {
    if (logger != nullptr) logger->Errorf("Error while reading the message %v", readErr);
    co_return readErr;
  }
  // With length 100 and the stream ending after 40 bytes, the error names both numbers. A length
  // of 0 skips the read loop and returns an empty string.
  if (got < buf.size())
    co_return util::Error{util::Sprintf("Expected to read %d bytes, but only read %d", length, got)};
  co_return buf;
}

asio::awaitable<util::Result<std::string>> readMsgShared(conn::Conn& c) {
  auto logger = c.GetLogger();  // held for the whole read
  co_return co_await readMsgShared(c, logger.get());
}

asio::awaitable<util::Result<Message>> ReadMsg(conn::Conn& c) {
  auto envelope = co_await readMsgShared(c);
  if (!envelope) co_return envelope.error();
  co_return unpack(*envelope);
}

// The coroutine keeps only references and a pointer, so c, shape and record must stay alive until
// it finishes.
asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, const json::RecordShape& shape, void* record) {
  auto envelope = co_await readMsgShared(c);
  if (!envelope) co_return envelope.error();
  co_return unpack(*envelope, shape, record);
}

// Takes the result of packing as it is, so a failed packing returns its error with nothing
// written. The envelope is held by value, which keeps its bytes alive while the writes are
// suspended.
asio::awaitable<util::Error> writeEnvelope(conn::Conn& c, util::Result<std::string> envelope) {
  if (!envelope) co_return envelope.error();
  unsigned char prefix[kLengthSize];
  EncodeLength(static_cast<std::int64_t>(envelope->size()), prefix);

  // Keyed by the connection's address and held until return: released between the two writes, it
  // would let another frame in between this prefix and its body.
  WriteLockUser lock(&c, co_await asio::this_coro::executor);
  if (auto err = co_await lock.Lock()) co_return err;
  auto n = co_await c.Write(asio::buffer(prefix));
  if (!n) co_return n.error();
  n = co_await c.Write(asio::buffer(*envelope));
  if (!n) co_return n.error();
  co_return util::Error{};
}

}  // namespace bridge::msg
