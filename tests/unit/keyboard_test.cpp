// The BIOS keyboard buffer: peek and take, getch's two codes for an extended key, the full
// buffer, the end of input and the stop that a terminating signal asks for.
#include <gtest/gtest.h>

#include <thread>

#include "console/keyboard.h"

namespace {

using console::keyboard;

TEST(Keyboard, PeekLeavesTheKeyAndTakeRemovesItInOrder) {
  keyboard kb;
  EXPECT_EQ(kb.peek(), 0);
  kb.put(0x1E61);
  kb.put(console::key_f10);
  EXPECT_EQ(kb.peek(), 0x1E61);
  EXPECT_EQ(kb.peek(), 0x1E61);
  EXPECT_EQ(kb.take(), 0x1E61);
  EXPECT_EQ(kb.peek(), console::key_f10);
  EXPECT_EQ(kb.take(), console::key_f10);
  EXPECT_EQ(kb.peek(), 0);
}

TEST(Keyboard, GetchGivesAnExtendedKeyAsZeroThenItsScanCode) {
  keyboard kb;
  kb.put(console::key_f10);
  kb.put(0x1E61);
  EXPECT_EQ(kb.getch(), 0);
  // The scan code waits in the console input, not in the BIOS buffer.
  EXPECT_EQ(kb.peek(), 0x1E61);
  EXPECT_EQ(kb.getch(), 0x44);
  EXPECT_EQ(kb.getch(), 'a');
  EXPECT_EQ(kb.peek(), 0);
}

// 0xE0 is a character (alpha), not the sign of an extended key.
TEST(Keyboard, GetchGivesEveryCharacterKeyOnce) {
  keyboard kb;
  kb.put(0x00E0);
  kb.put(0x0082);
  kb.put(console::key_other);
  kb.put(0x1E61);
  EXPECT_EQ(kb.getch(), 0xE0);
  EXPECT_EQ(kb.getch(), 0x82);
  EXPECT_EQ(kb.getch(), 0);
  EXPECT_EQ(kb.getch(), 0xFF);
  EXPECT_EQ(kb.getch(), 'a');
}

TEST(Keyboard, PendingScanCodeIsUnseenByTake) {
  keyboard kb;
  kb.put(0x3B00);  // F1
  kb.put(0x1C0D);
  EXPECT_EQ(kb.getch(), 0);
  EXPECT_EQ(kb.take(), 0x1C0D);
  EXPECT_EQ(kb.getch(), 0x3B);
}

TEST(Keyboard, GetchReportsCtrlCAsTheBreak) {
  keyboard kb;
  kb.put(0x2E03);
  kb.put(0x2E63);
  EXPECT_EQ(kb.getch(), -1);
  EXPECT_EQ(kb.getch(), 'c');
}

int rooms = 0;

// The BIOS holds 15 keys; the one that does not fit stays with the terminal, which a take
// from the full buffer calls back.
TEST(Keyboard, FullBufferRefusesTheNewKeyAndCallsBackWhenThereIsRoom) {
  keyboard kb;
  rooms = 0;
  kb.on_room([] { ++rooms; });
  EXPECT_EQ(keyboard::capacity, 15);
  for (int i = 0; i < keyboard::capacity; ++i)
    EXPECT_TRUE(kb.put(static_cast<uint16_t>(0x1E00 + i)));
  EXPECT_FALSE(kb.put(0x2D78));
  EXPECT_EQ(rooms, 0);
  EXPECT_EQ(kb.take(), 0x1E00);
  EXPECT_EQ(rooms, 1);
  EXPECT_TRUE(kb.put(0x2D78));
  for (int i = 1; i < keyboard::capacity; ++i) EXPECT_EQ(kb.take(), 0x1E00 + i);
  EXPECT_EQ(kb.take(), 0x2D78);
  EXPECT_EQ(rooms, 2);
  EXPECT_EQ(kb.peek(), 0);
}

TEST(Keyboard, EndOfInputEndsWaitsOnceTheKeysAreTaken) {
  keyboard kb;
  kb.put(0x1E61);
  kb.end_input();
  EXPECT_EQ(kb.getch(), 'a');
  EXPECT_EQ(kb.getch(), 0);
  EXPECT_EQ(kb.take(), 0);
}

TEST(Keyboard, EndOfInputReleasesAWaitInProgress) {
  keyboard kb;
  std::thread ender([&] { kb.end_input(); });
  EXPECT_EQ(kb.getch(), 0);
  ender.join();
}

TEST(Keyboard, StopReportsF10AheadOfWaitingKeysOnce) {
  keyboard kb;
  kb.put(0x1E61);
  kb.stop();
  EXPECT_EQ(kb.peek(), console::key_f10);
  EXPECT_EQ(kb.take(), console::key_f10);
  EXPECT_EQ(kb.peek(), 0x1E61);
  EXPECT_EQ(kb.take(), 0x1E61);
}

TEST(Keyboard, StopEndsAWaitInProgress) {
  keyboard kb;
  std::thread stopper([&] { kb.stop(); });
  EXPECT_EQ(kb.take(), console::key_f10);
  stopper.join();
}

}  // namespace
