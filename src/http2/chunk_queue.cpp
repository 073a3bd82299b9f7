/*
 * Holds a stream's bytes in a ring that grows on demand and goes back to a pool once drained.
 * Append and Take copy; Front with Drop, and Room with Commit, lend a piece of the ring to read
 * from or write into. While a piece is lent, lent_ keeps the storage from being given back, and a
 * ring that must be replaced meanwhile is parked in held_ until Unpin. BufferPool keeps spare
 * storage within a limit per pool and one for the process, counted in processSpare.
 */
#include "http2/chunk_queue.hpp"

#include "conn/data_plane.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace bridge::http2::detail {

namespace hs = data_plane;

namespace {
std::atomic<std::size_t> processSpare{0};
}  // namespace

BufferPool::~BufferPool() { processSpare.fetch_sub(spare_, std::memory_order_relaxed); }

std::size_t BufferPool::ProcessSpare() { return processSpare.load(std::memory_order_relaxed); }

util::RawBytes BufferPool::Take(std::size_t atLeast) {
  auto best = kept_.end();
  // Best fit: the smallest kept buffer that is large enough. It may be larger than asked, so
  // callers go by its size().
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size() >= atLeast && (best == kept_.end() || it->size() < best->size())) best = it;
  }
  if (best == kept_.end()) return util::RawBytes(atLeast);
  util::RawBytes out = std::move(*best);
  kept_.erase(best);
  spare_ -= out.size();
  processSpare.fetch_sub(out.size(), std::memory_order_relaxed);
  return out;
}

void BufferPool::Give(util::RawBytes storage) {
  const std::size_t n = storage.size();
  if (n == 0 || spare_ + n > hs::kPoolSpare) return;  // freed here
  // Adds first and checks the result, so two pools giving at the same time cannot both pass on the
  // same old value; the loser takes its share back.
  if (processSpare.fetch_add(n, std::memory_order_relaxed) + n > hs::kPoolSpareProcess) {
    processSpare.fetch_sub(n, std::memory_order_relaxed);
    return;  // freed here
  }
  spare_ += n;
  kept_.push_back(std::move(storage));
}

void ChunkQueue::Append(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  if (size_ + n > ring_.size()) {
    util::RawBytes bigger = take(std::max({size_ + n, ring_.size() * 2, hs::kFirstRingIn}));
    // Take below counts size_ down to 0, so the length is saved here and restored after the swap.
    // Taking also unwraps the bytes, which is why head_ restarts at 0.
    const std::size_t had = size_;
    Take(bigger.data(), had);
    retire();
    ring_.swap(bigger);
    head_ = 0;
    size_ = had;
  }
  const std::size_t tail = (head_ + size_) % ring_.size();
  // The part up to the ring's end goes first and the rest wraps to the start. In a ring of 8 with
  // head_ 5 and size_ 2, 4 new bytes go to place 7 and then 0 to 2.
  const std::size_t first = std::min(n, ring_.size() - tail);
  std::memcpy(ring_.data() + tail, data, first);
  std::memcpy(ring_.data(), data + first, n - first);
  size_ += n;
}

std::size_t ChunkQueue::Take(std::uint8_t* dst, std::size_t n) {
  const std::size_t k = std::min(n, size_);
  if (k == 0) return 0;
  const std::size_t first = std::min(k, ring_.size() - head_);
  std::memcpy(dst, ring_.data() + head_, first);
  std::memcpy(dst + first, ring_.data(), k - first);
  advance(k);
  return k;
}

std::span<const std::uint8_t> ChunkQueue::Front() {
  Unpin();  // asking again means the previous piece is done with
  if (size_ == 0) return {};
  lent_ = Lent::Front;
  // Only the piece up to the ring's end. With a ring of 8, head_ 6 and size_ 5 it is 2 bytes long;
  // once those are dropped, the next call gives the other 3.
  return {ring_.data() + head_, std::min(size_, ring_.size() - head_)};
}

std::size_t ChunkQueue::Drop(std::size_t n) {
  const std::size_t k = std::min(n, size_);
  // Must come before advance, which returns a drained ring only when nothing is lent.
  if (lent_ == Lent::Front) Unpin();
  advance(k);
  return k;
}

void ChunkQueue::advance(std::size_t k) {
  if (k == 0) return;
  head_ = (head_ + k) % ring_.size();
  size_ -= k;
  // Rewinding an empty ring keeps reads in one piece, but not under a lent room: the room's
  // bytes are committed at the tail as it was.
  if (size_ == 0 && lent_ != Lent::Room) head_ = 0;
  giveBackIfDrained();
}

void ChunkQueue::giveBackIfDrained() {
  if (size_ == 0 && lent_ == Lent::None) {
    give(ring_);
    head_ = 0;
  }
}

util::RawBytes ChunkQueue::take(std::size_t atLeast) {
  return pool_ ? pool_->Take(atLeast) : util::RawBytes(atLeast);
}

void ChunkQueue::give(util::RawBytes& storage) {
  if (pool_ && !storage.empty()) pool_->Give(std::move(storage));
  // Leaves the caller's storage empty whether or not there is a pool, so giving it twice does no
  // harm.
  util::RawBytes().swap(storage);
}

ChunkQueue::~ChunkQueue() {
  give(ring_);
  give(held_);
}

std::span<std::uint8_t> ChunkQueue::Room(std::size_t limit) {
  Unpin();
  if (size_ >= limit) return {};
  if (size_ == 0) head_ = 0;
  if (size_ == ring_.size()) {
    // Doubling stops at the limit: a full ring of 8 with limit 12 asks for 12, not 16. As size_ is
    // below the limit here, the bytes held still fit.
    util::RawBytes bigger = take(std::min(limit, std::max(ring_.size() * 2, hs::kFirstRingOut)));
    const std::size_t had = size_;
    Take(bigger.data(), had);
    ring_.swap(bigger);
    give(bigger);
    head_ = 0;
    size_ = had;
  }
  const std::size_t tail = (head_ + size_) % ring_.size();
  // Free space in one piece: to the ring's end, or up to head_ if the data wraps. With a ring of
  // 8, head_ 5 and size_ 5, tail is 2 and 3 bytes are free.
  const std::size_t free = tail >= head_ ? ring_.size() - tail : head_ - tail;
  lent_ = Lent::Room;
  roomLost_ = false;
  return {ring_.data() + tail, std::min(free, limit - size_)};
}

// The caller must not commit more than Room lent, as n is not checked. False means the ring was
// replaced since, so the bytes written are not in the queue.
bool ChunkQueue::Commit(std::size_t n) {
  const bool kept = lent_ == Lent::Room && !roomLost_;
  if (kept) size_ += n;  // before the room goes back, so a ring that now holds bytes stays
  Unpin();
  return kept || n == 0;
}

void ChunkQueue::Unpin() {
  lent_ = Lent::None;
  roomLost_ = false;
  give(held_);
  giveBackIfDrained();
}

void ChunkQueue::retire() {
  // Only the storage that was current when the piece was lent needs to live on; rings the
  // queue grew through after it hold no lent piece.
  if (lent_ != Lent::None && held_.empty()) held_.swap(ring_);
  if (lent_ == Lent::Room) roomLost_ = true;
  give(ring_);
}

// A piece still lent stays readable or writable in held_, but a lent room counts as lost, so a
// later Commit of bytes returns false.
void ChunkQueue::Clear() {
  retire();
  head_ = 0;
  size_ = 0;
}

}  // namespace bridge::http2::detail
