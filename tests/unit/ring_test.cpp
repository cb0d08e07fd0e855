// The capture ring: put, take, the shown count and the write-out rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "capture/ring.h"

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

// Runs the write-out into a temporary file and reads it back.
std::vector<uint8_t> write_out(int32_t m) {
  std::FILE* f = std::tmpfile();
  EXPECT_TRUE(capture::ring_write(f, m));
  std::fflush(f);
  std::rewind(f);
  std::vector<uint8_t> back;
  for (int ch; (ch = std::fgetc(f)) != EOF;) back.push_back(static_cast<uint8_t>(ch));
  std::fclose(f);
  return back;
}

TEST(RingWrite, WritesTheShownBytesTheRingStillHolds) {
  struct {
    const char* name;
    uint64_t stored, shown;
    uint64_t first, count;  // the bytes expected in the file
  } cases[] = {
      {"F10 before any byte", 0, 0, 0, 0},
      {"ten shown, three not yet", 13, 10, 0, 10},
      {"65535 shown, caught up", 65535, 65535, 0, 65535},
      {"65536 shown, caught up", 65536, 65536, 0, 65536},
      {"70000 shown, caught up", 70000, 70000, 4464, 65536},
      {"70000 shown, backlog 100", 70100, 70000, 4564, 65436},
      {"backlog straddles the first lap", 65600, 65000, 64, 64936},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::ring_reset();
    int32_t m = 0;
    uint8_t ch;
    // As a capture runs: each byte shown soon after it is stored, then the backlog.
    for (uint64_t k = 0; k < c.shown; ++k) {
      capture::ring_put(byte_of(k));
      ASSERT_TRUE(capture::ring_take(ch));
      ASSERT_EQ(ch, byte_of(k));
      capture::count_shown(m);
    }
    for (uint64_t k = c.shown; k < c.stored; ++k) capture::ring_put(byte_of(k));
    EXPECT_EQ(m, static_cast<int32_t>(std::min<uint64_t>(c.shown, 65536))) << "the count caps";
    std::vector<uint8_t> expected;
    if (c.count) expected = numbered(c.first, c.first + c.count - 1);
    EXPECT_EQ(write_out(m), expected);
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
