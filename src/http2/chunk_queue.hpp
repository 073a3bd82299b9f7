#pragma once
// Internal to the HTTP/2 glue: the byte queue of one stream direction, and the pool its
// storage comes from.

#include "util/raw_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bridge::http2::detail {

// Spare ring storage of one connection. A stream that drained gives its storage back, the
// next one that needs room takes it; what is kept spare stays under a bound per connection
// and under one for all pools of the process together, the rest is freed, so memory comes
// back after a burst and many quiet connections do not each keep a spare megabyte. One
// executor per pool: no lock (the process-wide count is atomic).
class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Spare storage of at least that size (the smallest that fits), else new storage of it.
  util::RawBytes Take(std::size_t atLeast);
  void Give(util::RawBytes storage);
  std::size_t Spare() const { return spare_; }
  // What all pools of the process keep spare together.
  static std::size_t ProcessSpare();

 private:
  std::vector<util::RawBytes> kept_;
  std::size_t spare_ = 0;
};

// Bytes in arrival order, in one ring that grows by doubling. Its storage comes from the
// connection's pool when bytes arrive and goes back to it once they are all gone, so an idle
// stream holds none and a busy one reuses the same storage. Flow control bounds it (the
// window for incoming bytes, the send queue for outgoing ones).
//
// Bytes can also be moved in place, so that a socket reads into the ring or writes from it
// with no buffer in between: Front lends the oldest bytes to a reader (given back by Drop or
// Unpin), Room lends free space at the back to a writer (given back by Commit). A lent piece
// stays valid until it is given back whatever happens to the queue meanwhile (appends, takes,
// Clear), because a socket operation on it may be in flight. One piece is lent at a time; a
// queue is used either with Front or with Room, never both.
class ChunkQueue {
 public:
  // Without a pool, storage is allocated and freed as needed.
  explicit ChunkQueue(std::shared_ptr<BufferPool> pool = nullptr) : pool_(std::move(pool)) {}
  ~ChunkQueue();
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Not while Room is lent.
  void Append(const std::uint8_t* data, std::size_t n);
  // Moves up to n bytes into dst, from the front.
  std::size_t Take(std::uint8_t* dst, std::size_t n);

  // The front bytes that sit in one piece; empty when there are none.
  std::span<const std::uint8_t> Front();
  // Drops up to n bytes from the front and gives the piece back; returns how many.
  std::size_t Drop(std::size_t n);

  // Free space at the back in one piece, the ring grown when it is full, so that the queue
  // never holds more than limit bytes; empty when it holds limit already.
  std::span<std::uint8_t> Room(std::size_t limit);
  // The first n bytes of the room hold data now. False (and nothing added) when the queue
  // was cleared since the room was lent, or no room was lent and n is not 0.
  bool Commit(std::size_t n);

  // Gives a lent piece back unused.
  void Unpin();
  // Drops the bytes and the room.
  void Clear();
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes of storage held now (the ring, and a piece lent out of one given up).
  std::size_t Held() const { return ring_.size() + held_.size(); }

 private:
  enum class Lent { None, Front, Room };
  // Gives up the ring's storage: freed, or held while a piece of it is lent.
  void retire();
  void advance(std::size_t k);  // k <= size_
  util::RawBytes take(std::size_t atLeast);
  void give(util::RawBytes& storage);
  void giveBackIfDrained();

  util::RawBytes ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  Lent lent_ = Lent::None;
  bool roomLost_ = false;  // cleared while the room was lent
  util::RawBytes held_;    // the storage a lent piece points into, once the ring moved away
  std::shared_ptr<BufferPool> pool_;
};

}  // namespace bridge::http2::detail
