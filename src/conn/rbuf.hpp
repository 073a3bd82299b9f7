#pragma once
// A fixed-capacity byte ring buffer shared by a writer task, a reader task and peeks.
//
// Every public operation holds one mutex for its whole run, so the buffer may be used from
// several coroutines and threads at once. The synchronous operations never wait: an empty
// buffer reads as 0 bytes and no error, and as end of stream once more than the idle time-out
// (1000 ms unless the maker sets another) passed since the last read that found data (or
// since construction). ReadAsync is the form for a
// coroutine that would otherwise spin on an empty buffer: it suspends until a write brings
// data or until that idle rule ends the stream.

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace bridge::conn {

// A count and an error together: a short write stores some bytes and still fails.
using CountAndError = std::pair<std::int64_t, util::Error>;

// The error of a write that did not fit; compare with ==.
const util::Error& ErrShortWrite();

// Milliseconds since the Unix epoch; replaceable so tests can step time.
using MillisClock = std::function<std::int64_t()>;
std::int64_t WallClockMillis();

// How long an empty buffer waits for data before it reads as end of stream.
inline constexpr std::int64_t kRingIdleEndMillis = 1000;

// The buffer's arrays as a view taken from it keeps them alive, so a stale view shows
// changed bytes but never freed memory.
using RingArrays = std::array<std::shared_ptr<std::vector<std::uint8_t>>, 2>;

// The readable bytes as at most two views, in order. They show the buffer's memory, not a
// copy: a later write, read, reset, adopt or linearisation may change what they show.
struct TwoBuffers {
  std::span<const std::uint8_t> First;
  std::span<const std::uint8_t> Second;
  RingArrays keep;
};

// What Bytes returns: a view into the buffer, or a copy owned by the caller.
class ByteRun {
 public:
  ByteRun(std::span<const std::uint8_t> view, RingArrays keep) : view_(view), keep_(std::move(keep)) {}
  explicit ByteRun(std::vector<std::uint8_t> copy)
      : copy_(std::make_shared<std::vector<std::uint8_t>>(std::move(copy))), view_(*copy_) {}
  std::span<const std::uint8_t> Span() const { return view_; }
  bool IsCopy() const { return copy_ != nullptr; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> copy_;
  std::span<const std::uint8_t> view_;
  RingArrays keep_;
};

class AtomicFixedSizeRingBuf {
 public:
  // size must be positive: a zero-capacity ring has no valid Beg.
  explicit AtomicFixedSizeRingBuf(std::int64_t size, MillisClock clock = WallClockMillis,
                                  std::int64_t idleEndMillis = kRingIdleEndMillis);
  ~AtomicFixedSizeRingBuf();
  AtomicFixedSizeRingBuf(const AtomicFixedSizeRingBuf&) = delete;
  AtomicFixedSizeRingBuf& operator=(const AtomicFixedSizeRingBuf&) = delete;

  std::int64_t Readable();
  std::int64_t ContigLen();
  std::int64_t Capacity();
  // Wrapped data is first made contiguous in the scratch array. With makeCopy the caller
  // always gets its own copy, wrapped or not.
  ByteRun Bytes(bool makeCopy);
  TwoBuffers BytesTwo();
  // Consumes exactly the bytes of tb after checking they are still the front of the buffer;
  // a stale tb is a usage error, returned, and nothing is consumed.
  util::Error AdvanceBytesTwo(const TwoBuffers& tb);

  CountAndError Read(std::span<std::uint8_t> dst);
  CountAndError ReadWithoutAdvance(std::span<std::uint8_t> dst);
  CountAndError ReadAndMaybeAdvance(std::span<std::uint8_t> dst, bool doAdvance);
  // Returns data (at least one byte), 0 for an empty destination, or end of stream; never
  // 0 and no error otherwise. Waits at most until the idle rule ends the stream.
  boost::asio::awaitable<CountAndError> ReadAsync(std::span<std::uint8_t> dst);

  CountAndError Write(std::span<const std::uint8_t> bytes);
  void Reset();
  void Advance(std::int64_t n);
  // Makes bytes the whole readable content; a longer run than the capacity becomes the
  // live array itself and the capacity grows to its length.
  void Adopt(std::vector<std::uint8_t> bytes);

 private:
  struct Waiter;

  void unatomicAdvance(std::int64_t n);
  TwoBuffers unatomicBytesTwo();
  CountAndError unatomicRead(std::span<std::uint8_t> dst, bool doAdvance, std::int64_t now);
  void notifyWaiters();
  void forget(const std::shared_ptr<Waiter>& w);
  std::uint8_t* live() { return A_[Use_]->data(); }

  RingArrays A_;
  int Use_ = 0;
  std::int64_t N_;
  std::int64_t Beg_ = 0;
  std::int64_t readable_ = 0;
  std::mutex tex_;
  std::int64_t lastRead_;
  MillisClock clock_;
  std::int64_t idleEndMillis_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

std::shared_ptr<AtomicFixedSizeRingBuf> NewAtomicFixedSizeRingBuf(
    std::int64_t size, std::int64_t idleEndMillis = kRingIdleEndMillis);

}  // namespace bridge::conn
