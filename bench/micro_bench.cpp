// Micro benchmarks of the per-byte paths: drawing a tagged byte into the video memory, the
// ring between the handlers and the loop, the interrupt side of the stand-in PC, and a
// display frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/loop.h"
#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "capture/sio.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/painter.h"
#include "console/terminfo.h"
#include "console/video.h"
#include "format/show_tagged.h"
#include "hardware/bus.h"
#include "hardware/machine.h"
#include "platform/cpu.h"
#include "platform/cpu_probe.h"
#include "platform/halt_work.h"

namespace {

// Traffic of both lines as a monitor sees it: mostly text, a line end now and then.
std::vector<uint8_t> sample_traffic(size_t n) {
  static const char text[] = "AT+CSQ\r\n+CSQ: 21,99\r\n\r\nOK\r\nATDT5551234\r\nCONNECT 9600\r\n";
  std::vector<uint8_t> out(n);
  size_t line = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(text[i % (sizeof text - 1)]);
    if (c == '\n') line ^= 1;
    out[i] = static_cast<uint8_t>(line ? (c | 0x80) : c);
  }
  return out;
}

void show_tagged_bytes(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  console::video_memory vm;
  console::install_video(&vm);
  size_t i = 0;
  for (auto _ : state) {
    format::show_tagged(bytes[i], nullptr);
    i = (i + 1) % bytes.size();
  }
  benchmark::DoNotOptimize(vm.cell(24, 79));
  console::install_video(nullptr);
  state.SetItemsProcessed(state.iterations());
}

void BM_show_tagged_traffic(benchmark::State& state) {
  show_tagged_bytes(state, sample_traffic(4096));
}
BENCHMARK(BM_show_tagged_traffic);

void BM_show_tagged_printable(benchmark::State& state) {
  show_tagged_bytes(state, {0x41, 0xC2, 0x43, 0xC4});
}
BENCHMARK(BM_show_tagged_printable);

// Every byte a caret pair: two writes a byte, the worst case.
void BM_show_tagged_control(benchmark::State& state) {
  show_tagged_bytes(state, {0x0D, 0x8A, 0x00, 0x9B});
}
BENCHMARK(BM_show_tagged_control);

// One byte through the ring: put by a handler, taken by the loop.
void BM_ring_put_take(benchmark::State& state) {
  capture::ring_reset();
  uint8_t in = 0;
  uint8_t out = 0;
  for (auto _ : state) {
    capture::ring_put(in++);
    capture::ring_take(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ring_put_take);

// A burst: the handlers store a block ahead of the loop, which then drains it.
void BM_ring_burst(benchmark::State& state) {
  const int64_t burst = state.range(0);
  capture::ring_reset();
  uint8_t out = 0;
  for (auto _ : state) {
    for (int64_t k = 0; k < burst; ++k) capture::ring_put(static_cast<uint8_t>(k));
    while (capture::ring_take(out)) benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_ring_burst)->Arg(256)->Arg(16384);

// The capture loop draining a burst the handlers stored ahead of it into the video memory,
// one byte and one look at the keyboard a turn, until it halts; F10 then ends it. The
// burst's put and the loop's end are outside the time but for the halt and its wake-up.
void BM_capture_loop(benchmark::State& state) {
  const int64_t burst = state.range(0);
  console::video_memory vm;
  console::install_video(&vm);
  console::keyboard kb;
  console::install_keyboard(&kb);
  // Lent as twintap's main lends it.
  platform::halt_work halt;
  hardware::machine pc;
  hardware::install(&pc);
  pc.serve_at_halt(halt);
  platform::halt_with(&halt);
  std::vector<uint8_t> bytes = sample_traffic(static_cast<size_t>(burst));
  for (auto _ : state) {
    state.PauseTiming();
    capture::ring_reset();
    for (uint8_t b : bytes) capture::ring_put(b);
    int32_t m = 0;
    std::thread f10([&] {
      while (!platform::halted()) std::this_thread::yield();
      kb.put(console::key_f10);
    });
    state.ResumeTiming();
    capture::capture_loop(m);
    state.PauseTiming();
    f10.join();
    if (m != burst) state.SkipWithError("the loop did not show the whole burst");
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(vm.cell(24, 79));
  platform::halt_with(nullptr);
  hardware::install(nullptr);
  console::install_keyboard(nullptr);
  console::install_video(nullptr);
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_capture_loop)->Arg(16384)->Arg(60000)->UseRealTime();

// Keys as the terminal thread decodes them, with xterm-256color's table of sequences.
void decode_keys(benchmark::State& state, std::string_view bytes) {
  console::key_decoder decoder(console::read_terminfo("xterm-256color").key_sequences);
  std::vector<uint16_t> keys;
  for (auto _ : state) {
    keys.clear();
    decoder.feed(bytes, std::chrono::milliseconds(0), keys);
    benchmark::DoNotOptimize(keys.data());
  }
  if (keys.size() != 1) state.SkipWithError("the bytes did not decode to one key");
  state.SetItemsProcessed(state.iterations());
}

void BM_key_decode_f10(benchmark::State& state) {
  decode_keys(state, "\x1b[21~");
}
BENCHMARK(BM_key_decode_f10);

void BM_key_decode_letter(benchmark::State& state) {
  decode_keys(state, "a");
}
BENCHMARK(BM_key_decode_letter);

// The interrupt side, per byte, with pseudo-terminals as both lines: the interrupt thread
// reads the devices, hands each byte to its UART, the controller raises the request and the
// handler stores the byte in the ring. No display: this is what the receivers alone drain.
void BM_interrupt_path(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  int master[2];
  int slave[2];
  char path[2][64];
  for (int k = 0; k < 2; ++k) {
    if (openpty(&master[k], &slave[k], path[k], nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
  }
  int32_t m = 0;
  {
    hardware::machine pc(path[0], path[1]);
    hardware::install(&pc);
    pc.open(1);
    pc.open(2);
    capture::sio_start(0xE0, m);
    std::vector<uint8_t> bytes = sample_traffic(block);
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int k = 0; k < 2; ++k) {
        size_t done = 0;
        while (done < block) {
          ssize_t n = ::write(master[k], bytes.data() + done, block - done);
          if (n > 0) done += static_cast<size_t>(n);
        }
      }
      sent += 2 * block;
      while (capture::ring_stored() < sent) {
      }
    }
    capture::sio_stop();
    capture::sio_restore();
    hardware::install(nullptr);
  }
  for (int k = 0; k < 2; ++k) {
    ::close(master[k]);
    ::close(slave[k]);
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(block));
}
BENCHMARK(BM_interrupt_path)->Arg(1)->Arg(2048)->UseRealTime();

// The device model alone, per byte: blocks of both lines put on the receive side as reads
// of the host devices would, each byte through its UART, the controller and the handler into
// the ring. No devices and no display: what the stand-in PC costs a byte.
void BM_device_model(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  int32_t m = 0;
  {
    hardware::machine pc;
    hardware::install(&pc);
    capture::sio_start(0xE0, m);
    std::vector<uint8_t> bytes = sample_traffic(block);
    uint64_t sent = 0;
    for (auto _ : state) {
      pc.receive(1, bytes.data(), block);
      pc.receive(2, bytes.data(), block);
      sent += 2 * block;
      while (capture::ring_stored() < sent) std::this_thread::yield();
    }
    capture::sio_stop();
    capture::sio_restore();
    hardware::install(nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(block));
}
BENCHMARK(BM_device_model)->Arg(4096)->UseRealTime();

// One display frame of both lines at 9600 baud (16 bytes a line, taking turns, as the capture
// loop shows them): the painter writes what changed in the terminal's sequences. No
// terminal: what a frame costs up to its write, warm, where the program's frames come cold.
// On a terminal of rows x columns (the screen's own size, or larger).
void painted_frames(benchmark::State& state, int rows, int columns) {
  std::optional<console::terminal::screen_caps> caps =
      console::terminal::screen_caps::load("xterm-256color");
  if (!caps) return state.SkipWithError("no xterm-256color");
  console::terminal::painter paint(*caps, true);
  paint.set_terminal_size(rows, columns);
  std::string bytes;
  paint.take(bytes);  // the screen's opening
  console::video_memory vm;
  console::install_video(&vm);
  console::screen_image image;
  vm.take_changes(image);
  paint.paint(image, bytes);
  bytes.clear();
  uint32_t seed = 1;
  size_t sent = 0, frames = 0;
  for (auto _ : state) {
    for (int k = 0; k < 32; ++k) {
      seed = seed * 1103515245 + 12345;
      format::show_tagged(static_cast<uint8_t>((seed >> 16 & 0x7F) | (k & 1) << 7), nullptr);
    }
    vm.take_changes(image);
    paint.paint(image, bytes);
    sent += bytes.size();
    ++frames;
    bytes.clear();
  }
  console::install_video(nullptr);
  // Bytes a second over frames a second: the bytes a frame sends to the terminal.
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
void BM_frame(benchmark::State& state) {
  painted_frames(state, 25, 80);
}
BENCHMARK(BM_frame);
// Where the terminal is larger, erases and scrolls are kept inside the screen.
void BM_frame_larger_terminal(benchmark::State& state) {
  painted_frames(state, 40, 100);
}
BENCHMARK(BM_frame_larger_terminal);

}  // namespace

BENCHMARK_MAIN();
