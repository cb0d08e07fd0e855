// The key decoder on random terminal input with random quiet times between the reads: every
// key it gives is a BIOS code, what it holds stays small and is decided once the Esc wait
// has passed, and where the reads split the input does not change the keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/terminfo.h"

namespace {

using console::key_decoder;
using std::chrono::milliseconds;

// The longest key sequence of these terminals is under ten bytes and an unknown control
// sequence is given up after 32; anything held beyond this is input kept without end.
constexpr size_t held_bound = 64;

std::vector<console::key_table> tables;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_keys: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

void check_held(const key_decoder& d) {
  if (d.held() > held_bound) fail("bytes held", static_cast<long>(d.held()));
  if (d.pending() && (d.time_left() <= milliseconds{0} || d.time_left() > key_decoder::esc_wait))
    fail("wait for held bytes", d.time_left().count());
}

void check_keys(const std::vector<uint16_t>& keys) {
  for (uint16_t k : keys)
    if (k == 0) fail("key code 0");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Terminals whose key sequences differ: xterm's SS3 keys, the Linux console's ESC [ [ A,
  // a VT220's ESC [ 1 1 ~, screen's.
  for (const char* term : {"xterm-256color", "linux", "vt220", "screen"}) {
    console::terminal_caps caps = console::read_terminfo(term);
    if (!caps.known) {
      std::fprintf(stderr, "fuzz_keys: no terminfo entry for %s\n", term);
      std::exit(1);
    }
    tables.push_back(caps.key_sequences);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const console::key_table& table = tables[in.ConsumeIntegralInRange<size_t>(0, tables.size() - 1)];
  key_decoder decoder(table);
  // The same bytes fed in one read each time the first decoder's input reaches a quiet time.
  key_decoder whole(table);
  std::vector<uint16_t> keys, whole_keys;
  std::string unread;

  while (in.remaining_bytes() > 0) {
    milliseconds quiet{in.ConsumeIntegralInRange(0, 80)};
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: {
        std::string bytes = in.ConsumeRandomLengthString(24);
        if (quiet > milliseconds{0}) {
          whole.feed(unread, milliseconds{0}, whole_keys);
          whole.feed({}, quiet, whole_keys);
          unread.clear();
        }
        decoder.feed(bytes, quiet, keys);
        unread += bytes;
        break;
      }
      case 2:
        decoder.advance(quiet, keys);
        whole.feed(unread, milliseconds{0}, whole_keys);
        whole.advance(quiet, whole_keys);
        unread.clear();
        break;
      case 3: {
        // The Esc wait passes: nothing may stay held.
        decoder.advance(key_decoder::esc_wait, keys);
        if (decoder.pending()) fail("held past the Esc wait", static_cast<long>(decoder.held()));
        whole.feed(unread, milliseconds{0}, whole_keys);
        whole.advance(key_decoder::esc_wait, whole_keys);
        unread.clear();
        break;
      }
    }
    check_held(decoder);
    check_keys(keys);
  }
  decoder.finish(keys);
  whole.feed(unread, milliseconds{0}, whole_keys);
  whole.finish(whole_keys);
  if (decoder.pending() || whole.pending()) fail("held after the input ended");
  check_keys(keys);
  if (keys != whole_keys)
    fail("keys depend on how the reads split the input", static_cast<long>(keys.size()),
         static_cast<long>(whole_keys.size()));
  return 0;
}
