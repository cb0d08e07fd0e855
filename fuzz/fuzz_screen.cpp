// The text screen under a random program of console calls, checked after every call against
// a plain model of the PC text-screen rules: the text position stays on the screen, every
// cell holds light grey on one of the eight backgrounds, and the cells hold what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/video.h"
#include "format/show_tagged.h"
#include "testkit/screen_model.h"

namespace {

constexpr int columns = console::screen_columns;
constexpr int rows = console::screen_rows;

using testkit::screen_model;

console::video_memory* screen = nullptr;
screen_model* model = nullptr;

[[noreturn]] void fail(const char* what, int a = 0, int b = 0) {
  std::fprintf(stderr, "fuzz_screen: %s (%d, %d)\n", what, a, b);
  std::abort();
}

// The terminal's copy of the screen: take_changes only refreshes it when something changed,
// so a change that is not flagged shows up as stale cells.
console::screen_image* seen = nullptr;

// Left out of the coverage feedback: its loops run the same way for every input, and
// tracing their comparisons would cost most of the run.
__attribute__((no_sanitize("coverage"))) void check_screen() {
  int r = screen->row(), c = screen->column();
  if (r < 0 || r >= rows || c < 0 || c > columns) fail("text position off the screen", r, c);
  if (c == columns && model->wrap) fail("text position past the edge with wrapping on", r, c);
  if (r != model->row || c != model->column)
    fail("text position", r * 100 + c, model->row * 100 + model->column);
  screen->take_changes(*seen);
  if (seen->row != r || seen->column != c) fail("copied text position", seen->row, seen->column);
  // Light grey on one of the eight backgrounds: attribute bits 0-3 are 7 and bit 7 is clear.
  const uint16_t* cells = &seen->cells[0][0];
  uint16_t off = 0;
  for (int i = 0; i < rows * columns; ++i) off |= (cells[i] & 0x8F00) ^ 0x0700;
  if (off != 0) fail("cell attribute", off);
  if (std::memcmp(cells, model->cells().data(), sizeof seen->cells) != 0) {
    int i = 0;
    while (cells[i] == model->cells()[i]) ++i;
    fail("cell", i, cells[i]);
  }
}

// show_tagged's before-write step: the byte's background is already in force at each write,
// and a byte makes one write, two for a caret pair.
uint8_t shown = 0;
int steps = 0;
void before_write() {
  ++steps;
  uint8_t want = (shown & 0x80) ? format::line2_background : format::line1_background;
  if (screen->attribute() != 7 + 16 * want) fail("background at the write", shown);
}

void show(uint8_t tagged) {
  shown = tagged;
  steps = 0;
  format::show_tagged(tagged, before_write);
  model->show(tagged);
  if (steps != ((tagged & 0x7F) < 0x20 ? 2 : 1)) fail("before-write steps", tagged, steps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  console::video_memory vm;
  screen_model reference;
  console::screen_image image;
  screen = &vm;
  model = &reference;
  seen = &image;
  console::install_video(&vm);

  FuzzedDataProvider in(data, size);
  int budget = 4 * rows * columns;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        int32_t colour = in.ConsumeIntegral<int32_t>();
        int32_t previous = vm.set_background(colour);
        if (previous != reference.background) fail("previous background", previous);
        reference.background = colour & 0x07;
        break;
      }
      case 1: {
        // Any bytes, control characters too; a zero ends the text as it would in C.
        std::string text = in.ConsumeRandomLengthString(8);
        vm.outtext(text.c_str());
        reference.text(text.c_str());
        break;
      }
      case 2:
        show(in.ConsumeIntegral<uint8_t>());
        break;
      case 3: {
        // A run of traffic, enough to fill and scroll the screen from a short input; the
        // runs of one input share a budget, so that an input stays quick to run.
        uint8_t first = in.ConsumeIntegral<uint8_t>();
        int count = std::min(in.ConsumeIntegralInRange(1, rows * columns + 2 * columns), budget);
        budget -= count;
        for (int i = 0; i < count; ++i) show(static_cast<uint8_t>(first + i * 37));
        break;
      }
      case 4:
        vm.reset();
        reference.reset();
        break;
      case 5: {
        // Mostly off and on; any other value is on as well.
        int16_t wrap = in.ConsumeBool() ? in.ConsumeBool() : in.ConsumeIntegral<int16_t>();
        int16_t previous = vm.set_wrap(wrap);
        if (previous != (reference.wrap ? 1 : 0)) fail("previous wrapping", previous);
        reference.set_wrap(wrap != 0);
        break;
      }
    }
    check_screen();
  }
  console::install_video(nullptr);
  return 0;
}
