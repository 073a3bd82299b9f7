/*
 * Implements a byte ring over two equal-sized arrays, of which one is live and the other is
 * scratch space for making wrapped data contiguous. The start index, readable count, live index
 * and time of the last successful read change together under one mutex, and the unatomic helpers
 * expect their caller to hold it already. Writes append behind the readable bytes and wake
 * suspended readers, and reads copy from the front and apply the idle rule when nothing is there.
 * The asynchronous read loops over that same locked read, registering a waiter and sleeping
 * between attempts.
 */
#include "conn/rbuf.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bridge::conn {

namespace asio = boost::asio;

namespace {

std::string asText(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

std::shared_ptr<std::vector<std::uint8_t>> zeroed(std::int64_t n) {
  return std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(n), std::uint8_t{0});
}

}  // namespace

const util::Error& ErrShortWrite() {
  static const util::Error err{"short write"};
  return err;
}

std::int64_t WallClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One suspended ReadAsync. The channel is thread-safe and keeps one pending signal, so a
// write that lands between the reader's check and its wait is not lost.
struct AtomicFixedSizeRingBuf::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  // True exactly while this waiter is in waiters_. Both change together under tex_, so forget can
  // tell at once whether there is an entry to remove.
  bool registered = false;
};

AtomicFixedSizeRingBuf::AtomicFixedSizeRingBuf(std::int64_t size, MillisClock clock,
                                               std::int64_t idleEndMillis)
    : N_(size), clock_(std::move(clock)), idleEndMillis_(idleEndMillis) {
  // This check comes before the arrays are allocated, where a negative size would turn into a huge
  // unsigned length. A zero capacity would make every % N_ a division by zero.
  if (size <= 0) throw std::invalid_argument("ring buffer capacity must be positive");
  A_ = {zeroed(size), zeroed(size)};
  // The idle time counts from construction until a read first finds data.
  lastRead_ = clock_();
}

AtomicFixedSizeRingBuf::~AtomicFixedSizeRingBuf() = default;

std::shared_ptr<AtomicFixedSizeRingBuf> NewAtomicFixedSizeRingBuf(std::int64_t size,
                                                                  std::int64_t idleEndMillis) {
  return std::make_shared<AtomicFixedSizeRingBuf>(size, WallClockMillis, idleEndMillis);
}

std::int64_t AtomicFixedSizeRingBuf::Readable() {
  std::lock_guard lock(tex_);
  return readable_;
}

std::int64_t AtomicFixedSizeRingBuf::ContigLen() {
  std::lock_guard lock(tex_);
  // With N_ 10, Beg_ 8 and 5 readable bytes this is min(13, 10) - 8 = 2, the part before the wrap.
  return std::min(Beg_ + readable_, N_) - Beg_;
}

std::int64_t AtomicFixedSizeRingBuf::Capacity() {
  std::lock_guard lock(tex_);
  return N_;
}

ByteRun AtomicFixedSizeRingBuf::Bytes(bool makeCopy) {
  std::lock_guard lock(tex_);
  const std::int64_t extent = Beg_ + readable_;
  // Wrapped data is joined in the scratch array. With N_ 10, Beg_ 8 and 5 readable bytes, 2 bytes
  // come from the end and 13 % 10 = 3 from the front. Then the arrays swap roles, so the next call
  // finds the data contiguous and copies nothing.
  if (extent > N_) {
    std::uint8_t* from = live();
    std::uint8_t* to = A_[1 - Use_]->data();
    const std::int64_t head = N_ - Beg_;
    std::memcpy(to, from + Beg_, static_cast<std::size_t>(head));
    std::memcpy(to + head, from, static_cast<std::size_t>(extent % N_));
    Use_ = 1 - Use_;
    Beg_ = 0;
  }
  std::span<const std::uint8_t> view(live() + Beg_, static_cast<std::size_t>(readable_));
  if (makeCopy) return ByteRun(std::vector<std::uint8_t>(view.begin(), view.end()));
  return ByteRun(view, A_);
}

// The caller must hold tex_. Data that ends exactly at N_ still counts as unwrapped and leaves
// Second empty.
TwoBuffers AtomicFixedSizeRingBuf::unatomicBytesTwo() {
  const std::uint8_t* a = live();
  if (Beg_ + readable_ <= N_) {
    return TwoBuffers{{a + Beg_, static_cast<std::size_t>(readable_)}, {}, A_};
  }
  return TwoBuffers{{a + Beg_, static_cast<std::size_t>(N_ - Beg_)},
                    {a, static_cast<std::size_t>((Beg_ + readable_) % N_)},
                    A_};
}

TwoBuffers AtomicFixedSizeRingBuf::BytesTwo() {
  std::lock_guard lock(tex_);
  return unatomicBytesTwo();
}

// The view is compared with a fresh one by total length and by the first byte of each part. All
// checks come before the advance, so an error leaves the buffer as it was. Bytes appended since
// the view was taken do not matter, because only tblen bytes are consumed.
util::Error AtomicFixedSizeRingBuf::AdvanceBytesTwo(const TwoBuffers& tb) {
  std::lock_guard lock(tex_);
  const auto tblen = static_cast<std::int64_t>(tb.First.size() + tb.Second.size());
  if (tblen == 0) return {};
  if (tblen > readable_) {
    return util::Error{"tblen was " + std::to_string(tblen) +
                       ", and this was greater than b.readerable = " + std::to_string(readable_) +
                       ". Usage error detected and data loss may have occurred (available data appears to "
                       "have shrunken out from under us!)."};
  }
  const TwoBuffers now = unatomicBytesTwo();
  if (!tb.First.empty() && (now.First.empty() || tb.First[0] != now.First[0])) {
    return util::Error{"slice contents of First have changed out from under us!: '" + asText(tb.First) +
                       "' vs '" + asText(now.First) + "'"};
  }
  if (!tb.Second.empty()) {
    // When the view had a Second part, a shorter First now means that the start has moved closer
    // to the wrap.
    if (now.First.size() < tb.First.size()) {
      return util::Error{"slice contents of Second have changed out from under us! tbnow.First length(" +
                         std::to_string(now.First.size()) + ") is less than tb.First(" +
                         std::to_string(tb.First.size()) + "."};
    }
    if (now.Second.empty()) {
      return util::Error{
          "slice contents of Second have changed out from under us! tbnow.Second is empty, but tb.Second was "
          "not"};
    }
    if (tb.Second[0] != now.Second[0]) {
      return util::Error{"slice contents of Second have changed out from under us!: '" + asText(tb.Second) +
                         "' vs '" + asText(now.Second) + "'"};
    }
  }
  unatomicAdvance(tblen);
  return {};
}

void AtomicFixedSizeRingBuf::unatomicAdvance(std::int64_t n) {
  if (n <= 0) return;
  // Asking for more than is readable consumes just what is there, so readable_ cannot go negative.
  const std::int64_t k = std::min(n, readable_);
  readable_ -= k;
  Beg_ = (Beg_ + k) % N_;
}

CountAndError AtomicFixedSizeRingBuf::unatomicRead(std::span<std::uint8_t> dst, bool doAdvance,
                                                   std::int64_t now) {
  if (dst.empty()) return {0, {}};
  if (readable_ == 0) {
    // The comparison is strict: with a time-out of 1000, an empty read after 1000 ms returns 0 and
    // no error, and after 1001 ms end of stream. A lastRead_ of 0 switches the rule off.
    if (lastRead_ != 0 && now - lastRead_ > idleEndMillis_) return {0, util::Error{asio::error::eof}};
    return {0, {}};
  }
  // A peek that finds data restarts the idle time too, since this runs whatever doAdvance says.
  lastRead_ = now;
  const std::uint8_t* a = live();
  const auto room = static_cast<std::int64_t>(dst.size());
  std::int64_t n = 0;
  if (Beg_ + readable_ <= N_) {
    n = std::min(readable_, room);
    std::memcpy(dst.data(), a + Beg_, static_cast<std::size_t>(n));
  } else {
    n = std::min(N_ - Beg_, room);
    std::memcpy(dst.data(), a + Beg_, static_cast<std::size_t>(n));
    // The front is copied only if the first part left room. With 2 bytes before the wrap, 3 after
    // it and room for 4, this adds min(3, 2) = 2.
    if (n < room) {
      const std::int64_t more = std::min((Beg_ + readable_) % N_, room - n);
      std::memcpy(dst.data() + n, a, static_cast<std::size_t>(more));
      n += more;
    }
  }
  if (doAdvance) unatomicAdvance(n);
  return {n, {}};
}

CountAndError AtomicFixedSizeRingBuf::ReadAndMaybeAdvance(std::span<std::uint8_t> dst, bool doAdvance) {
  std::lock_guard lock(tex_);
  return unatomicRead(dst, doAdvance, dst.empty() ? 0 : clock_());
}

CountAndError AtomicFixedSizeRingBuf::Read(std::span<std::uint8_t> dst) {
  return ReadAndMaybeAdvance(dst, true);
}

CountAndError AtomicFixedSizeRingBuf::ReadWithoutAdvance(std::span<std::uint8_t> dst) {
  return ReadAndMaybeAdvance(dst, false);
}

void AtomicFixedSizeRingBuf::forget(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(tex_);
  // notifyWaiters may have removed the waiter already, and then there is nothing to erase.
  if (!w->registered) return;
  w->registered = false;
  std::erase(waiters_, w);
}

// Each pass tries a locked read, and if that finds nothing, registers a waiter and sleeps until a
// signal or the idle deadline. The coroutine keeps a plain pointer to the buffer and a view of
// dst, so both must outlive it.
asio::awaitable<CountAndError> AtomicFixedSizeRingBuf::ReadAsync(std::span<std::uint8_t> dst) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Waiter> waiter;
  // Unregisters on every way out, also when the coroutine is destroyed while suspended.
  struct Forget {
    AtomicFixedSizeRingBuf* self;
    std::shared_ptr<Waiter>* w;
    ~Forget() {
      if (*w) self->forget(*w);
    }
  } forgetOnExit{this, &waiter};
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<asio::steady_timer> timer;
  for (;;) {
    std::int64_t waitMillis = 0;
    {
      // The empty check and the registration share one lock, so no write can fall between them
      // unseen. The lock ends before the co_await, as a mutex held while suspended would block the
      // writers.
      std::lock_guard lock(tex_);
      const std::int64_t now = dst.empty() ? 0 : clock_();
      auto got = unatomicRead(dst, true, now);
      if (got.first > 0 || got.second || dst.empty()) co_return got;
      if (!waiter) waiter = std::make_shared<Waiter>(executor);
      // A signalled waiter was taken off the list and must be added again. After a timer wake-up
      // it is still listed, and a second entry would be wrong.
      if (!waiter->registered) {
        waiter->registered = true;
        waiters_.push_back(waiter);
      }
      // Sleep until the first moment at which the idle rule ends the stream.
      waitMillis = lastRead_ == 0 ? idleEndMillis_ + 1
                                  : std::clamp<std::int64_t>(lastRead_ + idleEndMillis_ + 1 - now, 1,
                                                             idleEndMillis_ + 1);
    }
    if (!timer) timer = std::make_unique<asio::steady_timer>(executor);
    timer->expires_after(std::chrono::milliseconds(waitMillis));
    // The first to finish cancels the other. Errors arrive as values, and the result is ignored
    // because the next pass checks the buffer itself.
    co_await (waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer->async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

// The caller must hold tex_. Every waiter is woken, and those that find the data already taken
// register again.
void AtomicFixedSizeRingBuf::notifyWaiters() {
  for (auto& w : waiters_) {
    w->registered = false;
    w->signal.try_send(boost::system::error_code{});  // a full channel already holds a wake-up
  }
  waiters_.clear();
}

CountAndError AtomicFixedSizeRingBuf::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(tex_);
  std::int64_t total = 0;
  util::Error shortfall;
  bool full = false;
  while (!bytes.empty()) {
    const std::int64_t capacity = N_ - readable_;
    const auto remaining = static_cast<std::int64_t>(bytes.size());
    if (capacity <= 0) {
      full = true;
      break;
    }
    if (capacity < remaining) shortfall = ErrShortWrite();
    // Each pass fills one contiguous stretch. With N_ 10, Beg_ 8 and an empty buffer, 5 bytes go
    // in as 2 at index 8, then 3 at index 0.
    const std::int64_t start = (Beg_ + readable_) % N_;
    const std::int64_t end = std::min(start + capacity, N_);
    const std::int64_t k = std::min(end - start, remaining);
    std::memcpy(live() + start, bytes.data(), static_cast<std::size_t>(k));
    readable_ += k;
    total += k;
    bytes = bytes.subspan(static_cast<std::size_t>(k));
  }
  if (total > 0) notifyWaiters();
  if (full) return {total, ErrShortWrite()};
  return {total, shortfall};
}

// Only the indexes are cleared; the capacity, the idle time and the registered waiters stay.
void AtomicFixedSizeRingBuf::Reset() {
  std::lock_guard lock(tex_);
  Beg_ = 0;
  readable_ = 0;
  Use_ = 0;
}

void AtomicFixedSizeRingBuf::Advance(std::int64_t n) {
  std::lock_guard lock(tex_);
  unatomicAdvance(n);
}

void AtomicFixedSizeRingBuf::Adopt(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(tex_);
  const auto L = static_cast<std::int64_t>(bytes.size());
  if (L > N_) {
    A_[0] = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    // The scratch array must grow as well, because Bytes may later copy up to N_ bytes into it.
    // Views of the old arrays keep those alive.
    A_[1] = zeroed(L);
    N_ = L;
  } else if (L > 0) {
    std::memcpy(A_[0]->data(), bytes.data(), static_cast<std::size_t>(L));
  }
  Use_ = 0;
  Beg_ = 0;
  readable_ = L;
  if (L > 0) notifyWaiters();
}

}  // namespace bridge::conn
