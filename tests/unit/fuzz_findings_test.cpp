// Faults the fuzzers found, kept as plain cases (their inputs are in fuzz/corpus/).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/terminfo.h"
#include "console/video.h"
#include "pcapng/pcapng.h"
#include "recorder/options.h"
#include "testkit/process.h"
#include "wire/host_tty.h"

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

// fuzz/corpus/fuzz_marked_input/lone_377_across_reads: a \377 at the end of one read and a
// byte other than \377 or \0 at the start of the next made two bytes of one, past the end of
// the read's buffer and, decoded in place, over the next byte before it was taken.
TEST(FuzzFindings, LoneMarkBeforeAnotherByteDecodesWithinTheRead) {
  wire::marked_input input;
  uint8_t first = 0xFF;
  wire::marked_byte marks[4];
  size_t marked = 0;
  EXPECT_EQ(input.decode(&first, 1, &first, marks, marked), 0u);
  uint8_t read[4] = {'X', 'Y', 0x5A, 0x5A};  // the read's two bytes, then what lies past them
  size_t count = input.decode(read, 2, read, marks, marked);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read), 4), "XY\x5a\x5a");
  ASSERT_EQ(marked, 1u);
  EXPECT_EQ(marks[0].at, 0u);
  EXPECT_EQ(marks[0].conditions, wire::condition::bad_byte);
}

// fuzz/corpus/fuzz_pcapng/time_resolutions: a time past what 64 bits of nanoseconds hold
// wrapped (microseconds, seconds) or was converted from a value out of range, which is
// undefined (a resolution of a power of two). It stays at the most they hold.
TEST(FuzzFindings, TimeBeyondSixtyFourBitsOfNanosecondsStaysAtTheMost) {
  std::string journal;
  pcapng::put_section_header(journal);
  const uint8_t resolutions[] = {6, 0, 0x81, 0x9E};  // us, s, 1/2 s, 1/2^30 s
  for (uint8_t r : resolutions) {
    pcapng::put_interface(journal, "COM1 x", 9600);
    journal[journal.size() - 12] = static_cast<char>(r);  // if_tsresol's value
  }
  const struct {
    uint32_t interface;
    uint64_t time;
    uint64_t ns;
  } table[] = {
      {0, UINT64_MAX, UINT64_MAX},
      {0, UINT64_MAX / 1000, UINT64_MAX / 1000 * 1000},
      {0, UINT64_MAX / 1000 + 1, UINT64_MAX},
      {1, uint64_t{1} << 40, UINT64_MAX},
      {1, 18446744073, 18446744073000000000u},
      {2, UINT64_MAX, UINT64_MAX},
      {2, 3, 1500000000},
      {3, uint64_t{1} << 30, 1000000000},
  };
  const uint8_t none = 0;
  for (const auto& row : table) pcapng::put_packet(journal, row.interface, row.time, &none, 0, "");
  std::FILE* f = ::fmemopen(journal.data(), journal.size(), "rb");
  ASSERT_NE(f, nullptr);
  pcapng::reader r(f);
  pcapng::packet p;
  for (const auto& row : table) {
    ASSERT_TRUE(r.next(p)) << r.error();
    EXPECT_EQ(p.time_ns, row.ns) << row.interface << " " << row.time;
  }
  EXPECT_FALSE(r.next(p));
  EXPECT_EQ(r.error(), "");
  std::fclose(f);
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

// fuzz/corpus/fuzz_tapcap_options/long_option_run_on: a long option with its value run on
// without "=" was taken as that option, so --gap4 set a gap of 4 ms and --rate9600 a rate.
TEST(FuzzFindings, LongOptionTakesItsValueOnlyAfterAnEquals) {
  auto parse = [](std::vector<std::string> words, recorder::options& options) {
    words.insert(words.begin(), "tapcap");
    return recorder::parse(static_cast<int>(words.size()), testkit::argv_of(words).data(), options);
  };
  for (std::string word : {"--gap4", "--rate9600", "--format8E1", "--give-up30", "--rate-"}) {
    recorder::options options;
    recorder::parse_result result = parse({word, "/dev/pts/3"}, options);
    EXPECT_EQ(result.error, "Unknown option: " + word);
    EXPECT_FALSE(result.bad_value) << word;
  }
  // The forms getopt takes stay.
  recorder::options options;
  ASSERT_EQ(parse({"--gap=4", "--rate", "19200", "-wx", "/dev/pts/3"}, options).error, "");
  EXPECT_EQ(options.gap, "4");
  EXPECT_EQ(options.format.baud, 19200u);
  EXPECT_EQ(options.output, "x");
}

}  // namespace
