// The decoder of a device's marked input (PARMRK) on random reads: each read decodes within
// the room it is given (no more bytes than it holds, at most half of them marked, and no
// more, as ASan sees on buffers of exactly that size), decoded apart or in place; the marks
// are in order, on bytes that were decoded, a break on a 0x00; and whatever the reads' cuts,
// the bytes and marks are those of an independent reading of the whole input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wire/host_tty.h"

namespace {

using wire::marked_byte;
namespace condition = wire::condition;

using mark_list = std::vector<std::pair<size_t, uint8_t>>;

[[noreturn]] void fail(const char* what, size_t a = 0, size_t b = 0) {
  std::fprintf(stderr, "fuzz_marked_input: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}

// The driver's marks read off the whole of one stretch of input: \377 \377 a 0xFF,
// \377 \0 \0 a break, \377 \0 X a bad X, \377 and any other X a bad X; an unfinished mark at
// the end is held, and dropped when the decoder starts afresh.
void reference(const std::string& raw, std::string& bytes, mark_list& marks) {
  for (size_t i = 0; i < raw.size();) {
    auto b = static_cast<uint8_t>(raw[i]);
    if (b != 0xFF) {
      bytes += raw[i++];
      continue;
    }
    if (i + 1 == raw.size()) return;
    auto next = static_cast<uint8_t>(raw[i + 1]);
    if (next == 0xFF) {
      bytes += '\xff';
      i += 2;
    } else if (next != 0x00) {
      marks.emplace_back(bytes.size(), condition::bad_byte);
      bytes += raw[i + 1];
      i += 2;
    } else {
      if (i + 2 == raw.size()) return;
      auto x = static_cast<uint8_t>(raw[i + 2]);
      marks.emplace_back(bytes.size(), x == 0 ? condition::line_break : condition::bad_byte);
      bytes += raw[i + 2];
      i += 3;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  wire::marked_input decoder;
  std::string got, want;
  mark_list got_marks, want_marks;
  std::string stretch;  // the input since the decoder last started afresh

  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      // As after a drain: what was held is dropped.
      reference(stretch, want, want_marks);
      stretch.clear();
      decoder.reset();
      continue;
    }
    bool in_place = in.ConsumeBool();
    std::string piece = in.ConsumeRandomLengthString(64);
    size_t n = piece.size();
    stretch += piece;
    // Every buffer exactly as large as the decoder is told it is.
    auto input = std::make_unique<uint8_t[]>(n);
    std::memcpy(input.get(), piece.data(), n);
    std::unique_ptr<uint8_t[]> apart = in_place ? nullptr : std::make_unique<uint8_t[]>(n);
    uint8_t* out = in_place ? input.get() : apart.get();
    size_t room = n / 2 + 1;
    auto marks = std::make_unique<marked_byte[]>(room);
    size_t marked = 0;
    size_t count = decoder.decode(input.get(), n, out, marks.get(), marked);
    if (count > n) fail("more bytes than the read held", count, n);
    if (marked > room) fail("more marks than their room", marked, room);
    for (size_t k = 0; k < marked; ++k) {
      const marked_byte& m = marks[k];
      if (m.at >= count) fail("a mark past the decoded bytes", m.at, count);
      if (k > 0 && m.at <= marks[k - 1].at) fail("marks out of order", m.at, marks[k - 1].at);
      if (m.conditions != condition::line_break && m.conditions != condition::bad_byte)
        fail("a mark of no condition the driver gives", m.conditions);
      if (m.conditions == condition::line_break && out[m.at] != 0)
        fail("a break that is no 0x00", out[m.at]);
      got_marks.emplace_back(got.size() + m.at, m.conditions);
    }
    got.append(reinterpret_cast<const char*>(out), count);
  }
  reference(stretch, want, want_marks);
  // The decoder may still hold an unfinished mark, as the reference does.
  if (got != want) fail("bytes unlike the whole input's", got.size(), want.size());
  if (got_marks != want_marks)
    fail("marks unlike the whole input's", got_marks.size(), want_marks.size());
  return 0;
}
