// The capture ring: put, take, the shown count and the write-out rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "testkit/gtest.h"
#include "testkit/ring_waits.h"

namespace {

// Byte number k of a capture: a hash, so that a shift by any lap or any amount shows.
uint8_t byte_of(uint64_t k) {
  return static_cast<uint8_t>((k * 2654435761u) >> 24);
}

std::vector<uint8_t> numbered(uint64_t first, uint64_t last) {
  std::vector<uint8_t> v;
  for (uint64_t k = first; k <= last; ++k) v.push_back(byte_of(k));
  return v;
}

TEST(RingWrite, WritesTheShownBytesTheRingStillHolds) {
  struct {
    const char* name;
    uint64_t shown;         // each shown soon after it is stored
    uint64_t waiting;       // then stored and not shown
    uint64_t resumed;       // then stored one by one, the loop taking all it finds after each
    uint64_t first, count;  // the bytes expected in the file
    uint64_t never;         // the bytes a lap kept from the display
  } cases[] = {
      {"F10 before any byte", 0, 0, 0, 0, 0, 0},
      {"ten shown, three not yet", 10, 3, 0, 0, 10, 0},
      {"65535 shown, caught up", 65535, 0, 0, 0, 65535, 0},
      {"65536 shown, caught up", 65536, 0, 0, 0, 65536, 0},
      {"70000 shown, caught up", 70000, 0, 0, 4464, 65536, 0},
      {"70000 shown, backlog 100", 70000, 100, 0, 4564, 65436, 0},
      {"backlog straddles the first lap", 65000, 600, 0, 64, 64936, 0},
      {"nothing shown, a ring waiting", 0, 65536, 0, 0, 0, 65536},
      {"ten shown, a ring waiting", 10, 65536, 0, 0, 0, 65536},
      {"ten shown, more than a ring waiting", 10, 70000, 0, 0, 0, 70000},
      {"nothing shown, 70000 waiting", 0, 70000, 0, 0, 0, 70000},
      {"a whole ring shown, a ring waiting", 65536, 65536, 0, 0, 0, 65536},
      {"a backlog shown after all", 1000, 5000, 10, 0, 6010, 0},
      {"a ring waiting, then ten shown", 0, 65536, 10, 65536, 10, 65536},
      {"lapped by a ring and five, then twenty", 100, 65541, 20, 65636, 25, 65536},
      {"lapped, then a ring shown", 10, 70000, 65536, 70010, 65536, 65536},
      {"lapped twice, then ten stored", 10, 140000, 10, 131082, 8938, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::ring_reset();
    int32_t m = 0;
    uint8_t ch;
    std::vector<uint8_t> shown;
    uint64_t k = 0;
    for (; k < c.shown; ++k) {
      capture::ring_put(byte_of(k));
      ASSERT_TRUE(capture::ring_take(ch));
      ASSERT_EQ(ch, byte_of(k));
      shown.push_back(ch);
      capture::count_shown(m);
    }
    for (uint64_t end = k + c.waiting; k < end; ++k) capture::ring_put(byte_of(k));
    for (uint64_t end = k + c.resumed; k < end; ++k) {
      capture::ring_put(byte_of(k));
      while (capture::ring_take(ch)) {
        shown.push_back(ch);
        capture::count_shown(m);
      }
    }
    EXPECT_EQ(m, static_cast<int32_t>(std::min<uint64_t>(shown.size(), 65536))) << "the count caps";
    std::vector<uint8_t> expected;
    if (c.count) expected = numbered(c.first, c.first + c.count - 1);
    ASSERT_LE(c.count, shown.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shown.end() - c.count))
        << "the file is the last bytes shown";
    EXPECT_EQ(testkit::written_out(m), expected);
    EXPECT_EQ(capture::ring_never_shown(), c.never);
  }
}

// The loop takes a few of the bytes it found, and the handlers lap it before it takes the
// rest: the file holds only the last bytes shown, never one it did not show nor one of the
// backlog, and all but a few of those it showed after the lap.
TEST(RingWrite, ALapPartWayThroughWhatTheLoopFoundWritesOnlyShownBytes) {
  for (uint64_t taken_first : {1, 10, 63, 64, 65, 99}) {
    SCOPED_TRACE(taken_first);
    capture::ring_reset();
    uint8_t ch;
    std::vector<uint8_t> shown;
    uint64_t k = 0;
    for (; k < 100; ++k) capture::ring_put(byte_of(k));
    for (uint64_t n = 0; n < taken_first; ++n) {
      ASSERT_TRUE(capture::ring_take(ch));
      shown.push_back(ch);
    }
    for (uint64_t end = k + 70000; k < end; ++k) capture::ring_put(byte_of(k));
    while (capture::ring_take(ch)) shown.push_back(ch);
    std::vector<uint8_t> file = testkit::written_out(
        static_cast<int32_t>(std::min<uint64_t>(shown.size(), capture::ring_size)));
    ASSERT_LE(file.size(), shown.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), shown.end() - static_cast<long>(file.size())))
        << "the file is the last bytes shown";
    EXPECT_TRUE(std::equal(file.begin(), file.end(), numbered(k - file.size(), k - 1).begin()))
        << "and the last bytes stored";
    EXPECT_GE(file.size() + 64, shown.size() - taken_first)
        << "all but a few of the bytes shown after the lap";
  }
}

TEST(RingTake, ABacklogOfAWholeRingLooksEmpty) {
  capture::ring_reset();
  for (uint64_t k = 0; k < 65536; ++k) capture::ring_put(byte_of(k));
  uint8_t ch = 0;
  EXPECT_FALSE(capture::ring_take(ch));
  capture::ring_put(byte_of(65536));
  ASSERT_TRUE(capture::ring_take(ch));
  EXPECT_EQ(ch, byte_of(65536));
  EXPECT_FALSE(capture::ring_take(ch));
}

TEST(RingWrite, ReportsBytesTheSystemDidNotTake) {
  capture::ring_reset();
  int32_t m = 0;
  uint8_t ch;
  for (int k = 0; k < 20000; ++k) {
    capture::ring_put(byte_of(k));
    capture::ring_take(ch);
    capture::count_shown(m);
  }
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(capture::ring_write(full, m));
  std::fclose(full);
}

// One producer at full speed, as the interrupt side, against the foreground: every byte
// arrives once and in order.
TEST(Ring, ProducerAndConsumerLoseNothing) {
  constexpr uint64_t total = 1 << 21;
  capture::ring_reset();
  std::atomic<uint64_t> taken{0};
  std::thread producer([&] {
    for (uint64_t k = 0; k < total; ++k) {
      // Throttled below one ring of backlog, so no byte can be overrun.
      while (k - taken.load(std::memory_order_acquire) >= 60000) std::this_thread::yield();
      capture::ring_put(byte_of(k));
    }
  });
  uint64_t k = 0;
  while (k < total) {
    uint8_t ch;
    if (!capture::ring_take(ch)) {
      std::this_thread::yield();
      continue;
    }
    if (ch != byte_of(k)) {
      ADD_FAILURE() << "byte " << k << " out of order";
      break;
    }
    taken.store(++k, std::memory_order_release);
  }
  producer.join();
  EXPECT_EQ(k, total);
  EXPECT_EQ(capture::ring_stored(), total);
}

}  // namespace
