// Faults the fuzzers found, kept as plain cases (their inputs are in fuzz/corpus/).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/terminfo.h"
#include "console/video.h"

namespace {

// fuzz/corpus/fuzz_screen/wrap_on_past_edge: with wrapping off a full row holds the position
// past the right edge; turning wrapping on left it there, so the cursor stood in column 81
// and the next character was cut off although wrapping was on.
TEST(FuzzFindings, WrapOnAtTheRightEdgeMovesToTheNextRow) {
  for (int row : {0, console::screen_rows - 1}) {
    console::video_memory vm;
    for (int i = 0; i < row; ++i) vm.outtext("\n");
    vm.set_wrap(0);
    vm.set_background(4);
    std::string full(console::screen_columns + 5, 'x');
    vm.outtext(full.c_str());
    ASSERT_EQ(vm.column(), console::screen_columns);

    vm.set_wrap(1);
    // From the bottom row the screen scrolls up instead.
    int next = std::min(row + 1, console::screen_rows - 1);
    EXPECT_EQ(vm.column(), 0);
    EXPECT_EQ(vm.row(), next);
    vm.outtext("A");
    EXPECT_EQ(vm.cell(next, 0), 0x4741) << "row " << row;
    EXPECT_EQ(vm.column(), 1);
    if (row == console::screen_rows - 1) {
      EXPECT_EQ(vm.cell(row - 1, console::screen_columns - 1), 0x4778);
      EXPECT_EQ(vm.cell(row, 1), 0x4720);  // the opened row is blank on red
    }
  }
}

// fuzz/corpus/fuzz_keys/esc_run_held: each Esc was taken as Alt for the Esc after it, so a
// run of them was held, and decoded by recursion, for as long as it went on.
TEST(FuzzFindings, RunOfEscsIsNotHeldWithoutEnd) {
  using namespace std::chrono_literals;
  console::terminal_caps caps = console::read_terminfo("xterm-256color");
  ASSERT_TRUE(caps.known);
  console::key_decoder decoder(caps.key_sequences);
  std::vector<uint16_t> keys;
  decoder.feed(std::string(100000, '\x1b'), 0ms, keys);
  EXPECT_LE(decoder.held(), 2u);
  ASSERT_EQ(keys.size(), 99998u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), console::key_esc), 99998);
  // The last two are Alt with Esc, once the wait has passed.
  decoder.advance(console::key_decoder::esc_wait, keys);
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(keys.back(), 0x0100);

  // One Esc as Alt before a sequence still counts.
  keys.clear();
  decoder.feed("\x1b\x1b\x1b[A", 0ms, keys);
  EXPECT_EQ(keys, (std::vector<uint16_t>{console::key_esc, 0x9800}));
}

}  // namespace
