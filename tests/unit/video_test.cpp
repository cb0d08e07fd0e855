// The PC text-screen output rule, read back from the video memory cell by cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/video.h"

namespace {

using console::screen_columns;
using console::screen_rows;

constexpr uint16_t blue_attr = 0x17;
constexpr uint16_t red_attr = 0x47;

uint16_t cell_of(char ch, uint16_t attr) {
  return static_cast<uint16_t>(static_cast<uint8_t>(ch) | attr << 8);
}

class VideoTest : public testing::Test {
 protected:
  void write(const std::string& text) { vm.outtext(text.c_str()); }
  // n cells of ch.
  void fill(int n, char ch) { write(std::string(n, ch)); }
  void expect_row(int row, uint16_t cell) {
    for (int c = 0; c < screen_columns; ++c)
      ASSERT_EQ(vm.cell(row, c), cell) << "row " << row << " column " << c;
  }
  void expect_at(int row, int column) {
    EXPECT_EQ(vm.row(), row);
    EXPECT_EQ(vm.column(), column);
  }

  console::video_memory vm;
};

TEST_F(VideoTest, ResetIsBlankLightGreyOnBlackAtTheTopLeft) {
  vm.set_background(4);
  fill(100, 'x');
  vm.set_wrap(0);
  vm.reset();
  for (int r = 0; r < screen_rows; ++r) expect_row(r, 0x0720);
  expect_at(0, 0);
  EXPECT_EQ(vm.attribute(), 0x07);
  EXPECT_EQ(vm.set_wrap(1), 1);
}

TEST_F(VideoTest, BackgroundTakesBitsZeroToTwoAndWrittenCellsKeepTheirs) {
  EXPECT_EQ(vm.set_background(1), 0);
  write("a");
  EXPECT_EQ(vm.set_background(4 | 0x18), 1);  // only bits 0-2 count
  write("b");
  EXPECT_EQ(vm.cell(0, 0), cell_of('a', blue_attr));
  EXPECT_EQ(vm.cell(0, 1), cell_of('b', red_attr));
  EXPECT_EQ(vm.attribute(), red_attr);
}

TEST_F(VideoTest, WrapsAfterColumn80AtOnce) {
  vm.set_background(1);
  fill(79, 'a');
  expect_at(0, 79);
  write("b");
  // The position moves on as soon as column 80 is written, not with the next character.
  expect_at(1, 0);
  EXPECT_EQ(vm.cell(0, 79), cell_of('b', blue_attr));
  write("c");
  EXPECT_EQ(vm.cell(1, 0), cell_of('c', blue_attr));
  expect_at(1, 1);
}

TEST_F(VideoTest, WithoutWrappingTextBeyondTheEdgeIsCutOff) {
  vm.set_wrap(0);
  fill(80, 'a');
  write("zz");
  EXPECT_EQ(vm.cell(0, 79), cell_of('a', 0x07));
  EXPECT_EQ(vm.cell(1, 0), 0x0720);
  EXPECT_EQ(vm.row(), 0);
}

// The bottom-right cell scrolls the screen at once; the opened row is blank in the
// attribute of the character that filled the last cell.
TEST_F(VideoTest, BottomRightCellScrollsWithTheNewRowInItsBackground) {
  for (uint16_t attr : {blue_attr, red_attr}) {
    SCOPED_TRACE(attr);
    vm.reset();
    vm.set_background(4);
    write("T");  // row 0 scrolls away
    vm.set_background(1);
    fill(screen_columns - 1, '1');                  // rest of row 0
    fill(screen_columns * (screen_rows - 2), '2');  // rows 1 to 23
    fill(screen_columns - 1, '3');                  // row 24 but its last cell
    expect_at(24, 79);
    EXPECT_EQ(vm.cell(0, 0), cell_of('T', red_attr));
    vm.set_background(attr >> 4);
    write("L");
    expect_at(24, 0);
    EXPECT_EQ(vm.cell(0, 0), cell_of('2', blue_attr));
    EXPECT_EQ(vm.cell(22, 79), cell_of('2', blue_attr));
    EXPECT_EQ(vm.cell(23, 0), cell_of('3', blue_attr));
    EXPECT_EQ(vm.cell(23, 79), cell_of('L', attr));
    expect_row(24, cell_of(' ', attr));
  }
}

TEST_F(VideoTest, LineFeedAndCarriageReturn) {
  vm.set_background(1);
  write("abc\rX");
  EXPECT_EQ(vm.cell(0, 0), cell_of('X', blue_attr));
  EXPECT_EQ(vm.cell(0, 1), cell_of('b', blue_attr));
  expect_at(0, 1);
  write("\nY");
  EXPECT_EQ(vm.cell(1, 0), cell_of('Y', blue_attr));
  expect_at(1, 1);
  // The codes themselves take no cell.
  EXPECT_EQ(vm.cell(0, 3), 0x0720);
}

TEST_F(VideoTest, LineFeedOnTheBottomRowScrollsInTheCurrentAttribute) {
  fill(screen_columns * (screen_rows - 1), 'a');
  write("b");
  expect_at(24, 1);
  vm.set_background(4);
  write("\n");
  expect_at(24, 0);
  EXPECT_EQ(vm.cell(23, 0), cell_of('b', 0x07));
  EXPECT_EQ(vm.cell(0, 0), cell_of('a', 0x07));
  expect_row(24, cell_of(' ', red_attr));
}

TEST_F(VideoTest, DelAndTheCaretAreOrdinaryCells) {
  write("^\x7F");
  EXPECT_EQ(vm.cell(0, 0), cell_of('^', 0x07));
  EXPECT_EQ(vm.cell(0, 1), cell_of('\x7F', 0x07));
  expect_at(0, 2);
}

TEST_F(VideoTest, ChangesAreTakenOnceAndTheHookFiresOncePerFrame) {
  static int hooks;
  hooks = 0;
  console::screen_image image;
  EXPECT_TRUE(vm.take_changes(image));
  EXPECT_FALSE(vm.take_changes(image));
  vm.set_change_hook([] { ++hooks; });
  fill(3, 'a');
  write("b");
  EXPECT_EQ(hooks, 1);  // once after the copy, not once a write
  ASSERT_TRUE(vm.take_changes(image));
  EXPECT_EQ(image.cells[0][3], cell_of('b', 0x07));
  EXPECT_EQ(image.row, 0);
  EXPECT_EQ(image.column, 4);
  write("c");
  EXPECT_EQ(hooks, 2);
}

// A pass of held writes: the writer's own looks go on meanwhile, and the terminal side learns
// of the pass at its end, whole, from another thread.
TEST_F(VideoTest, AHeldPassIsAnnouncedWholeAtItsEnd) {
  static int hooks;
  hooks = 0;
  console::screen_image image;
  vm.take_changes(image);
  vm.set_change_hook([] { ++hooks; });
  vm.outtext_held("ab");
  vm.outtext_held("c");
  EXPECT_EQ(vm.cell(0, 2), cell_of('c', 0x07));
  EXPECT_EQ(vm.column(), 3);
  EXPECT_FALSE(vm.has_changes());
  EXPECT_EQ(hooks, 0);
  vm.end_hold();
  EXPECT_EQ(hooks, 1);
  bool taken = false;
  std::thread terminal([&] { taken = vm.take_changes(image); });
  terminal.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(image.cells[0][0], cell_of('a', 0x07));
  EXPECT_EQ(image.cells[0][2], cell_of('c', 0x07));
  EXPECT_EQ(image.column, 3);
  vm.end_hold();
  EXPECT_EQ(hooks, 1) << "a second end announces nothing";
}

// The console's short way (one character of a held pass, stored in the caller) and the
// memory's locked way must leave the same screen: every byte value, line ends among them,
// with changing backgrounds and wrapping turned off and on, for many scrolls.
TEST(VideoShortWay, LeavesTheScreenTheLockedWayLeaves) {
  console::video_memory fast;
  console::video_memory ref;
  console::install_video(&fast);
  auto same = [&](int step) {
    ASSERT_EQ(fast.row(), ref.row()) << "step " << step;
    ASSERT_EQ(fast.column(), ref.column()) << "step " << step;
    ASSERT_EQ(fast.attribute(), ref.attribute()) << "step " << step;
    for (int r = 0; r < screen_rows; ++r)
      for (int c = 0; c < screen_columns; ++c)
        ASSERT_EQ(fast.cell(r, c), ref.cell(r, c)) << "step " << step << " at " << r << "," << c;
  };
  int step = 0;
  for (int round = 0; round < 12; ++round) {
    for (int v = 1; v < 256; ++v, ++step) {
      char text[2] = {static_cast<char>(v), 0};
      if (v % 37 == 0) {
        console::_setbkcolor(v);
        ref.set_background(v);
      }
      // Off for a while in every round, so text is cut at the edge, then on again.
      if (v == 200 || v == 240) {
        int16_t wrap = v == 240;
        console::_wrapon(wrap);
        ref.set_wrap(wrap);
      }
      console::_outtext(text);
      ref.outtext(text);
      if (v % 61 == 0) same(step);
    }
    // A text of several characters takes the console's other way.
    console::_outtext("ab\r\ncd");
    ref.outtext("ab\r\ncd");
    same(step);
  }
  console::screen_image taken{}, want{};
  ASSERT_TRUE(fast.take_changes(taken)) << "the holder's own take sees its pass";
  ref.take_changes(want);
  EXPECT_EQ(std::memcmp(&taken, &want, sizeof taken), 0);
  console::install_video(nullptr);
}

}  // namespace
