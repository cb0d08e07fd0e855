// Tagged bytes, the capture file, and how a tagged byte is drawn into the video memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture/ring.h"
#include "console/console.h"
#include "console/files.h"
#include "console/video.h"
#include "format/capture_file.h"
#include "format/show_tagged.h"
#include "format/tagged.h"

namespace {

TEST(TaggedByte, LineTagReplacesBitSeven) {
  struct {
    uint8_t received;
    int line;
    uint8_t tagged;
    uint8_t data;  // what a reader of the file takes for the character
  } cases[] = {
      {0x00, 2, 0x80, 0x00},
      {0xFF, 1, 0x7F, 0x7F},
      {0xFF, 2, 0xFF, 0x7F},
      {0x41, 1, 0x41, 'A'},
      {0x41, 2, 0xC1, 'A'},
      {0xC1, 1, 0x41, 'A'},
      // 'C' (0x43) with 7 data bits: even parity sets bit 7, odd parity leaves it clear.
      {0xC3, 1, 0x43, 'C'},
      {0xC3, 2, 0xC3, 'C'},
      {0x43, 1, 0x43, 'C'},
      {0x43, 2, 0xC3, 'C'},
  };
  for (const auto& c : cases) {
    uint8_t t = c.line == 1 ? format::tag_line1(c.received) : format::tag_line2(c.received);
    EXPECT_EQ(t, c.tagged) << "received " << int(c.received) << " on line " << c.line;
    EXPECT_EQ(format::line_of(t), c.line);
    EXPECT_EQ(format::data_of(t), c.data);
  }
}

class ShowTagged : public ::testing::Test {
 protected:
  void SetUp() override { console::install_video(&vm); }
  void TearDown() override { console::install_video(nullptr); }

  // The cells written since the top left, as characters and attributes.
  std::string chars(int count) const {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(vm.cell(i / 80, i % 80) & 0xFF);
    return s;
  }
  uint8_t attr(int row, int column) const { return vm.cell(row, column) >> 8; }

  console::video_memory vm;
};

int steps = 0;
void count_step() {
  ++steps;
}

TEST_F(ShowTagged, CellsAndColoursByClassOfByte) {
  struct {
    uint8_t tagged;
    const char* cells;
    uint8_t attribute;
  } cases[] = {
      {0x00, "^@", 0x17}, {0x80, "^@", 0x47}, {0x0D, "^M", 0x17},   {0x8A, "^J", 0x47},
      {0x07, "^G", 0x17}, {0x09, "^I", 0x17}, {0x1A, "^Z", 0x17},   {0x1B, "^[", 0x17},
      {0x1F, "^_", 0x17}, {0x20, " ", 0x17},  {0xA0, " ", 0x47},    {0x41, "A", 0x17},
      {0xC1, "A", 0x47},  {0x5E, "^", 0x17},  {0x7F, "\x7F", 0x17}, {0xFF, "\x7F", 0x47},
  };
  for (const auto& c : cases) {
    vm.reset();
    steps = 0;
    format::show_tagged(c.tagged, count_step);
    std::string expected = c.cells;
    EXPECT_EQ(chars(expected.size()), expected) << "byte " << int(c.tagged);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(attr(0, i), c.attribute);
    EXPECT_EQ(vm.column(), static_cast<int>(expected.size()));
    EXPECT_EQ(vm.cell(0, expected.size()), console::blank_cell) << "nothing beyond the byte";
    EXPECT_EQ(steps, static_cast<int>(expected.size())) << "one step before each write";
  }
}

// Where each step ran: the place in the video memory drawn into at the time.
std::vector<int> places;
console::video_memory* drawn = nullptr;
void mark_place() {
  places.push_back(drawn->row() * console::screen_columns + drawn->column());
}

// tapshow's show_tagged, whose step is inlined and told whether a write comes, draws what the
// capture loop's draws, and runs its step before the same writes: every byte, over rows'
// ends and scrolls, each way into a video memory of its own.
TEST_F(ShowTagged, InlinedStepDrawsWhatThePointerStepDraws) {
  console::video_memory other;
  std::vector<int> steps_at[2];
  for (int way = 0; way < 2; ++way) {
    drawn = way == 0 ? &vm : &other;
    console::install_video(drawn);
    places.clear();
    for (int round = 0; round < 12; ++round)
      for (int v = 0; v < 256; ++v) {
        auto t = static_cast<uint8_t>(v * 7 + round);
        if (way == 0)
          format::show_tagged(t, [](bool write) {
            if (write) mark_place();
          });
        else
          format::show_tagged(t, mark_place);
      }
    steps_at[way] = places;
  }
  console::install_video(&vm);
  EXPECT_EQ(steps_at[0], steps_at[1]) << "a step before each write, at the same place";
  EXPECT_GT(steps_at[0].size(), 12u * 256u);
  for (int r = 0; r < console::screen_rows; ++r)
    for (int c = 0; c < console::screen_columns; ++c)
      ASSERT_EQ(vm.cell(r, c), other.cell(r, c)) << r << "," << c;
  EXPECT_EQ(vm.row(), other.row());
  EXPECT_EQ(vm.column(), other.column());
}

TEST_F(ShowTagged, NoControlCharacterEverReachesTheScreen) {
  for (int v = 0; v < 256; ++v) {
    vm.reset();
    format::show_tagged(static_cast<uint8_t>(v), nullptr);
    int width = (v & 0x7F) < 0x20 ? 2 : 1;
    // A line feed or carriage return that got through would move the position elsewhere.
    EXPECT_EQ(vm.row(), 0) << v;
    EXPECT_EQ(vm.column(), width) << v;
    for (int i = 0; i < width; ++i) EXPECT_GE(vm.cell(0, i) & 0xFF, 0x20) << v;
  }
}

TEST_F(ShowTagged, LinesSwitchBackgroundWithTheByte) {
  for (uint8_t t : {0x41, 0xC2, 0x0D, 0x43}) format::show_tagged(t, nullptr);
  EXPECT_EQ(chars(5), "AB^MC");
  uint8_t expected[] = {0x17, 0x47, 0x17, 0x17, 0x17};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attr(0, i), expected[i]) << i;
}

TEST_F(ShowTagged, CaretPairAcrossTheEndOfARow) {
  for (int i = 0; i < 79; ++i) format::show_tagged(0x2E, nullptr);
  format::show_tagged(0x8D, nullptr);  // red ^M starting in column 80
  EXPECT_EQ(vm.cell(0, 79), 0x4700 | '^');
  EXPECT_EQ(vm.cell(1, 0), 0x4700 | 'M');
  EXPECT_EQ(vm.row(), 1);
  EXPECT_EQ(vm.column(), 1);
}

TEST_F(ShowTagged, ScrollOpensARowInTheLastBytesColour) {
  for (uint8_t last : {uint8_t{0xC1}, uint8_t{0x41}}) {
    vm.reset();
    for (int i = 0; i < 1999; ++i) format::show_tagged(0x30 + i % 10, nullptr);
    EXPECT_EQ(vm.cell(24, 79), console::blank_cell) << "bottom-right cell still empty";
    format::show_tagged(last, nullptr);
    uint16_t opened = (last & 0x80) ? 0x4720 : 0x1720;
    for (int c = 0; c < 80; ++c) ASSERT_EQ(vm.cell(24, c), opened) << c;
    EXPECT_EQ(vm.cell(23, 79) & 0xFF, 'A') << "the last byte moved up with its row";
    EXPECT_EQ(vm.cell(0, 0) & 0xFF, '0' + 80 % 10) << "the first row scrolled off";
    EXPECT_EQ(vm.row(), 24);
    EXPECT_EQ(vm.column(), 0);
  }
}

}  // namespace

// 0x1A ends a text file and 0x0A is a line end where streams translate: as data they go
// through the write-out and come back to the viewer's read unchanged, on their own lines.
TEST_F(ShowTagged, EndOfFileAndLineFeedBytesSurviveTheFile) {
  const std::vector<uint8_t> captured = {format::tag_line1(0x1A), format::tag_line2(0x0A),
                                         format::tag_line1(0x0D), format::tag_line2(0x1A),
                                         format::tag_line1(0x0A)};
  capture::ring_reset();
  for (uint8_t t : captured) capture::ring_put(t);
  for (uint8_t t; capture::ring_take(t);) {
  }
  char path[] = "/tmp/capture-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::FILE* out = std::fopen(path, format::capture_write_mode);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(capture::ring_write(out, static_cast<int32_t>(captured.size())));
  EXPECT_EQ(std::fclose(out), 0);

  std::FILE* in = console::fopen(path, format::capture_read_mode);
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> back;
  for (int ch; (ch = std::getc(in)) != EOF;) {
    back.push_back(static_cast<uint8_t>(ch));
    format::show_tagged(static_cast<uint8_t>(ch), nullptr);
  }
  EXPECT_FALSE(std::ferror(in));
  std::fclose(in);
  std::remove(path);
  EXPECT_EQ(back, captured);
  EXPECT_EQ(chars(10), "^Z^J^M^Z^J");
  uint8_t colours[] = {0x17, 0x47, 0x17, 0x47, 0x17};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attr(0, i), colours[i / 2]) << i;
}
