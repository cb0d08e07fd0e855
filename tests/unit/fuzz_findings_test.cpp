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

// fuzz/corpus/fuzz_keys/ss3_run_split, csi_run_split: a control sequence still open after 32
// bytes was dropped with whatever the reads had brought of it so far, and the rest of it
// decoded as keys; in one read the same bytes were one key. alt_csi_at_the_limit: one of 32
// bytes ended by a byte that cannot belong is a key, which the 33rd byte decides. Now a
// sequence is decided by its own bytes: whole, cut in two anywhere, or a byte a read, the keys
// are the same.
TEST(FuzzFindings, LongSequenceGivesTheSameKeysHoweverTheReadsCutIt) {
  using namespace std::chrono_literals;
  console::terminal_caps caps = console::read_terminfo("xterm-256color");
  ASSERT_TRUE(caps.known);
  const std::string digits(40, '1');
  struct run {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> keys;
  };
  const std::vector<run> runs = {
      {"SS3 past the limit, to its end", "\x1bO" + digits + "Pa", {0x1E61}},
      {"SS3 past the limit, ended by a control", "\x1bO" + digits + "\r", {console::key_enter}},
      {"CSI past the limit, to its end", "\x1b[" + digits + "~a", {0x1E61}},
      {"CSI with '$' past the limit", "\x1b[" + digits + "$b", {0x3062}},
      {"Alt before one past the limit", "\x1b\x1b[" + digits + "~a", {0x1E61}},
      {"CSI of 32 bytes is a key", "\x1b[" + std::string(29, '1') + "~a", {0xFF00, 0x1E61}},
      {"CSI of 33 bytes is not", "\x1b[" + std::string(30, '1') + "~a", {0x1E61}},
      {"CSI of 32 bytes ended by a control",
       "\x1b[" + std::string(30, '1') + "\r",
       {console::key_other, console::key_enter}},
      {"two in a row", "\x1bO" + digits + "P\x1b[" + digits + "~\x1bOP", {console::key_f1}},
      {"Konsole's Shift-F1", "\x1bO2P", {0x5400}},
  };
  auto decode = [&](const std::vector<std::string>& reads) {
    console::key_decoder decoder(caps.key_sequences);
    std::vector<uint16_t> keys;
    for (const std::string& bytes : reads) {
      decoder.feed(bytes, 0ms, keys);
      EXPECT_LE(decoder.held(), 33u) << "more than an Alt and 32 bytes of a sequence held";
    }
    decoder.finish(keys);
    return keys;
  };
  for (const run& r : runs) {
    EXPECT_EQ(decode({r.bytes}), r.keys) << r.name << ", in one read";
    std::vector<std::string> bytewise;
    for (char c : r.bytes) bytewise.emplace_back(1, c);
    EXPECT_EQ(decode(bytewise), r.keys) << r.name << ", a byte a read";
    // The first cut that differs tells it.
    for (size_t cut = 1; cut < r.bytes.size(); ++cut) {
      if (decode({r.bytes.substr(0, cut), r.bytes.substr(cut)}) != r.keys) {
        ADD_FAILURE() << r.name << ": other keys when cut after " << cut << " bytes";
        break;
      }
    }
  }
}

}  // namespace
