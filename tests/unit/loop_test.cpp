// The capture loop against a scripted keyboard, a ring filled by the test and the video
// memory, on a bus that only records what the receivers' stop writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "capture/loop.h"
#include "capture/ring.h"
#include "console/keyboard.h"
#include "console/video.h"
#include "hardware/bus.h"
#include "platform/cpu.h"
#include "testkit/gtest.h"
#include "testkit/recording_bus.h"
#include "testkit/ring_waits.h"

using testkit::recording_bus;

namespace {

class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware::install(&bus);
    console::install_video(&vm);
    console::install_keyboard(&kb);
    capture::ring_reset();
  }
  void TearDown() override {
    console::install_keyboard(nullptr);
    console::install_video(nullptr);
    hardware::install(nullptr);
  }

  recording_bus bus;
  console::video_memory vm;
  console::keyboard kb;
};

const std::vector<std::pair<uint16_t, uint8_t>> stop_writes = {
    {0x3FC, 0}, {0x3F9, 0}, {0x2FC, 0}, {0x2F9, 0}};

// A backlog in the ring and F10 typed at the first look: the loop stops behind the byte it
// drew first, and none of the backlog is drawn or written.
TEST_F(CaptureLoop, F10StopsBehindTheByteBeingDrawn) {
  std::vector<uint8_t> backlog;
  for (int k = 0; k < 1000; ++k) backlog.push_back(static_cast<uint8_t>(0x41 + k % 26));
  for (uint8_t t : backlog) capture::ring_put(t);
  kb.put(console::key_f10);
  int32_t m = 0;
  capture::capture_loop(m);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(vm.cell(0, 0), 0x1741);
  EXPECT_EQ(vm.cell(0, 1), console::blank_cell) << "the backlog is not drawn";
  EXPECT_EQ(bus.writes, stop_writes);
  EXPECT_EQ(testkit::written_out(m), std::vector<uint8_t>{0x41}) << "nor written";
}

TEST_F(CaptureLoop, OtherKeysAreTakenAndDropped) {
  for (uint8_t t : {0x41, 0xC2, 0x0D, 0x44, 0x45}) capture::ring_put(t);
  // 'x', Shift-F10, Ctrl-F10, Alt-F10, Ctrl-C, then F10: one key taken a pass.
  for (uint16_t key : {0x2D78, 0x5D00, 0x6700, 0x7100, 0x2E03, 0x4400}) kb.put(key);
  int32_t m = 0;
  capture::capture_loop(m);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(kb.peek(), 0) << "every key left the buffer";
  uint16_t expected[] = {0x1741, 0x4742, 0x175E, 0x174D, 0x1744, 0x1745};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(vm.cell(0, i), expected[i]) << i;
  EXPECT_EQ(testkit::written_out(m), (std::vector<uint8_t>{0x41, 0xC2, 0x0D, 0x44, 0x45}));
}

TEST_F(CaptureLoop, NoTrafficLeavesTheScreenEmpty) {
  kb.put(console::key_f10);
  int32_t m = 0;
  capture::capture_loop(m);
  EXPECT_EQ(m, 0);
  for (int r = 0; r < console::screen_rows; ++r)
    for (int c = 0; c < console::screen_columns; ++c) ASSERT_EQ(vm.cell(r, c), 0x0720);
  EXPECT_TRUE(testkit::written_out(m).empty());
}

// An idle loop halts until a byte or a key comes, and halts again after it: it never spins.
TEST_F(CaptureLoop, IdleTurnsHaltUntilSomethingHappens) {
  int32_t m = 0;
  uint64_t before = platform::halts();
  std::thread foreground([&] { capture::capture_loop(m); });
  auto wait_halts = [](uint64_t n) {
    while (platform::halts() < n) std::this_thread::yield();
  };
  wait_halts(before + 1);
  capture::ring_put(0x31);  // as a handler would: store, then wake at the tick
  platform::wake_on_tick();
  wait_halts(before + 2);
  kb.put(0x1E61);
  wait_halts(before + 3);
  kb.put(console::key_f10);
  foreground.join();
  EXPECT_EQ(platform::halts(), before + 3) << "one halt per idle stretch";
  EXPECT_EQ(m, 1);
  EXPECT_EQ(vm.cell(0, 0), 0x1731);
}

// The loop keeps the video memory's lock from byte to byte, but a turn that draws nothing
// ends the pass before the halt: its change is announced (so a frame shows it) and the lock
// is free while the loop sleeps.
TEST_F(CaptureLoop, APassEndsBeforeTheHalt) {
  console::screen_image image;
  vm.take_changes(image);
  int32_t m = 0;
  uint64_t before = platform::halts();
  std::thread foreground([&] { capture::capture_loop(m); });
  auto wait_halts = [](uint64_t n) {
    while (platform::halts() < n) std::this_thread::yield();
  };
  wait_halts(before + 1);
  EXPECT_FALSE(vm.has_changes());
  for (uint8_t t : {0x31, 0x32, 0x33}) capture::ring_put(t);
  platform::wake_on_tick();
  wait_halts(before + 2);
  EXPECT_TRUE(vm.has_changes()) << "the pass's change announced before the halt";
  ASSERT_TRUE(vm.take_changes(image));
  EXPECT_EQ(image.cells[0][2], 0x1733);
  kb.put(console::key_f10);
  foreground.join();
  EXPECT_EQ(m, 3);
}

}  // namespace
