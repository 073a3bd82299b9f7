// The stream queue's in-place paths, against a plain deque as the model: the ring wraps,
// grows and is cleared under lent pieces, and no byte may be lost, reordered or read from
// freed storage (the sanitizer build checks the last).

#include "http2/chunk_queue.hpp"

#include "conn/data_plane.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace bridge::http2::detail {
namespace {

// Fills through Room/Commit and drains through Take (the outgoing side) or Front/Drop (the
// incoming side, fed by Append), in random sizes, checking every byte against the model.
TEST(ChunkQueue, InPlaceFillingAndReadingKeepEveryByteInOrder) {
  constexpr std::size_t kLimit = 100000;  // not a power of two: rooms end mid-ring
  std::mt19937 rng(7);
  for (const bool readInPlace : {false, true}) {
    SCOPED_TRACE(readInPlace ? "Append and Front/Drop" : "Room/Commit and Take");
    ChunkQueue q;
    // Byte i of the stream is static_cast<uint8_t>(i * 7 + i / 251): no short period to hide
    // a piece put in the wrong place.
    auto byteAt = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); };
    std::size_t in = 0, out = 0;  // stream offsets written and read
    for (int step = 0; step < 4000; ++step) {
      const std::size_t want = std::uniform_int_distribution<std::size_t>(1, 40000)(rng);
      if (rng() % 2 == 0) {
        if (readInPlace) {
          std::vector<std::uint8_t> chunk(want);
          for (std::size_t i = 0; i < want; ++i) chunk[i] = byteAt(in + i);
          q.Append(chunk.data(), chunk.size());
          in += want;
        } else {
          auto room = q.Room(kLimit);
          ASSERT_LE(in - out + room.size(), kLimit);
          ASSERT_EQ(room.empty(), in - out == kLimit);
          const std::size_t n = std::min(want, room.size());
          for (std::size_t i = 0; i < n; ++i) room[i] = byteAt(in + i);
          ASSERT_TRUE(q.Commit(n));
          in += n;
        }
      } else {
        std::vector<std::uint8_t> got(want);
        std::size_t n = 0;
        if (readInPlace) {
          auto front = q.Front();
          ASSERT_EQ(front.empty(), in == out);
          n = std::min(want, front.size());
          if (n > 0) std::memcpy(got.data(), front.data(), n);
          ASSERT_EQ(q.Drop(n), n);
        } else {
          n = q.Take(got.data(), want);
          ASSERT_EQ(n, std::min(want, in - out));
        }
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], byteAt(out + i)) << "at byte " << out + i;
        out += n;
      }
      ASSERT_EQ(q.Size(), in - out);
    }
    EXPECT_GT(out, 10 * kLimit);  // the ring went round many times
  }
}

// A socket operation on a lent piece may still be running when the queue changes under it.
TEST(ChunkQueue, LentPiecesOutliveClearAndGrowth) {
  {
    SCOPED_TRACE("room lent, then the stream is reset");
    ChunkQueue q;
    auto room = q.Room(1 << 16);
    ASSERT_FALSE(room.empty());
    q.Clear();
    std::memset(room.data(), 'x', room.size());  // the read completing into it
    EXPECT_FALSE(q.Commit(room.size()));
    EXPECT_TRUE(q.Empty());
  }
  {
    SCOPED_TRACE("front lent, then bytes arrive and the ring grows");
    ChunkQueue q;
    const std::vector<std::uint8_t> first(4096, 'a');
    q.Append(first.data(), first.size());
    auto front = q.Front();
    ASSERT_EQ(front.size(), first.size());
    const std::vector<std::uint8_t> more(1 << 20, 'b');
    q.Append(more.data(), more.size());
    EXPECT_EQ(std::memcmp(front.data(), first.data(), first.size()), 0);  // the write from it
    EXPECT_EQ(q.Drop(front.size()), first.size());
    EXPECT_EQ(q.Size(), more.size());
    EXPECT_EQ(q.Front()[0], 'b');
  }
  {
    SCOPED_TRACE("room lent, then the queue drains empty");
    ChunkQueue q;
    auto room = q.Room(1 << 16);
    std::memset(room.data(), 'a', 10);
    ASSERT_TRUE(q.Commit(10));
    room = q.Room(1 << 16);
    std::uint8_t out[10];
    EXPECT_EQ(q.Take(out, sizeof out), 10u);
    std::memset(room.data(), 'b', 5);
    ASSERT_TRUE(q.Commit(5));
    EXPECT_EQ(q.Take(out, sizeof out), 5u);
    EXPECT_EQ(out[0], 'b');
  }
}

// An idle stream holds no storage: a queue gives its ring back to the connection's pool once
// drained, whichever way it drained, and the next queue that needs room reuses it. A lent
// piece keeps its storage until it is given back.
TEST(ChunkQueue, DrainedStorageGoesBackToThePoolAndIsReused) {
  auto pool = std::make_shared<BufferPool>();
  const std::vector<std::uint8_t> bytes(3000, 'a');
  std::uint8_t out[4096];
  {
    SCOPED_TRACE("appended, then taken");
    ChunkQueue q(pool);
    q.Append(bytes.data(), bytes.size());
    EXPECT_GT(q.Held(), 0u);
    EXPECT_EQ(q.Take(out, sizeof out), bytes.size());
    EXPECT_EQ(q.Held(), 0u);
    EXPECT_GT(pool->Spare(), 0u);
  }
  {
    SCOPED_TRACE("appended, then dropped through a lent front");
    ChunkQueue q(pool);
    const std::size_t spare = pool->Spare();
    q.Append(bytes.data(), bytes.size());
    EXPECT_LT(pool->Spare(), spare) << "the spare ring was reused";
    auto front = q.Front();
    ASSERT_EQ(front.size(), bytes.size());
    EXPECT_EQ(q.Drop(front.size()), bytes.size());
    EXPECT_EQ(q.Held(), 0u);
  }
  {
    SCOPED_TRACE("a lent room keeps its storage until it is committed or given back");
    ChunkQueue q(pool);
    auto room = q.Room(1 << 16);
    ASSERT_FALSE(room.empty());
    EXPECT_GT(q.Held(), 0u);
    ASSERT_TRUE(q.Commit(0));
    EXPECT_EQ(q.Held(), 0u);
    room = q.Room(1 << 16);
    std::memset(room.data(), 'r', 100);
    ASSERT_TRUE(q.Commit(100));
    EXPECT_GT(q.Held(), 0u) << "committed bytes keep their ring";
    EXPECT_EQ(q.Take(out, sizeof out), 100u);
    EXPECT_EQ(out[99], 'r');
    EXPECT_EQ(q.Held(), 0u);
  }
  {
    SCOPED_TRACE("what the pool keeps spare stays under its bound");
    std::vector<std::unique_ptr<ChunkQueue>> queues;
    const std::vector<std::uint8_t> big(256 << 10, 'b');
    for (int i = 0; i < 16; ++i) {
      queues.push_back(std::make_unique<ChunkQueue>(pool));
      queues.back()->Append(big.data(), big.size());
    }
    queues.clear();  // a closed stream gives its ring back too
    EXPECT_LE(pool->Spare(), data_plane::kPoolSpare);
    EXPECT_GT(pool->Spare(), 0u);
  }
  {
    SCOPED_TRACE("what all pools keep spare together stays under the process's bound");
    std::vector<std::shared_ptr<BufferPool>> pools;
    const std::vector<std::uint8_t> big(256 << 10, 'c');
    for (int p = 0; p < 8; ++p) {
      pools.push_back(std::make_shared<BufferPool>());
      std::vector<std::unique_ptr<ChunkQueue>> queues;
      for (int i = 0; i < 4; ++i) {
        queues.push_back(std::make_unique<ChunkQueue>(pools.back()));
        queues.back()->Append(big.data(), big.size());
      }
    }
    std::size_t kept = pool->Spare();
    for (const auto& p : pools) kept += p->Spare();
    EXPECT_EQ(kept, BufferPool::ProcessSpare());
    EXPECT_LE(kept, data_plane::kPoolSpareProcess);
    EXPECT_GT(pools.front()->Spare(), 0u);
    pools.clear();
    EXPECT_EQ(BufferPool::ProcessSpare(), pool->Spare()) << "a pool that goes takes its count with it";
  }
}

}  // namespace
}  // namespace bridge::http2::detail
